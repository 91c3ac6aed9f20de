#include "kernels/popcount_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "base/cpu_target.h"
#include "kernels/bits.h"
#include "kernels/carry_save_avx2.h"
#include "kernels/carry_save_avx512.h"
#include "kernels/level_table.h"
#include "kernels/word_loads.h"

namespace vardelix {

namespace {

// The sum of the four 64-bit lanes of v.
__attribute__((target("avx2"), always_inline)) inline uint64_t lane_sum_avx2(__m256i v) {
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The sum of the eight 64-bit lanes of v.
__attribute__((target("avx512f"), always_inline)) inline uint64_t lane_sum_avx512(__m512i v) {
  uint64_t lanes[8];
  _mm512_storeu_si512(lanes, v);
  uint64_t total = 0;
  for (uint64_t lane : lanes) total += lane;
  return total;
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

// Byte counts summed per 64-bit lane with psadbw.
__attribute__((target("avx2,popcnt"))) uint64_t popcount_avx2(const uint8_t* p, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t x = 0;
  while (x + 32 <= n) {
    // Byte counters hold at most 8 per vector; sum at most 31 vectors before
    // widening so that no byte counter overflows.
    __m256i local = _mm256_setzero_si256();
    size_t stop = n - x >= 31 * 32 ? x + 31 * 32 : x + (n - x) / 32 * 32;
    for (; x < stop; x += 32) {
      local = _mm256_add_epi8(local, byte_popcounts_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x))));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(local, _mm256_setzero_si256()));
  }
  if (x == n) return lane_sum_avx2(acc);
  if (n < 32) return popcount_popcnt(p, n);
  // The last bytes: the 32 bytes that end the run, those counted already
  // masked off (short runs, such as long windows, end here every time).
  alignas(32) static const uint8_t kLastBytes[64] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLastBytes + (n - x)));
  const __m256i last = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 32)), keep);
  acc = _mm256_add_epi64(acc, _mm256_sad_epu8(byte_popcounts_avx2(last), _mm256_setzero_si256()));
  return lane_sum_avx2(acc);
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
  return lane_sum_avx512(_mm512_add_epi64(acc0, acc1));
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
  size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        byte_popcounts_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x))));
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

// XOR-popcount of a run of words against a run read at a bit offset.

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
      local = _mm256_add_epi8(local, byte_popcounts_avx2(x));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(local, _mm256_setzero_si256()));
  }
  uint64_t total = lane_sum_avx2(acc);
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
  return lane_sum_avx512(_mm512_add_epi64(acc0, acc1));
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

// The AVX2 form of the same: for up to 17 distinct values, one byte counter
// per lane and value (in registers: the number of values is a constant of
// each instance), widened before it can overflow; the top value's count is
// what the others leave.
template <unsigned kMax>
__attribute__((target("avx2"))) void tally_avx2_few(const uint8_t* values, size_t n, uint64_t* tally) {
  __m256i wide[kMax];
  for (unsigned v = 0; v < kMax; ++v) wide[v] = _mm256_setzero_si256();
  size_t x = 0;
  while (x + 32 <= n) {
    __m256i narrow[kMax];
    for (unsigned v = 0; v < kMax; ++v) narrow[v] = _mm256_setzero_si256();
    size_t stop = n - x >= 255 * 32 ? x + 255 * 32 : x + (n - x) / 32 * 32;
    for (; x < stop; x += 32) {
      __m256i vec = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + x));
      for (unsigned v = 0; v < kMax; ++v) {
        narrow[v] = _mm256_sub_epi8(narrow[v], _mm256_cmpeq_epi8(vec, _mm256_set1_epi8(static_cast<char>(v))));
      }
    }
    for (unsigned v = 0; v < kMax; ++v)
      wide[v] = _mm256_add_epi64(wide[v], _mm256_sad_epu8(narrow[v], _mm256_setzero_si256()));
  }
  uint64_t others = 0;
  for (unsigned v = 0; v < kMax; ++v) {
    const uint64_t c = lane_sum_avx2(wide[v]);
    tally[v] += c;
    others += c;
  }
  tally[kMax] += x - others;
  for (; x < n; ++x) ++tally[values[x]];
}

template <unsigned... kMax>
constexpr void (*kTallyFew[])(const uint8_t*, size_t, uint64_t*) = {tally_avx2_few<kMax>...};

// One-hot codes summed bit by bit, at AVX2 (here) and AVX-512 (below): the
// values lie in base..base + span; the offset d = value - base of each
// becomes one set bit, bit d % 8 of a byte in code set d / 8, by a byte
// lookup; offset span gets no bit: its count is what the others leave.
// 16 vectors of codes at a time go through a carry-save adder tree, so that
// a value costs well under one operation per eight offsets of the span,
// whatever its number of distinct values or their order, where comparing
// costs two per distinct value.
//
// The lookup takes the low four bits of its index, or gives zero for an
// index with the top bit set, so code sets 2p and 2p + 1 (offsets 16p to
// 16p + 15) are looked up at the index d - 16p saturated upwards by 0x70:
// 0x70 to 0x7F for the offsets of that pair, the top bit set for the others.
// Offsets below 16 (base 0) are their own index.
constexpr unsigned kMaxCodeSets = 16;  // spans of up to 128
// At AVX2 a code set costs twice as much: past 8 the table is as fast.
constexpr unsigned kMaxCodeSetsAvx2 = 8;

// The 16 entries of code set k's lookup (the same in every 128-bit lane).
void code_set_entries(unsigned k, unsigned span, uint8_t* entries) {
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned d = 16 * (k / 2) + i;
    entries[i] = i / 8 == k % 2 && d < span ? static_cast<uint8_t>(1u << (i % 8)) : 0;
  }
}

// The sums of one code set at AVX2: ones, twos, fours, eights; each sixteen
// is counted per bit.
struct OneHotSums {
  __m256i ones, twos, fours, eights;
  __m256i sixteens[8];  // byte counters, per bit: sixteens of that bit
  __m256i wide[8];      // the same, widened before the bytes overflow
};

// Adds 16 vectors of codes to the sums.
__attribute__((target("avx2"), always_inline)) inline void add_sixteen(OneHotSums& s, const __m256i* code) {
  const __m256i sixteen = add_sixteen_avx2(s.ones, s.twos, s.fours, s.eights, code);
  const __m256i bit = _mm256_set1_epi8(1);
  for (int b = 0; b < 8; ++b) {
    s.sixteens[b] = _mm256_add_epi8(s.sixteens[b], _mm256_and_si256(_mm256_srli_epi16(sixteen, b), bit));
  }
}

__attribute__((target("avx2"), always_inline)) inline void widen(OneHotSums& s) {
  for (int b = 0; b < 8; ++b) {
    s.wide[b] = _mm256_add_epi64(s.wide[b], _mm256_sad_epu8(s.sixteens[b], _mm256_setzero_si256()));
    s.sixteens[b] = _mm256_setzero_si256();
  }
}

// The bytes of v with bit b set.
__attribute__((target("avx2"), always_inline)) inline uint64_t bytes_with_bit(__m256i v, int b) {
  const __m256i bits = _mm256_and_si256(_mm256_srli_epi16(v, b), _mm256_set1_epi8(1));
  return lane_sum_avx2(_mm256_sad_epu8(bits, _mm256_setzero_si256()));
}

// tally[b] += the count of bit b over the sums, for b < bits; returns the
// number of values read out.
__attribute__((target("avx2"))) uint64_t read_out(OneHotSums& s, unsigned bits, uint64_t* tally) {
  widen(s);
  uint64_t total = 0;
  for (unsigned b = 0; b < bits; ++b) {
    const uint64_t c = 16 * lane_sum_avx2(s.wide[b]) + 8 * bytes_with_bit(s.eights, b) +
                       4 * bytes_with_bit(s.fours, b) + 2 * bytes_with_bit(s.twos, b) + bytes_with_bit(s.ones, b);
    tally[b] += c;
    total += c;
  }
  return total;
}

// The lookup index of values v for the code sets of the pair whose offsets
// start at value first (see above).
__attribute__((target("avx2"), always_inline)) inline __m256i pair_index_avx2(__m256i v, unsigned first) {
  return _mm256_adds_epu8(_mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(first))), _mm256_set1_epi8(0x70));
}

template <bool kShifted>
__attribute__((target("avx2"))) void tally_avx2_one_hot(const uint8_t* values, size_t n, unsigned base, unsigned span,
                                                        uint64_t* tally) {
  const unsigned sets = (span + 7) / 8;
  __m256i table[kMaxCodeSets];
  OneHotSums sums[kMaxCodeSets];
  for (unsigned k = 0; k < sets; ++k) {
    alignas(16) uint8_t entries[16];
    code_set_entries(k, span, entries);
    table[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
    sums[k] = OneHotSums{};
  }
  size_t x = 0;
  // 512 values a round; the byte counters take 255 rounds before widening.
  unsigned rounds = 0;
  for (; n - x >= 512; x += 512) {
    for (unsigned k = 0; k < sets; ++k) {
      __m256i code[16];
      for (int i = 0; i < 16; ++i) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + x + 32 * i));
        code[i] = _mm256_shuffle_epi8(table[k], kShifted ? pair_index_avx2(v, base + 16 * (k / 2)) : v);
      }
      add_sixteen(sums[k], code);
    }
    if (++rounds == 255) {
      for (unsigned k = 0; k < sets; ++k) widen(sums[k]);
      rounds = 0;
    }
  }
  uint64_t read = 0;
  for (unsigned k = 0; k < sets; ++k) read += read_out(sums[k], std::min(8u, span - 8 * k), tally + base + 8 * k);
  tally[base + span] += x - read;
  for (; x < n; ++x) ++tally[values[x]];
}

// The least and greatest of values[0..n), n > 0.
__attribute__((target("avx2"))) void value_range_avx2(const uint8_t* values, size_t n, unsigned* least,
                                                      unsigned* greatest) {
  __m256i low = _mm256_set1_epi8(-1), high = _mm256_setzero_si256();
  size_t x = 0;
  for (; n - x >= 32; x += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + x));
    low = _mm256_min_epu8(low, v);
    high = _mm256_max_epu8(high, v);
  }
  alignas(32) uint8_t lows[32], highs[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lows), low);
  _mm256_store_si256(reinterpret_cast<__m256i*>(highs), high);
  unsigned l = *std::min_element(lows, lows + 32), h = *std::max_element(highs, highs + 32);
  for (; x < n; ++x) {
    l = std::min<unsigned>(l, values[x]);
    h = std::max<unsigned>(h, values[x]);
  }
  *least = l;
  *greatest = h;
}

void tally_avx2(const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally) {
  if (max_value == 0 || n == 0) {
    tally_portable(values, n, max_value, tally);
    return;
  }
  if (max_value > 16) {
    // Wider values: the one-hot sums over the span the block's values take,
    // when it is narrow enough (window counts crowd around half the window).
    unsigned least, greatest;
    value_range_avx2(values, n, &least, &greatest);
    if (greatest - least > 8 * kMaxCodeSetsAvx2) {
      tally_portable(values, n, max_value, tally);
    } else {
      tally_avx2_one_hot<true>(values, n, least, greatest - least, tally);
    }
    return;
  }
  // From 5 distinct values on the one-hot sums cost less than comparing.
  if (max_value >= 4 && max_value <= 15) {
    tally_avx2_one_hot<false>(values, n, 0, max_value, tally);
    return;
  }
  kTallyFew<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>[max_value - 1](values, n, tally);
}

// The AVX-512 forms. For few distinct values: one byte counter per lane and
// value, compared and subtracted (equal lanes are -1), widened before they
// can overflow.
__attribute__((target("avx512f,avx512bw"))) void tally_avx512_compare(const uint8_t* values, size_t n,
                                                                      unsigned max_value, uint64_t* tally) {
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
    tally[v] += lane_sum_avx512(wide[v]);
  }
  for (; x < n; ++x) ++tally[values[x]];
}

// Everything up to VARDELIX_TARGET_END, lambdas included, is compiled for
// these features (all of them part of the avx512 level).
VARDELIX_TARGET_BEGIN("avx512f,avx512bw,popcnt")

// From this top value on, the one-hot sums cost less than comparing.
constexpr unsigned kOneHotFrom = 2;

// Counters of 16 sixteens: a block of 16384 values is one read-out.
using TallySlices = Slices<5>;

// The one-hot sums at AVX-512, in the counters of carry_save_avx512.h.

template <bool kShifted>
void tally_one_hot_avx512(const uint8_t* values, size_t n, unsigned base, unsigned span, uint64_t* tally) {
  const unsigned sets = (span + 7) / 8;
  __m512i table[kMaxCodeSets];
  for (unsigned k = 0; k < sets; ++k) {
    alignas(16) uint8_t entries[16];
    code_set_entries(k, span, entries);
    // (The zero-masked form with all lanes: the plain one draws a false
    // uninitialised-value warning in this compiler's headers.)
    table[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
  }
  TallySlices sums[kMaxCodeSets];
  for (unsigned k = 0; k < sets; ++k) clear(sums[k]);
  const __m512i up = _mm512_set1_epi8(0x70);
  auto index = [&](__m512i v, unsigned k) {
    if (!kShifted) return v;
    return _mm512_adds_epu8(_mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(base + 16 * (k / 2)))), up);
  };
  uint64_t read = 0;
  auto read_out = [&] {
    for (unsigned k = 0; k < sets; ++k)
      read += read_out_bytes(sums[k], tally + base + 8 * k, std::min(8u, span - 8 * k));
  };
  size_t x = 0, groups = 0;
  for (; n - x >= 1024; x += 1024) {
    const uint8_t* q = values + x;
    for (unsigned k = 0; k < sets; ++k) {
      __m512i code[16];
      for (int i = 0; i < 16; ++i) code[i] = _mm512_shuffle_epi8(table[k], index(_mm512_loadu_si512(q + 64 * i), k));
      add16(sums[k], code);
    }
    if (++groups == TallySlices::kVectorsPerReadout / 16) {
      read_out();
      groups = 0;
    }
  }
  if (x < n) {
    // The last values, fewer than 1024: masked loads read nothing beyond
    // them, and the lanes past the end get no bit.
    const uint8_t* q = values + x;
    const size_t left = n - x;
    for (unsigned k = 0; k < sets; ++k) {
      __m512i code[16];
      for (int i = 0; i < 16; ++i) {
        const __mmask64 lanes = first_lanes(left, 64 * static_cast<size_t>(i));
        const __m512i v = _mm512_maskz_loadu_epi8(lanes, q + 64 * i);
        code[i] = _mm512_maskz_shuffle_epi8(lanes, table[k], index(v, k));
      }
      add16(sums[k], code);
    }
  }
  read_out();
  tally[base + span] += n - read;
}

// Top values up to 4 need four bits of code: two values share a code byte,
// one from each of two vectors (bits 0-3 and 4-7), and the adder tree takes
// half as many codes.
constexpr unsigned kPairedUpTo = 4;

void tally_one_hot_paired_avx512(const uint8_t* values, size_t n, unsigned span, uint64_t* tally) {
  alignas(16) uint8_t entries[16];
  code_set_entries(0, span, entries);
  const __m512i first = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
  // Bits 0-3 of every byte moved to bits 4-7 (none crosses into the next).
  const __m512i second = _mm512_slli_epi16(first, 4);
  TallySlices sums;
  clear(sums);
  uint64_t bits[8] = {}, read = 0;
  size_t x = 0, groups = 0;
  for (; n - x >= 2048; x += 2048) {
    const uint8_t* q = values + x;
    __m512i code[16];
    for (int i = 0; i < 16; ++i) {
      code[i] = _mm512_or_si512(_mm512_shuffle_epi8(first, _mm512_loadu_si512(q + 128 * i)),
                                _mm512_shuffle_epi8(second, _mm512_loadu_si512(q + 128 * i + 64)));
    }
    add16(sums, code);
    if (++groups == TallySlices::kVectorsPerReadout / 16) {
      read += read_out_bytes(sums, bits, 8);
      groups = 0;
    }
  }
  if (x < n) {
    // The last values, fewer than 2048, by masked loads as above.
    const uint8_t* q = values + x;
    const size_t left = n - x;
    __m512i code[16];
    for (int i = 0; i < 16; ++i) {
      const __mmask64 lanes = first_lanes(left, 128 * static_cast<size_t>(i));
      const __mmask64 next_lanes = first_lanes(left, 128 * static_cast<size_t>(i) + 64);
      code[i] = _mm512_or_si512(
          _mm512_maskz_shuffle_epi8(lanes, first, _mm512_maskz_loadu_epi8(lanes, q + 128 * i)),
          _mm512_maskz_shuffle_epi8(next_lanes, second, _mm512_maskz_loadu_epi8(next_lanes, q + 128 * i + 64)));
    }
    add16(sums, code);
  }
  read += read_out_bytes(sums, bits, 8);
  for (unsigned d = 0; d < span; ++d) tally[d] += bits[d] + bits[d + 4];
  tally[span] += n - read;
}

// The least and greatest of values[0..n), n > 0.
void value_range_avx512(const uint8_t* values, size_t n, unsigned* least, unsigned* greatest) {
  __m512i low = _mm512_set1_epi8(-1), high = _mm512_setzero_si512();
  size_t x = 0;
  for (; n - x >= 64; x += 64) {
    const __m512i v = _mm512_loadu_si512(values + x);
    low = _mm512_min_epu8(low, v);
    high = _mm512_max_epu8(high, v);
  }
  if (x < n) {
    const __mmask64 lanes = first_lanes(n - x, 0);
    const __m512i v = _mm512_maskz_loadu_epi8(lanes, values + x);
    low = _mm512_mask_min_epu8(low, lanes, low, v);
    high = _mm512_mask_max_epu8(high, lanes, high, v);
  }
  alignas(64) uint8_t lows[64], highs[64];
  _mm512_store_si512(lows, low);
  _mm512_store_si512(highs, high);
  *least = *std::min_element(lows, lows + 64);
  *greatest = *std::max_element(highs, highs + 64);
}

void tally_avx512(const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally) {
  if (max_value < kOneHotFrom) {
    tally_avx512_compare(values, n, max_value, tally);
    return;
  }
  if (max_value <= kPairedUpTo) {
    tally_one_hot_paired_avx512(values, n, max_value, tally);
    return;
  }
  if (max_value <= 15) {
    tally_one_hot_avx512<false>(values, n, 0, max_value, tally);
    return;
  }
  // Wider values: the one-hot sums over the span the block's values take,
  // when it is narrow enough (window counts crowd around half the window).
  if (n == 0) return;
  unsigned least, greatest;
  value_range_avx512(values, n, &least, &greatest);
  if (greatest - least > 8 * kMaxCodeSets) {
    tally_portable(values, n, max_value, tally);
    return;
  }
  tally_one_hot_avx512<true>(values, n, least, greatest - least, tally);
}

VARDELIX_TARGET_END

// Every family's form at each level, lowest first. A level without a form
// of its own names the one it runs: popcnt has no byte counts or tally of
// its own, avx2 none of the word counts.
const LevelTable<uint64_t(const uint8_t*, size_t)> kPopcount(
    "popcount_bytes", {VARDELIX_LEVEL_FORM(popcount_portable), VARDELIX_LEVEL_FORM(popcount_popcnt),
                       VARDELIX_LEVEL_FORM(popcount_avx2), VARDELIX_LEVEL_FORM(popcount_avx512)});

const LevelTable<void(const uint8_t*, size_t, uint8_t*)> kEachByte(
    "popcount_each_byte", {VARDELIX_LEVEL_FORM(each_byte_portable), VARDELIX_LEVEL_FORM(each_byte_portable),
                           VARDELIX_LEVEL_FORM(each_byte_avx2), VARDELIX_LEVEL_FORM(each_byte_avx512)});

const LevelTable<void(const uint8_t*, size_t, uint8_t*)> kEachWord(
    "popcount_each_word", {VARDELIX_LEVEL_FORM(each_word_portable), VARDELIX_LEVEL_FORM(each_word_popcnt),
                           VARDELIX_LEVEL_FORM(each_word_popcnt), VARDELIX_LEVEL_FORM(each_word_avx512)});

const LevelTable<uint64_t(const uint64_t*, const uint64_t*, unsigned, size_t)> kXorPopcount(
    "xor_popcount_shifted", {VARDELIX_LEVEL_FORM(xor_popcount_portable), VARDELIX_LEVEL_FORM(xor_popcount_popcnt),
                             VARDELIX_LEVEL_FORM(xor_popcount_avx2), VARDELIX_LEVEL_FORM(xor_popcount_avx512)});

const LevelTable<void(const uint8_t*, size_t, unsigned, uint64_t*)> kTally(
    "tally_values", {VARDELIX_LEVEL_FORM(tally_portable), VARDELIX_LEVEL_FORM(tally_portable),
                     VARDELIX_LEVEL_FORM(tally_avx2), VARDELIX_LEVEL_FORM(tally_avx512)});

}  // namespace

uint64_t popcount_bytes(KernelLevel level, const uint8_t* p, size_t n) { return kPopcount[level](p, n); }

PopcountFn popcount_bytes_kernel(KernelLevel level) { return kPopcount[level]; }

void popcount_each_byte(KernelLevel level, const uint8_t* p, size_t n, uint8_t* out) { kEachByte[level](p, n, out); }

void popcount_each_word(KernelLevel level, const uint8_t* p, size_t words, uint8_t* out) {
  kEachWord[level](p, words, out);
}

uint64_t xor_popcount_shifted(KernelLevel level, const uint64_t* u, const uint64_t* v, unsigned b, size_t words) {
  return kXorPopcount[level](u, v, b, words);
}

void tally_values(KernelLevel level, const uint8_t* values, size_t n, unsigned max_value, uint64_t* tally) {
  kTally[level](values, n, max_value, tally);
}

uint64_t count_bits_in_bytes(KernelLevel level, const uint8_t* bytes, uint64_t a, uint64_t b, bool reversed) {
  return count_bits_in_bytes(kPopcount[level], bytes, a, b, reversed);
}

uint64_t count_bits_in_bytes(PopcountFn whole_bytes, const uint8_t* bytes, uint64_t a, uint64_t b, bool reversed) {
  if (a >= b) return 0;
  uint64_t ca = a / 8, ra = a % 8, cb = b / 8, rb = b % 8;
  // Stream bits r..7 of a byte are its bits r..7, or with -w its bits 7-r..0.
  auto head_mask = [reversed](unsigned r) -> unsigned {
    return reversed ? (0xFFu >> r) : ((0xFFu << r) & 0xFFu);
  };
  auto tail_mask = [reversed](unsigned r) -> unsigned {  // stream bits 0..r-1
    return reversed ? ((0xFFu << (8 - r)) & 0xFFu) : ((1u << r) - 1);
  };
  if (ca == cb) {  // inside one byte (then rb > ra)
    unsigned mask = head_mask(static_cast<unsigned>(ra)) & tail_mask(static_cast<unsigned>(rb));
    return popcount64(bytes[ca] & mask);
  }
  uint64_t total = 0;
  uint64_t first_whole = ca;
  if (ra != 0) {
    total += popcount64(bytes[ca] & head_mask(static_cast<unsigned>(ra)));
    first_whole = ca + 1;
  }
  total += whole_bytes(bytes + first_whole, static_cast<size_t>(cb - first_whole));
  if (rb != 0) total += popcount64(bytes[cb] & tail_mask(static_cast<unsigned>(rb)));
  return total;
}

}  // namespace vardelix
