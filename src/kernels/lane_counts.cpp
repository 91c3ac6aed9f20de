#include "kernels/lane_counts.h"

#include <immintrin.h>

#include "base/cpu_target.h"
#include "kernels/carry_save_avx2.h"
#include "kernels/level_table.h"
#include "kernels/word_loads.h"

namespace vardelix {

namespace {

// The faster forms count 16 words (or vectors of words) at a time in
// carry-save form: every bit position keeps its own binary counter, spread
// over the words ones, twos, fours and eights (bit b of each is that digit of
// the count of bit b), so that each word costs a few logic operations for all
// 64 positions at once (Harley and Seal's adder tree). What the sixteens carry
// out goes into byte counters, bit i of every byte into the byte counter
// narrow[i] (byte j of it: position 8j + i), which are added into the lanes
// before they can overflow.
constexpr uint64_t kLowBitOfEachByte = 0x0101010101010101ull;

// Rounds of 16 whose sixteens the byte counters take before they are added
// out (each round adds at most 1 to each).
constexpr unsigned kRoundsBeforeSpill = 255;

// Full adder per bit with the running sum: carry = majority(sum, a, b),
// sum = sum ^ a ^ b.
inline void carry_save(uint64_t& carry, uint64_t& sum, uint64_t a, uint64_t b) {
  const uint64_t u = sum ^ a;
  carry = (sum & a) | (u & b);
  sum = u ^ b;
}

// Adds the 16 words at p to the counters of ones, twos, fours and eights;
// returns the sixteens.
inline uint64_t add_sixteen_words(uint64_t& ones, uint64_t& twos, uint64_t& fours, uint64_t& eights,
                                  const uint8_t* p) {
  uint64_t twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
  auto word = [p](int k) { return load_word(p + 8 * k); };
  carry_save(twos_a, ones, word(0), word(1));
  carry_save(twos_b, ones, word(2), word(3));
  carry_save(fours_a, twos, twos_a, twos_b);
  carry_save(twos_a, ones, word(4), word(5));
  carry_save(twos_b, ones, word(6), word(7));
  carry_save(fours_b, twos, twos_a, twos_b);
  carry_save(eights_a, fours, fours_a, fours_b);
  carry_save(twos_a, ones, word(8), word(9));
  carry_save(twos_b, ones, word(10), word(11));
  carry_save(fours_a, twos, twos_a, twos_b);
  carry_save(twos_a, ones, word(12), word(13));
  carry_save(twos_b, ones, word(14), word(15));
  carry_save(fours_b, twos, twos_a, twos_b);
  carry_save(eights_b, fours, fours_a, fours_b);
  carry_save(sixteens, eights, eights_a, eights_b);
  return sixteens;
}

// lanes[b] += weight times bit b of digit.
inline void add_digit(uint64_t digit, uint64_t weight, uint64_t* lanes) {
  for (unsigned b = 0; b < 64; ++b) lanes[b] += weight * ((digit >> b) & 1);
}

// lanes[8j + i] += weight times byte j of narrow[i], and the counters cleared.
inline void spill_bytes(uint64_t* narrow, uint64_t weight, uint64_t* lanes) {
  for (unsigned i = 0; i < 8; ++i) {
    for (unsigned j = 0; j < 8; ++j) lanes[8 * j + i] += weight * ((narrow[i] >> (8 * j)) & 0xFF);
    narrow[i] = 0;
  }
}

void lanes_portable(const uint8_t* p, size_t words, uint64_t* lanes) {
  uint64_t ones = 0, twos = 0, fours = 0, eights = 0;
  uint64_t narrow[8] = {};
  unsigned rounds = 0;
  size_t x = 0;
  for (; x + 16 <= words; x += 16) {
    const uint64_t sixteens = add_sixteen_words(ones, twos, fours, eights, p + 8 * x);
    for (unsigned i = 0; i < 8; ++i) narrow[i] += (sixteens >> i) & kLowBitOfEachByte;
    if (++rounds == kRoundsBeforeSpill) {
      spill_bytes(narrow, 16, lanes);
      rounds = 0;
    }
  }
  spill_bytes(narrow, 16, lanes);
  add_digit(ones, 1, lanes);
  add_digit(twos, 2, lanes);
  add_digit(fours, 4, lanes);
  add_digit(eights, 8, lanes);
  count_lanes64_plain(p + 8 * x, words - x, lanes);
}

// The same on 256-bit vectors: four words side by side, 64 words a round.
// Everything up to VARDELIX_TARGET_END runs only at the AVX2 level or above.
VARDELIX_TARGET_BEGIN("avx2")

// lanes[b] += weight times bit b of each of the four words of v.
void add_digit_avx2(__m256i v, uint64_t weight, uint64_t* lanes) {
  uint64_t words[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), v);
  for (uint64_t w : words) add_digit(w, weight, lanes);
}

// lanes[8j + i] += weight times byte j of every word of narrow[i], and the
// counters cleared.
void spill_bytes_avx2(__m256i* narrow, uint64_t weight, uint64_t* lanes) {
  for (unsigned i = 0; i < 8; ++i) {
    uint8_t bytes[32];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), narrow[i]);
    for (unsigned j = 0; j < 8; ++j) {
      lanes[8 * j + i] += weight * (uint64_t{bytes[j]} + bytes[8 + j] + bytes[16 + j] + bytes[24 + j]);
    }
    narrow[i] = _mm256_setzero_si256();
  }
}

void lanes_avx2(const uint8_t* p, size_t words, uint64_t* lanes) {
  __m256i ones = _mm256_setzero_si256(), twos = ones, fours = ones, eights = ones;
  __m256i narrow[8];
  for (auto& n : narrow) n = _mm256_setzero_si256();
  const __m256i low_bit = _mm256_set1_epi8(1);
  unsigned rounds = 0;
  size_t x = 0;
  for (; x + 64 <= words; x += 64) {
    __m256i code[16];
    for (int k = 0; k < 16; ++k) code[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * x + 32 * k));
    const __m256i sixteens = add_sixteen_avx2(ones, twos, fours, eights, code);
    for (int i = 0; i < 8; ++i) narrow[i] = _mm256_add_epi8(narrow[i], _mm256_and_si256(_mm256_srli_epi64(sixteens, i), low_bit));
    if (++rounds == kRoundsBeforeSpill) {
      spill_bytes_avx2(narrow, 16, lanes);
      rounds = 0;
    }
  }
  spill_bytes_avx2(narrow, 16, lanes);
  add_digit_avx2(ones, 1, lanes);
  add_digit_avx2(twos, 2, lanes);
  add_digit_avx2(fours, 4, lanes);
  add_digit_avx2(eights, 8, lanes);
  lanes_portable(p + 8 * x, words - x, lanes);
}

VARDELIX_TARGET_END

// The carry-save adders on words, then on AVX2 vectors; the popcount
// instruction and AVX-512 add nothing to them.
const LevelTable<void(const uint8_t*, size_t, uint64_t*)> kLanes(
    "count_lanes64", {VARDELIX_LEVEL_FORM(lanes_portable), VARDELIX_LEVEL_FORM(lanes_portable),
                      VARDELIX_LEVEL_FORM(lanes_avx2), VARDELIX_LEVEL_FORM(lanes_avx2)});

}  // namespace

void count_lanes64_plain(const uint8_t* p, size_t words, uint64_t* lanes) {
  for (size_t x = 0; x < words; ++x) {
    const uint64_t w = load_word(p + 8 * x);
    for (unsigned b = 0; b < 64; ++b) lanes[b] += (w >> b) & 1;
  }
}

void count_lanes64(KernelLevel level, const uint8_t* p, size_t words, uint64_t* lanes) {
  kLanes[level](p, words, lanes);
}

}  // namespace vardelix
