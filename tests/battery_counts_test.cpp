// The battery's counters against their definitions: windows end to end,
// bit lanes, weight-class tuples, each fed the stream in random pieces (the
// counts must not depend on where reads cut it) at the plain kernels and at
// the best level this processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "battery/birthday_spacings.h"
#include "battery/linear_complexity.h"
#include "battery/ring_extremes.h"
#include "battery/shared_pass.h"
#include "battery/window_histogram.h"
#include "battery/word_counts.h"
#include "corr_reference.h"
#include "observation/observation.h"
#include "kernels/popcount_kernels.h"
#include "test_support.h"

namespace vardelix {
namespace {

unsigned bit(const std::string& data, uint64_t p) { return (static_cast<uint8_t>(data[p / 8]) >> (p % 8)) & 1u; }

// Feeds `data` to add() in pieces of random sizes (0 to `largest` bytes).
template <typename Counter>
void feed_in_pieces(Counter& counter, const std::string& data, unsigned seed, size_t largest) {
  std::mt19937 rng(seed);
  const uint8_t* p = testing::bytes_of(data);
  size_t at = 0;
  while (at < data.size()) {
    const size_t n = std::min(data.size() - at, static_cast<size_t>(rng() % (largest + 1)));
    counter.add(p + at, n);
    at += n;
  }
}

TEST(WindowHistogram, EqualsTheWindowsEndToEndWhereverTheStreamIsCut) {
  const std::string data = testing::random_bytes(5003, 7);
  const uint64_t bits = uint64_t{data.size()} * 8;
  for (uint32_t m : {1u, 3u, 7u, 8u, 13u, 24u, 63u, 64u, 100u, 255u, 256u, 1000u, 4096u}) {
    std::vector<uint64_t> expected(m + 1, 0);
    for (uint64_t start = 0; start + m <= bits; start += m) {
      unsigned ones = 0;
      for (uint64_t t = 0; t < m; ++t) ones += bit(data, start + t);
      ++expected[ones];
    }
    for (KernelLevel level : testing::supported_kernel_levels()) {
      for (size_t largest : {size_t{1}, size_t{7}, size_t{300}, size_t{5003}}) {
        WindowHistogram h(m, level);
        feed_in_pieces(h, data, m * 31 + static_cast<unsigned>(largest), largest);
        EXPECT_EQ(h.counts(), expected) << "m = " << m << ", pieces up to " << largest << " bytes, level "
                                        << kernel_level_name(level);
        EXPECT_EQ(h.windows(), bits / m);
      }
    }
  }
}

TEST(LaneCounts, OnesAtEachBitOfWholeWordsOfEverySize) {
  const std::string data = testing::random_bytes(1003, 8);  // not a whole number of 64-bit words
  for (KernelLevel level : testing::supported_kernel_levels()) {
    LaneCounts lanes(level);
    feed_in_pieces(lanes, data, 3, 21);
    uint64_t ones = 0;
    for (uint64_t p = 0; p < data.size() * 8ull; ++p) ones += bit(data, p);
    EXPECT_EQ(lanes.ones(), ones);
    EXPECT_EQ(lanes.bytes(), data.size());
    for (unsigned w : {8u, 16u, 32u, 64u}) {
      const uint64_t words = data.size() * 8 / w;
      std::vector<uint64_t> expected(w, 0);
      for (uint64_t x = 0; x < words; ++x) {
        for (unsigned b = 0; b < w; ++b) expected[b] += bit(data, x * w + b);
      }
      EXPECT_EQ(lanes.words(w), words);
      EXPECT_EQ(lanes.lanes(w), expected) << "w = " << w << ", level " << kernel_level_name(level);
    }
  }
}

TEST(WeightClasses, TheCentralBandNearestSixTenths) {
  // w, lo, hi: the band's chance under Binomial(w, 1/2) is 0.71, 0.55, 0.60, 0.61.
  const unsigned table[][3] = {{8, 3, 5}, {16, 7, 9}, {32, 14, 18}, {64, 29, 35}};
  for (const auto& row : table) {
    const WeightClasses c = weight_classes(row[0]);
    EXPECT_EQ(c.lo, row[1]) << "w = " << row[0];
    EXPECT_EQ(c.hi, row[2]) << "w = " << row[0];
  }
}

TEST(WeightTuples, CountsOfConsecutiveClassesWhereverTheStreamIsCut) {
  const std::string data = testing::random_bytes(4099, 9);
  for (unsigned w : {8u, 16u, 64u}) {
    const WeightClasses c = weight_classes(w);
    const size_t words = data.size() * 8 / w;
    std::vector<unsigned> classes(words);
    for (size_t x = 0; x < words; ++x) {
      unsigned ones = 0;
      for (unsigned b = 0; b < w; ++b) ones += bit(data, x * w + b);
      classes[x] = ones < c.lo ? 0 : ones <= c.hi ? 1 : 2;
    }
    for (unsigned k : {1u, 2u, 5u, 8u}) {
      size_t cells = 1;
      for (unsigned j = 0; j < k; ++j) cells *= 3;
      std::vector<uint64_t> expected(cells, 0);
      for (size_t t = k - 1; t < words; ++t) {
        size_t code = 0;
        for (unsigned j = 0; j < k; ++j) code = code * 3 + classes[t - (k - 1) + j];  // newest last: digit 0
        ++expected[code];
      }
      for (KernelLevel level : testing::supported_kernel_levels()) {
        WeightTuples tuples(w, k, level);
        feed_in_pieces(tuples, data, w + k, 13);
        EXPECT_EQ(tuples.counts(), expected) << "w = " << w << ", k = " << k << ", level " << kernel_level_name(level);
        EXPECT_EQ(tuples.tuples(), words - (k - 1));
      }
    }
  }
}

TEST(WeightTuples, AStreamShorterThanATupleCountsNothing) {
  const std::string data = testing::random_bytes(7, 10);
  WeightTuples tuples(8, 8, KernelLevel::kPortable);
  feed_in_pieces(tuples, data, 1, 2);
  EXPECT_EQ(tuples.tuples(), 0u);
}

// The extremes a ring's shifts leave: the eight furthest from half the
// compared bits, in standard deviations (the half-ring shift of one ring
// against itself has half the spread of the others), as sorting every shift
// by that distance keeps them; ties keep the earlier shift. Values near the
// edge of the kept list and exact ties test the early rejection.
TEST(RingExtremes, KeepTheFurthestShiftsAsSortingAllWould) {
  std::mt19937_64 rng(81);
  for (int self = 0; self < 2; ++self) {
    for (uint32_t compared : {64u, 1000u, 1u << 20}) {
      reset_process_state();
      std::vector<const char*> names = self ? std::vector<const char*>{"a"} : std::vector<const char*>{"a", "b"};
      file_names = names;
      settings.m = compared;
      const Emission keep = ring_extremes_emission();
      const uint32_t shifts = self ? compared : 3000;
      std::binomial_distribution<uint32_t> chance(compared, 0.5);
      struct Seen { double d; uint32_t shift, value; };
      std::vector<Seen> all;
      uint64_t zeros = 0;
      for (uint32_t s = 0; s < shifts; ++s) {
        uint32_t v = chance(rng);
        if (s % 97 == 5) v = compared / 2 + 3;   // ties
        if (s == 700 % shifts) v = 0;            // a zero
        observation.index = s;
        observation.value = v;
        keep.one();
        if (self && (s == 0 || 2 * uint64_t{s} > compared)) continue;
        const bool half = self && 2 * uint64_t{s} == compared;
        const double sd = std::sqrt(compared / (half ? 2.0 : 4.0));
        all.push_back({std::fabs(v - compared / 2.0) / sd, s, v});
        zeros += v == 0 ? 1 : 0;
      }
      std::stable_sort(all.begin(), all.end(), [](const Seen& a, const Seen& b) { return a.d > b.d; });
      const RingExtremes& got = ring_extremes();
      SCOPED_TRACE(std::to_string(compared) + (self ? " self" : " two"));
      EXPECT_EQ(got.shifts, all.size());
      EXPECT_EQ(got.zeros, zeros);
      ASSERT_EQ(got.extremes.size(), std::min<size_t>(kRingExtremes, all.size()));
      for (size_t i = 0; i < got.extremes.size(); ++i) {
        EXPECT_EQ(got.extremes[i].shift, all[i].shift) << i;
        EXPECT_EQ(got.extremes[i].differing, all[i].value) << i;
      }
    }
  }
  reset_process_state();
}

}  // namespace
}  // namespace vardelix

namespace vardelix {
namespace {

std::vector<uint64_t> packed(const std::vector<unsigned>& bits) {
  std::vector<uint64_t> out((bits.size() + 63) / 64, 0);
  for (size_t i = 0; i < bits.size(); ++i) out[i / 64] |= uint64_t{bits[i]} << (i % 64);
  return out;
}

// A shift register's output: s_t = s_(t - 17) XOR s_(t - 14) (x^17 + x^3 + 1, primitive), any seed but zero.
std::vector<unsigned> shift_register(size_t n) {
  std::vector<unsigned> s(n);
  for (size_t t = 0; t < n; ++t) s[t] = t < 17 ? static_cast<unsigned>((0x1A2B5u >> t) & 1u) : s[t - 17] ^ s[t - 14];
  return s;
}

TEST(LinearComplexity, OfSequencesWhoseComplexityIsKnown) {
  const uint32_t n = 1000;
  std::vector<unsigned> zeros(n, 0), last_one(n, 0), first_one(n, 0);
  last_one[n - 1] = 1;   // only a register of n cells gives n - 1 zeros, then a one
  first_one[0] = 1;      // 1, 0, 0, ...: s_t = 0 from t = 1 on needs one cell
  const std::vector<unsigned> lfsr = shift_register(n);
  std::vector<unsigned> alternating(n);
  for (uint32_t t = 0; t < n; ++t) alternating[t] = t % 2;  // s_t = s_(t - 2): complexity 2
  EXPECT_EQ(linear_complexity(packed(zeros), n), 0u);
  EXPECT_EQ(linear_complexity(packed(last_one), n), n);
  EXPECT_EQ(linear_complexity(packed(first_one), n), 1u);
  EXPECT_EQ(linear_complexity(packed(lfsr), n), 17u);
  EXPECT_EQ(linear_complexity(packed(alternating), n), 2u);
  // Random bits keep within a few of n / 2.
  const std::string data = testing::random_bytes(n / 8, 11);
  std::vector<unsigned> random(n);
  for (uint32_t t = 0; t < n; ++t) random[t] = (static_cast<uint8_t>(data[t / 8]) >> (t % 8)) & 1u;
  const uint32_t c = linear_complexity(packed(random), n);
  EXPECT_GE(c, n / 2 - 12);
  EXPECT_LE(c, n / 2 + 12);
}

// The textbook Berlekamp-Massey, one bit at a time over the whole register.
uint32_t complexity_by_definition(const std::vector<unsigned>& s) {
  const size_t n = s.size();
  std::vector<unsigned> c(n + 1, 0), b(n + 1, 0);
  c[0] = b[0] = 1;
  uint32_t length = 0;
  size_t last = 0;
  bool any = false;
  for (size_t t = 0; t < n; ++t) {
    unsigned d = s[t];
    for (size_t i = 1; i <= length; ++i) d ^= c[i] & s[t - i];
    if (d == 0) continue;
    const std::vector<unsigned> before = c;
    const size_t shift = any ? t - last : t + 1;
    for (size_t i = 0; i + shift <= n; ++i) c[i + shift] ^= b[i];
    if (2 * length <= t) {
      length = static_cast<uint32_t>(t + 1 - length);
      b = before;
      last = t;
      any = true;
    }
  }
  return length;
}

// Sequences of every length around the word boundaries, of random bits,
// sparse bits and a register's output with a change late in it (so that the
// register grows in its last words), as the textbook form counts them.
TEST(LinearComplexity, EqualsTheTextbookFormOnSequencesOfManyKinds) {
  std::mt19937_64 rng(61);
  for (uint32_t n : {1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 511u, 700u}) {
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<unsigned> s(n);
      const std::vector<unsigned> lfsr = shift_register(n);
      for (uint32_t t = 0; t < n; ++t) {
        switch (kind) {
          case 0: s[t] = static_cast<unsigned>(rng() & 1u); break;
          case 1: s[t] = rng() % 29 == 0 ? 1u : 0u; break;
          case 2: s[t] = lfsr[t] ^ (t == n - n / 5 ? 1u : 0u); break;
          default: s[t] = t % 7 == 3 ? 1u : 0u; break;
        }
      }
      EXPECT_EQ(linear_complexity(packed(s), n), complexity_by_definition(s)) << "n=" << n << " kind=" << kind;
    }
  }
}

TEST(LinearComplexity, LaneSequencesTakeTheLowestAndHighestBitOfEachWord) {
  // Words whose lowest bit is a shift register's output and whose highest bit is random.
  const uint32_t n = 4096;
  const std::vector<unsigned> lfsr = shift_register(n);
  const std::string noise = testing::random_bytes(n * 4, 12);
  std::string words(n * 4, '\0');
  for (uint32_t i = 0; i < n; ++i) {
    for (unsigned b = 0; b < 4; ++b) words[i * 4 + b] = noise[i * 4 + b];
    words[i * 4] = static_cast<char>((static_cast<uint8_t>(words[i * 4]) & 0xFE) | lfsr[i]);
  }
  LaneSequences q(32, n);
  feed_in_pieces(q, words, 5, 7);
  ASSERT_TRUE(q.whole());
  EXPECT_EQ(q.complexity(0), 17u);
  EXPECT_GE(q.complexity(1), n / 2 - 12);
  EXPECT_LE(q.complexity(1), n / 2 + 12);
}

// Sorting as std::sort does: values spread evenly, all equal, a few
// distinct, small and skewed (like spacings), all in one bucket of the
// first pass, at sizes around nothing.
TEST(BirthdaySpacings, RadixSortSortsEveryKindOfInput) {
  std::mt19937_64 rng(71);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{70000}}) {
    for (int kind = 0; kind < 5; ++kind) {
      std::vector<uint64_t> v(n), scratch;
      for (uint64_t& x : v) {
        switch (kind) {
          case 0: x = rng(); break;
          case 1: x = 0x123456789ABCDEF0ull; break;
          case 2: x = rng() % 5 * 0x0101010101010101ull; break;
          case 3: x = rng() >> (20 + rng() % 44); break;
          default: x = (uint64_t{0x3FF} << 54) | (rng() >> 10); break;
        }
      }
      std::vector<uint64_t> want = v;
      std::sort(want.begin(), want.end());
      radix_sort(v, scratch);
      EXPECT_EQ(v, want) << "n=" << n << " kind=" << kind;
    }
  }
}

// Equal spacings by the definition: sort, take neighbours' differences, sort
// those, count each equal to the one before.
uint64_t equal_spacings_by_definition(std::vector<uint64_t> cells) {
  if (cells.size() < 3) return 0;
  std::sort(cells.begin(), cells.end());
  std::vector<uint64_t> d;
  for (size_t j = 1; j < cells.size(); ++j) d.push_back(cells[j] - cells[j - 1]);
  std::sort(d.begin(), d.end());
  uint64_t equal = 0;
  for (size_t j = 1; j < d.size(); ++j) equal += d[j] == d[j - 1] ? 1 : 0;
  return equal;
}

// Random cells (few equal spacings), a lattice-like set (cells i * a mod
// 2^64: many), and repeated cells (spacings of 0), each against the
// definition.
TEST(BirthdaySpacings, EqualSpacingsAsTheDefinitionCountsThem) {
  std::mt19937_64 rng(73);
  for (size_t n : {size_t{2}, size_t{3}, size_t{50}, size_t{5000}, size_t{40000}}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<uint64_t> cells(n), scratch;
      for (size_t i = 0; i < n; ++i) {
        cells[i] = kind == 0 ? rng() >> 16 : kind == 1 ? (i * 0x9E3779B97F4A7C15ull) : rng() % 300;
      }
      const uint64_t want = equal_spacings_by_definition(cells);
      EXPECT_EQ(count_equal_spacings(cells, scratch), want) << "n=" << n << " kind=" << kind;
      if (kind == 1 && n > 50) {
        EXPECT_GT(want, n / 2);
      }
    }
  }
}

// The sort and the count cut into parts on two threads give what one thread
// gives, on inputs that take every branch of the sort (even, skewed, equal).
TEST(BirthdaySpacings, PartsOnTwoThreadsCountWhatOneThreadCounts) {
  SharedPass pass({}, 1);
  const SpreadParts two = [&](size_t count, const std::function<void(size_t)>& part) { pass.spread(count, part); };
  std::mt19937_64 rng(79);
  for (size_t n : {size_t{3}, size_t{9}, size_t{100000}, size_t{1} << 18}) {
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<uint64_t> cells(n), scratch;
      for (size_t i = 0; i < n; ++i) {
        cells[i] = kind == 0 ? rng() : kind == 1 ? rng() >> (20 + rng() % 44) : kind == 2 ? rng() % 7 : i * 0x9E3779B97F4A7C15ull;
      }
      std::vector<uint64_t> sorted = cells, again = cells;
      std::sort(sorted.begin(), sorted.end());
      radix_sort(again, scratch, two);
      EXPECT_EQ(again, sorted) << "n=" << n << " kind=" << kind;
      const uint64_t want = equal_spacings_by_definition(cells);
      EXPECT_EQ(count_equal_spacings(cells, scratch, two), want) << "n=" << n << " kind=" << kind;
    }
  }
}

// The counter over a stream in pieces: each 8 bytes a point (first word
// high), batches of 2^10 points up to the number asked for, counted as the
// definition counts each batch, however the stream is cut.
TEST(BirthdaySpacings, BatchesOfAStreamInPiecesCountWhatTheDefinitionCounts) {
  const unsigned log_points = 10, batches = 3;
  const std::string data = testing::random_bytes(8 * 1024 * 4 + 5, 75);
  // One byte of each word kept: the cells take few values, so that spacings repeat.
  std::vector<uint8_t> stream(data.begin(), data.end());
  for (size_t i = 0; i < stream.size(); ++i) {
    if (i % 4 != 3) stream[i] = 0;
  }
  uint64_t want = 0;
  for (unsigned b = 0; b < batches; ++b) {
    std::vector<uint64_t> cells;
    for (size_t i = 0; i < 1024; ++i) {
      const uint8_t* q = stream.data() + 8 * (b * 1024 + i);
      uint64_t first = 0, second = 0;
      for (unsigned j = 0; j < 4; ++j) {
        first |= uint64_t{q[j]} << (8 * j);
        second |= uint64_t{q[4 + j]} << (8 * j);
      }
      cells.push_back(first << 32 | second);
    }
    want += equal_spacings_by_definition(cells);
  }
  ASSERT_GT(want, 0u);
  std::mt19937_64 rng(77);
  for (int round = 0; round < 4; ++round) {
    BirthdaySpacings spacings(log_points, batches);
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::min<size_t>(stream.size() - at, round == 0 ? 1 : rng() % 3000);
      spacings.add(stream.data() + at, n);
      at += n;
      if (at < 8 * 1024 * 3) {
        EXPECT_FALSE(spacings.whole());
        EXPECT_EQ(spacings.batches_done(), at / (8 * 1024));
      }
    }
    EXPECT_TRUE(spacings.whole());
    EXPECT_EQ(spacings.batches_done(), batches);
    EXPECT_EQ(spacings.equal_spacings(), want) << "round " << round;
  }
}

}  // namespace
}  // namespace vardelix
