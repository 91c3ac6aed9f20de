// Both comparators, through the correlation driver in this process, against
// the definition computed bit by bit at every shift.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "base/process_state.h"
#include "corr/compare_shift.h"
#include "corr/correlate.h"
#include "corr/ring_lengths.h"
#include "corr_harness.h"
#include "corr_reference.h"
#include "kernels/popcount_kernels.h"
#include "observation/observation.h"
#include "test_support.h"

namespace vardelix {
namespace {

using testing::CorrCase;
using testing::Stream;
using testing::captured;
using testing::random_stream;
using testing::run_case;

TEST(CompareShift, DocumentedLengths) {
  std::string bytes = testing::random_bytes(300, 3);
  Stream whole{bytes, 0, 2400};
  Stream late{bytes, 5, 2000};
  struct {
    uint32_t m, l, i, o;
    Stream s1;
  } cases[] = {
      {200, 300, 1, 0, whole},   // three words and 8 bits
      {128, 300, 1, 0, whole},   // whole words only
      {10, 300, 1, 0, whole},    // below one word
      {123, 200, 1, 7, late},    // sb_bit 5: 123 + 5 bits in two words
      {128, 200, 1, 7, late},    // sb_bit 5: three words
      {700, 2400, 1, 2300, whole},  // shifts running past eb back to sb
      {64, 2400, 129, 1000, whole},
  };
  for (auto& c : cases) {
    for (bool reloading : {false, true}) {
      CorrCase k{c.s1, whole, c.o, c.m, c.l, c.i, false, reloading};
      Comparator used = run_case(k).comparator;
      EXPECT_EQ(used == compare_shift_reloading, reloading);
      if (HasFailure()) return;
    }
  }
}

TEST(CompareShift, SelfComparisonIsZeroAtShiftZero) {
  std::string bytes = testing::random_bytes(77, 4);
  CorrCase c{{bytes, 3, 600}, {bytes, 3, 600}, 0, 0, 0, 1, false, false};
  run_case(c);
  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(captured[0].value, 0u);
  EXPECT_EQ(captured.size(), 597u);  // l = m = ring length
}

// Rings of 70 and 100 bits: l = 10, m = 700, and one load of stream 1's
// 88-byte buffer holds only 694 bits; the driver must make it hold all 700.
TEST(CompareShift, ShortRingsWithDefaultLengths) {
  std::string a = testing::random_bytes(9, 5), b = testing::random_bytes(13, 6);
  for (bool reversed : {false, true}) {
    CorrCase c{{a, 0, 70}, {b, 0, 100}, 0, 0, 0, 1, reversed, false};
    run_case(c);
    EXPECT_EQ(captured.size(), 10u);
  }
}

// Random rings, positions, lengths and intervals, one stream or two, with
// and without -w, both comparators, every kernel level.
TEST(CompareShift, RandomCasesEqualDefinition) {
  std::mt19937 rng(17);
  const KernelLevel levels[] = {KernelLevel::kPortable, KernelLevel::kPopcnt, KernelLevel::kAvx2,
                                KernelLevel::kAvx512};
  for (int round = 0; round < 240; ++round) {
    tuning.kernel_level = levels[round % std::size(levels)];
    CorrCase c{};
    c.s1 = random_stream(rng, round % 3 == 0 ? 200 : 20);
    c.s2 = round % 5 == 0 ? c.s1 : random_stream(rng, round % 3 == 1 ? 200 : 20);
    const uint32_t r1 = c.s1.eb - c.s1.sb, r2 = c.s2.eb - c.s2.sb;
    c.o = rng() % r2;
    c.m = rng() % 4 == 0 && lcm(r1, r2) < 20000 ? 0 : 1 + rng() % 900;
    c.l = rng() % 4 == 0 ? 0 : 1 + rng() % 400;
    c.i = 1 + rng() % 5;
    c.reversed = rng() % 2;
    c.reloading = (round / 4) % 2 == 1;
    if (rng() % 8 == 0) c.buffer1 = 16;  // stream 1 at two words
    run_case(c);
    if (HasFailure()) break;
  }
  tuning = Tuning{};
}

// The kernel on its own, at every level, against the scalar definition:
// every bit offset and lengths around the vector widths.
TEST(XorPopcountKernel, EveryLevelEveryOffset) {
  std::mt19937_64 rng(23);
  std::vector<uint64_t> u(80), v(81);
  for (auto& w : u) w = rng();
  for (auto& w : v) w = rng();
  for (KernelLevel level : {KernelLevel::kPortable, KernelLevel::kPopcnt, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    tuning.kernel_level = level;
    KernelLevel got = usable_kernel_level(tuning.kernel_level);
    for (unsigned b = 0; b < 64; ++b) {
      for (size_t words : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 33, 79, 80}) {
        // With b = 0 the word after the run is not read: the run may end the array.
        const uint64_t* vv = b == 0 ? v.data() + (81 - words) : v.data();
        const uint64_t* uu = u.data();
        uint64_t expect = 0;
        for (size_t t = 0; t < words; ++t) {
          uint64_t h = b == 0 ? vv[t] : (vv[t] >> b) | (vv[t + 1] << (64 - b));
          expect += static_cast<uint64_t>(__builtin_popcountll(uu[t] ^ h));
        }
        ASSERT_EQ(xor_popcount_shifted(tuning.kernel_level, uu, vv, b, words), expect)
            << kernel_level_name(got) << " b=" << b << " words=" << words;
      }
    }
  }
  tuning = Tuning{};
}

}  // namespace
}  // namespace vardelix
