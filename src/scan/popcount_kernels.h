// Population count of a run of bytes, with kernels chosen once at run time by
// the processor's features.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vardelix {

enum class KernelLevel { kPortable, kPopcnt, kAvx2, kAvx512 };

// The best level this processor supports.
KernelLevel detected_kernel_level();
// The level in use (the detected one unless forced).
KernelLevel kernel_level();
// Forces a level (tests run every level the processor supports); a level the
// processor lacks is lowered to the best supported one. Returns the level set.
KernelLevel force_kernel_level(KernelLevel level);
const char* kernel_level_name(KernelLevel level);

// Number of one bits in bytes [p, p + n); reads nothing outside them.
uint64_t popcount_bytes(const uint8_t* p, size_t n);

// Ones per window of 8 bits (one byte each): out[x] = popcount(p[x]).
void popcount_each_byte(const uint8_t* p, size_t n, uint8_t* out);

// Ones per 64-bit word (8 bytes each, loaded unaligned): out[x] = popcount of
// bytes [8x, 8x + 8).
void popcount_each_word(const uint8_t* p, size_t words, uint8_t* out);

// tally[v] += number of x with values[x] == v, for v = 0..max_value; every
// value must be at most max_value.
void tally_values(const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally);

}  // namespace vardelix
