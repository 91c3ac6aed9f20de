// Ones per window for a run of evenly spaced windows: window k covers the
// stream bits [start + k * (m + j), start + k * (m + j) + m) of a byte array,
// each byte's bits in the order -w selects (reversed: from the most
// significant bit). Pure functions of their arguments; the kernel level says
// which instructions they may use (lowered to the processor's, as the other
// kernels do).
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/tuning.h"

namespace vardelix {

// The bytes a run of n >= 1 windows reads: from start / 8 up to, not
// including, the byte after its last bit.
constexpr uint64_t window_run_end_byte(uint64_t start, uint32_t m, uint32_t j, size_t n) {
  return (start + (n - 1) * (uint64_t{m} + j) + m + 7) / 8;
}

// out[k] = ones in window k, for k < n; 1 <= m <= 255. Reads only the bytes
// of window_run_end_byte.
void window_values(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                   uint8_t* out, KernelLevel level);

// The same for any m >= 1, into 32-bit values.
void window_values_wide(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                        uint32_t* out, KernelLevel level);

// The ones among the stream bits start + k * step, k < n (windows of one bit
// with a jump of step - 1), for 1 <= step <= 64: masked word counts. Reads
// only the bytes of window_run_end_byte.
uint64_t ones_at_step(const uint8_t* bytes, uint64_t start, uint32_t step, bool reversed, size_t n,
                      KernelLevel level);

}  // namespace vardelix
