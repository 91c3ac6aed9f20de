// The inputs of a correlation run: one or two ring files mapped read-only
// into f1 and f2, each ring cut to its input, stream 2's offset applied,
// then the run (correlate()) and the mappings released.
#pragma once

#include <vector>

namespace vardelix {

// How the run over the inputs went.
enum class RingInputs {
  kRan,         // correlated (or no input named)
  kUnmappable,  // an input cannot be mapped or holds no ring, or the rings' lcm exceeds 32 bits without -m; said
  kUsage,       // the second ring of a single input is empty; said, and the usage text is due
};

// One input: stream 2 is a ring of the same mapping, from its own begin and
// end bits (stream 1's where not given). Two: one ring each. A regular
// file's descriptor stays open, so that the correlation can check its size
// once the ring is read. Sets i to 1 when not given. Every diagnostic is
// written here; nothing stays mapped or open afterwards.
RingInputs correlate_inputs(const std::vector<const char*>& names);

}  // namespace vardelix
