#include "kernels/weight_tuples.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "base/cpu_target.h"
#include "kernels/bits.h"
#include "kernels/carry_save_avx2.h"
#include "kernels/level_table.h"
#include "kernels/popcount_kernels.h"
#include "kernels/word_loads.h"

namespace vardelix {

namespace {

constexpr uint32_t power_of_3(unsigned e) {
  uint32_t r = 1;
  while (e-- > 0) r *= 3;
  return r;
}
static_assert(power_of_3(kMaxTupleWords) == kMaxTupleCodes);

// The little-endian word of w_bytes bytes at p.
inline uint64_t load_bytes(const uint8_t* p, unsigned w_bytes) {
  return w_bytes == 8 ? load_word(p) : load_tail(p, w_bytes);
}

inline unsigned weight_class(unsigned ones, unsigned lo, unsigned hi) { return ones < lo ? 0 : ones > hi ? 2 : 1; }

constexpr uint64_t kEachByte = 0x0101010101010101ull;

// The faster forms take a block of words at a time in three passes: the
// class of each word into a byte array, after the classes of the k - 1 words
// before the block; the code of each word, every one on its own (a sum of
// k digits, no chain from word to word, so vectors take 32 at once); and one
// count per word, into a table of 32-bit counts small enough for the first
// level cache (26 KiB at k = 8), added into the caller's counts at the end of
// the call. (One pass that kept the classes and codes in registers and
// counted from there measured slower at AVX2, and far slower on a constant
// input.)
constexpr size_t kBlock = 1024;
// Classes kept before a block's: those of the last words of the one before
// (at least k, the oldest digit of a pair's code).
constexpr size_t kLead = 8;
// From this many counted words on, a call counts into the local table;
// shorter calls count straight into the caller's.
constexpr size_t kLocalFrom = 4096;
// Bytes two local tables may take together (the first-level cache is 32 KiB).
constexpr size_t kTwoTablesUpTo = 24 << 10;
// A 32-bit count takes this many words before it is added out.
constexpr uint64_t kFlushEvery = uint64_t{1} << 31;

// The class of each weight (0 to 64); and the same as two thresholds,
// class = (ones > over_1) + (ones > over_2), for compares of many weights at
// once: over_2 is raised to over_1 when lo > hi + 1 (ones above hi but below
// lo are then 0, and from lo on 2), and both kept within 65, which no weight
// exceeds. For bytes of a 64-bit word, each at most 8: ones > over when
// ones + 127 - over (at most 136, no carry into the next byte) reaches 128,
// its top bit; add_1 and add_2 hold 127 - over in every byte.
struct ClassRule {
  uint8_t of_weight[65];
  int over_1, over_2;
  uint64_t add_1, add_2;
  ClassRule(unsigned lo, unsigned hi) {
    for (unsigned w = 0; w <= 64; ++w) of_weight[w] = static_cast<uint8_t>(weight_class(w, lo, hi));
    const int l = static_cast<int>(std::min(lo, 65u)), h = static_cast<int>(std::min(hi, 65u));
    over_1 = l - 1;
    over_2 = std::max(h, l - 1);
    add_1 = static_cast<uint64_t>(127 - over_1) * kEachByte;
    add_2 = static_cast<uint64_t>(127 - over_2) * kEachByte;
  }
};

// The passes of one level: classify writes the classes of n words at p to
// cls[0 .. n); codes writes code[t] for t < n from cls[t - k + 1 .. t]
// (cls[-k + 1 .. -1] are those of the words before); pair_codes writes the
// same codes, of k digits (2 to 9), only at every other t, those that end
// the block's pairs: t = b, b + 2, ... up to n - 1, where b = (n - 1) mod 2,
// into code[(t - b) / 2]. pair_codes may read cls up to kPairPad bytes past
// cls[n - 1] and write up to kPairPad / 2 codes past the last (whose values
// mean nothing), so that vectors take the whole block.
struct TupleOps {
  void (*classify)(const uint8_t* p, size_t n, unsigned w_bytes, const ClassRule& rule, uint8_t* cls);
  void (*codes)(const uint8_t* cls, size_t n, unsigned k, uint16_t* code);
  void (*pair_codes)(const uint8_t* cls, size_t n, unsigned k, uint16_t* code);
};

constexpr size_t kPairPad = 64;

// The first position of a block of n codes that pair_codes writes.
inline size_t pair_base(size_t n) { return (n - 1) & 1u; }

// One count per code, into two tables taken in turn, so that a run of equal
// codes (a constant input) is not one chain of stores and loads through a
// counter; but at k = 8 the two would not fit in the first-level cache
// together (52 KiB), and the misses cost more than the chain (measured), so
// there both are one. Four codes are read as one word, which saves a load
// per code (the loop's loads and stores are what limits it).
void tally_local(const uint16_t* code, size_t n, uint32_t* even, uint32_t* odd) {
  size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    uint64_t four;
    memcpy(&four, code + t, 8);
    ++even[four & 0xFFFF];
    ++odd[(four >> 16) & 0xFFFF];
    ++even[(four >> 32) & 0xFFFF];
    ++odd[four >> 48];
  }
  for (; t < n; ++t) ++even[code[t]];
}

void tally_direct(const uint16_t* code, size_t n, uint64_t* counts) {
  for (size_t t = 0; t < n; ++t) ++counts[code[t]];
}

// Adds the local tables into counts and clears them.
void flush(uint32_t (*table)[kMaxTupleCodes], unsigned tables, uint32_t codes, uint64_t* counts) {
  for (unsigned i = 0; i < tables; ++i) {
    for (uint32_t c = 0; c < codes; ++c) counts[c] += table[i][c];
    memset(table[i], 0, codes * sizeof(uint32_t));
  }
}

// The counted codes of one block, the (k+1)-digit codes of pair_codes for
// positions from `first` on, into the tally: an odd one out (the first)
// alone into counts by its newest k digits, the rest in pairs by the code of
// the pair's second, which are the positions pair_codes writes.
void tally_pairs(const uint16_t* code, size_t first, size_t n, uint32_t kept_codes, uint32_t* pairs,
                 uint64_t* counts) {
  if (first >= n) return;
  const size_t base = pair_base(n);
  // The first written position at or after first; the odd one out is at
  // `first` itself when n - first is odd (it has the parity of n - 1 then).
  size_t j = (first - base + 1) / 2;
  if (((n - first) & 1u) != 0) {
    ++counts[code[j] % kept_codes];
    ++j;
  }
  const size_t end = (n - 1 - base) / 2 + 1;
  for (; j + 4 <= end; j += 4) {
    uint64_t four;
    memcpy(&four, code + j, 8);
    ++pairs[four & 0xFFFF];
    ++pairs[(four >> 16) & 0xFFFF];
    ++pairs[(four >> 32) & 0xFFFF];
    ++pairs[four >> 48];
  }
  for (; j < end; ++j) ++pairs[code[j]];
}

// Classifies and codes the words block by block and hands each block's
// codes to count: every position's k digits, or with pairs the k + 1 digits
// of the positions pair_codes writes.
template <class Count>
void blocks_run(const TupleOps& ops, const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, bool pairs,
                unsigned lo, unsigned hi, WeightTupleState& state, Count count) {
  const auto codes = pairs ? ops.pair_codes : ops.codes;
  const unsigned digits = pairs ? k + 1 : k;
  const ClassRule rule(lo, hi);
  // With room past the block for the vector loads and stores of pair_codes
  // (the room read is zeroed once: what it holds only makes codes that are
  // never counted).
  alignas(64) uint8_t cls[kLead + kBlock + kPairPad];
  alignas(64) uint16_t code[kBlock + kPairPad / 2];
  memset(cls + kLead + kBlock, 0, kPairPad);
  // Digit j of the state's code is the class of the word j + 1 before this
  // call's first. With k + 1 digits the oldest is that of the word k before,
  // which the state does not hold: it is read only for a pair whose first
  // tuple ends in this call, whose oldest word is at most k - 1 before.
  memset(cls, 0, kLead);
  uint32_t before = state.code;
  for (unsigned j = 0; j + 1 < k; ++j, before /= 3) cls[kLead - 1 - j] = static_cast<uint8_t>(before % 3);
  // The words before the stream's k-th are classified but not counted.
  const uint32_t seen = std::min(state.seen, k - 1);
  const size_t skip = std::min<size_t>(words, k - 1 - seen);
  size_t n = 0;
  for (size_t t0 = 0; t0 < words; t0 += n) {
    n = std::min(kBlock, words - t0);
    ops.classify(p + t0 * w_bytes, n, w_bytes, rule, cls + kLead);
    // The next block's bytes are asked for while this one is counted, which
    // reads no input (the hardware's prefetch would wait for the next loads).
    const size_t next = std::min(kBlock, words - t0 - n) * w_bytes;
    for (size_t at = 0; at < next; at += 64) __builtin_prefetch(p + (t0 + n) * w_bytes + at);
    codes(cls + kLead, n, digits, code);
    // skip < k <= kBlock: only the first block skips, and never past its end.
    count(code, t0 < skip ? skip - t0 : 0, n);
    memmove(cls, cls + n, kLead);
  }
  uint32_t last = 0;
  for (unsigned j = k - 1; j-- > 0;) last = 3 * last + cls[kLead - 1 - j];
  state.code = last;
  state.seen = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seen} + words, k - 1));
}

// One count per tuple, into 32-bit tables local to the call.
void tuples_run(const TupleOps& ops, const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, unsigned lo,
                unsigned hi, WeightTupleState& state, uint64_t* counts) {
  if (words == 0) return;
  const uint32_t codes = power_of_3(k);
  const size_t counted = words - std::min<size_t>(words, k - 1 - std::min(state.seen, k - 1));
  const bool local = counted >= kLocalFrom;
  const bool two_tables = 2 * codes * sizeof(uint32_t) <= kTwoTablesUpTo;
  uint32_t table[2][kMaxTupleCodes];
  const unsigned tables = two_tables ? 2 : 1;
  if (local) {
    for (unsigned i = 0; i < tables; ++i) memset(table[i], 0, codes * sizeof(uint32_t));
  }
  uint64_t unflushed = 0;
  blocks_run(ops, p, words, w_bytes, k, false, lo, hi, state, [&](const uint16_t* code, size_t first, size_t n) {
    if (local) {
      tally_local(code + first, n - first, table[0], table[tables - 1]);
      unflushed += n - first;
      if (unflushed > kFlushEvery - kBlock) {
        flush(table, tables, codes, counts);
        unflushed = 0;
      }
    } else {
      tally_direct(code + first, n - first, counts);
    }
  });
  if (local) flush(table, tables, codes, counts);
}

// Pairs of tuples into the tally kept between calls.
void pairs_run(const TupleOps& ops, const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, unsigned lo,
               unsigned hi, WeightTupleState& state, WeightTupleTally& tally, uint64_t* counts) {
  if (words == 0) return;
  const uint32_t kept_codes = power_of_3(k);
  blocks_run(ops, p, words, w_bytes, k, true, lo, hi, state, [&](const uint16_t* code, size_t first, size_t n) {
    tally_pairs(code, first, n, kept_codes, tally.pairs.data(), counts);
    tally.unflushed += (n - first) / 2;
    if (tally.unflushed > kFlushEvery - kBlock) tally.flush_into(counts);
  });
}

// Population counts: bit-parallel arithmetic, or the instruction (inlined
// only into functions compiled for it).
struct SwarCount {
  static unsigned ones(uint64_t x) { return popcount64(x); }
};
struct InstructionCount {
  static unsigned ones(uint64_t x) { return static_cast<unsigned>(__builtin_popcountll(x)); }
};

template <unsigned kBytes, class Count>
[[gnu::always_inline]] inline void classify_words(const uint8_t* p, size_t n, const ClassRule& rule, uint8_t* cls) {
  for (size_t t = 0; t < n; ++t) {
    const uint64_t w = kBytes == 8 ? load_word(p + 8 * t) : load_tail(p + kBytes * t, kBytes);
    cls[t] = rule.of_weight[Count::ones(w)];
  }
}

// Eight bytes a load and a store: the bit-parallel count of a word taken
// only as far as its bytes, and both compares of the class in each byte.
void classify_bytes(const uint8_t* p, size_t n, const ClassRule& rule, uint8_t* cls) {
  size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    uint64_t x = load_word(p + t);
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    const uint64_t c = (((x + rule.add_1) >> 7) & kEachByte) + (((x + rule.add_2) >> 7) & kEachByte);
    memcpy(cls + t, &c, 8);
  }
  for (; t < n; ++t) cls[t] = rule.of_weight[popcount64(p[t])];
}

// Words of two or four bytes, portable: the bit-parallel count of a 64-bit
// load taken only as far as fields of the word's size, both compares in the
// low byte of each field (at most 32 + 128 there: no carry), and the fields'
// classes moved together into bytes.
template <unsigned kBytes>
void classify_fields(const uint8_t* p, size_t n, const ClassRule& rule, uint8_t* cls) {
  constexpr unsigned kPerLoad = 8 / kBytes;
  constexpr uint64_t kLowBytes = kBytes == 2 ? 0x0001000100010001ull : 0x0000000100000001ull;
  size_t t = 0;
  for (; t + kPerLoad <= n; t += kPerLoad) {
    uint64_t x = load_word(p + kBytes * t);
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x + (x >> 8)) & 0x00FF00FF00FF00FFull;
    if constexpr (kBytes == 4) x = (x + (x >> 16)) & 0x0000FFFF0000FFFFull;
    uint64_t c = (((x + rule.add_1) >> 7) & kLowBytes) + (((x + rule.add_2) >> 7) & kLowBytes);
    if constexpr (kBytes == 2) {
      c = (c | (c >> 8)) & 0x0000FFFF0000FFFFull;
      c |= c >> 16;
    } else {
      c |= c >> 24;
    }
    memcpy(cls + t, &c, kPerLoad);  // the low bytes: little-endian
  }
  classify_words<kBytes, SwarCount>(p + kBytes * t, n - t, rule, cls + t);
}

template <class Count>
[[gnu::always_inline]] inline void classify_scalar(const uint8_t* p, size_t n, unsigned w_bytes,
                                                   const ClassRule& rule, uint8_t* cls) {
  switch (w_bytes) {
    case 1: classify_bytes(p, n, rule, cls); return;
    case 2: classify_words<2, Count>(p, n, rule, cls); return;
    case 4: classify_words<4, Count>(p, n, rule, cls); return;
    default: classify_words<8, Count>(p, n, rule, cls); return;
  }
}

// Codes by Horner's rule over the k classes, oldest first: the newest five
// digits (at most 242) in a byte, the older ones in another, put together
// at the end, so that the compiler's vectors take many words at once.
// With kStep 2, only the positions from, from + 2, ... and into code[(t -
// from) / 2] (what pair_codes writes, from = pair_base(n)).
template <unsigned kK, unsigned kStep = 1>
[[gnu::always_inline]] inline void codes_of(const uint8_t* cls, size_t from, size_t n, uint16_t* code) {
  constexpr unsigned kLow = kK < 5 ? kK : 5, kHigh = kK - kLow;
  const uint8_t* oldest = cls - (kK - 1);
  for (size_t t = from; t < n; t += kStep) {
    uint8_t high = 0, low = 0;
    for (unsigned i = 0; i < kHigh; ++i) high = static_cast<uint8_t>(3 * high + oldest[t + i]);
    for (unsigned i = kHigh; i < kK; ++i) low = static_cast<uint8_t>(3 * low + oldest[t + i]);
    code[kStep == 1 ? t : (t - from) / 2] = static_cast<uint16_t>(243 * high + low);
  }
}

[[gnu::always_inline]] inline void codes_scalar(const uint8_t* cls, size_t from, size_t n, unsigned k,
                                                uint16_t* code) {
  switch (k) {
    case 1: codes_of<1>(cls, from, n, code); return;
    case 2: codes_of<2>(cls, from, n, code); return;
    case 3: codes_of<3>(cls, from, n, code); return;
    case 4: codes_of<4>(cls, from, n, code); return;
    case 5: codes_of<5>(cls, from, n, code); return;
    case 6: codes_of<6>(cls, from, n, code); return;
    case 7: codes_of<7>(cls, from, n, code); return;
    case 8: codes_of<8>(cls, from, n, code); return;
    default: codes_of<9>(cls, from, n, code); return;
  }
}

void classify_portable(const uint8_t* p, size_t n, unsigned w_bytes, const ClassRule& rule, uint8_t* cls) {
  switch (w_bytes) {
    case 2: classify_fields<2>(p, n, rule, cls); return;
    case 4: classify_fields<4>(p, n, rule, cls); return;
    default: classify_scalar<SwarCount>(p, n, w_bytes, rule, cls); return;
  }
}

void codes_portable(const uint8_t* cls, size_t n, unsigned k, uint16_t* code) { codes_scalar(cls, 0, n, k, code); }

// pair_codes one position at a time.
void pair_codes_portable(const uint8_t* cls, size_t n, unsigned k, uint16_t* code) {
  const size_t from = pair_base(n);
  switch (k) {
    case 2: codes_of<2, 2>(cls, from, n, code); return;
    case 3: codes_of<3, 2>(cls, from, n, code); return;
    case 4: codes_of<4, 2>(cls, from, n, code); return;
    case 5: codes_of<5, 2>(cls, from, n, code); return;
    case 6: codes_of<6, 2>(cls, from, n, code); return;
    case 7: codes_of<7, 2>(cls, from, n, code); return;
    case 8: codes_of<8, 2>(cls, from, n, code); return;
    default: codes_of<9, 2>(cls, from, n, code); return;
  }
}

__attribute__((target("popcnt"))) void classify_popcnt(const uint8_t* p, size_t n, unsigned w_bytes,
                                                       const ClassRule& rule, uint8_t* cls) {
  classify_scalar<InstructionCount>(p, n, w_bytes, rule, cls);
}

constexpr TupleOps kPortableOps = {classify_portable, codes_portable, pair_codes_portable};
constexpr TupleOps kPopcntOps = {classify_popcnt, codes_portable, pair_codes_portable};

// Everything up to VARDELIX_TARGET_END runs only at the AVX2 level or above.
VARDELIX_TARGET_BEGIN("avx2,bmi2,popcnt")

// The classes of 32 weights in bytes: 0 minus the two compares, each -1
// where it holds.
[[gnu::always_inline]] inline __m256i classes_of_bytes(__m256i ones, __m256i over_1, __m256i over_2) {
  return _mm256_sub_epi8(_mm256_setzero_si256(),
                         _mm256_add_epi8(_mm256_cmpgt_epi8(ones, over_1), _mm256_cmpgt_epi8(ones, over_2)));
}

[[gnu::always_inline]] inline __m256i load_bytes_avx2(const uint8_t* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// The weights of the 32 words of kBytes bytes at q, one byte each, in order:
// the nibble lookup's byte counts summed in pairs (maddubs), fours (madd)
// or eights (sad), then packed down to bytes. The packs work within 128-bit
// halves, so they leave the words out of order; shuffles put them back.
template <unsigned kBytes>
[[gnu::always_inline]] inline __m256i weights_of_32(const uint8_t* q) {
  const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
  if constexpr (kBytes == 1) {
    return byte_popcounts_avx2(load_bytes_avx2(q));
  } else if constexpr (kBytes == 2) {
    auto sums = [&](int v) { return _mm256_maddubs_epi16(byte_popcounts_avx2(load_bytes_avx2(q + 32 * v)), ones8); };
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(sums(0), sums(1)), 0xD8);
  } else if constexpr (kBytes == 4) {
    auto sums = [&](int v) {
      return _mm256_madd_epi16(_mm256_maddubs_epi16(byte_popcounts_avx2(load_bytes_avx2(q + 32 * v)), ones8), ones16);
    };
    // Doublewords of four words each: 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31.
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(sums(0), sums(1)), _mm256_packs_epi32(sums(2), sums(3)));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  } else {
    auto sums = [&](int v) { return _mm256_sad_epu8(byte_popcounts_avx2(load_bytes_avx2(q + 32 * v)), _mm256_setzero_si256()); };
    // Vector v holds words 4v..4v+3 in its 64-bit elements; two vectors
    // share one, the second's in the high half.
    auto pair = [&](int v) { return _mm256_or_si256(sums(v), _mm256_slli_epi64(sums(v + 1), 32)); };
    // Bytes: 0 4 1 5 8 12 9 13 16 20 17 21 24 28 25 29 | 2 6 3 7 10 14 ...
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(pair(0), pair(2)), _mm256_packs_epi32(pair(4), pair(6)));
    // Pairs of neighbours, those below 16 first: 0 1 4 5 8 9 12 13 16 17 ... | 2 3 6 7 ...;
    // the lanes' first halves together; then in order.
    const __m256i pairs = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3, 4, 6, 5, 7,
                                           8, 10, 9, 11, 12, 14, 13, 15);
    const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                           11, 4, 5, 12, 13, 6, 7, 14, 15);
    return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_shuffle_epi8(packed, pairs), 0xD8), order);
  }
}

template <unsigned kBytes>
void classify_avx2_of(const uint8_t* p, size_t n, const ClassRule& rule, uint8_t* cls) {
  const __m256i over_1 = _mm256_set1_epi8(static_cast<char>(rule.over_1));
  const __m256i over_2 = _mm256_set1_epi8(static_cast<char>(rule.over_2));
  size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cls + t),
                        classes_of_bytes(weights_of_32<kBytes>(p + kBytes * t), over_1, over_2));
  }
  classify_scalar<InstructionCount>(p + kBytes * t, n - t, kBytes, rule, cls + t);
}

// 32 words at a time.
void classify_avx2(const uint8_t* p, size_t n, unsigned w_bytes, const ClassRule& rule, uint8_t* cls) {
  switch (w_bytes) {
    case 1: classify_avx2_of<1>(p, n, rule, cls); return;
    case 2: classify_avx2_of<2>(p, n, rule, cls); return;
    case 4: classify_avx2_of<4>(p, n, rule, cls); return;
    default: classify_avx2_of<8>(p, n, rule, cls); return;
  }
}

// 32 codes at a time: the newest five digits (at most 242) by Horner's rule
// on bytes, the older ones (k > 5) the same, and the two put together on
// 16-bit elements.
template <unsigned kK>
void codes_avx2_of(const uint8_t* cls, size_t n, uint16_t* code) {
  constexpr unsigned kLow = kK < 5 ? kK : 5, kHigh = kK - kLow;
  const uint8_t* oldest = cls - (kK - 1);
  auto horner = [&](size_t at, unsigned digits) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(oldest + at));
    for (unsigned i = 1; i < digits; ++i) {
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(oldest + at + i));
      c = _mm256_add_epi8(_mm256_add_epi8(c, _mm256_add_epi8(c, c)), next);
    }
    return c;
  };
  const __m256i scale = _mm256_set1_epi16(243);
  size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    const __m256i low = horner(t + kHigh, kLow);
    __m256i first = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(low));
    __m256i second = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(low, 1));
    if constexpr (kHigh > 0) {
      const __m256i high = horner(t, kHigh);
      first = _mm256_add_epi16(first, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(high)), scale));
      second = _mm256_add_epi16(second,
                                _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(high, 1)), scale));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(code + t), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(code + t + 16), second);
  }
  codes_of<kK>(cls, t, n, code);
}

void codes_avx2(const uint8_t* cls, size_t n, unsigned k, uint16_t* code) {
  switch (k) {
    case 1: codes_avx2_of<1>(cls, n, code); return;
    case 2: codes_avx2_of<2>(cls, n, code); return;
    case 3: codes_avx2_of<3>(cls, n, code); return;
    case 4: codes_avx2_of<4>(cls, n, code); return;
    case 5: codes_avx2_of<5>(cls, n, code); return;
    case 6: codes_avx2_of<6>(cls, n, code); return;
    case 7: codes_avx2_of<7>(cls, n, code); return;
    case 8: codes_avx2_of<8>(cls, n, code); return;
    default: codes_avx2_of<9>(cls, n, code); return;
  }
}

// The codes of kD digits (2 to 9) at the positions t_j = b + 2j that
// pair_codes writes, 16 at a time on 16-bit elements, from digit pairs: a
// load of 32 class bytes and a multiply-add by (3, 1) gives 16 sums
// 3 cls[q] + cls[q + 1] over q = a, a + 2, ..., and a code is a few such
// sums, each scaled by its power of 9, plus the newest class alone when kD
// is odd.
template <unsigned kD>
void pair_codes_avx2_of(const uint8_t* cls, size_t n, uint16_t* code) {
  constexpr unsigned kPairs = kD / 2;
  const size_t b = pair_base(n);
  // The oldest pair of t's code starts at t - kD + 1.
  const uint8_t* first_pair = cls + b - (kD - 1);
  const __m256i three_one = _mm256_set1_epi16(0x0103);  // bytes 3, 1: the older digit first
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  // Every code of the block: the loads of 16 codes reach cls[b + 2j + 31],
  // at most 31 bytes past cls[n - 1].
  const size_t count = (n - 1 - b) / 2 + 1;
  size_t j = 0;
  for (; j < count; j += 16) {
    __m256i sum = _mm256_setzero_si256();
    for (unsigned i = 0; i < kPairs; ++i) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first_pair + 2 * j + 2 * i));
      const __m256i pair = _mm256_maddubs_epi16(bytes, three_one);
      sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(sum, 3), sum), pair);  // 9 sum + pair
    }
    if constexpr (kD % 2 == 1) {
      const __m256i newest =
          _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cls + b + 2 * j)), low_bytes);
      sum = _mm256_add_epi16(_mm256_add_epi16(sum, _mm256_add_epi16(sum, sum)), newest);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(code + j), sum);
  }
}

void pair_codes_avx2(const uint8_t* cls, size_t n, unsigned k, uint16_t* code) {
  switch (k) {
    case 2: pair_codes_avx2_of<2>(cls, n, code); return;
    case 3: pair_codes_avx2_of<3>(cls, n, code); return;
    case 4: pair_codes_avx2_of<4>(cls, n, code); return;
    case 5: pair_codes_avx2_of<5>(cls, n, code); return;
    case 6: pair_codes_avx2_of<6>(cls, n, code); return;
    case 7: pair_codes_avx2_of<7>(cls, n, code); return;
    case 8: pair_codes_avx2_of<8>(cls, n, code); return;
    default: pair_codes_avx2_of<9>(cls, n, code); return;
  }
}

VARDELIX_TARGET_END

constexpr TupleOps kAvx2Ops = {classify_avx2, codes_avx2, pair_codes_avx2};

// Everything up to VARDELIX_TARGET_END runs only at the AVX-512 level, which
// has the population counts of bytes, words, doublewords and quadwords.
VARDELIX_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512bitalg,avx512vpopcntdq,avx2,bmi2,popcnt")

// The weights of the 64 words of kBytes bytes at q, one byte each, in order:
// the count of each word by the instruction of its size, narrowed to bytes
// (the zeroing forms, whose unused lanes are defined).
template <unsigned kBytes>
[[gnu::always_inline]] inline __m512i weights_of_64(const uint8_t* q) {
  auto load = [&](unsigned v) { return _mm512_loadu_si512(q + 64 * v); };
  if constexpr (kBytes == 1) {
    return _mm512_popcnt_epi8(load(0));
  } else if constexpr (kBytes == 2) {
    // The pack works within 128-bit lanes (eight words of each vector in
    // turn); the quadwords are then put in order.
    const __m512i packed = _mm512_packus_epi16(_mm512_popcnt_epi16(load(0)), _mm512_popcnt_epi16(load(1)));
    return _mm512_maskz_permutexvar_epi64(0xFF, _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed);
  } else if constexpr (kBytes == 4) {
    __m512i all = _mm512_zextsi128_si512(_mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_popcnt_epi32(load(0))));
    all = _mm512_inserti32x4(all, _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_popcnt_epi32(load(1))), 1);
    all = _mm512_inserti32x4(all, _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_popcnt_epi32(load(2))), 2);
    return _mm512_inserti32x4(all, _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_popcnt_epi32(load(3))), 3);
  } else {
    // Eight words a vector give eight bytes: two vectors a 128-bit part.
    auto part = [&](unsigned v) {
      return _mm_unpacklo_epi64(_mm512_maskz_cvtepi64_epi8(0xFF, _mm512_popcnt_epi64(load(v))),
                                _mm512_maskz_cvtepi64_epi8(0xFF, _mm512_popcnt_epi64(load(v + 1))));
    };
    __m512i all = _mm512_zextsi128_si512(part(0));
    all = _mm512_inserti32x4(all, part(2), 1);
    all = _mm512_inserti32x4(all, part(4), 2);
    return _mm512_inserti32x4(all, part(6), 3);
  }
}

// 64 words at a time; the class is the number of the two thresholds the
// weight passes (signed compares: a threshold may be -1, a weight is at most 64).
template <unsigned kBytes>
void classify_avx512_of(const uint8_t* p, size_t n, const ClassRule& rule, uint8_t* cls) {
  const __m512i over_1 = _mm512_set1_epi8(static_cast<char>(rule.over_1));
  const __m512i over_2 = _mm512_set1_epi8(static_cast<char>(rule.over_2));
  const __m512i one = _mm512_set1_epi8(1);
  size_t t = 0;
  for (; t + 64 <= n; t += 64) {
    const __m512i w = weights_of_64<kBytes>(p + kBytes * t);
    const __m512i c = _mm512_add_epi8(_mm512_maskz_mov_epi8(_mm512_cmpgt_epi8_mask(w, over_1), one),
                                      _mm512_maskz_mov_epi8(_mm512_cmpgt_epi8_mask(w, over_2), one));
    _mm512_storeu_si512(cls + t, c);
  }
  classify_scalar<InstructionCount>(p + kBytes * t, n - t, kBytes, rule, cls + t);
}

void classify_avx512(const uint8_t* p, size_t n, unsigned w_bytes, const ClassRule& rule, uint8_t* cls) {
  switch (w_bytes) {
    case 1: classify_avx512_of<1>(p, n, rule, cls); return;
    case 2: classify_avx512_of<2>(p, n, rule, cls); return;
    case 4: classify_avx512_of<4>(p, n, rule, cls); return;
    default: classify_avx512_of<8>(p, n, rule, cls); return;
  }
}

// pair_codes_avx2_of on 32 codes a vector.
template <unsigned kD>
void pair_codes_avx512_of(const uint8_t* cls, size_t n, uint16_t* code) {
  constexpr unsigned kPairs = kD / 2;
  const size_t b = pair_base(n);
  const uint8_t* first_pair = cls + b - (kD - 1);
  const __m512i three_one = _mm512_set1_epi16(0x0103);
  const __m512i low_bytes = _mm512_set1_epi16(0x00FF);
  // The loads of 32 codes reach cls[b + 2j + 63], at most 63 bytes past cls[n - 1].
  const size_t count = (n - 1 - b) / 2 + 1;
  size_t j = 0;
  for (; j < count; j += 32) {
    __m512i sum = _mm512_setzero_si512();
    for (unsigned i = 0; i < kPairs; ++i) {
      const __m512i pair = _mm512_maddubs_epi16(_mm512_loadu_si512(first_pair + 2 * j + 2 * i), three_one);
      sum = _mm512_add_epi16(_mm512_add_epi16(_mm512_slli_epi16(sum, 3), sum), pair);
    }
    if constexpr (kD % 2 == 1) {
      const __m512i newest = _mm512_and_si512(_mm512_loadu_si512(cls + b + 2 * j), low_bytes);
      sum = _mm512_add_epi16(_mm512_add_epi16(sum, _mm512_add_epi16(sum, sum)), newest);
    }
    _mm512_storeu_si512(code + j, sum);
  }
}

void pair_codes_avx512(const uint8_t* cls, size_t n, unsigned k, uint16_t* code) {
  switch (k) {
    case 2: pair_codes_avx512_of<2>(cls, n, code); return;
    case 3: pair_codes_avx512_of<3>(cls, n, code); return;
    case 4: pair_codes_avx512_of<4>(cls, n, code); return;
    case 5: pair_codes_avx512_of<5>(cls, n, code); return;
    case 6: pair_codes_avx512_of<6>(cls, n, code); return;
    case 7: pair_codes_avx512_of<7>(cls, n, code); return;
    case 8: pair_codes_avx512_of<8>(cls, n, code); return;
    default: pair_codes_avx512_of<9>(cls, n, code); return;
  }
}

VARDELIX_TARGET_END

// The codes of every position stay at AVX2 (the tuples of one call).
constexpr TupleOps kAvx512Ops = {classify_avx512, codes_avx2, pair_codes_avx512};

// The passes of each level, run for each call's tuples, or pairs of tuples
// kept in a tally.
template <const TupleOps& kOps>
void tuples_of(const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, unsigned lo, unsigned hi,
               WeightTupleState& state, uint64_t* counts) {
  tuples_run(kOps, p, words, w_bytes, k, lo, hi, state, counts);
}

template <const TupleOps& kOps>
void pairs_of(const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, unsigned lo, unsigned hi,
              WeightTupleState& state, WeightTupleTally& tally, uint64_t* counts) {
  pairs_run(kOps, p, words, w_bytes, k, lo, hi, state, tally, counts);
}

const LevelTable<void(const uint8_t*, size_t, unsigned, unsigned, unsigned, unsigned, WeightTupleState&, uint64_t*)>
    kTuples("count_weight_tuples",
            {VARDELIX_LEVEL_FORM(tuples_of<kPortableOps>), VARDELIX_LEVEL_FORM(tuples_of<kPopcntOps>),
             VARDELIX_LEVEL_FORM(tuples_of<kAvx2Ops>), VARDELIX_LEVEL_FORM(tuples_of<kAvx512Ops>)});

const LevelTable<void(const uint8_t*, size_t, unsigned, unsigned, unsigned, unsigned, WeightTupleState&,
                      WeightTupleTally&, uint64_t*)>
    kPairs("count_weight_tuples (tally)",
           {VARDELIX_LEVEL_FORM(pairs_of<kPortableOps>), VARDELIX_LEVEL_FORM(pairs_of<kPopcntOps>),
            VARDELIX_LEVEL_FORM(pairs_of<kAvx2Ops>), VARDELIX_LEVEL_FORM(pairs_of<kAvx512Ops>)});

}  // namespace

void count_weight_tuples_plain(const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, unsigned lo,
                               unsigned hi, WeightTupleState& state, uint64_t* counts) {
  const uint32_t all = power_of_3(k), kept = power_of_3(k - 1);
  uint32_t code = state.code, seen = state.seen;
  for (size_t t = 0; t < words; ++t) {
    code = code * 3 % all + weight_class(popcount64(load_bytes(p + t * w_bytes, w_bytes)), lo, hi);
    if (seen >= k - 1) {
      ++counts[code];
    } else {
      ++seen;
    }
  }
  state.code = code % kept;
  state.seen = seen;
}

void count_weight_tuples(KernelLevel level, const uint8_t* p, size_t words, unsigned w_bytes, unsigned k,
                         unsigned lo, unsigned hi, WeightTupleState& state, uint64_t* counts) {
  kTuples[level](p, words, w_bytes, k, lo, hi, state, counts);
}

WeightTupleTally::WeightTupleTally(unsigned k_) : k(k_), pairs(power_of_3(k_ + 1), 0) {}

void WeightTupleTally::flush_into(uint64_t* counts) {
  const uint32_t kept = power_of_3(k);
  // Pair code c = (older tuple's oldest digit) * 3^k + newer tuple's code,
  // and the older tuple's code is c / 3.
  for (uint32_t d = 0; d < 3; ++d) {
    for (uint32_t r = 0; r < kept; ++r) counts[r] += pairs[d * kept + r];
  }
  for (uint32_t q = 0; q < kept; ++q) counts[q] += uint64_t{pairs[3 * q]} + pairs[3 * q + 1] + pairs[3 * q + 2];
  std::fill(pairs.begin(), pairs.end(), 0u);
  unflushed = 0;
}

void count_weight_tuples(KernelLevel level, const uint8_t* p, size_t words, unsigned w_bytes, unsigned k,
                         unsigned lo, unsigned hi, WeightTupleState& state, WeightTupleTally& tally,
                         uint64_t* counts) {
  kPairs[level](p, words, w_bytes, k, lo, hi, state, tally, counts);
}

}  // namespace vardelix
