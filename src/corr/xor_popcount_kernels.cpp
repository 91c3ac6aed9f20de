#include "corr/xor_popcount_kernels.h"

#include <immintrin.h>

#include "scan/bits.h"

namespace vardelix {

namespace {

inline uint64_t stream2_word(const uint64_t* v, unsigned b, size_t t) {
  return b == 0 ? v[t] : (v[t] >> b) | (v[t + 1] << (64 - b));
}

uint64_t xor_popcount_portable(const uint64_t* u, const uint64_t* v, unsigned b, size_t words) {
  uint64_t total = 0;
  for (size_t t = 0; t < words; ++t) total += popcount64(u[t] ^ stream2_word(v, b, t));
  return total;
}

__attribute__((target("popcnt"))) uint64_t xor_popcount_popcnt(const uint64_t* u, const uint64_t* v, unsigned b,
                                                               size_t words) {
  uint64_t a0 = 0, a1 = 0;
  size_t t = 0;
  if (b == 0) {
    for (; t + 2 <= words; t += 2) {
      a0 += static_cast<uint64_t>(_mm_popcnt_u64(u[t] ^ v[t]));
      a1 += static_cast<uint64_t>(_mm_popcnt_u64(u[t + 1] ^ v[t + 1]));
    }
  } else {
    const unsigned c = 64 - b;
    for (; t + 2 <= words; t += 2) {
      a0 += static_cast<uint64_t>(_mm_popcnt_u64(u[t] ^ ((v[t] >> b) | (v[t + 1] << c))));
      a1 += static_cast<uint64_t>(_mm_popcnt_u64(u[t + 1] ^ ((v[t + 1] >> b) | (v[t + 2] << c))));
    }
  }
  if (t < words) a0 += static_cast<uint64_t>(_mm_popcnt_u64(u[t] ^ stream2_word(v, b, t)));
  return a0 + a1;
}

// Vector shifts by 64 or more give zero, so b = 0 needs no branch in the body; only
// the read of v[words] has to be avoided then, which the scalar tail does.
__attribute__((target("avx2,popcnt"))) uint64_t xor_popcount_avx2(const uint64_t* u, const uint64_t* v, unsigned b,
                                                                  size_t words) {
  const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  const __m128i right = _mm_cvtsi32_si128(static_cast<int>(b));
  const __m128i left = _mm_cvtsi32_si128(static_cast<int>(64 - b));
  __m256i acc = _mm256_setzero_si256();
  size_t t = 0;
  // The vector body stops one word early so that v[t + 4] stays in range.
  while (t + 5 <= words) {
    // A byte counter grows by at most 8 per step: 31 steps stay below 256.
    __m256i local = _mm256_setzero_si256();
    size_t steps = (words - 1 - t) / 4;
    if (steps > 31) steps = 31;
    for (size_t k = 0; k < steps; ++k, t += 4) {
      __m256i lo_words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + t));
      __m256i hi_words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + t + 1));
      __m256i h = _mm256_or_si256(_mm256_srl_epi64(lo_words, right), _mm256_sll_epi64(hi_words, left));
      __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + t)), h);
      __m256i lo = _mm256_and_si256(x, low_mask);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_mask);
      local = _mm256_add_epi8(local, _mm256_add_epi8(_mm256_shuffle_epi8(lookup, lo),
                                                     _mm256_shuffle_epi8(lookup, hi)));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(local, _mm256_setzero_si256()));
  }
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint64_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; t < words; ++t) total += static_cast<uint64_t>(_mm_popcnt_u64(u[t] ^ stream2_word(v, b, t)));
  return total;
}

// One step of eight words; the masks select the words of u and v, and of v
// one word on, that are read.
// (The maskz shift forms: the unmasked ones trip a false uninitialised-value
// warning in this compiler's headers.)
__attribute__((target("avx512f,avx512vpopcntdq"), always_inline)) inline __m512i xor_popcount_step512(
    const uint64_t* u, const uint64_t* v, __m512i right, __m512i left, __mmask8 mask, __mmask8 next_mask) {
  __m512i lo_words = _mm512_maskz_loadu_epi64(mask, v);
  __m512i hi_words = _mm512_maskz_loadu_epi64(next_mask, v + 1);
  __m512i h = _mm512_or_si512(_mm512_maskz_srlv_epi64(0xFF, lo_words, right), _mm512_maskz_sllv_epi64(0xFF, hi_words, left));
  return _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_maskz_loadu_epi64(mask, u), h));
}

__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) uint64_t xor_popcount_avx512(const uint64_t* u,
                                                                                      const uint64_t* v,
                                                                                      unsigned b, size_t words) {
  const __m512i right = _mm512_set1_epi64(static_cast<long long>(b));
  const __m512i left = _mm512_set1_epi64(static_cast<long long>(64 - b));
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  size_t t = 0;
  for (; t + 17 <= words; t += 16) {
    acc0 = _mm512_add_epi64(acc0, xor_popcount_step512(u + t, v + t, right, left, 0xFF, 0xFF));
    acc1 = _mm512_add_epi64(acc1, xor_popcount_step512(u + t + 8, v + t + 8, right, left, 0xFF, 0xFF));
  }
  // The rest by masked loads. With b = 0 the following words contribute
  // nothing (shifted out by 64), so they are not read: v[words] may not exist.
  while (t < words) {
    size_t rest = words - t < 8 ? words - t : 8;
    __mmask8 mask = static_cast<__mmask8>((1u << rest) - 1);
    acc0 = _mm512_add_epi64(acc0, xor_popcount_step512(u + t, v + t, right, left, mask, b == 0 ? 0 : mask));
    t += rest;
  }
  uint64_t lanes[8];
  _mm512_storeu_si512(lanes, _mm512_add_epi64(acc0, acc1));
  uint64_t total = 0;
  for (uint64_t lane : lanes) total += lane;
  return total;
}

using XorPopcountFn = uint64_t (*)(const uint64_t*, const uint64_t*, unsigned, size_t);

XorPopcountFn kernel_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return xor_popcount_avx512;
    case KernelLevel::kAvx2: return xor_popcount_avx2;
    case KernelLevel::kPopcnt: return xor_popcount_popcnt;
    case KernelLevel::kPortable: break;
  }
  return xor_popcount_portable;
}

XorPopcountFn& active() {
  static XorPopcountFn fn = kernel_for(kernel_level());
  return fn;
}

}  // namespace

uint64_t xor_popcount_shifted(const uint64_t* u, const uint64_t* v, unsigned b, size_t words) {
  return active()(u, v, b, words);
}

KernelLevel set_xor_popcount_level(KernelLevel level) {
  if (static_cast<int>(level) > static_cast<int>(detected_kernel_level())) level = detected_kernel_level();
  active() = kernel_for(level);
  return level;
}

}  // namespace vardelix
