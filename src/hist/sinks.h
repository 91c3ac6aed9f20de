// The two sinks that consume the current Observation in the process that
// owns the output: the print sink, which buffers its lines, and the histogram
// sink.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vardelix {

// "index value" on one line of standard output.
void print_sink();
// Counts the value into the process-wide Histogram.
void histogram_sink();

// The print sink for a block of consecutive windows: one line per value, the
// indexes counting up from the current index, which moves on past the block.
void print_block(const uint8_t* values, size_t n);

// The same for values of any size.
void print_wide_block(const uint32_t* values, size_t n);

// Adds text made of whole print lines (from workers) to the print output.
void print_text(const char* text, size_t len);

// Writes what the print sink has buffered to standard output (inside a
// worker that sends text: to the worker pipe).
void flush_print_output();

}  // namespace vardelix
