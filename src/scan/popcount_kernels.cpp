#include "scan/popcount_kernels.h"

#include <immintrin.h>

#include <cstring>

#include "scan/bits.h"

namespace vardelix {

namespace {

inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

// Bytes after the last whole word, gathered into one word.
inline uint64_t load_tail(const uint8_t* p, size_t n) {
  uint64_t w = 0;
  memcpy(&w, p, n);
  return w;
}

uint64_t popcount_portable(const uint8_t* p, size_t n) {
  uint64_t total = 0;
  size_t x = 0;
  for (; x + 8 <= n; x += 8) total += popcount64(load_word(p + x));
  if (x < n) total += popcount64(load_tail(p + x, n - x));
  return total;
}

__attribute__((target("popcnt"))) uint64_t popcount_popcnt(const uint8_t* p, size_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    a += static_cast<uint64_t>(_mm_popcnt_u64(load_word(p + x)));
    b += static_cast<uint64_t>(_mm_popcnt_u64(load_word(p + x + 8)));
    c += static_cast<uint64_t>(_mm_popcnt_u64(load_word(p + x + 16)));
    d += static_cast<uint64_t>(_mm_popcnt_u64(load_word(p + x + 24)));
  }
  for (; x + 8 <= n; x += 8) a += static_cast<uint64_t>(_mm_popcnt_u64(load_word(p + x)));
  if (x < n) a += static_cast<uint64_t>(_mm_popcnt_u64(load_tail(p + x, n - x)));
  return a + b + c + d;
}

// Nibble lookup with pshufb, summed per 64-bit lane with psadbw.
__attribute__((target("avx2,popcnt"))) uint64_t popcount_avx2(const uint8_t* p, size_t n) {
  const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  __m256i acc = _mm256_setzero_si256();
  size_t x = 0;
  while (x + 32 <= n) {
    // Byte counters hold at most 8 per vector; sum at most 31 vectors before
    // widening so that no byte counter overflows.
    __m256i local = _mm256_setzero_si256();
    size_t stop = n - x >= 31 * 32 ? x + 31 * 32 : x + (n - x) / 32 * 32;
    for (; x < stop; x += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
      __m256i lo = _mm256_and_si256(v, low_mask);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
      local = _mm256_add_epi8(local, _mm256_add_epi8(_mm256_shuffle_epi8(lookup, lo),
                                                     _mm256_shuffle_epi8(lookup, hi)));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(local, _mm256_setzero_si256()));
  }
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint64_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  return total + popcount_popcnt(p + x, n - x);
}

__attribute__((target("avx512f,avx512vpopcntdq,avx512bw,popcnt"))) uint64_t popcount_avx512(const uint8_t* p,
                                                                                          size_t n) {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  size_t x = 0;
  for (; x + 128 <= n; x += 128) {
    acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(_mm512_loadu_si512(p + x)));
    acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(_mm512_loadu_si512(p + x + 64)));
  }
  for (; x + 64 <= n; x += 64) acc0 = _mm512_add_epi64(acc0, _mm512_popcnt_epi64(_mm512_loadu_si512(p + x)));
  if (x < n) {
    // A masked load reads nothing outside the run.
    __mmask64 mask = n - x == 64 ? ~0ull : ((1ull << (n - x)) - 1);
    acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(_mm512_maskz_loadu_epi8(mask, p + x)));
  }
  uint64_t lanes[8];
  _mm512_storeu_si512(lanes, _mm512_add_epi64(acc0, acc1));
  uint64_t total = 0;
  for (uint64_t lane : lanes) total += lane;
  return total;
}

void each_byte_portable(const uint8_t* p, size_t n, uint8_t* out) {
  for (size_t x = 0; x < n; ++x) out[x] = static_cast<uint8_t>(popcount64(p[x]));
}

__attribute__((target("avx512f,avx512bw,avx512bitalg"))) void each_byte_avx512(const uint8_t* p, size_t n,
                                                                              uint8_t* out) {
  size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    __m512i v = _mm512_loadu_si512(p + x);
    _mm512_storeu_si512(out + x, _mm512_popcnt_epi8(v));
  }
  if (x < n) {
    __mmask64 mask = (1ull << (n - x)) - 1;
    _mm512_mask_storeu_epi8(out + x, mask, _mm512_popcnt_epi8(_mm512_maskz_loadu_epi8(mask, p + x)));
  }
}

__attribute__((target("avx2"))) void each_byte_avx2(const uint8_t* p, size_t n, uint8_t* out) {
  const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
    __m256i lo = _mm256_and_si256(v, low_mask);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_add_epi8(_mm256_shuffle_epi8(lookup, lo), _mm256_shuffle_epi8(lookup, hi)));
  }
  each_byte_portable(p + x, n - x, out + x);
}

void each_word_portable(const uint8_t* p, size_t words, uint8_t* out) {
  for (size_t x = 0; x < words; ++x) out[x] = static_cast<uint8_t>(popcount64(load_word(p + 8 * x)));
}

__attribute__((target("popcnt"))) void each_word_popcnt(const uint8_t* p, size_t words, uint8_t* out) {
  for (size_t x = 0; x < words; ++x) out[x] = static_cast<uint8_t>(_mm_popcnt_u64(load_word(p + 8 * x)));
}

__attribute__((target("avx512f,avx512vpopcntdq,avx512bw,popcnt"))) void each_word_avx512(const uint8_t* p,
                                                                                      size_t words,
                                                                                      uint8_t* out) {
  size_t x = 0;
  for (; x + 8 <= words; x += 8) {
    __m512i counts = _mm512_popcnt_epi64(_mm512_loadu_si512(p + 8 * x));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm512_maskz_cvtepi64_epi8(0xFF, counts));
  }
  each_word_popcnt(p + 8 * x, words - x, out + x);
}

// Four interleaved tables, so that runs of equal values do not serialise on
// one counter.
void tally_portable(const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally) {
  // Only the counters of values up to max_value are ever touched.
  uint32_t local[4][256];
  for (auto& table : local) memset(table, 0, (max_value + 1) * sizeof(uint32_t));
  size_t x = 0;
  // 32-bit counters: flush well before they could overflow.
  while (x < n) {
    size_t stop = n - x > (1u << 30) ? x + (1u << 30) : n;
    for (; x + 4 <= stop; x += 4) {
      ++local[0][values[x]];
      ++local[1][values[x + 1]];
      ++local[2][values[x + 2]];
      ++local[3][values[x + 3]];
    }
    for (; x < stop; ++x) ++local[0][values[x]];
    for (unsigned v = 0; v <= max_value; ++v) {
      tally[v] += uint64_t{local[0][v]} + local[1][v] + local[2][v] + local[3][v];
      local[0][v] = local[1][v] = local[2][v] = local[3][v] = 0;
    }
  }
}

// For few distinct values: one byte counter per lane and value, compared
// and subtracted (equal lanes are -1), widened before they can overflow.
__attribute__((target("avx512f,avx512bw"))) void tally_avx512(const uint8_t* values, size_t n, unsigned max_value,
                                                             uint64_t* tally) {
  if (max_value > 15) {
    tally_portable(values, n, max_value, tally);
    return;
  }
  __m512i wide[16];
  for (unsigned v = 0; v <= max_value; ++v) wide[v] = _mm512_setzero_si512();
  size_t x = 0;
  while (x + 64 <= n) {
    __m512i narrow[16];
    for (unsigned v = 0; v <= max_value; ++v) narrow[v] = _mm512_setzero_si512();
    size_t stop = n - x >= 255 * 64 ? x + 255 * 64 : x + (n - x) / 64 * 64;
    for (; x < stop; x += 64) {
      __m512i vec = _mm512_loadu_si512(values + x);
      for (unsigned v = 0; v <= max_value; ++v) {
        __mmask64 eq = _mm512_cmpeq_epi8_mask(vec, _mm512_set1_epi8(static_cast<char>(v)));
        narrow[v] = _mm512_mask_sub_epi8(narrow[v], eq, narrow[v], _mm512_set1_epi8(-1));
      }
    }
    for (unsigned v = 0; v <= max_value; ++v)
      wide[v] = _mm512_add_epi64(wide[v], _mm512_sad_epu8(narrow[v], _mm512_setzero_si512()));
  }
  for (unsigned v = 0; v <= max_value; ++v) {
    uint64_t lanes[8];
    _mm512_storeu_si512(lanes, wide[v]);
    for (uint64_t lane : lanes) tally[v] += lane;
  }
  for (; x < n; ++x) ++tally[values[x]];
}

KernelLevel detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx512bitalg"))
    return KernelLevel::kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return KernelLevel::kAvx2;
  if (__builtin_cpu_supports("popcnt")) return KernelLevel::kPopcnt;
  return KernelLevel::kPortable;
}

using PopcountFn = uint64_t (*)(const uint8_t*, size_t);
using EachByteFn = void (*)(const uint8_t*, size_t, uint8_t*);

using TallyFn = void (*)(const uint8_t*, size_t, unsigned, uint64_t*);

struct Kernels {
  KernelLevel level;
  PopcountFn popcount;
  EachByteFn each_byte;
  EachByteFn each_word;
  TallyFn tally;
};

Kernels kernels_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512:
      return {level, popcount_avx512, each_byte_avx512, each_word_avx512, tally_avx512};
    case KernelLevel::kAvx2: return {level, popcount_avx2, each_byte_avx2, each_word_popcnt, tally_portable};
    case KernelLevel::kPopcnt:
      return {level, popcount_popcnt, each_byte_portable, each_word_popcnt, tally_portable};
    case KernelLevel::kPortable: break;
  }
  return {KernelLevel::kPortable, popcount_portable, each_byte_portable, each_word_portable, tally_portable};
}

Kernels& active() {
  static Kernels k = kernels_for(detect());
  return k;
}

}  // namespace

KernelLevel detected_kernel_level() {
  static KernelLevel level = detect();
  return level;
}

KernelLevel kernel_level() { return active().level; }

KernelLevel force_kernel_level(KernelLevel level) {
  if (static_cast<int>(level) > static_cast<int>(detected_kernel_level())) level = detected_kernel_level();
  active() = kernels_for(level);
  return level;
}

const char* kernel_level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return "avx512";
    case KernelLevel::kAvx2: return "avx2";
    case KernelLevel::kPopcnt: return "popcnt";
    case KernelLevel::kPortable: break;
  }
  return "portable";
}

uint64_t popcount_bytes(const uint8_t* p, size_t n) { return active().popcount(p, n); }

void popcount_each_byte(const uint8_t* p, size_t n, uint8_t* out) { active().each_byte(p, n, out); }

void popcount_each_word(const uint8_t* p, size_t words, uint8_t* out) { active().each_word(p, words, out); }

void tally_values(const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally) {
  active().tally(values, n, max_value, tally);
}

}  // namespace vardelix
