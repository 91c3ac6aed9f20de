// The inner loop of the comparators: differing bits between a run of words
// and a run of words read at a bit offset, with kernels chosen once at run
// time by the processor's features.
#pragma once
#include <cstddef>
#include <cstdint>

#include "scan/popcount_kernels.h"

namespace vardelix {

// Sum over t < words of popcount(u[t] XOR h(t)), where h(t) is v[t] when
// b = 0, else (v[t] >> b) | (v[t + 1] << (64 - b)). Reads u[0..words-1] and
// v[0..words-1], plus v[words] only when b != 0. 0 <= b < 64.
uint64_t xor_popcount_shifted(const uint64_t* u, const uint64_t* v, unsigned b, size_t words);

// Selects the kernel of this level (lowered to what the processor supports);
// by default the level of the plain-mode kernels. Returns the level set.
KernelLevel set_xor_popcount_level(KernelLevel level);

}  // namespace vardelix
