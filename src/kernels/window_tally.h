// Counts of ones per window, tallied by value in the same pass: for windows
// of 2, 4 or 8 bits or of one 64-bit word laid end to end, the histogram sink needs
// only how many windows have each count, so no per-window value is stored.
// Each takes the kernel level to run at, as popcount_kernels does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/tuning.h"

namespace vardelix {

// tally[v] += number of words among the 8-byte words at p (loaded unaligned)
// with v ones, for v = 0..64. Reads exactly bytes [p, p + 8 * words).
void tally_word_counts(KernelLevel level, const uint8_t* p, size_t words, uint64_t* tally);

// tally[v] += number of bytes among p[0..n) with v ones, for v = 0..8.
void tally_byte_counts(KernelLevel level, const uint8_t* p, size_t n, uint64_t* tally);

// tally[v] += number of windows among the 8 / m windows of m bits in each of
// p[0..n) with v ones, for v = 0..m; m is 2 or 4. Windows of 2 or 4 bits
// from a byte boundary lie inside their bytes whatever the bit order.
void tally_packed_counts(KernelLevel level, const uint8_t* p, size_t n, uint32_t m, uint64_t* tally);

}  // namespace vardelix
