// The two destinations of Observations in the process that owns the output:
// the print sink, which buffers its lines, and the histogram sink.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hist/observation.h"

namespace vardelix {

// "index value" on one line per Observation, buffered; a block of windows
// formatted at once. A forked worker that sends text uses it too, its output
// set by set_print_output.
extern const Emission kPrintEmission;
// Counts into the process-wide Histogram: a block by its tally, and counts
// where the Histogram can settle them.
extern const Emission kHistogramEmission;

// Where the print output goes: fd (-1: nowhere), each buffer headed by its
// length when headed (hist/line_relay.h), a failed write reported when
// report_failure. A fresh process writes standard output, unheaded, and
// reports; a forked worker sets its own.
void set_print_output(int fd, bool headed, bool report_failure);

// Adds text made of whole print lines (from workers) to the print output.
void print_text(const char* text, size_t len);

// Writes what the print sink has buffered to its output (set_print_output).
void flush_print_output();

}  // namespace vardelix
