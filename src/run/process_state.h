// The process-wide records, in one place: the option values, the two
// streams, the file names, the current Observation and the sink that
// consumes it, the Histogram, the current comparator, and the knobs tests
// turn. Every one is defined in process_state.cpp. Other modules keep their
// state to themselves.
#pragma once
#include <cstdint>
#include <vector>

#include "run/bit_source.h"
#include "run/settings.h"
#include "run/tuning.h"

namespace vardelix {

class Histogram;  // hist/histogram.h

// One result of a producer: a window's count of ones, or the differing bit
// pairs at one shift. Its 8 bytes are also the worker pipe record.
struct Observation {
  uint32_t index = 0;  // window number, or the shift
  uint32_t value = 0;  // ones in the window, or differing bit pairs
};
static_assert(sizeof(Observation) == 8, "the worker pipe record is 8 bytes");

// Consumes the current Observation: the print sink or the histogram sink
// (hist/sinks.h).
using ObservationSink = void (*)();

// Sets the current Observation's value for the shift in its index: one of the
// comparators of corr/compare_shift.h.
using Comparator = void (*)();

extern Settings settings;
// Derived once from f1's begin bit before any work: its byte and its bit.
extern uint64_t sb_byte;
extern uint32_t sb_bit;

extern BitSource f1;
extern BitSource f2;

// Every command-line argument that is not an option or an option's value,
// in command-line order.
extern std::vector<const char*> file_names;

// The one current Observation of this process.
extern Observation observation;
// Chosen by the run driver before any work; null until then.
extern ObservationSink current_sink;
// Null when no histogram option was given, and in workers.
extern Histogram* histogram;
// Chosen by the correlation driver before the first shift; null until then.
extern Comparator current_comparator;

// Tests set it around whole series of runs, and put it back with
// `tuning = Tuning{}`.
extern Tuning tuning;

// Puts every record above but the tuning back as a fresh process has it.
// Owns nothing: the buffers and the Histogram a test set up are its own to
// release.
void reset_process_state();

}  // namespace vardelix
