#include "lines/line_format.h"

#include <immintrin.h>

#include <cstring>

#include "base/cpu_target.h"
#include "base/process_state.h"
#include "kernels/level_table.h"

namespace vardelix {

namespace {

// The scalar form for any stretch of lines. The index is kept as decimal
// digits and counted up in place; each line copies a fixed 16 bytes of them
// (out has room for that) and moves on by the digits' length. The last digit
// lives in a register and is patched into the line, so the digits in memory
// change only every tenth line (a wide load right after a byte store to the
// same place stalls).
template <class Value>
char* lines_counting(char* out, uint32_t index, const Value* values, size_t n) {
  if (n == 0) return out;
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[32] = {};
  char* const end = digits + 16;
  char* first = format_decimal(index, end);
  unsigned last = static_cast<unsigned>(end[-1] - '0');
  for (size_t x = 0; x < n; ++x) {
    memcpy(out, first, 16);
    out += end - first;
    out[-1] = static_cast<char>('0' + last);
    *out++ = ' ';
    unsigned v = values[x];
    if (v < 10) {
      *out++ = static_cast<char>('0' + v);
    } else if (v < 100) {
      memcpy(out, kPairs + 2 * v, 2);
      out += 2;
    } else if (v < 1000) {
      *out++ = static_cast<char>('0' + v / 100);
      memcpy(out, kPairs + 2 * (v % 100), 2);
      out += 2;
    } else {
      // Wide values only: up to ten digits.
      char wide[10];
      char* from = format_decimal(v, wide + sizeof wide);
      const size_t len = static_cast<size_t>(wide + sizeof wide - from);
      memcpy(out, from, len);
      out += len;
    }
    *out++ = '\n';
    if (++last == 10) {
      last = 0;
      end[-1] = '0';
      char* digit = end - 2;
      while (digit >= first && *digit == '9') *digit-- = '0';
      if (digit < first) {
        *digit = '1';
        first = digit;
      } else {
        ++*digit;
      }
    }
  }
  return out;
}

// The digits of g in the first bytes of a word, most significant first;
// *count gets their number. g = 0 has none (indexes 0 to 9 are one digit).
inline uint64_t digits_of(uint32_t g, unsigned* count) {
  char text[16];
  char* end = text + sizeof text;
  char* start = g == 0 ? end : format_decimal(g, end);
  *count = static_cast<unsigned>(end - start);
  uint64_t word = 0;
  if (*count <= 8) memcpy(&word, start, *count);
  return word;
}

// The index prefix of the ten-line forms: the digits of group g (the lines
// of indexes 10g to 10g + 9) in the first bytes of a word, as digits_of
// gives them, moved on group by group without converting g again.
struct GroupPrefix {
  explicit GroupPrefix(uint32_t first) : g(first) { bytes = digits_of(first, &digits); }
  // Where g's last digit lies in `bytes`.
  unsigned shift() const { return digits == 0 ? 0 : 8 * (digits - 1); }
  unsigned last_digit() const { return digits == 0 ? 9 : static_cast<unsigned>((bytes >> shift()) & 0xFF) - '0'; }
  // Groups from g on, at most `groups`, whose prefixes differ only in g's
  // last digit, each one more than the one before: `bytes` plus 1 << shift()
  // per group.
  size_t run(size_t groups) const {
    const size_t same = 10 - last_digit();
    return groups < same ? groups : same;
  }
  // Past a run: when g's last digit passes 9, trailing nines turn to zeros
  // and the digit before them moves on; only a new leading digit (or the
  // first one) is worked out afresh.
  void advance(size_t run) {
    const unsigned s = shift(), last = last_digit();
    g += static_cast<uint32_t>(run);
    if (last + run < 10) {
      bytes += static_cast<uint64_t>(run) << s;
      return;
    }
    bytes += static_cast<uint64_t>(9 - last) << s;
    unsigned k = digits;
    while (k > 0 && ((bytes >> (8 * (k - 1))) & 0xFF) == '9') {
      bytes -= 9ull << (8 * (k - 1));
      --k;
    }
    if (k == 0) {
      bytes = digits_of(g, &digits);
    } else {
      bytes += 1ull << (8 * (k - 1));
    }
  }
  uint32_t g;
  unsigned digits;
  uint64_t bytes;
};

// What each byte of ten lines holds, in order, for indexes whose g has d
// digits and values of w digits: the digits of g but its last (kDigitOfG,
// k = 0 .. d - 2), the line's last index digit, a blank, the value's digits
// (kValueDigit, k = 0 .. w - 1, most significant first) and a newline. Both
// ten-line forms below lay out their tables by this walk.
enum class LineByte { kDigitOfG, kLastDigit, kBlank, kValueDigit, kNewline };

template <class Put>
inline void walk_ten_lines(unsigned d, unsigned w, Put put) {
  for (unsigned line = 0; line < 10; ++line) {
    for (unsigned k = 0; k + 1 < d; ++k) put(LineByte::kDigitOfG, k, line);
    put(LineByte::kLastDigit, 0, line);
    put(LineByte::kBlank, 0, line);
    for (unsigned k = 0; k < w; ++k) put(LineByte::kValueDigit, k, line);
    put(LineByte::kNewline, 0, line);
  }
}

// Ten lines at a time with AVX-512 VBMI. The lines of indexes 10g to 10g + 9
// are the same bytes in the same places whenever their values have one
// width: the digits of g, one last digit '0' to '9', a blank, the value's
// digits and a newline. So each block of ten is one byte permute of two
// tables, by a pattern that depends only on the index's and the values'
// widths:
//   table A: bytes 0-7 the digits of g (most significant first), 8-17 the
//            digits '0' to '9', 18 the blank, 19 the newline;
//   table B: the values' digits, one plane of 16 bytes per decimal place
//            (most significant first), line i at byte i of each plane.
// Everything up to VARDELIX_TARGET_END is compiled for AVX-512 VBMI and runs
// only where has_vbmi() (the table below names it only then).
VARDELIX_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512vbmi")

// Indexes of up to 9 digits (g below 10^8), values of 1 to 3 digits.
constexpr unsigned kMaxIndexDigits = 9;
constexpr unsigned kMaxValueDigits = 3;

struct Pattern {
  __m512i part[3];  // the permute of each 64 output bytes
  uint32_t length;  // bytes of the ten lines
};

struct Patterns {
  Pattern of[kMaxIndexDigits + 1][kMaxValueDigits + 1];  // [index digits][value digits]
  Patterns() {
    for (unsigned d = 1; d <= kMaxIndexDigits; ++d) {
      for (unsigned w = 1; w <= kMaxValueDigits; ++w) {
        alignas(64) uint8_t bytes[192];
        memset(bytes, 19, sizeof bytes);
        size_t at = 0;
        walk_ten_lines(d, w, [&](LineByte kind, unsigned k, unsigned line) {
          switch (kind) {
            case LineByte::kDigitOfG: bytes[at++] = static_cast<uint8_t>(k); break;
            case LineByte::kLastDigit: bytes[at++] = static_cast<uint8_t>(8 + line); break;
            case LineByte::kBlank: bytes[at++] = 18; break;
            case LineByte::kValueDigit: bytes[at++] = static_cast<uint8_t>(64 + 16 * k + line); break;
            case LineByte::kNewline: bytes[at++] = 19; break;
          }
        });
        Pattern& p = of[d][w];
        for (int part = 0; part < 3; ++part) p.part[part] = _mm512_load_si512(bytes + 64 * part);
        p.length = static_cast<uint32_t>(at);
      }
    }
  }
};

// v / 10 for bytes below 256, as (v * 205) >> 11 in 16-bit lanes.
inline __m128i div10(__m128i v) {
  __m256i wide = _mm256_cvtepu8_epi16(v);
  // (The masked form with all lanes: the plain one draws a false warning.)
  return _mm256_maskz_cvtepi16_epi8(0xFFFF, _mm256_srli_epi16(_mm256_mullo_epi16(wide, _mm256_set1_epi16(205)), 11));
}

// The permutes of one index width for the three value widths, held in
// registers while a run of groups is formatted (loaded from the table, they
// would be read again after every store, which may alias it for all the
// compiler knows).
struct Loaded {
  __m512i part[kMaxValueDigits + 1][3];
  uint32_t length[kMaxValueDigits + 1];
};

inline Loaded load_patterns(const Pattern (&by_width)[kMaxValueDigits + 1]) {
  Loaded l;
  for (unsigned w = 1; w <= kMaxValueDigits; ++w) {
    for (int k = 0; k < 3; ++k) l.part[w][k] = by_width[w].part[k];
    l.length[w] = by_width[w].length;
  }
  return l;
}

// Formats ten lines; null when their values have mixed widths.
inline char* ten_lines(char* out, const Loaded& p, __m512i table_a, const uint8_t* values) {
  const __m128i v = _mm_maskz_loadu_epi8(0x3FF, values);
  const __mmask16 below10 = _mm_cmplt_epu8_mask(v, _mm_set1_epi8(10)) & 0x3FF;
  const __mmask16 from100 = _mm_mask_cmpge_epu8_mask(0x3FF, v, _mm_set1_epi8(100));
  const __m128i zero = _mm_set1_epi8('0');
  __m512i table_b;
  unsigned w;
  if (below10 == 0x3FF) {
    w = 1;
    table_b = _mm512_castsi128_si512(_mm_add_epi8(v, zero));
  } else if (below10 == 0 && from100 == 0) {
    w = 2;
    __m128i tens = div10(v);
    __m128i ones = _mm_sub_epi8(v, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
    table_b = _mm512_inserti32x4(_mm512_castsi128_si512(_mm_add_epi8(tens, zero)), _mm_add_epi8(ones, zero), 1);
  } else if (from100 == 0x3FF) {
    w = 3;
    __m128i t = div10(v);
    __m128i ones = _mm_sub_epi8(v, _mm_mullo_epi16(t, _mm_set1_epi16(10)));
    __m128i hundreds = div10(t);
    __m128i tens = _mm_sub_epi8(t, _mm_mullo_epi16(hundreds, _mm_set1_epi16(10)));
    table_b = _mm512_inserti32x4(_mm512_castsi128_si512(_mm_add_epi8(hundreds, zero)), _mm_add_epi8(tens, zero), 1);
    table_b = _mm512_inserti32x4(table_b, _mm_add_epi8(ones, zero), 2);
  } else {
    return nullptr;
  }
  const uint32_t length = p.length[w];
  _mm512_storeu_si512(out, _mm512_permutex2var_epi8(table_a, p.part[w][0], table_b));
  if (length > 64) _mm512_storeu_si512(out + 64, _mm512_permutex2var_epi8(table_a, p.part[w][1], table_b));
  if (length > 128) _mm512_storeu_si512(out + 128, _mm512_permutex2var_epi8(table_a, p.part[w][2], table_b));
  return out + length;
}

char* lines_avx512_vbmi(char* out, uint32_t index, const uint8_t* values, size_t n) {
  static const Patterns patterns;
  size_t head = (10 - index % 10) % 10;
  if (head > n) head = n;
  out = lines_counting(out, index, values, head);
  size_t x = head;
  GroupPrefix prefix(static_cast<uint32_t>((uint64_t{index} + head) / 10));
  const __m512i constants = _mm512_set_epi8(
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, '\n', ' ', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0', 0, 0, 0, 0, 0, 0, 0, 0);
  while (n - x >= 10 && prefix.digits + 1 <= kMaxIndexDigits) {
    const Loaded loaded = load_patterns(patterns.of[prefix.digits + 1]);
    const size_t run = prefix.run((n - x) / 10);
    __m512i table_a = _mm512_mask_set1_epi64(constants, 0x01, static_cast<long long>(prefix.bytes));
    const __m512i step = _mm512_maskz_set1_epi64(0x01, static_cast<long long>(1ull << prefix.shift()));
    for (size_t r = 0; r < run; ++r) {
      char* next = ten_lines(out, loaded, table_a, values + x);
      out = next != nullptr ? next : lines_counting(out, index + static_cast<uint32_t>(x), values + x, 10);
      x += 10;
      table_a = _mm512_add_epi64(table_a, step);
    }
    prefix.advance(run);
  }
  return lines_counting(out, index + static_cast<uint32_t>(x), values + x, n - x);
}

VARDELIX_TARGET_END

// Ten lines at a time with AVX2 byte shuffles, on the same observation as
// the permute form above: the lines of indexes 10g to 10g + 9 whose values
// have one width w are the same bytes in the same places, so each 32-byte
// piece of them is a fixed part (the last index digits, the blank, '0' for
// every value digit, the newline) plus the digits of g shuffled into their
// places plus each decimal place of the values shuffled into theirs. A
// shuffle stays within 16-byte lanes, so its source (g's digits, one plane
// of ten value digits) is repeated in both lanes.
VARDELIX_TARGET_BEGIN("avx2")

constexpr unsigned kShuffleIndexDigits = 9;  // g below 10^8
constexpr unsigned kShuffleValueDigits = 3;
constexpr unsigned kShufflePieces = 5;  // ten lines of 9 + 2 + 3 bytes: 140 bytes

struct ShuffleLayout {
  alignas(32) uint8_t fixed[kShufflePieces][32];
  alignas(32) uint8_t prefix[kShufflePieces][32];  // shuffle of g's digits
  alignas(32) uint8_t plane[kShuffleValueDigits][kShufflePieces][32];  // shuffle of each place
  unsigned length;  // bytes of the ten lines
};

struct ShuffleLayouts {
  ShuffleLayout of[kShuffleIndexDigits + 1][kShuffleValueDigits + 1];  // [index digits][value digits]
  ShuffleLayouts() {
    for (unsigned d = 1; d <= kShuffleIndexDigits; ++d) {
      for (unsigned w = 1; w <= kShuffleValueDigits; ++w) {
        ShuffleLayout& l = of[d][w];
        uint8_t* fixed = &l.fixed[0][0];
        uint8_t* prefix = &l.prefix[0][0];
        memset(fixed, 0, sizeof l.fixed);
        memset(prefix, 0x80, sizeof l.prefix);
        memset(l.plane, 0x80, sizeof l.plane);
        size_t at = 0;
        walk_ten_lines(d, w, [&](LineByte kind, unsigned k, unsigned line) {
          switch (kind) {
            case LineByte::kDigitOfG: prefix[at++] = static_cast<uint8_t>(k); break;
            case LineByte::kLastDigit: fixed[at++] = static_cast<uint8_t>('0' + line); break;
            case LineByte::kBlank: fixed[at++] = ' '; break;
            case LineByte::kValueDigit:
              fixed[at] = '0';
              (&l.plane[k][0][0])[at++] = static_cast<uint8_t>(line);
              break;
            case LineByte::kNewline: fixed[at++] = '\n'; break;
          }
        });
        l.length = static_cast<unsigned>(at);
      }
    }
  }
};

inline __m256i both_lanes(__m128i v) { return _mm256_broadcastsi128_si256(v); }

// Stores the ten lines of values of W digits: a fixed number of pieces for
// each width, enough for the longest index (the bytes past the lines are
// scratch, overwritten by the next lines or left in the slack).
template <unsigned W>
inline char* store_ten(char* out, const ShuffleLayout& l, __m256i pre, const __m256i* planes) {
  constexpr unsigned kPieces = (10 * (kShuffleIndexDigits + 2 + W) + 31) / 32;
  static_assert(kPieces <= kShufflePieces, "the layouts hold every piece stored");
  for (unsigned c = 0; c < kPieces; ++c) {
    __m256i piece = _mm256_add_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(l.fixed[c])),
                                    _mm256_shuffle_epi8(pre, _mm256_load_si256(reinterpret_cast<const __m256i*>(l.prefix[c]))));
    for (unsigned k = 0; k < W; ++k) {
      piece = _mm256_add_epi8(
          piece, _mm256_shuffle_epi8(planes[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(l.plane[k][c]))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * c), piece);
  }
  return out + l.length;
}

// Formats ten lines whose index prefix (g's digits, most significant in
// byte 0) is `prefix`; null when their values have mixed widths.
inline char* ten_lines_avx2(char* out, const ShuffleLayout (&by_width)[kShuffleValueDigits + 1], __m128i prefix,
                            const uint8_t* values) {
  uint16_t last_two;
  memcpy(&last_two, values + 8, sizeof last_two);
  const __m128i v = _mm_insert_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values)), last_two, 4);
  const unsigned below10 =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v))) & 0x3FF;
  const unsigned from100 = static_cast<unsigned>(
                               _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(100)), v))) &
                           0x3FF;
  __m256i planes[kShuffleValueDigits];
  unsigned w;
  if (below10 == 0x3FF) {
    w = 1;
    planes[0] = both_lanes(v);
  } else if (below10 == 0 && from100 == 0) {
    w = 2;
    // v / 10 as (v * 205) >> 11 in 16-bit lanes, exact below 1024.
    const __m256i wide = _mm256_cvtepu8_epi16(v);
    const __m256i tens = _mm256_srli_epi16(_mm256_mullo_epi16(wide, _mm256_set1_epi16(205)), 11);
    const __m256i ones = _mm256_sub_epi16(wide, _mm256_mullo_epi16(tens, _mm256_set1_epi16(10)));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(tens, ones), 0xD8);
    planes[0] = both_lanes(_mm256_castsi256_si128(packed));
    planes[1] = both_lanes(_mm256_extracti128_si256(packed, 1));
  } else if (from100 == 0x3FF) {
    w = 3;
    const __m256i wide = _mm256_cvtepu8_epi16(v);
    const __m256i t = _mm256_srli_epi16(_mm256_mullo_epi16(wide, _mm256_set1_epi16(205)), 11);
    const __m256i ones = _mm256_sub_epi16(wide, _mm256_mullo_epi16(t, _mm256_set1_epi16(10)));
    const __m256i hundreds = _mm256_srli_epi16(_mm256_mullo_epi16(t, _mm256_set1_epi16(205)), 11);
    const __m256i tens = _mm256_sub_epi16(t, _mm256_mullo_epi16(hundreds, _mm256_set1_epi16(10)));
    const __m256i high = _mm256_permute4x64_epi64(_mm256_packus_epi16(hundreds, tens), 0xD8);
    const __m256i low = _mm256_permute4x64_epi64(_mm256_packus_epi16(ones, ones), 0xD8);
    planes[0] = both_lanes(_mm256_castsi256_si128(high));
    planes[1] = both_lanes(_mm256_extracti128_si256(high, 1));
    planes[2] = both_lanes(_mm256_castsi256_si128(low));
  } else {
    return nullptr;
  }
  const __m256i pre = both_lanes(prefix);
  if (w == 1) return store_ten<1>(out, by_width[1], pre, planes);
  if (w == 2) return store_ten<2>(out, by_width[2], pre, planes);
  return store_ten<3>(out, by_width[3], pre, planes);
}

char* lines_avx2(char* out, uint32_t index, const uint8_t* values, size_t n) {
  static const ShuffleLayouts layouts;
  size_t head = (10 - index % 10) % 10;
  if (head > n) head = n;
  out = lines_counting(out, index, values, head);
  size_t x = head;
  GroupPrefix prefix(static_cast<uint32_t>((uint64_t{index} + head) / 10));
  while (n - x >= 10 && prefix.digits + 1 <= kShuffleIndexDigits) {
    const ShuffleLayout(&by_width)[kShuffleValueDigits + 1] = layouts.of[prefix.digits + 1];
    // As in the permute form: a run of groups whose prefixes differ by one
    // in g's last digit.
    const size_t run = prefix.run((n - x) / 10);
    __m128i pre = _mm_cvtsi64_si128(static_cast<long long>(prefix.bytes));
    const __m128i step = _mm_cvtsi64_si128(static_cast<long long>(1ull << prefix.shift()));
    for (size_t r = 0; r < run; ++r) {
      char* next = ten_lines_avx2(out, by_width, pre, values + x);
      out = next != nullptr ? next : lines_counting(out, index + static_cast<uint32_t>(x), values + x, 10);
      x += 10;
      pre = _mm_add_epi64(pre, step);
    }
    prefix.advance(run);
  }
  return lines_counting(out, index + static_cast<uint32_t>(x), values + x, n - x);
}

VARDELIX_TARGET_END

bool has_vbmi() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  }();
  return has;
}

char* lines_portable(char* out, uint32_t index, const uint8_t* values, size_t n) {
  return lines_counting(out, index, values, n);
}

// The byte permutes at the avx512 level, whose features do not include VBMI:
// a processor without it runs the scalar form there too.
using LinesFn = char*(char*, uint32_t, const uint8_t*, size_t);
const LevelForm<LinesFn> kAvx512Lines = has_vbmi() ? LevelForm<LinesFn> VARDELIX_LEVEL_FORM(lines_avx512_vbmi)
                                                   : LevelForm<LinesFn> VARDELIX_LEVEL_FORM(lines_avx2);

const LevelTable<LinesFn> kLines(
    "format_lines", {VARDELIX_LEVEL_FORM(lines_portable), VARDELIX_LEVEL_FORM(lines_portable),
                     VARDELIX_LEVEL_FORM(lines_avx2), kAvx512Lines});

}  // namespace

char* format_lines(char* out, uint32_t index, const uint8_t* values, size_t n) {
  return kLines[tuning.kernel_level](out, index, values, n);
}

char* format_lines_wide(char* out, uint32_t index, const uint32_t* values, size_t n) {
  return lines_counting(out, index, values, n);
}

char* format_lines_plain(char* out, uint32_t index, const uint8_t* values, size_t n) {
  for (size_t x = 0; x < n; ++x) out = format_line(out, index + static_cast<uint32_t>(x), values[x]);
  return out;
}

}  // namespace vardelix
