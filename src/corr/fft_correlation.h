// Exact correlation at FFT speed: every value is (m - C(s)) / 2, where C is
// the +-1 cross-correlation of ring a's m bits from its start with ring b's
// from its start. The FFT gives C for all shifts at once in O(N log N); the
// values are then rounded, and a run whose values are not all within the
// exactness limit of an integer has none (the caller falls back to the
// bit-parallel path).
//
// The pieces: fft_cost_model (the plan, the method the cost model chooses,
// the time estimate), fft_direct (one transform), fft_blocked (phases of a
// folded ring, when one transform does not fit the memory budget),
// fft_helper (the forked process a large transform runs in), fft_threads,
// fft_memory, fft_ring (the ring as the transforms read it) and fft_result
// (the values handed back).
#pragma once
#include <cstdint>

#include "base/tuning.h"
#include "corr/fft_cost_model.h"
#include "corr/fft_result.h"
#include "corr/fft_ring.h"

namespace vardelix {

// The shifts of a correlation: m bits compared at the shifts 0, i, 2i, ...
// below l. All three nonzero (the driver fills in the defaults first).
struct CorrelationSpan {
  uint32_t m;
  uint32_t l;
  uint32_t i;
};

// The sizes of ring a against ring b (b null: a against itself, from the
// same start) over `span`, as the cost model takes them.
CorrelationSizes correlation_sizes(const RingView& a, const RingView* b, const CorrelationSpan& span);

// Every value of the correlation of a with b (null: a with itself) over
// `span`: result.at(s) for each shift s of the span. Reads the rings, the
// knobs of the transforms (memory budget, helper size, exactness limit,
// threads) from `knobs`, and no other record of the process. Like every
// long step of the tool it acts on a pending signal at its safe points and
// keeps the progress line drawn, and a pipe or fork for the helper that
// cannot be had ends the process through exit_run. No values, having
// released everything, when no transform fits the memory budget, memory
// runs out, the helper process dies or a value is not exact:
// result.fallback_reason() says which.
FftResult fft_correlate(const RingView& a, const RingView* b, const CorrelationSpan& span, const Tuning& knobs);

}  // namespace vardelix
