// The emission rule: how producers hand on the current Observation (one of
// the process-wide records, run/process_state.h). Inside a worker it goes to
// the worker pipe, otherwise to the current sink (hist/sinks.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "hist/histogram.h"
#include "run/process_state.h"

namespace vardelix {

// Hands on the current Observation: inside a worker to the worker pipe (as a
// record, counted, or formatted when workers send text), otherwise to the
// current sink; then the index moves on by one and the value is cleared.
// Also a safe point for signals.
void emit_observation();

// Hands on a block of consecutive windows' values, each at most max_value,
// with the result of emit_observation on each in order: the index moves on
// past the block. Sinks that can take the block whole do (the Histogram in
// bulk, tallied by `tally`; the print sink's block printer). A safe point.
void emit_block(const uint8_t* values, size_t n, unsigned max_value, TallyFn tally);

// The same for values of any size: the Histogram counts them one by one in
// order (no call per value), the print sink prints the block whole.
void emit_wide_block(const uint32_t* values, size_t n);

// Whether a block of windows may be handed on as its counts alone: the
// histogram sink takes them, or a worker that sends its own counts.
bool blocks_go_as_counts();

// Hands on a block of n consecutive windows given by counts[v], the number of
// them with value v (v = 0..max_value), with the result of emit_block; only
// where blocks_go_as_counts(). values, when not null, are the block's values
// in order (tallied by `tally` for the parts that are replayed). Returns
// false, having changed nothing, when the Histogram needs the values and none
// were given. Otherwise the index moves on past the block; a safe point.
bool emit_counts(const uint64_t* counts, size_t n, unsigned max_value, const uint8_t* values, TallyFn tally);

}  // namespace vardelix
