// The correlation of two rings in memory by FFT: the transforms of corr/
// (fft_correlate) over the rings of a RingPlan, exact or nothing.
#pragma once
#include <cstdint>
#include <string>

#include "binding/ring_correlation.h"

namespace vardelix {

// Whether the tool's cost model would compute this plan by FFT (on one
// processor, within its memory budget) rather than bit-parallel.
bool fft_is_cheaper(const RingPlan& plan, bool same_ring);

// out[k] = the value of shift k * step for every shift of the plan, by FFT;
// a holds ring 1, b ring 2 (null: ring 1 again, which with offset 0 is the
// cheaper transform of a ring against itself). False, with the reason, when
// the transforms give no exact values (no memory, no plan within the budget,
// the helper process died); out is then untouched. A transform above a few
// million points runs in a forked helper process; SIGCHLD's handling is put
// back as it was.
bool fft_ring_values(const uint8_t* a, const uint8_t* b, const RingPlan& plan, bool reversed, uint32_t* out,
                     std::string& reason);

}  // namespace vardelix
