// The counting kernels: population count of a run of bytes, per byte and per
// word, the XOR-popcount of the comparators, and the tally of a block of
// values. One table holds one kernel of each family, chosen at run time by
// the processor's features (detected once) and the tuning's kernel level.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/tuning.h"

namespace vardelix {

// The best level this processor supports.
KernelLevel detected_kernel_level();
// The level in use: the tuning's (tests lower it to run every level the
// processor supports), lowered to the detected one.
KernelLevel kernel_level();
const char* kernel_level_name(KernelLevel level);

// Number of one bits in bytes [p, p + n); reads nothing outside them.
uint64_t popcount_bytes(const uint8_t* p, size_t n);

// Ones per window of 8 bits (one byte each): out[x] = popcount(p[x]).
void popcount_each_byte(const uint8_t* p, size_t n, uint8_t* out);

// Ones per 64-bit word (8 bytes each, loaded unaligned): out[x] = popcount of
// bytes [8x, 8x + 8).
void popcount_each_word(const uint8_t* p, size_t words, uint8_t* out);

// The inner loop of the comparators: sum over t < words of
// popcount(u[t] XOR h(t)), where h(t) is v[t] when b = 0, else
// (v[t] >> b) | (v[t + 1] << (64 - b)). Reads u[0..words-1] and
// v[0..words-1], plus v[words] only when b != 0. 0 <= b < 64.
uint64_t xor_popcount_shifted(const uint64_t* u, const uint64_t* v, unsigned b, size_t words);

// tally[v] += number of x with values[x] == v, for v = 0..max_value; every
// value must be at most max_value.
void tally_values(const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally);

}  // namespace vardelix
