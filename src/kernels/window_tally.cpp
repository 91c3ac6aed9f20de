#include "kernels/window_tally.h"

#include <immintrin.h>

#include <cstring>

#include "base/cpu_target.h"
#include "kernels/bits.h"
#include "kernels/carry_save_avx2.h"
#include "kernels/carry_save_avx512.h"
#include "kernels/level_table.h"
#include "kernels/popcount_kernels.h"

namespace vardelix {

namespace {

void word_counts_portable(const uint8_t* p, size_t words, uint64_t* tally) {
  for (size_t x = 0; x < words; ++x) {
    uint64_t w;
    memcpy(&w, p + 8 * x, 8);
    ++tally[popcount64(w)];
  }
}

void byte_counts_portable(const uint8_t* p, size_t n, uint64_t* tally) {
  for (size_t x = 0; x < n; ++x) ++tally[popcount64(p[x])];
}

// Windows of m = 2 or 4 bits inside bytes. The vector forms give each window
// with c >= 1 ones a code bit, bit c - 1 of its own m bits (a nibble holds one
// window of 4 bits, or two of 2: the low one's code in bits 0-1, the high
// one's in 2-3); a window with no ones gets none. Summed bit by bit over the
// bytes, bit b counts the windows of b % m + 1 ones.
constexpr uint8_t packed_code(unsigned nibble, uint32_t m) {
  uint8_t code = 0;
  for (unsigned at = 0; at < 4; at += m) {
    const unsigned c = popcount64((nibble >> at) & ((1u << m) - 1));
    if (c > 0) code = static_cast<uint8_t>(code | 1u << (at + c - 1));
  }
  return code;
}

// tally[v] += the windows counted by the code bits of v ones; zeros are the
// windows that have no code bit.
void add_code_bits(const uint64_t* bits, uint32_t m, uint64_t zeros, uint64_t* tally) {
  for (unsigned b = 0; b < 8; ++b) tally[b % m + 1] += bits[b];
  tally[0] += zeros;
}

// The scalar form: for each byte value, how many of its windows have each
// count, packed in 12-bit fields of one word (field v for v ones), so that a
// byte costs one load and one add; the fields are read out before they could
// overflow (a byte adds at most 4 to one).
struct PackedCounts {
  uint64_t of[256];
};

constexpr PackedCounts packed_counts_table(uint32_t m) {
  PackedCounts t{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned at = 0; at < 8; at += m) t.of[byte] += uint64_t{1} << (12 * popcount64((byte >> at) & ((1u << m) - 1)));
  }
  return t;
}

constexpr PackedCounts kPairCounts = packed_counts_table(2), kNibbleCounts = packed_counts_table(4);

void packed_counts_portable(const uint8_t* p, size_t n, uint32_t m, uint64_t* tally) {
  const uint64_t* of = (m == 2 ? kPairCounts : kNibbleCounts).of;
  size_t x = 0;
  while (x < n) {
    const size_t stop = n - x > 1000 ? x + 1000 : n;
    uint64_t sum = 0;
    for (; x < stop; ++x) sum += of[p[x]];
    for (unsigned v = 0; v <= m; ++v) tally[v] += (sum >> (12 * v)) & 0xFFF;
  }
}

// The AVX-512 form. Each window's count c becomes one bit, bit c of its lane
// (a 64-bit lane per word, a byte lane per byte), and these one-hot vectors
// are added position by position in the bit-sliced counters of
// carry_save_avx512.h. The cost per window is the same whatever the data.
// A count of 64 (or 8) has no bit in its lane; it is what the windows leave
// over once the other counts are read out.
// Everything up to VARDELIX_TARGET_END, lambdas included, is compiled for
// these features and runs only when the processor has them.
VARDELIX_TARGET_BEGIN("avx512f,avx512bw,avx512vpopcntdq,avx512bitalg")

// Counters for 4096 vectors between read-outs.
using WindowSlices = Slices<9>;
constexpr int kHighBits = 9;
constexpr size_t kVectorsPerReadout = WindowSlices::kVectorsPerReadout;

// Bit c of a lane for a word with c ones; a count of 64 shifts the bit out.
inline __m512i one_hot_words(const uint8_t* q) {
  __m512i counts = _mm512_popcnt_epi64(_mm512_loadu_si512(q));
  // (The masked form with all lanes: the plain one draws a false warning.)
  return _mm512_maskz_sllv_epi64(0xFF, _mm512_set1_epi64(1), counts);
}

void word_counts_avx512(const uint8_t* p, size_t words, uint64_t* tally) {
  WindowSlices s;
  clear(s);
  const __m512i one = _mm512_set1_epi64(1);
  uint64_t read = 0;
  size_t x = 0, vectors = 0;
  for (; words - x >= 128; x += 128) {
    const uint8_t* q = p + 8 * x;
    __m512i code[16];
    for (int i = 0; i < 16; ++i) code[i] = one_hot_words(q + 64 * i);
    add16(s, code);
    vectors += 16;
    if (vectors == kVectorsPerReadout) {
      read += read_out_lanes<64>(s, tally, 64);
      vectors = 0;
    }
  }
  if (x < words) {
    // The last words, fewer than 128: masked loads read nothing beyond them,
    // and the lanes past the end stay without a bit.
    const uint8_t* q = p + 8 * x;
    const size_t left = words - x;
    __m512i code[16];
    for (int i = 0; i < 16; ++i) {
      const size_t first = 8 * static_cast<size_t>(i);
      const __mmask8 lanes = first >= left       ? 0
                             : left - first >= 8 ? 0xFF
                                                 : static_cast<__mmask8>((1u << (left - first)) - 1);
      const __m512i v = _mm512_maskz_loadu_epi64(lanes, q + 8 * first);
      code[i] = _mm512_maskz_sllv_epi64(lanes, one, _mm512_popcnt_epi64(v));
    }
    add16(s, code);
  }
  read += read_out_lanes<64>(s, tally, 64);
  tally[64] += words - read;
}

// Adds the one-hot codes code(v) of the bytes p[0..n) bit by bit: bits[b] +=
// the bytes whose code has bit b. Returns the bits added in all.
template <class Code>
uint64_t sum_byte_codes_avx512(const uint8_t* p, size_t n, Code code, uint64_t* bits) {
  WindowSlices s;
  clear(s);
  uint64_t read = 0;
  size_t x = 0, vectors = 0;
  for (; n - x >= 1024; x += 1024) {
    const uint8_t* q = p + x;
    __m512i codes[16];
    for (int i = 0; i < 16; ++i) codes[i] = code(_mm512_loadu_si512(q + 64 * i));
    add16(s, codes);
    vectors += 16;
    if (vectors == kVectorsPerReadout) {
      read += read_out_bytes(s, bits, 8);
      vectors = 0;
    }
  }
  if (x < n) {
    // The last bytes, fewer than 1024: masked loads read nothing beyond
    // them, and the lanes past the end get no code.
    const uint8_t* q = p + x;
    const size_t left = n - x;
    __m512i codes[16];
    for (int i = 0; i < 16; ++i) {
      const __mmask64 lanes = first_lanes(left, 64 * static_cast<size_t>(i));
      codes[i] = _mm512_maskz_mov_epi8(lanes, code(_mm512_maskz_loadu_epi8(lanes, q + 64 * i)));
    }
    add16(s, codes);
  }
  return read + read_out_bytes(s, bits, 8);
}

void byte_counts_avx512(const uint8_t* p, size_t n, uint64_t* tally) {
  // Bit c of the byte for a count c below 8; a count of 8 gets no bit.
  constexpr long long kBits = 0x8040201008040201;
  const __m512i bit_of = _mm512_set_epi64(0, kBits, 0, kBits, 0, kBits, 0, kBits);
  auto code = [&](__m512i v) { return _mm512_shuffle_epi8(bit_of, _mm512_popcnt_epi8(v)); };
  tally[8] += n - sum_byte_codes_avx512(p, n, code, tally);
}

// Windows of 2 or 4 bits: each nibble's code from a lookup (packed_code).
void packed_counts_avx512(const uint8_t* p, size_t n, uint32_t m, uint64_t* tally) {
  alignas(64) uint8_t low[64], high[64];
  for (unsigned i = 0; i < 64; ++i) {
    low[i] = packed_code(i % 16, m);
    high[i] = static_cast<uint8_t>(low[i] << 4);
  }
  const __m512i low_codes = _mm512_load_si512(low), high_codes = _mm512_load_si512(high);
  const __m512i nibbles = _mm512_set1_epi8(0x0F);
  auto code = [&](__m512i v) {
    const __m512i lo = _mm512_shuffle_epi8(low_codes, _mm512_and_si512(v, nibbles));
    return _mm512_or_si512(lo, _mm512_shuffle_epi8(high_codes, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibbles)));
  };
  uint64_t bits[8] = {};
  const uint64_t ones = sum_byte_codes_avx512(p, n, code, bits);
  add_code_bits(bits, m, uint64_t{n} * (8 / m) - ones, tally);
}

VARDELIX_TARGET_END

// The AVX2 forms, on the same scheme with 256-bit vectors: counts from nibble
// lookups (a word's summed per lane), one-hot bits by a variable shift
// (words) or a byte lookup (bytes), full adders of three logic operations.
VARDELIX_TARGET_BEGIN("avx2,popcnt")

struct Slices2 {
  __m256i ones, twos, fours, eights;
  __m256i high[kHighBits];
};

// Bit c of each 64-bit lane of the four words at q, c their ones; a count of
// 64 shifts the bit out.
inline __m256i one_hot_words2(const uint8_t* q) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  return _mm256_sllv_epi64(_mm256_set1_epi64x(1), _mm256_sad_epu8(byte_popcounts_avx2(v), _mm256_setzero_si256()));
}

// Bit c of each byte of the 32 at q, c its ones; a count of 8 gets no bit.
inline __m256i one_hot_bytes2(const uint8_t* q) {
  constexpr long long kBits = 0x8040201008040201;
  const __m256i bit_of = _mm256_setr_epi64x(kBits, 0, kBits, 0);
  return _mm256_shuffle_epi8(bit_of, byte_popcounts_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))));
}

// Adds 16 vectors of one-hot codes to the counters.
inline void add16_codes2(Slices2& s, const __m256i* code) {
  const __m256i sixteens = add_sixteen_avx2(s.ones, s.twos, s.fours, s.eights, code);
  __m256i carry = sixteens;
  for (__m256i& h : s.high) {
    const __m256i next_carry = _mm256_and_si256(h, carry);
    h = _mm256_xor_si256(h, carry);
    carry = next_carry;
  }
}

// Adds the counters to tally (bit v of a lane = count v) and clears them;
// returns the number of words read out.
uint64_t read_out_words2(Slices2& s, uint64_t* tally) {
  const __m256i* levels[4 + kHighBits] = {&s.ones, &s.twos, &s.fours, &s.eights};
  for (int k = 0; k < kHighBits; ++k) levels[4 + k] = &s.high[k];
  uint64_t total = 0;
  for (int k = 0; k < 4 + kHighBits; ++k) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), *levels[k]);
    for (uint64_t w : lanes) {
      for (; w != 0; w &= w - 1) {
        tally[__builtin_ctzll(w)] += uint64_t{1} << k;
        total += uint64_t{1} << k;
      }
    }
  }
  s = Slices2{};
  return total;
}

void word_counts_avx2(const uint8_t* p, size_t words, uint64_t* tally) {
  Slices2 s{};
  uint64_t read = 0;
  size_t x = 0, vectors = 0;
  for (; words - x >= 64; x += 64) {
    __m256i code[16];
    for (int i = 0; i < 16; ++i) code[i] = one_hot_words2(p + 8 * x + 32 * i);
    add16_codes2(s, code);
    vectors += 16;
    if (vectors == kVectorsPerReadout) {
      read += read_out_words2(s, tally);
      vectors = 0;
    }
  }
  read += read_out_words2(s, tally);
  tally[64] += x - read;
  for (; x < words; ++x) {
    uint64_t w;
    memcpy(&w, p + 8 * x, 8);
    ++tally[__builtin_popcountll(w)];
  }
}

// The same for byte lanes (bit v of a byte = count v).
uint64_t read_out_bytes2(Slices2& s, uint64_t* tally) {
  const __m256i* levels[4 + kHighBits] = {&s.ones, &s.twos, &s.fours, &s.eights};
  for (int k = 0; k < kHighBits; ++k) levels[4 + k] = &s.high[k];
  uint64_t total = 0;
  for (int k = 0; k < 4 + kHighBits; ++k) {
    __m256i level = *levels[k];
    // Bit v of every byte moved to its top bit, v = 7 down to 0.
    for (int v = 7; v >= 0; --v, level = _mm256_add_epi8(level, level)) {
      const uint64_t c = static_cast<uint32_t>(__builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(level))));
      tally[v] += c << k;
      total += c << k;
    }
  }
  s = Slices2{};
  return total;
}

// Adds the one-hot codes code(q) of the 32 bytes at q, for the whole rounds
// of 512 bytes in p[0..n), bit by bit to bits[b]; returns the bytes taken
// (the rest, under 512, are the caller's) and adds the bits in all to *read.
template <class Code>
size_t sum_byte_codes_avx2(const uint8_t* p, size_t n, Code code, uint64_t* bits, uint64_t* read) {
  Slices2 s{};
  size_t x = 0, vectors = 0;
  for (; n - x >= 512; x += 512) {
    __m256i codes[16];
    for (int i = 0; i < 16; ++i) codes[i] = code(p + x + 32 * i);
    add16_codes2(s, codes);
    vectors += 16;
    if (vectors == kVectorsPerReadout) {
      *read += read_out_bytes2(s, bits);
      vectors = 0;
    }
  }
  *read += read_out_bytes2(s, bits);
  return x;
}

void byte_counts_avx2(const uint8_t* p, size_t n, uint64_t* tally) {
  uint64_t read = 0;
  size_t x = sum_byte_codes_avx2(p, n, [&](const uint8_t* q) { return one_hot_bytes2(q); }, tally, &read);
  tally[8] += x - read;
  for (; x < n; ++x) ++tally[__builtin_popcount(p[x])];
}

void packed_counts_avx2(const uint8_t* p, size_t n, uint32_t m, uint64_t* tally) {
  alignas(32) uint8_t low[32], high[32];
  for (unsigned i = 0; i < 32; ++i) {
    low[i] = packed_code(i % 16, m);
    high[i] = static_cast<uint8_t>(low[i] << 4);
  }
  const __m256i low_codes = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
  const __m256i high_codes = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
  const __m256i nibbles = _mm256_set1_epi8(0x0F);
  auto code = [&](const uint8_t* q) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i lo = _mm256_shuffle_epi8(low_codes, _mm256_and_si256(v, nibbles));
    return _mm256_or_si256(lo, _mm256_shuffle_epi8(high_codes, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibbles)));
  };
  uint64_t bits[8] = {}, ones = 0;
  const size_t x = sum_byte_codes_avx2(p, n, code, bits, &ones);
  add_code_bits(bits, m, uint64_t{x} * (8 / m) - ones, tally);
  packed_counts_portable(p + x, n - x, m, tally);
}

VARDELIX_TARGET_END

// The popcnt level has no one-pass form: windows of kUnit bytes (1 or 8)
// are counted with that level's kernel into a small buffer, a block at a
// time, and tallied from there.
template <size_t kUnit, unsigned kMaxValue, void (*kEach)(KernelLevel, const uint8_t*, size_t, uint8_t*)>
void counts_then_tally(const uint8_t* p, size_t windows, uint64_t* tally) {
  alignas(64) uint8_t counts[4096];
  while (windows > 0) {
    size_t n = windows < sizeof counts ? windows : sizeof counts;
    kEach(KernelLevel::kPopcnt, p, n, counts);
    tally_values(KernelLevel::kPopcnt, counts, n, kMaxValue, tally);
    p += kUnit * n;
    windows -= n;
  }
}

void word_counts_popcnt(const uint8_t* p, size_t words, uint64_t* tally) {
  counts_then_tally<8, 64, popcount_each_word>(p, words, tally);
}

void byte_counts_popcnt(const uint8_t* p, size_t n, uint64_t* tally) {
  counts_then_tally<1, 8, popcount_each_byte>(p, n, tally);
}

const LevelTable<void(const uint8_t*, size_t, uint64_t*)> kWordCounts(
    "tally_word_counts", {VARDELIX_LEVEL_FORM(word_counts_portable), VARDELIX_LEVEL_FORM(word_counts_popcnt),
                          VARDELIX_LEVEL_FORM(word_counts_avx2), VARDELIX_LEVEL_FORM(word_counts_avx512)});

const LevelTable<void(const uint8_t*, size_t, uint64_t*)> kByteCounts(
    "tally_byte_counts", {VARDELIX_LEVEL_FORM(byte_counts_portable), VARDELIX_LEVEL_FORM(byte_counts_popcnt),
                          VARDELIX_LEVEL_FORM(byte_counts_avx2), VARDELIX_LEVEL_FORM(byte_counts_avx512)});

const LevelTable<void(const uint8_t*, size_t, uint32_t, uint64_t*)> kPackedCounts(
    "tally_packed_counts", {VARDELIX_LEVEL_FORM(packed_counts_portable), VARDELIX_LEVEL_FORM(packed_counts_portable),
                            VARDELIX_LEVEL_FORM(packed_counts_avx2), VARDELIX_LEVEL_FORM(packed_counts_avx512)});

}  // namespace

void tally_word_counts(KernelLevel level, const uint8_t* p, size_t words, uint64_t* tally) {
  kWordCounts[level](p, words, tally);
}

void tally_byte_counts(KernelLevel level, const uint8_t* p, size_t n, uint64_t* tally) {
  kByteCounts[level](p, n, tally);
}

void tally_packed_counts(KernelLevel level, const uint8_t* p, size_t n, uint32_t m, uint64_t* tally) {
  kPackedCounts[level](p, n, m, tally);
}

}  // namespace vardelix
