// The counting kernels: population count of a run of bytes, per byte and per
// word, the XOR-popcount of the comparators, and the tally of a block of
// values. Every kernel takes the level to run at (base/tuning.h), lowered to
// what the processor supports (kernels/level_table.h): each family is one
// LevelTable with its form at every level. No kernel reads process state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/tuning.h"
#include "kernels/level_table.h"

namespace vardelix {

// Number of one bits in bytes [p, p + n); reads nothing outside them.
uint64_t popcount_bytes(KernelLevel level, const uint8_t* p, size_t n);
// The same kernel itself, for a loop that calls it once per window.
using PopcountFn = uint64_t (*)(const uint8_t* p, size_t n);
PopcountFn popcount_bytes_kernel(KernelLevel level);

// Number of one bits among the stream bits [a, b) of a byte array, whole
// bytes counted by the kernel of `level`; reads only bytes a / 8 up to
// ceil(b / 8) - 1, so it may run straight on a mapping.
uint64_t count_bits_in_bytes(KernelLevel level, const uint8_t* bytes, uint64_t a, uint64_t b, bool reversed);
// The same with the whole bytes counted by `whole_bytes` (popcount_bytes_kernel),
// for a loop that counts one window after another.
uint64_t count_bits_in_bytes(PopcountFn whole_bytes, const uint8_t* bytes, uint64_t a, uint64_t b, bool reversed);

// Ones per window of 8 bits (one byte each): out[x] = popcount(p[x]).
void popcount_each_byte(KernelLevel level, const uint8_t* p, size_t n, uint8_t* out);

// Ones per 64-bit word (8 bytes each, loaded unaligned): out[x] = popcount of
// bytes [8x, 8x + 8).
void popcount_each_word(KernelLevel level, const uint8_t* p, size_t words, uint8_t* out);

// The inner loop of the comparators: sum over t < words of
// popcount(u[t] XOR h(t)), where h(t) is v[t] when b = 0, else
// (v[t] >> b) | (v[t + 1] << (64 - b)). Reads u[0..words-1] and
// v[0..words-1], plus v[words] only when b != 0. 0 <= b < 64.
uint64_t xor_popcount_shifted(KernelLevel level, const uint64_t* u, const uint64_t* v, unsigned b, size_t words);

// tally[v] += number of x with values[x] == v, for v = 0..max_value; every
// value must be at most max_value.
void tally_values(KernelLevel level, const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally);

}  // namespace vardelix
