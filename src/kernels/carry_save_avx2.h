// The pieces the AVX2 counting kernels share: the nibble-lookup count of
// each byte, and the carry-save adder tree that sums one-hot codes bit by bit
// (Harley and Seal's scheme) for the tallies of values and of whole windows.
// Only for functions compiled for AVX2 (cpu_target.h).
#pragma once
#include <immintrin.h>

namespace vardelix {

// The ones of each byte of v, by a nibble lookup with pshufb. Inlined into
// its callers, which keep the constants in registers across their loops.
__attribute__((target("avx2"), always_inline)) inline __m256i byte_popcounts_avx2(__m256i v) {
  const __m256i lookup =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, low_mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
  return _mm256_add_epi8(_mm256_shuffle_epi8(lookup, lo), _mm256_shuffle_epi8(lookup, hi));
}

// Full adder per bit with the running sum: carry = majority(sum, a, b),
// sum = sum ^ a ^ b.
__attribute__((target("avx2"), always_inline)) inline void carry_save_avx2(__m256i& carry, __m256i& sum, __m256i a,
                                                                           __m256i b) {
  const __m256i u = _mm256_xor_si256(sum, a);
  carry = _mm256_or_si256(_mm256_and_si256(sum, a), _mm256_and_si256(u, b));
  sum = _mm256_xor_si256(u, b);
}

// Adds the 16 vectors code[0..15] to the counters of ones, twos, fours and
// eights; returns the sixteens.
__attribute__((target("avx2"), always_inline)) inline __m256i add_sixteen_avx2(__m256i& ones, __m256i& twos,
                                                                               __m256i& fours, __m256i& eights,
                                                                               const __m256i* code) {
  __m256i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
  carry_save_avx2(twos_a, ones, code[0], code[1]);
  carry_save_avx2(twos_b, ones, code[2], code[3]);
  carry_save_avx2(fours_a, twos, twos_a, twos_b);
  carry_save_avx2(twos_a, ones, code[4], code[5]);
  carry_save_avx2(twos_b, ones, code[6], code[7]);
  carry_save_avx2(fours_b, twos, twos_a, twos_b);
  carry_save_avx2(eights_a, fours, fours_a, fours_b);
  carry_save_avx2(twos_a, ones, code[8], code[9]);
  carry_save_avx2(twos_b, ones, code[10], code[11]);
  carry_save_avx2(fours_a, twos, twos_a, twos_b);
  carry_save_avx2(twos_a, ones, code[12], code[13]);
  carry_save_avx2(twos_b, ones, code[14], code[15]);
  carry_save_avx2(fours_b, twos, twos_a, twos_b);
  carry_save_avx2(eights_b, fours, fours_a, fours_b);
  carry_save_avx2(sixteens, eights, eights_a, eights_b);
  return sixteens;
}

}  // namespace vardelix
