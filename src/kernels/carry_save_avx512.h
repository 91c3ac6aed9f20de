// The bit-sliced counters the AVX-512 tallies share: one-hot vectors (one set
// bit per lane, the bit of the lane's value) are added position by position,
// 16 vectors at a time through a carry-save adder tree (Harley and Seal's
// scheme) that feeds a ripple counter of the sixteens; the counts of each bit
// are read out at the end. The cost per vector is the same whatever the data.
// Only for functions compiled for AVX-512 F and BW (cpu_target.h); the pieces
// are inlined into their callers, which keep the counters in registers.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vardelix {

// The byte lanes of a vector starting at byte `first` that lie before byte
// `end` (all 64, some or none): the masked loads of a last part vector.
inline __mmask64 first_lanes(size_t end, size_t first) {
  return first >= end ? 0 : end - first >= 64 ? ~__mmask64{0} : (__mmask64{1} << (end - first)) - 1;
}

// Counters of kHighBits bits above the eights: enough for
// kVectorsPerReadout one-hot vectors between read-outs.
template <int kHighBits>
struct Slices {
  static constexpr size_t kVectorsPerReadout = size_t{16} << (kHighBits - 1);
  __m512i ones, twos, fours, eights;
  __m512i high[kHighBits];
};

template <int kHighBits>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void clear(Slices<kHighBits>& s) {
  s.ones = s.twos = s.fours = s.eights = _mm512_setzero_si512();
  for (__m512i& h : s.high) h = _mm512_setzero_si512();
}

// Full adder per bit: sum = a ^ b ^ c, carry = majority(a, b, c).
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void csa(__m512i& carry, __m512i& sum, __m512i a,
                                                                           __m512i b, __m512i c) {
  carry = _mm512_ternarylogic_epi64(a, b, c, 0xE8);
  sum = _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// Adds the 16 one-hot vectors code[0..15] to the counters.
template <int kHighBits>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void add16(Slices<kHighBits>& s,
                                                                             const __m512i* code) {
  __m512i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
  csa(twos_a, s.ones, s.ones, code[0], code[1]);
  csa(twos_b, s.ones, s.ones, code[2], code[3]);
  csa(fours_a, s.twos, s.twos, twos_a, twos_b);
  csa(twos_a, s.ones, s.ones, code[4], code[5]);
  csa(twos_b, s.ones, s.ones, code[6], code[7]);
  csa(fours_b, s.twos, s.twos, twos_a, twos_b);
  csa(eights_a, s.fours, s.fours, fours_a, fours_b);
  csa(twos_a, s.ones, s.ones, code[8], code[9]);
  csa(twos_b, s.ones, s.ones, code[10], code[11]);
  csa(fours_a, s.twos, s.twos, twos_a, twos_b);
  csa(twos_a, s.ones, s.ones, code[12], code[13]);
  csa(twos_b, s.ones, s.ones, code[14], code[15]);
  csa(fours_b, s.twos, s.twos, twos_a, twos_b);
  csa(eights_b, s.fours, s.fours, fours_a, fours_b);
  csa(sixteens, s.eights, s.eights, eights_a, eights_b);
  __m512i carry = sixteens;
  for (__m512i& h : s.high) {
    const __m512i next_carry = _mm512_and_si512(h, carry);
    h = _mm512_xor_si512(h, carry);
    carry = next_carry;
  }
}

// For lanes of kLaneBits bits, 8 or 64 (bit v of a lane = value v):
// tally[v] += the count of bit v over the counters, for v < bits (no other
// bit may be set); clears them and returns the number of lanes read out.
template <unsigned kLaneBits, int kHighBits>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline uint64_t read_out_lanes(Slices<kHighBits>& s,
                                                                                          uint64_t* tally,
                                                                                          unsigned bits) {
  static_assert(kLaneBits == 8 || kLaneBits == 64, "byte or word lanes");
  const __m512i* levels[4 + kHighBits] = {&s.ones, &s.twos, &s.fours, &s.eights};
  for (int k = 0; k < kHighBits; ++k) levels[4 + k] = &s.high[k];
  uint64_t total = 0;
  for (int k = 0; k < 4 + kHighBits; ++k) {
    const __m512i level = *levels[k];
    // The upper counters stay clear after a short run.
    if (_mm512_test_epi64_mask(level, level) == 0) continue;
    for (unsigned v = 0; v < bits; ++v) {
      __mmask64 lanes;
      if constexpr (kLaneBits == 8) {
        lanes = _mm512_test_epi8_mask(level, _mm512_set1_epi8(static_cast<char>(1u << v)));
      } else {
        lanes = _mm512_test_epi64_mask(level, _mm512_set1_epi64(static_cast<long long>(1ull << v)));
      }
      const uint64_t c = static_cast<uint64_t>(__builtin_popcountll(lanes));
      tally[v] += c << k;
      total += c << k;
    }
  }
  clear(s);
  return total;
}

template <int kHighBits>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline uint64_t read_out_bytes(Slices<kHighBits>& s,
                                                                                          uint64_t* tally,
                                                                                          unsigned bits) {
  return read_out_lanes<8>(s, tally, bits);
}

}  // namespace vardelix
