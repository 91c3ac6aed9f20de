// The process-wide records, in one place: the option values, the two
// streams, the file names, the current Observation and the sink that
// consumes it, the Histogram, the current comparator, and the knobs tests
// turn. Every one is defined in process_state.cpp. Other modules keep their
// state to themselves.
#pragma once
#include <cstdint>
#include <vector>

#include "base/bit_source.h"
#include "base/settings.h"
#include "base/tuning.h"

namespace vardelix {

extern Settings settings;
// Derived once from f1's begin bit before any work: its byte and its bit.
extern uint32_t sb_byte;
extern uint32_t sb_bit;

extern BitSource f1;
extern BitSource f2;

// Every command-line argument that is not an option or an option's value,
// in command-line order.
extern std::vector<const char*> file_names;

// Tests set it around whole series of runs, and put it back with
// `tuning = Tuning{}`.
extern Tuning tuning;

// Puts every record above but the tuning back as a fresh process has it.
// Owns nothing: the buffers and the Histogram a test set up are its own to
// release.
void reset_process_state();

}  // namespace vardelix
