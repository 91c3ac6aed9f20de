#include "kernels/window_values.h"

#include <immintrin.h>

#include <cstring>
#include <numeric>

#include "base/cpu_target.h"
#include "kernels/bits.h"
#include "kernels/popcount_kernels.h"
#include "kernels/word_loads.h"

namespace vardelix {

namespace {

// Population counts: bit-parallel arithmetic (kernels/bits.h), or the
// instruction (inlined only into functions compiled for it).
struct SwarCount {
  static unsigned ones(uint64_t x) { return popcount64(x); }
};
struct InstructionCount {
  static unsigned ones(uint64_t x) { return static_cast<unsigned>(__builtin_popcountll(x)); }
};

// Ones in a window of m <= 64 bits that begins at bit sh (< 8) of the word w
// loaded from the window's first byte; next is the byte after w (needed only
// when sh + m > 64). Reversed, the bytes are swapped so that stream bit q of
// the word is its bit 63 - q.
template <class Count, bool kReversed>
[[gnu::always_inline]] inline unsigned short_window(uint64_t w, uint64_t next, unsigned sh, uint32_t m) {
  if constexpr (kReversed) {
    const uint64_t bits = (__builtin_bswap64(w) << sh) | (next >> (8 - sh));
    return Count::ones(bits >> (64 - m));
  } else {
    const uint64_t bits = (w >> sh) | ((next << 1) << (63 - sh));
    return Count::ones(m == 64 ? bits : bits & ((uint64_t{1} << m) - 1));
  }
}

// Ones among the stream bits [a, e), which span at least two bytes, reading
// no byte from end_byte on.
template <class Count, bool kReversed>
[[gnu::always_inline]] inline uint64_t long_window(const uint8_t* bytes, uint64_t a, uint64_t e, uint64_t end_byte) {
  uint64_t first = a >> 3;
  const uint64_t last = e >> 3;
  const unsigned head = a & 7, tail = e & 7;
  uint64_t total = 0;
  if (head != 0) {
    const unsigned mask = kReversed ? 0xFFu >> head : (0xFFu << head) & 0xFFu;
    total += Count::ones(bytes[first] & mask);
    ++first;
  }
  uint64_t t0 = 0, t1 = 0;
  for (; first + 16 <= last; first += 16) {
    t0 += Count::ones(load_word(bytes + first));
    t1 += Count::ones(load_word(bytes + first + 8));
  }
  if (first + 8 <= last) {
    t0 += Count::ones(load_word(bytes + first));
    first += 8;
  }
  if (first < last) {
    // Fewer than 8 whole bytes left: one load, masked to them.
    const uint64_t w = first + 8 <= end_byte ? load_word(bytes + first) : load_tail(bytes + first, end_byte - first);
    total += Count::ones(w & ((uint64_t{1} << (8 * (last - first))) - 1));
  }
  if (tail != 0) {
    const unsigned mask = kReversed ? (0xFF00u >> tail) & 0xFFu : (1u << tail) - 1;
    total += Count::ones(bytes[last] & mask);
  }
  return total + t0 + t1;
}

// Long windows close together (each jump at most a window), by prefix
// counts: the input of a pass (up to kPassWords words) is copied into
// aligned words (their bits put in stream order when reversed) and the ones
// before each word summed; then each window is the difference of the prefix
// counts at its two edges, one masked word each, whatever its length.
constexpr size_t kPassWords = 4096;
constexpr uint64_t kPassBits = 64 * kPassWords;

bool fits_prefix(uint32_t m, uint32_t j) { return m > 64 && m <= kPassBits / 2 && j <= m; }

// From this length on, a window is counted by the bulk popcount of the level
// (vector registers at AVX2), which beats both forms above per bit (by 15 to
// 25 % from 2048 bits on; measured even at 1000).
constexpr uint32_t kBulkBits = 1024;

template <class Count, bool kReversed, class Out>
[[gnu::always_inline]] inline void prefix_run(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j,
                                              size_t n, Out* out) {
  const uint64_t step = uint64_t{m} + j;
  uint64_t words[kPassWords + 1];
  uint32_t before[kPassWords + 1];
  for (size_t k = 0; k < n;) {
    const uint64_t a0 = start + k * step, first = a0 >> 3, offset = a0 & 7;
    const uint64_t fit = (kPassBits - offset - m) / step + 1;
    const size_t count = n - k < fit ? n - k : static_cast<size_t>(fit);
    const uint64_t end_bit = offset + (count - 1) * step + m;
    const size_t used = static_cast<size_t>((end_bit + 7) / 8), used_words = (used + 7) / 8;
    memcpy(words, bytes + first, used);
    memset(reinterpret_cast<uint8_t*>(words) + used, 0, 8 * (used_words + 1) - used);
    before[0] = 0;
    for (size_t w = 0; w < used_words; ++w) {
      if constexpr (kReversed) words[w] = reverse_bits_in_word(words[w]);
      before[w + 1] = before[w] + Count::ones(words[w]);
    }
    auto prefix = [&](uint64_t x) {
      return before[x >> 6] + Count::ones(words[x >> 6] & ((uint64_t{1} << (x & 63)) - 1));
    };
    uint64_t a = offset;
    if (j == 0) {
      // Windows end to end: each one's end is the next one's start.
      uint32_t left = prefix(a);
      for (size_t r = 0; r < count; ++r, a += step) {
        const uint32_t right = prefix(a + m);
        out[k + r] = static_cast<Out>(right - left);
        left = right;
      }
    } else {
      for (size_t r = 0; r < count; ++r, a += step) out[k + r] = static_cast<Out>(prefix(a + m) - prefix(a));
    }
    k += count;
  }
}

// The scalar forms, without a call per window: fills out[0..n).
template <class Count, bool kReversed, class Out>
[[gnu::always_inline]] inline void scalar_run(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j,
                                              size_t n, Out* out, KernelLevel bulk) {
  if (n == 0) return;
  const uint64_t step = uint64_t{m} + j;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  uint64_t a = start;
  size_t k = 0;
  if (m <= 64) {
    // A word and the byte after it while both lie inside the run; then the
    // last windows, which need neither the byte after nor always a word.
    for (; k < n && (a >> 3) + 9 <= end_byte; ++k, a += step) {
      const uint8_t* p = bytes + (a >> 3);
      out[k] = static_cast<Out>(short_window<Count, kReversed>(load_word(p), p[8], a & 7, m));
    }
    for (; k < n; ++k, a += step) {
      const uint64_t b = a >> 3;
      const uint64_t w = b + 8 <= end_byte ? load_word(bytes + b) : load_tail(bytes + b, end_byte - b);
      out[k] = static_cast<Out>(short_window<Count, kReversed>(w, 0, a & 7, m));
    }
    return;
  }
  if (m >= kBulkBits && bulk >= KernelLevel::kAvx2) {
    const PopcountFn whole_bytes = popcount_bytes_kernel(bulk);
    for (; k < n; ++k, a += step) {
      out[k] = static_cast<Out>(count_bits_in_bytes(whole_bytes, bytes, a, a + m, kReversed));
    }
    return;
  }
  if (fits_prefix(m, j)) {
    prefix_run<Count, kReversed>(bytes, start, m, j, n, out);
    return;
  }
  for (; k < n; ++k, a += step) {
    out[k] = static_cast<Out>(long_window<Count, kReversed>(bytes, a, a + m, end_byte));
  }
}

template <class Count, class Out>
[[gnu::always_inline]] inline void scalar_values(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j,
                                                 bool reversed, size_t n, Out* out,
                                                 KernelLevel bulk = KernelLevel::kPortable) {
  if (reversed) {
    scalar_run<Count, true>(bytes, start, m, j, n, out, bulk);
  } else {
    scalar_run<Count, false>(bytes, start, m, j, n, out, bulk);
  }
}

template <class Out>
void values_portable(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                     Out* out) {
  scalar_values<SwarCount>(bytes, start, m, j, reversed, n, out);
}

template <class Out>
__attribute__((target("popcnt"))) void values_popcnt(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j,
                                                     bool reversed, size_t n, Out* out) {
  scalar_values<InstructionCount>(bytes, start, m, j, reversed, n, out);
}

// The AVX2 form for short windows close together (m <= 25, 3 * step + m <=
// 121): each 128-bit lane holds four consecutive windows, whose bits lie in
// the 16 bytes loaded from the first one's byte. A byte shuffle gathers each
// window's bytes into a 32-bit element, a variable shift and a mask keep its
// bits, and nibble lookups count them. Eight windows later the pattern
// repeats step bytes further on, so the shuffle and shifts are set once per
// run: one lane pattern for windows 8i..8i+3, another for 8i+4..8i+7.
// Everything up to VARDELIX_TARGET_END runs only at the AVX2 level or above
// (which has BMI2 too).
VARDELIX_TARGET_BEGIN("avx2,bmi2,popcnt")

bool fits_avx2(uint32_t m, uint32_t j) { return m <= 25 && 3 * (uint64_t{m} + j) + m <= 121; }

// The shuffle and shifts of one lane whose first window begins at bit p < 8
// of the lane's first byte.
void lane_pattern(unsigned p, uint32_t m, uint32_t step, uint8_t* shuffle, uint32_t* shifts) {
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned o = p + k * step, b = o >> 3, sh = o & 7, needed = (sh + m + 7) / 8;
    for (unsigned t = 0; t < 4; ++t) shuffle[4 * k + t] = static_cast<uint8_t>(t < needed ? b + t : 0x80);
    shifts[k] = sh;
  }
}

// Ones per byte of v, counting only the bits of the masks: low for the low
// nibbles, high (its bits moved down 4) for the high ones.
[[gnu::always_inline]] inline __m256i byte_ones_under(__m256i v, __m256i low, __m256i high) {
  const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                          2, 2, 3, 2, 3, 3, 4);
  return _mm256_add_epi8(_mm256_shuffle_epi8(lookup, _mm256_and_si256(v, low)),
                         _mm256_shuffle_epi8(lookup, _mm256_and_si256(_mm256_srli_epi16(v, 4), high)));
}

[[gnu::always_inline]] inline __m256i byte_ones(__m256i v) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return byte_ones_under(v, nibble, nibble);
}

// The bits of every byte in the opposite order.
[[gnu::always_inline]] inline __m256i reverse_byte_bits(__m256i v) {
  const __m256i to_high = _mm256_setr_epi8(0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0,
                                           0x30, 0xB0, 0x70, 0xF0, 0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0,
                                           0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0);
  const __m256i to_low = _mm256_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7,
                                          0xF, 0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB,
                                          0x7, 0xF);
  const __m256i low = _mm256_set1_epi8(0x0F);
  return _mm256_or_si256(_mm256_shuffle_epi8(to_high, _mm256_and_si256(v, low)),
                         _mm256_shuffle_epi8(to_low, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

template <bool kReversed>
size_t vector_run(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, uint8_t* out) {
  const uint32_t step = m + j;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  const uint64_t second = start + 4 * uint64_t{step};
  alignas(32) uint8_t shuffle[32];
  alignas(32) uint32_t shifts[8];
  lane_pattern(start & 7, m, step, shuffle, shifts);
  lane_pattern(second & 7, m, step, shuffle + 16, shifts + 4);
  const __m256i gather = _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffle));
  const __m256i shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(shifts));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << m) - 1));
  const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const uint8_t* lane0 = bytes + (start >> 3);
  const uint8_t* lane1 = bytes + (second >> 3);
  // Counts of the 8 windows of vector i, one per 32-bit element.
  auto counts = [&](size_t i) {
    __m256i x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(lane1 + i * step),
                                    reinterpret_cast<const __m128i*>(lane0 + i * step));
    if constexpr (kReversed) x = reverse_byte_bits(x);
    x = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(x, gather), shift), mask);
    return _mm256_madd_epi16(_mm256_maddubs_epi16(byte_ones(x), ones8), ones16);
  };
  size_t k = 0;
  // 32 windows per round, while the last lane's 16 bytes stay inside.
  const uint64_t lane1_byte = second >> 3;
  for (; n - k >= 32 && lane1_byte + (k / 8 + 3) * step + 16 <= end_byte; k += 32) {
    const size_t i = k / 8;
    const __m256i low = _mm256_packus_epi32(counts(i), counts(i + 1));
    const __m256i high = _mm256_packus_epi32(counts(i + 2), counts(i + 3));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), packed);
  }
  return k;
}

// Windows of at most 8 bits at most 16 bits apart: 16-bit elements, eight
// windows per lane from the lane's 16 bytes. Each window's (at most two)
// bytes are gathered into an element; a multiplication moves its last bit to
// bit 15, dropping the bits after it, and a shift by 16 - m drops those
// before it. Eight windows on, the pattern repeats step bytes further, so
// both lanes share it.
bool fits_avx2_short(uint32_t m, uint32_t j) { return m <= 8 && m + j <= 16; }

template <bool kReversed>
size_t vector_run_short(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, uint8_t* out) {
  const uint32_t step = m + j;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  alignas(32) uint8_t shuffle[32];
  alignas(32) uint16_t factors[16];
  for (unsigned k = 0; k < 8; ++k) {
    const unsigned o = static_cast<unsigned>(start & 7) + k * step, b = o >> 3, sh = o & 7;
    shuffle[2 * k] = static_cast<uint8_t>(b);
    shuffle[2 * k + 1] = static_cast<uint8_t>(sh + m > 8 ? b + 1 : 0x80);
    factors[k] = static_cast<uint16_t>(1u << (16 - sh - m));
  }
  memcpy(shuffle + 16, shuffle, 16);
  memcpy(factors + 8, factors, 16);
  const __m256i gather = _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffle));
  const __m256i factor = _mm256_load_si256(reinterpret_cast<const __m256i*>(factors));
  const __m128i drop = _mm_cvtsi32_si128(static_cast<int>(16 - m));
  const uint8_t* base = bytes + (start >> 3);
  // The values of the 16 windows of groups g and g + 1, one per element.
  auto values = [&](size_t g) {
    __m256i x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(base + (g + 1) * step),
                                    reinterpret_cast<const __m128i*>(base + g * step));
    if constexpr (kReversed) x = reverse_byte_bits(x);
    return _mm256_srl_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(x, gather), factor), drop);
  };
  size_t k = 0;
  for (; n - k >= 32 && (start >> 3) + (k / 8 + 3) * step + 16 <= end_byte; k += 32) {
    const size_t g = k / 8;
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(values(g), values(g + 2)), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), byte_ones(packed));
  }
  return k;
}

// Windows of up to 64 bits that the forms above do not take: 64-bit
// elements, one window each, holding the 8 bytes from the window's first
// byte (57 bits fit there whatever the bit offset). Windows close together
// (step + m + 7 <= 128) come two per 128-bit lane from one 16-byte load at
// the first one's byte, placed by a byte shuffle; the others are loaded a
// word each, broadcast and blended. A mask keeps the window's bits where
// they lie (either bit order: popcount needs no shift), split into its low
// and high nibbles for the lookups that count them, and a sum of bytes gives
// the count. A window of 58 to 64 bits may end in a ninth byte: the bits it
// has there are no more than those it lacks in its first byte (its bit
// offset), so that byte, masked, is put in the first byte's free bits.
// Eight windows later the pattern repeats step bytes further on, so it is
// set once per run: one vector pattern for windows 8i..8i+3, another for
// 8i+4..8i+7.
constexpr uint32_t kWordWindowBits = 57;

bool fits_avx2_words(uint32_t m) { return m <= 64; }
bool fits_avx2_pairs(uint32_t m, uint32_t j) { return 2 * uint64_t{m} + j + 7 <= 128; }

// The lowest n <= 64 bits.
constexpr uint64_t low_bits_of(unsigned n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The bytes of 32 windows in order, from eight vectors of counts (vector t:
// windows 4t..4t+3, one count per 64-bit element, in its low byte).
[[gnu::always_inline]] inline __m256i window_order(const __m256i* c) {
  const __m256i c01 = _mm256_or_si256(c[0], _mm256_slli_epi64(c[1], 8));
  const __m256i c23 = _mm256_or_si256(c[2], _mm256_slli_epi64(c[3], 8));
  const __m256i c45 = _mm256_or_si256(c[4], _mm256_slli_epi64(c[5], 8));
  const __m256i c67 = _mm256_or_si256(c[6], _mm256_slli_epi64(c[7], 8));
  const __m256i low = _mm256_or_si256(c01, _mm256_slli_epi64(c23, 16));
  const __m256i high = _mm256_or_si256(c45, _mm256_slli_epi64(c67, 16));
  // Element e, byte t: window 4t + e. Interleave the two elements of each
  // lane into (e, e + 1) pairs of bytes, bring the lanes' first halves
  // together, and interleave the pairs: byte 4t + e.
  const __m256i x = _mm256_or_si256(low, _mm256_slli_epi64(high, 32));
  const __m256i pairs = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                         11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i quads = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                         11, 4, 5, 12, 13, 6, 7, 14, 15);
  return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, pairs), 0xD8), quads);
}

template <bool kPairs, bool kNinth>
size_t vector_run_words(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                        uint8_t* out) {
  const uint64_t step = uint64_t{m} + j;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  const uint64_t first = start >> 3;
  // Window r < 8: its first byte from the run's; its bits in its word (also
  // split in nibbles) and those of its ninth byte, in the word's first.
  uint64_t byte_of[8];
  alignas(32) uint8_t shuffle[2][2][32];
  alignas(32) uint64_t masks[2][4][4];
  for (unsigned r = 0; r < 8; ++r) {
    const uint64_t a = start + r * step;
    const unsigned sh = a & 7;
    byte_of[r] = (a >> 3) - first;
    // Where its bytes begin in its lane's 16 (two windows per lane).
    const unsigned h = r / 4, e = r % 4, from = static_cast<unsigned>(byte_of[r] - byte_of[r & ~1u]);
    for (unsigned t = 0; t < 8; ++t) {
      const unsigned at = 16 * (e / 2) + 8 * (e & 1) + t, ninth_at = from + 8;
      shuffle[h][0][at] = static_cast<uint8_t>(from + t < 16 ? from + t : 0x80);
      shuffle[h][1][at] = static_cast<uint8_t>(t == 0 && ninth_at < 16 ? ninth_at : 0x80);
    }
    uint64_t bits = low_bits_of(sh + m) & ~low_bits_of(sh);
    uint64_t ninth = sh + m > 64 ? low_bits_of(sh + m - 64) : 0;
    if (reversed) {
      bits = reverse_bits_in_word(bits);
      ninth = reverse_bits_in_word(ninth);
    }
    masks[h][0][e] = bits & 0x0F0F0F0F0F0F0F0Full;
    masks[h][1][e] = (bits >> 4) & 0x0F0F0F0F0F0F0F0Full;
    masks[h][2][e] = bits;
    masks[h][3][e] = ninth;
  }
  __m256i gather[2][2], mask[2][4];
  for (unsigned h = 0; h < 2; ++h) {
    for (unsigned q = 0; q < 2; ++q) gather[h][q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffle[h][q]));
    for (unsigned q = 0; q < 4; ++q) mask[h][q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(masks[h][q]));
  }
  // The words from byte_of[4h..4h+3] (plus skip) at p, one per element.
  auto words = [&](const uint8_t* p, unsigned h, unsigned skip) {
    auto word = [&](unsigned r) {
      return _mm256_set1_epi64x(static_cast<long long>(load_word(p + byte_of[r] + skip)));
    };
    return _mm256_blend_epi32(_mm256_blend_epi32(word(4 * h), word(4 * h + 1), 0x0C),
                              _mm256_blend_epi32(word(4 * h + 2), word(4 * h + 3), 0xC0), 0xF0);
  };
  const uint8_t* base = bytes + first;
  // Counts of windows 8i + 4h .. 8i + 4h + 3, one per 64-bit element.
  auto counts = [&](size_t i, unsigned h) {
    const uint8_t* p = base + i * step;
    __m256i x, ninth;
    if constexpr (kPairs) {
      const __m256i lanes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + byte_of[4 * h + 2]),
                                                reinterpret_cast<const __m128i*>(p + byte_of[4 * h]));
      x = _mm256_shuffle_epi8(lanes, gather[h][0]);
      if constexpr (kNinth) ninth = _mm256_shuffle_epi8(lanes, gather[h][1]);
    } else {
      x = words(p, h, 0);
      if constexpr (kNinth) ninth = words(p, h, 8);
    }
    __m256i ones;
    if constexpr (kNinth) {
      ones = byte_ones(_mm256_or_si256(_mm256_and_si256(x, mask[h][2]), _mm256_and_si256(ninth, mask[h][3])));
    } else {
      ones = byte_ones_under(x, mask[h][0], mask[h][1]);
    }
    return _mm256_sad_epu8(ones, _mm256_setzero_si256());
  };
  // 32 windows per round, while what the last vector loads stays inside.
  const uint64_t reach = kPairs ? byte_of[6] + 16 : byte_of[7] + (kNinth ? 16 : 8);
  size_t k = 0;
  for (; n - k >= 32 && first + (k / 8 + 3) * step + reach <= end_byte; k += 32) {
    const size_t i = k / 8;
    __m256i c[8];
    for (unsigned t = 0; t < 8; ++t) c[t] = counts(i + t / 2, t % 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), window_order(c));
  }
  return k;
}

// Windows of one bit end to end: each value is a bit. 32 at a time, the bits
// of a 32-bit word spread to one byte each.
size_t vector_run_bits(const uint8_t* bytes, uint64_t start, size_t n, bool reversed, uint8_t* out) {
  const uint64_t end_byte = window_run_end_byte(start, 1, 0, n);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                          3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i one = _mm256_set1_epi8(1);
  size_t k = 0;
  // The 32 bits from bit start + k on lie in the 5 bytes from (start + k) / 8.
  for (; n - k >= 32 && ((start + k) >> 3) + 8 <= end_byte; k += 32) {
    const uint64_t a = start + k;
    uint64_t w = load_word(bytes + (a >> 3));
    if (reversed) w = reverse_bits_in_word(w);
    const __m256i x = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(w >> (a & 7))));
    const __m256i spread_bits = _mm256_and_si256(_mm256_shuffle_epi8(x, spread), bit);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_and_si256(_mm256_cmpeq_epi8(spread_bits, bit), one));
  }
  return k;
}

void values_avx2(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                 uint8_t* out) {
  size_t done = 0;
  if (m == 1 && j == 0) {
    done = vector_run_bits(bytes, start, n, reversed, out);
  } else if (fits_avx2_short(m, j)) {
    done = reversed ? vector_run_short<true>(bytes, start, m, j, n, out)
                    : vector_run_short<false>(bytes, start, m, j, n, out);
  } else if (fits_avx2(m, j)) {
    done = reversed ? vector_run<true>(bytes, start, m, j, n, out) : vector_run<false>(bytes, start, m, j, n, out);
  } else if (fits_avx2_words(m)) {
    const bool pairs = fits_avx2_pairs(m, j), ninth = m > kWordWindowBits;
    if (pairs) {
      done = ninth ? vector_run_words<true, true>(bytes, start, m, j, reversed, n, out)
                   : vector_run_words<true, false>(bytes, start, m, j, reversed, n, out);
    } else {
      done = ninth ? vector_run_words<false, true>(bytes, start, m, j, reversed, n, out)
                   : vector_run_words<false, false>(bytes, start, m, j, reversed, n, out);
    }
  }
  scalar_values<InstructionCount>(bytes, start + done * (uint64_t{m} + j), m, j, reversed, n - done, out + done,
                                  KernelLevel::kAvx2);
}

// Wide values: the scalar forms, with the BMI2 shifts.
void wide_values_avx2(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                      uint32_t* out) {
  scalar_values<InstructionCount>(bytes, start, m, j, reversed, n, out, KernelLevel::kAvx2);
}

// The same with the AVX-512 bulk count for windows from kBulkBits on (this
// code itself needs only AVX2; the count is chosen at run time).
void wide_values_avx512(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                        uint32_t* out) {
  scalar_values<InstructionCount>(bytes, start, m, j, reversed, n, out, KernelLevel::kAvx512);
}

VARDELIX_TARGET_END

// The AVX-512 form for windows of at most 8 bits whose groups of eight fit a
// word (7 * step + m <= 64): 64 windows a vector, eight per 64-bit element.
// Eight windows span 8 * step bits, a whole number of bytes, so every group
// begins at the same bit o < 8 of its first byte, step bytes after the one
// before. A byte permute gives element g the 8 bytes from group g's first;
// when the group's last window runs into a ninth byte (o + 7 * step + m >
// 64), the bits it needs there (fewer than o) take the free bits below o of
// the element's first byte, where a rotation finds them. Reversed, the bits
// of every byte are then turned round (one affine transform), so that the
// element holds the group's bits in stream order either way. A multishift
// takes each window's 8 bits from its offset (rotating, which the ninth
// byte's bits need), a mask keeps its m, and a byte popcount gives the
// values in window order. A vector reads the bytes of its eight groups: one
// load when they fit in 64, else a second one ending at the last. The run's
// last vectors load only its bytes and store only its values (masked), so
// the form takes a run to its end, with no scalar tail.
//
// The byte permutes and the multishift are VBMI's, the affine transform
// GFNI's, neither of which the avx512 level requires: the table runs this
// form only where the processor has both (has_group_permutes), the AVX2 one
// elsewhere.
VARDELIX_TARGET_BEGIN("avx2,bmi2,popcnt,avx512f,avx512bw,avx512vl,avx512vbmi,avx512bitalg,avx512vpopcntdq,gfni")

// Every element: the zero-masked forms of some operations, whose unmasked
// ones g++ 12 builds on an undefined vector it then warns of.
constexpr __mmask64 kAll = ~__mmask64{0};
constexpr __mmask16 kAll16 = 0xFFFF;
constexpr __mmask8 kAll8 = 0xFF;

// The mask of a vector's first count bytes (all 64 from 64 on).
[[gnu::always_inline]] inline __mmask64 first_bytes(uint64_t count) {
  return count >= 64 ? kAll : _bzhi_u64(kAll, static_cast<unsigned>(count));
}

// The one or two loads of a vector's bytes from p (the second ending `reach`
// bytes on), masked to the `left` bytes the run still has there: the bytes
// past them read as zeros, and only windows past the run use them.
template <bool kTwoLoads>
[[gnu::always_inline]] inline void masked_loads(const uint8_t* p, uint64_t left, uint64_t reach, __m512i& low,
                                                __m512i& high) {
  low = _mm512_maskz_loadu_epi8(first_bytes(left), p);
  high = _mm512_setzero_si512();
  if constexpr (kTwoLoads) {
    const uint64_t from = reach - 64;
    high = _mm512_maskz_loadu_epi8(first_bytes(left > from ? left - from : 0), p + from);
  }
}

bool fits_avx512_groups(uint32_t m, uint32_t j) { return m <= 8 && 7 * (uint64_t{m} + j) + m <= 64; }

template <bool kReversed, bool kNinth, bool kTwoLoads>
void vector_run_groups(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, uint8_t* out) {
  static_assert(kTwoLoads || !kNinth, "a ninth byte comes with a second load");
  const uint32_t step = m + j;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  const unsigned o = start & 7;
  // The bytes a vector needs from its first: up to the end of group 7's
  // last window; it loads at least 64.
  const uint32_t reach = 7 * step + (o + 7 * step + m + 7) / 8;
  const uint32_t span = reach > 64 ? reach : 64;
  // A source byte's place in the permute's input: the first load's 64
  // bytes, then the second's (loaded from reach - 64).
  auto place = [&](uint32_t b) { return static_cast<uint8_t>(b < 64 ? b : b + 128 - reach); };
  alignas(64) uint8_t main_index[64], ninth_index[64];
  uint64_t shifts = 0;
  for (unsigned g = 0; g < 8; ++g) {
    for (unsigned t = 0; t < 8; ++t) {
      // Bytes past the group's last are never counted: any loaded one will do.
      const uint32_t b = g * step + t;
      main_index[8 * g + t] = b < span ? place(b) : 0;
      ninth_index[8 * g + t] = t == 0 && b + 8 < span ? place(b + 8) : 0;
    }
    shifts |= uint64_t{(o + g * step) & 63} << (8 * g);
  }
  const __m512i gather = _mm512_load_si512(main_index);
  const __m512i gather_ninth = _mm512_load_si512(ninth_index);
  // Bits of the element from the group's first 8 bytes (as loaded): all but
  // those below stream bit o of its first byte, which the ninth's fill.
  const unsigned first_byte = kReversed ? 0xFFu >> o : (0xFFu << o) & 0xFFu;
  const __m512i own = _mm512_set1_epi64(static_cast<long long>(~uint64_t{0xFF} | first_byte));
  const __m512i shift = _mm512_set1_epi64(static_cast<long long>(shifts));
  const __m512i mask = _mm512_set1_epi8(static_cast<char>((1u << m) - 1));
  const __m512i reverse = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
  // The values of the vector from the bytes loaded at its first (low) and
  // at reach - 64 from there (high, with a second load).
  auto values = [&](__m512i low, __m512i high) {
    __m512i x, ninth;
    if constexpr (kTwoLoads) {
      x = _mm512_permutex2var_epi8(low, gather, high);
      if constexpr (kNinth) ninth = _mm512_permutex2var_epi8(low, gather_ninth, high);
    } else {
      x = _mm512_maskz_permutexvar_epi8(kAll, gather, low);
    }
    // own ? x : ninth, bit by bit.
    if constexpr (kNinth) x = _mm512_ternarylogic_epi64(own, x, ninth, 0xCA);
    if constexpr (kReversed) x = _mm512_gf2p8affine_epi64_epi8(x, reverse, 0);
    const __m512i bits = _mm512_and_si512(_mm512_maskz_multishift_epi64_epi8(kAll, shift, x), mask);
    return _mm512_popcnt_epi8(bits);
  };
  const uint64_t first = start >> 3;
  size_t k = 0;
  for (; n - k >= 64 && first + (k / 8) * step + span <= end_byte; k += 64) {
    const uint8_t* p = bytes + first + (k / 8) * step;
    const __m512i high = kTwoLoads ? _mm512_loadu_si512(p + reach - 64) : _mm512_setzero_si512();
    _mm512_storeu_si512(out + k, values(_mm512_loadu_si512(p), high));
  }
  // The last windows (fewer than 64, or too near the end for whole loads):
  // loads masked to the run's bytes, stores to its values.
  for (; k < n; k += 64) {
    const uint64_t at = first + (k / 8) * step, left = end_byte - at;
    __m512i low, high;
    masked_loads<kTwoLoads>(bytes + at, left, reach, low, high);
    _mm512_mask_storeu_epi8(out + k, first_bytes(n - k), values(low, high));
  }
}

template <bool kReversed>
void vector_run_groups(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, uint8_t* out) {
  const uint32_t step = m + j;
  const unsigned o = start & 7;
  // A group that needs a ninth byte spans more than 8 bytes, so its vector
  // more than 64: a ninth byte comes only with a second load.
  if (o + 7 * step + m > 64) {
    vector_run_groups<kReversed, true, true>(bytes, start, m, j, n, out);
  } else if (7 * step + (o + 7 * step + m + 7) / 8 > 64) {
    vector_run_groups<kReversed, false, true>(bytes, start, m, j, n, out);
  } else {
    vector_run_groups<kReversed, false, false>(bytes, start, m, j, n, out);
  }
}

// Windows of up to 57 bits, one to an element: 32-bit elements (16 windows
// a vector) while a window's bits fit the 4 bytes from its first (m <= 25),
// else 64-bit ones (8 a vector). A byte permute gives each element the bytes
// from its window's first, all from one 64-byte load (the vector's windows
// begin within 64 - kBytes bytes of its first); reversed, each byte's bits
// are turned round; a variable shift drops the bits before the window, a
// mask those after it, the element popcount counts it, and a narrowing store
// writes a byte a window. A vector's windows span a whole number of bytes,
// so the pattern serves every vector; the run's last vectors are masked as
// in the group form.
template <unsigned kBytes>
bool fits_avx512_elements(uint32_t m, uint32_t j, unsigned o) {
  constexpr unsigned kPer = 64 / kBytes;
  return m <= 8 * kBytes - 7 && ((o + (kPer - 1) * (uint64_t{m} + j)) >> 3) + kBytes <= 64;
}

template <bool kReversed, unsigned kBytes>
void vector_run_elements(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, uint8_t* out) {
  constexpr unsigned kPer = 64 / kBytes;
  const uint64_t step = uint64_t{m} + j, advance = kPer / 8 * step;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  const unsigned o = start & 7;
  alignas(64) uint8_t index[64];
  alignas(64) uint64_t shifts64[8] = {};
  alignas(64) uint32_t shifts32[16] = {};
  for (unsigned r = 0; r < kPer; ++r) {
    const uint64_t a = o + r * step;
    for (unsigned t = 0; t < kBytes; ++t) index[kBytes * r + t] = static_cast<uint8_t>((a >> 3) + t);
    if constexpr (kBytes == 4) {
      shifts32[r] = a & 7;
    } else {
      shifts64[r] = a & 7;
    }
  }
  const __m512i gather = _mm512_load_si512(index);
  const __m512i reverse = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
  const __m512i shift = _mm512_load_si512(kBytes == 4 ? static_cast<const void*>(shifts32) : shifts64);
  const uint64_t low = (uint64_t{1} << m) - 1;
  const __m512i mask =
      kBytes == 4 ? _mm512_set1_epi32(static_cast<int>(low)) : _mm512_set1_epi64(static_cast<long long>(low));
  // The counts of a vector's windows, one per element.
  auto counts = [&](__m512i x) {
    if constexpr (kReversed) x = _mm512_gf2p8affine_epi64_epi8(x, reverse, 0);
    x = _mm512_maskz_permutexvar_epi8(kAll, gather, x);
    if constexpr (kBytes == 4) {
      return _mm512_popcnt_epi32(_mm512_and_si512(_mm512_maskz_srlv_epi32(kAll16, x, shift), mask));
    } else {
      return _mm512_popcnt_epi64(_mm512_and_si512(_mm512_maskz_srlv_epi64(kAll8, x, shift), mask));
    }
  };
  const uint64_t first = start >> 3;
  size_t k = 0;
  for (; n - k >= kPer && first + (k / kPer) * advance + 64 <= end_byte; k += kPer) {
    const __m512i c = counts(_mm512_loadu_si512(bytes + first + (k / kPer) * advance));
    if constexpr (kBytes == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm512_maskz_cvtepi32_epi8(kAll16, c));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm512_maskz_cvtepi64_epi8(kAll8, c));
    }
  }
  for (; k < n; k += kPer) {
    const uint64_t at = first + (k / kPer) * advance;
    const __m512i c = counts(_mm512_maskz_loadu_epi8(first_bytes(end_byte - at), bytes + at));
    const __mmask64 keep = first_bytes(n - k);
    if constexpr (kBytes == 4) {
      _mm512_mask_cvtepi32_storeu_epi8(out + k, static_cast<__mmask16>(keep), c);
    } else {
      _mm512_mask_cvtepi64_storeu_epi8(out + k, static_cast<__mmask8>(keep), c);
    }
  }
}

// Windows of 58 to 64 bits, one to a 64-bit element, as in the element form;
// such a window may end in a ninth byte (its bits there are fewer than its
// bit offset), which a second byte permute puts in the low byte of a second
// element, and a funnel shift (two variable shifts) brings its bits above
// the first eight bytes'. A vector's 8 windows lie in the bytes up to the end
// of its last (reach): one load when they fit in 64, else a second one ending
// there (up to 128, as the group form's); its last vectors are masked.
bool fits_avx512_ninth(uint32_t m, uint32_t j, unsigned o) {
  return m > kWordWindowBits && m <= 64 && o + 7 * (uint64_t{m} + j) + m <= 1024;
}

template <bool kReversed, bool kTwoLoads>
void vector_run_ninth(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, uint8_t* out) {
  const uint64_t step = uint64_t{m} + j;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  const unsigned o = start & 7;
  const uint32_t reach = static_cast<uint32_t>((o + 7 * step + m + 7) / 8);
  const uint32_t span = reach > 64 ? reach : 64;
  // A source byte's place in the permute's input: the first load's 64
  // bytes, then the second's (loaded from reach - 64).
  auto place = [&](uint64_t b) { return static_cast<uint8_t>(b < 64 ? b : b + 128 - reach); };
  alignas(64) uint8_t main_index[64], ninth_index[64];
  alignas(64) uint64_t shifts[8], lifts[8];
  for (unsigned r = 0; r < 8; ++r) {
    const uint64_t a = o + r * step, b = a >> 3;
    // Every window's first eight bytes lie before reach (it has at least
    // 58 bits); a ninth byte past it is one the window does not need.
    for (unsigned t = 0; t < 8; ++t) {
      main_index[8 * r + t] = place(b + t);
      ninth_index[8 * r + t] = t == 0 && b + 8 < reach ? place(b + 8) : 0;
    }
    shifts[r] = a & 7;
    lifts[r] = 64 - (a & 7);  // a shift by 64 gives 0: no bits of the ninth byte
  }
  const __m512i gather = _mm512_load_si512(main_index);
  const __m512i gather_ninth = _mm512_load_si512(ninth_index);
  const __m512i shift = _mm512_load_si512(shifts);
  const __m512i lift = _mm512_load_si512(lifts);
  const __m512i reverse = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(low_bits_of(m)));
  auto counts = [&](__m512i low, __m512i high) {
    if constexpr (kReversed) {
      low = _mm512_gf2p8affine_epi64_epi8(low, reverse, 0);
      if constexpr (kTwoLoads) high = _mm512_gf2p8affine_epi64_epi8(high, reverse, 0);
    }
    __m512i x, ninth;
    if constexpr (kTwoLoads) {
      x = _mm512_permutex2var_epi8(low, gather, high);
      ninth = _mm512_permutex2var_epi8(low, gather_ninth, high);
    } else {
      x = _mm512_maskz_permutexvar_epi8(kAll, gather, low);
      ninth = _mm512_maskz_permutexvar_epi8(kAll, gather_ninth, low);
    }
    const __m512i bits = _mm512_or_si512(_mm512_maskz_srlv_epi64(kAll8, x, shift),
                                         _mm512_maskz_sllv_epi64(kAll8, ninth, lift));
    return _mm512_popcnt_epi64(_mm512_and_si512(bits, mask));
  };
  const uint64_t first = start >> 3;
  size_t k = 0;
  for (; n - k >= 8 && first + (k / 8) * step + span <= end_byte; k += 8) {
    const uint8_t* p = bytes + first + (k / 8) * step;
    const __m512i high = kTwoLoads ? _mm512_loadu_si512(p + reach - 64) : _mm512_setzero_si512();
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k),
                     _mm512_maskz_cvtepi64_epi8(kAll8, counts(_mm512_loadu_si512(p), high)));
  }
  for (; k < n; k += 8) {
    const uint64_t at = first + (k / 8) * step, left = end_byte - at;
    __m512i low, high;
    masked_loads<kTwoLoads>(bytes + at, left, reach, low, high);
    _mm512_mask_cvtepi64_storeu_epi8(out + k, static_cast<__mmask8>(first_bytes(n - k)), counts(low, high));
  }
}

// Long windows whose eight a vector lie in 128 or 256 bytes (o + 7 * step +
// m <= 1024 or 2048: every length below 256 end to end), by prefix counts
// within the vector's two or four loads: the ones of its 16 or 32 words,
// summed in the vector (the ones before each word); each window is the
// difference of the prefix counts at its two edges, an edge being a word (a
// permute picks it, and the ones before it, from each pair of loads; with
// four, a blend takes the one from the edge's pair) and a mask of its bits
// below the edge. A vector's windows span a whole number of bytes, so the
// edges' words and masks serve every vector; its last vectors are masked.
bool fits_avx512_local(uint32_t m, uint32_t j, unsigned o) {
  return m > 64 && m < 256 && o + 7 * (uint64_t{m} + j) + m <= 2048;
}

template <bool kReversed, unsigned kLoads>
void vector_run_local(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, uint8_t* out) {
  static_assert(kLoads == 2 || kLoads == 4, "a pair of loads or two");
  constexpr unsigned kWords = 8 * kLoads;
  const uint64_t step = uint64_t{m} + j;
  const uint64_t end_byte = window_run_end_byte(start, m, j, n);
  const unsigned o = start & 7;
  alignas(64) uint64_t from_words[8], from_masks[8], to_words[8], to_masks[8];
  __mmask8 from_high = 0, to_high = 0;
  for (unsigned r = 0; r < 8; ++r) {
    // A window's end on the last bit of the words is the whole last word.
    const uint64_t a = o + r * step, e = a + m;
    from_words[r] = a >> 6;
    from_masks[r] = low_bits_of(a & 63);
    to_words[r] = e >= 64 * kWords ? kWords - 1 : e >> 6;
    to_masks[r] = low_bits_of(static_cast<unsigned>(e - 64 * to_words[r]));
    from_high |= static_cast<__mmask8>((from_words[r] >= 16) << r);
    to_high |= static_cast<__mmask8>((to_words[r] >= 16) << r);
  }
  const __m512i from_word = _mm512_load_si512(from_words), from_mask = _mm512_load_si512(from_masks);
  const __m512i to_word = _mm512_load_si512(to_words), to_mask = _mm512_load_si512(to_masks);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi64(7);
  const __m512i reverse = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
  // Ones in the 8 words up to each, inclusive, plus those of the last
  // element of carry.
  auto sums = [&](__m512i x, __m512i carry) {
    __m512i c = _mm512_popcnt_epi64(x);
    c = _mm512_add_epi64(c, _mm512_maskz_alignr_epi64(kAll8, c, zero, 7));
    c = _mm512_add_epi64(c, _mm512_maskz_alignr_epi64(kAll8, c, zero, 6));
    c = _mm512_add_epi64(c, _mm512_maskz_alignr_epi64(kAll8, c, zero, 4));
    return _mm512_add_epi64(c, _mm512_maskz_permutexvar_epi64(kAll8, last, carry));
  };
  auto counts = [&](const __m512i* loaded) {
    __m512i x[kLoads], before[kLoads];
    __m512i total = zero;
    for (unsigned q = 0; q < kLoads; ++q) {
      x[q] = kReversed ? _mm512_gf2p8affine_epi64_epi8(loaded[q], reverse, 0) : loaded[q];
      // The ones before each word: the sums moved up one word.
      const __m512i upto = sums(x[q], total);
      before[q] = _mm512_maskz_alignr_epi64(kAll8, upto, total, 7);
      total = upto;
    }
    auto prefix = [&](__m512i word, __m512i mask, __mmask8 high) {
      __m512i bits = _mm512_permutex2var_epi64(x[0], word, x[1]);
      __m512i whole = _mm512_permutex2var_epi64(before[0], word, before[1]);
      if constexpr (kLoads == 4) {
        bits = _mm512_mask_blend_epi64(high, bits, _mm512_permutex2var_epi64(x[2], word, x[3]));
        whole = _mm512_mask_blend_epi64(high, whole, _mm512_permutex2var_epi64(before[2], word, before[3]));
      }
      return _mm512_add_epi64(whole, _mm512_popcnt_epi64(_mm512_and_si512(bits, mask)));
    };
    return _mm512_sub_epi64(prefix(to_word, to_mask, to_high), prefix(from_word, from_mask, from_high));
  };
  const uint64_t first = start >> 3;
  size_t k = 0;
  __m512i loaded[kLoads];
  for (; n - k >= 8 && first + (k / 8) * step + 64 * kLoads <= end_byte; k += 8) {
    const uint8_t* p = bytes + first + (k / 8) * step;
    for (unsigned q = 0; q < kLoads; ++q) loaded[q] = _mm512_loadu_si512(p + 64 * q);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm512_maskz_cvtepi64_epi8(kAll8, counts(loaded)));
  }
  for (; k < n; k += 8) {
    const uint64_t at = first + (k / 8) * step, left = end_byte - at;
    const uint8_t* p = bytes + at;
    for (unsigned q = 0; q < kLoads; ++q) {
      loaded[q] = _mm512_maskz_loadu_epi8(first_bytes(left > 64 * q ? left - 64 * q : 0), p + 64 * q);
    }
    _mm512_mask_cvtepi64_storeu_epi8(out + k, static_cast<__mmask8>(first_bytes(n - k)), counts(loaded));
  }
}

// Long windows close together (fits_prefix) below the bulk count's length,
// by prefix counts as prefix_run, eight words or windows at a time: a pass's
// words are loaded (masked at its end, their bits turned to stream order
// when reversed) and kept with the ones before each, summed in the vector
// (three shifted adds) and carried on from the vector before; then each
// window is the difference of the prefix counts at its two edges, eight
// windows a vector: its edges' words and counts gathered, a variable shift
// making each edge's mask. End to end (j = 0), a window's start is the one
// before's end, so only the ends are gathered.
bool fits_avx512_prefix(uint32_t m, uint32_t j) { return fits_prefix(m, j) && m < kBulkBits; }

template <bool kReversed, class Out>
void prefix_run_avx512(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, size_t n, Out* out) {
  const uint64_t step = uint64_t{m} + j;
  // Room for the words of a pass, and a vector of zeros past them (an edge
  // on the pass's last bit takes the word after it).
  alignas(64) uint64_t words[kPassWords + 16];
  alignas(64) uint32_t before[kPassWords + 16];
  const __m512i zero = _mm512_setzero_si512();
  const __m512i reverse = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
  const __m512i last = _mm512_set1_epi64(7);
  const __m512i all = _mm512_set1_epi64(-1);
  const auto s = static_cast<long long>(step);
  const __m512i lanes = _mm512_setr_epi64(0, s, 2 * s, 3 * s, 4 * s, 5 * s, 6 * s, 7 * s);
  const __m512i in_word = _mm512_set1_epi64(63);
  const __m512i length = _mm512_set1_epi64(m);
  // The ones before bit x (< 64 * words stored), for each element.
  auto prefix = [&](__m512i x) {
    const __m512i at = _mm512_maskz_srli_epi64(kAll8, x, 6);
    const __m512i word = _mm512_mask_i64gather_epi64(zero, kAll8, at, words, 8);
    const __m256i whole = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), kAll8, at, before, 4);
    const __m512i below = _mm512_maskz_andnot_epi64(kAll8, _mm512_maskz_sllv_epi64(kAll8, all, _mm512_and_si512(x, in_word)), word);
    return _mm512_add_epi64(_mm512_maskz_cvtepu32_epi64(kAll8, whole), _mm512_popcnt_epi64(below));
  };
  auto store = [&](Out* to, size_t count, __m512i values) {
    const auto keep = static_cast<__mmask8>(first_bytes(count));
    if constexpr (sizeof(Out) == 1) {
      _mm512_mask_cvtepi64_storeu_epi8(to, keep, values);
    } else {
      _mm512_mask_cvtepi64_storeu_epi32(to, keep, values);
    }
  };
  for (size_t k = 0; k < n;) {
    const uint64_t a0 = start + k * step, first = a0 >> 3, offset = a0 & 7;
    const uint64_t fit = (kPassBits - offset - m) / step + 1;
    const size_t count = n - k < fit ? n - k : static_cast<size_t>(fit);
    const uint64_t end_bit = offset + (count - 1) * step + m;
    const uint64_t used = (end_bit + 7) / 8, used_words = (used + 7) / 8;
    const uint8_t* p = bytes + first;
    __m512i carry = zero;
    before[0] = 0;
    for (uint64_t w = 0; w <= used_words; w += 8) {
      const uint64_t left = used > 8 * w ? used - 8 * w : 0;
      __m512i x = left >= 64 ? _mm512_loadu_si512(p + 8 * w) : _mm512_maskz_loadu_epi8(first_bytes(left), p + 8 * w);
      if constexpr (kReversed) x = _mm512_gf2p8affine_epi64_epi8(x, reverse, 0);
      _mm512_store_si512(words + w, x);
      __m512i c = _mm512_popcnt_epi64(x);
      c = _mm512_add_epi64(c, _mm512_maskz_alignr_epi64(kAll8, c, zero, 7));
      c = _mm512_add_epi64(c, _mm512_maskz_alignr_epi64(kAll8, c, zero, 6));
      c = _mm512_add_epi64(c, _mm512_maskz_alignr_epi64(kAll8, c, zero, 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(before + w + 1),
                          _mm512_maskz_cvtepi64_epi32(kAll8, _mm512_add_epi64(c, carry)));
      carry = _mm512_add_epi64(carry, _mm512_maskz_permutexvar_epi64(kAll8, last, c));
    }
    // Edges past the pass's last window are held at its last one's.
    const __m512i final_start = _mm512_set1_epi64(static_cast<long long>(offset + (count - 1) * step));
    __m512i edge = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(offset)), lanes);
    const __m512i advance = _mm512_set1_epi64(static_cast<long long>(8 * step));
    if (j == 0) {
      // Element 7 of ends: the prefix count at the next vector's first start.
      __m512i ends = _mm512_set1_epi64(before[offset >> 6] +
                                       static_cast<uint32_t>(__builtin_popcountll(words[offset >> 6] &
                                                                                  low_bits_of(offset & 63))));
      for (size_t r = 0; r < count; r += 8, edge = _mm512_add_epi64(edge, advance)) {
        const __m512i next = prefix(_mm512_add_epi64(_mm512_maskz_min_epu64(kAll8, edge, final_start), length));
        store(out + k + r, count - r, _mm512_sub_epi64(next, _mm512_maskz_alignr_epi64(kAll8, next, ends, 7)));
        ends = next;
      }
    } else {
      for (size_t r = 0; r < count; r += 8, edge = _mm512_add_epi64(edge, advance)) {
        const __m512i from = _mm512_maskz_min_epu64(kAll8, edge, final_start);
        store(out + k + r, count - r, _mm512_sub_epi64(prefix(_mm512_add_epi64(from, length)), prefix(from)));
      }
    }
    k += count;
  }
}

// The group, element, ninth-byte and prefix forms where they fit, each to
// the run's last window; the AVX2 form for other windows.
void values_avx512_vbmi(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                        uint8_t* out) {
  const unsigned o = start & 7;
  if (fits_avx512_groups(m, j)) {
    reversed ? vector_run_groups<true>(bytes, start, m, j, n, out)
             : vector_run_groups<false>(bytes, start, m, j, n, out);
  } else if (fits_avx512_elements<4>(m, j, o)) {
    reversed ? vector_run_elements<true, 4>(bytes, start, m, j, n, out)
             : vector_run_elements<false, 4>(bytes, start, m, j, n, out);
  } else if (fits_avx512_elements<8>(m, j, o)) {
    reversed ? vector_run_elements<true, 8>(bytes, start, m, j, n, out)
             : vector_run_elements<false, 8>(bytes, start, m, j, n, out);
  } else if (fits_avx512_ninth(m, j, o)) {
    if (o + 7 * (uint64_t{m} + j) + m > 512) {
      reversed ? vector_run_ninth<true, true>(bytes, start, m, j, n, out)
               : vector_run_ninth<false, true>(bytes, start, m, j, n, out);
    } else {
      reversed ? vector_run_ninth<true, false>(bytes, start, m, j, n, out)
               : vector_run_ninth<false, false>(bytes, start, m, j, n, out);
    }
  } else if (fits_avx512_local(m, j, o)) {
    if (o + 7 * (uint64_t{m} + j) + m <= 1024) {
      reversed ? vector_run_local<true, 2>(bytes, start, m, j, n, out)
               : vector_run_local<false, 2>(bytes, start, m, j, n, out);
    } else {
      reversed ? vector_run_local<true, 4>(bytes, start, m, j, n, out)
               : vector_run_local<false, 4>(bytes, start, m, j, n, out);
    }
  } else if (fits_avx512_prefix(m, j)) {
    reversed ? prefix_run_avx512<true>(bytes, start, m, j, n, out) : prefix_run_avx512<false>(bytes, start, m, j, n, out);
  } else {
    values_avx2(bytes, start, m, j, reversed, n, out);
  }
}

// Wide values at AVX-512 (the Python module asks for them at any m):
// windows of up to 64 bits, and long ones eight to 256 bytes, by the 8-bit
// forms above, a block at a time, widened; other long windows close together
// by the prefix form; the rest as wide_values_avx512 counts them.
void wide_values_avx512_vbmi(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                             uint32_t* out) {
  if (m > 64 && !fits_avx512_local(m, j, start & 7)) {
    if (fits_avx512_prefix(m, j)) {
      reversed ? prefix_run_avx512<true>(bytes, start, m, j, n, out)
               : prefix_run_avx512<false>(bytes, start, m, j, n, out);
      return;
    }
    wide_values_avx512(bytes, start, m, j, reversed, n, out);
    return;
  }
  constexpr size_t kBlock = 1024;
  alignas(64) uint8_t values[kBlock];
  const uint64_t step = uint64_t{m} + j;
  for (size_t k = 0; k < n; k += kBlock) {
    const size_t take = n - k < kBlock ? n - k : kBlock;
    values_avx512_vbmi(bytes, start + k * step, m, j, reversed, take, values);
    for (size_t x = 0; x < take; x += 16) {
      const auto keep = static_cast<__mmask16>(first_bytes(take - x));
      const __m512i wide = _mm512_maskz_cvtepu8_epi32(kAll16, _mm_maskz_loadu_epi8(keep, values + x));
      _mm512_mask_storeu_epi32(out + k + x, keep, wide);
    }
  }
}

VARDELIX_TARGET_END

bool has_group_permutes() {
  static const bool has = [] {
    __builtin_cpu_init();
    // The forms count with the element popcounts too (VPOPCNTDQ, BITALG).
    return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vpopcntdq") &&
           __builtin_cpu_supports("avx512bitalg");
  }();
  return has;
}

// ones_at_step: the bits of a run lie at the positions o + k * step from its
// first byte (o < 8); which bits of a word they are repeats every
// step / gcd(step, 64) words, so a mask per word of that period picks them.
template <class Count>
[[gnu::always_inline]] inline uint64_t masked_ones(const uint8_t* bytes, uint64_t start, uint32_t step, bool reversed,
                                                   size_t n) {
  if (n == 0) return 0;
  const uint8_t* base = bytes + start / 8;
  const uint64_t o = start % 8, end_bit = o + (n - 1) * uint64_t{step} + 1;
  const uint64_t end_byte = (end_bit + 7) / 8;  // bytes from base
  const unsigned period = step / std::gcd(step, 64u);
  // Every position o + k * step, k of any sign, in the words of one period;
  // the first word drops those before o, the last those past the run.
  uint64_t pattern[64] = {};
  for (uint64_t r = o % step; r < 64 * uint64_t{period}; r += step) pattern[r / 64] |= uint64_t{1} << (r % 64);
  uint64_t first_keep = ~((uint64_t{1} << o) - 1);
  if (reversed) {
    for (unsigned i = 0; i < period; ++i) pattern[i] = reverse_bits_in_word(pattern[i]);
    first_keep = reverse_bits_in_word(first_keep);
  }
  uint64_t total = 0;
  const uint64_t whole_words = end_bit / 64;
  unsigned phase = 0;
  uint64_t w = 0;
  for (; w < whole_words; ++w) {
    const uint64_t mask = w == 0 ? pattern[0] & first_keep : pattern[phase];
    total += Count::ones(load_word(base + 8 * w) & mask);
    if (++phase == period) phase = 0;
  }
  if (64 * w < end_bit) {
    // The last word: only up to the last bit, and only the bytes there are.
    const uint64_t bits = end_bit - 64 * w;
    uint64_t keep = (uint64_t{1} << bits) - 1;
    if (reversed) keep = reverse_bits_in_word(keep);
    if (w == 0) keep &= first_keep;
    const uint64_t left = end_byte - 8 * w;
    const uint64_t word = left >= 8 ? load_word(base + 8 * w) : load_tail(base + 8 * w, static_cast<size_t>(left));
    total += Count::ones(word & pattern[phase] & keep);
  }
  return total;
}

uint64_t masked_ones_portable(const uint8_t* bytes, uint64_t start, uint32_t step, bool reversed, size_t n) {
  return masked_ones<SwarCount>(bytes, start, step, reversed, n);
}

__attribute__((target("popcnt"))) uint64_t masked_ones_popcnt(const uint8_t* bytes, uint64_t start, uint32_t step,
                                                              bool reversed, size_t n) {
  return masked_ones<InstructionCount>(bytes, start, step, reversed, n);
}

// The forms by level. At AVX-512 the values have the vector forms above
// where the processor has their permutes (else the 8-bit values the AVX2
// form, the wide ones the scalar forms with the AVX-512 bulk count); the
// masked word counts need only the popcount instruction.
template <class Out>
using ValuesFn = void(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n, Out* out);

using ValuesForm = LevelForm<ValuesFn<uint8_t>>;
const ValuesForm kAvx512Values = has_group_permutes() ? ValuesForm VARDELIX_LEVEL_FORM(values_avx512_vbmi)
                                                      : ValuesForm VARDELIX_LEVEL_FORM(values_avx2);

const LevelTable<ValuesFn<uint8_t>> kValues(
    "window_values", {VARDELIX_LEVEL_FORM(values_portable<uint8_t>), VARDELIX_LEVEL_FORM(values_popcnt<uint8_t>),
                      VARDELIX_LEVEL_FORM(values_avx2), kAvx512Values});

using WideValuesForm = LevelForm<ValuesFn<uint32_t>>;
const WideValuesForm kAvx512WideValues = has_group_permutes()
                                             ? WideValuesForm VARDELIX_LEVEL_FORM(wide_values_avx512_vbmi)
                                             : WideValuesForm VARDELIX_LEVEL_FORM(wide_values_avx512);

const LevelTable<ValuesFn<uint32_t>> kWideValues(
    "window_values_wide", {VARDELIX_LEVEL_FORM(values_portable<uint32_t>), VARDELIX_LEVEL_FORM(values_popcnt<uint32_t>),
                           VARDELIX_LEVEL_FORM(wide_values_avx2), kAvx512WideValues});

const LevelTable<uint64_t(const uint8_t*, uint64_t, uint32_t, bool, size_t)> kOnesAtStep(
    "ones_at_step", {VARDELIX_LEVEL_FORM(masked_ones_portable), VARDELIX_LEVEL_FORM(masked_ones_popcnt),
                     VARDELIX_LEVEL_FORM(masked_ones_popcnt), VARDELIX_LEVEL_FORM(masked_ones_popcnt)});

}  // namespace

uint64_t ones_at_step(const uint8_t* bytes, uint64_t start, uint32_t step, bool reversed, size_t n,
                      KernelLevel level) {
  return kOnesAtStep[level](bytes, start, step, reversed, n);
}

void window_values(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                   uint8_t* out, KernelLevel level) {
  kValues[level](bytes, start, m, j, reversed, n, out);
}

void window_values_wide(const uint8_t* bytes, uint64_t start, uint32_t m, uint32_t j, bool reversed, size_t n,
                        uint32_t* out, KernelLevel level) {
  kWideValues[level](bytes, start, m, j, reversed, n, out);
}

}  // namespace vardelix
