// Exact correlation at FFT speed: every value is (m - C(s)) / 2, where C is
// the +-1 cross-correlation of stream 1's m ring bits from its start with
// stream 2's ring from its start. The FFT gives C for all shifts at once in
// O(N log N); the values are then rounded, and a run whose values are not
// all within a quarter of an integer falls back to the bit-parallel path.
//
// A folded ring too large for one transform within the memory budget is cut
// into B phases (the bits at positions v, v + B, v + 2B, ...): the circular
// correlation of the whole is the sum of the circular correlations of phase
// pairs, each a transform of N / B points.
#pragma once
#include <cstdint>

namespace vardelix {

enum class CorrelationMethod { kBitParallel, kFft };

// The sizes the cost of either method depends on.
struct CorrelationSizes {
  uint32_t m;      // bits compared per shift
  uint32_t l;      // span of shifts
  uint32_t i;      // interval between shifts, nonzero
  uint32_t ring1;  // ring length of stream 1
  uint32_t ring2;  // ring length of stream 2
  bool same = false;  // stream 2 is stream 1's own ring from the same start
};

// This run's sizes: m, l and i of the settings, the rings of f1 and f2.
CorrelationSizes correlation_sizes();

// The cost model: the cheaper exact method for these sizes and `cores`
// processes counting in parallel on the bit-parallel path.
CorrelationMethod choose_correlation_method(const CorrelationSizes& sizes, unsigned cores);

// The phases of the blocked transform for these sizes: 1 for one direct
// transform, 0 when no exact transform fits the memory budget.
uint64_t fft_blocks(const CorrelationSizes& sizes);

// Seconds this run's transforms will take, from a small transform timed on
// this machine; 0 for transforms too small to matter (under a second).
double estimate_fft_seconds();

// Computes every value by FFT. Returns false, having emitted nothing and
// released everything, when no transform fits, memory runs out, the helper
// process dies or a value is not close enough to an integer; then
// fft_fallback_reason() says which, and the caller runs the bit-parallel path.
bool prepare_fft_values();
const char* fft_fallback_reason();

// Releases the values of prepare_fft_values unused.
void discard_fft_values();

// Emits the shifts 0, i, 2i, ... below l in order, with the values of
// prepare_fft_values, and releases them.
void emit_fft_values();

}  // namespace vardelix
