// One result of a producer (a window's count of ones, or the differing bits
// at one shift) and the rule by which producers hand it on.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vardelix {

struct Observation {
  uint32_t index = 0;  // window number, or the shift
  uint32_t value = 0;  // ones in the window, or differing bit pairs
};
static_assert(sizeof(Observation) == 8, "the worker pipe record is 8 bytes");

// The one current Observation of this process.
extern Observation observation;

// Consumes the current Observation: the print sink or the histogram sink.
using ObservationSink = void (*)();
extern ObservationSink current_sink;

void print_sink();
void histogram_sink();

// The print sink for a block of consecutive windows: one line per value, the
// indexes counting up from the current index, which moves on past the block.
void print_block(const uint8_t* values, size_t n);

// Adds text made of whole print lines (from workers) to the print output.
void print_text(const char* text, size_t len);

// Writes what the print sink has buffered to standard output.
void flush_print_output();

// The emission rule: inside a worker the Observation goes to the worker pipe
// (as a record, or formatted when workers send text), otherwise to the
// current sink; then the index moves on by one and the value
// is cleared. Also a safe point for signals.
void emit_observation();

}  // namespace vardelix
