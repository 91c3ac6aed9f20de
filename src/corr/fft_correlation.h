// Exact correlation at FFT speed: every value is (m - C(s)) / 2, where C is
// the +-1 cross-correlation of stream 1's m ring bits from its start with
// stream 2's ring from its start. The FFT gives C for all shifts at once in
// O(N log N); the values are then rounded, and a run whose values are not
// all within a quarter of an integer falls back to the bit-parallel path.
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
};

// This run's sizes: m, l and i of the settings, the rings of f1 and f2.
CorrelationSizes correlation_sizes();

// The cost model: the cheaper exact method for these sizes and `cores`
// processes counting in parallel on the bit-parallel path.
CorrelationMethod choose_correlation_method(const CorrelationSizes& sizes, unsigned cores);

// Computes every value by FFT. Returns false, having emitted nothing and
// released everything, when the transform would be too large or a value is
// not close enough to an integer; then the caller runs the bit-parallel path.
bool prepare_fft_values();

// Emits the shifts 0, i, 2i, ... below l in order, with the values of
// prepare_fft_values, and releases them.
void emit_fft_values();

}  // namespace vardelix
