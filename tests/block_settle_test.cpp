// Counting blocks of Observations from their tally, against the histogram
// sink's rule applied one value at a time, on inputs built so that values
// keep overtaking each other; and the kernels that count and tally windows in
// one pass, against a plain count, at every kernel level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "kernels/bits.h"
#include "kernels/popcount_kernels.h"
#include "kernels/window_tally.h"
#include "lines/sinks.h"
#include "observation/histogram.h"
#include "observation/observation.h"
#include "scan/window_counter.h"

namespace vardelix {
namespace {

const KernelLevel kLevels[] = {KernelLevel::kPortable, KernelLevel::kPopcnt, KernelLevel::kAvx2,
                               KernelLevel::kAvx512};

using Entries = std::vector<std::pair<uint64_t, uint32_t>>;  // (count, value) in entry order

Entries entries_of(const Histogram& h) {
  Entries e;
  for (uint32_t x = 1; x < h.count(); ++x) e.emplace_back(h.entries()[x].count, h.entries()[x].value);
  return e;
}

std::vector<uint64_t> tally_of(const std::vector<uint8_t>& values, unsigned max_value) {
  std::vector<uint64_t> t(max_value + 1, 0);
  for (uint8_t v : values) ++t[v];
  return t;
}

// Counts the block by its tally alone when that suffices, with the values
// otherwise; returns whether the tally sufficed.
bool observe_by_tally(Histogram& h, const std::vector<uint8_t>& block, unsigned max_value) {
  std::vector<uint64_t> t = tally_of(block, max_value);
  if (h.observe_tally(t.data(), max_value, nullptr, block.size())) return true;
  EXPECT_TRUE(h.observe_tally(t.data(), max_value, block.data(), block.size()));
  return false;
}

// Hand-made cases: a history that sets up the entries, then one block.
// by_tally: whether the block's tally alone settles it.
TEST(BlockSettle, PairsSettleFromTheirFinalCounts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> history, block;
    bool by_tally;
  };
  const Case cases[] = {
      {"the back entry passes the front one", {5, 5, 7}, {7, 7}, true},
      {"the back entry only catches up: no race", {5, 5, 7}, {7}, true},
      {"a tie in a race: the value seen last goes behind", {5, 5, 7}, {7, 5, 7}, false},
      {"a tie where the front value is seen last", {5, 5, 7}, {7, 7, 5}, false},
      {"the front entry moves away", {5, 5, 7}, {5, 7, 5, 5}, true},
      {"passing back and forth ends with the larger count in front", {5, 7}, {7, 5, 7, 5, 5, 7, 5}, true},
      {"only the front entry grows past an older inversion", {1, 1, 2, 2, 3, 3, 3}, {1, 1, 1}, true},
      {"the back of an inversion grows further", {1, 1, 2, 2, 3, 3, 3}, {3}, true},
      {"... while the entry behind it may pass it", {1, 1, 2, 2, 3, 3, 3}, {3, 2}, false},
      {"two pairs, far apart", {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 4},
       {2, 2, 2, 1, 4, 4, 3, 4}, true},
      {"three entries race: the order decides", {1, 1, 2, 2, 3, 3}, {3, 2, 3, 1, 2}, false},
      {"a pair whose leader could pass the entry before it", {1, 1, 1, 2, 2, 3, 3}, {3, 3}, false},
      {"a new value", {1, 1, 2}, {3}, false},
      {"no race at all", {1, 1, 1, 1, 2, 2, 3}, {1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    Histogram one, bulk;
    for (uint8_t v : c.history) {
      one.observe(v);
      bulk.observe(v);
    }
    for (uint8_t v : c.block) one.observe(v);
    EXPECT_EQ(observe_by_tally(bulk, c.block, 8), c.by_tally) << c.what;
    EXPECT_EQ(entries_of(bulk), entries_of(one)) << c.what;
  }
}

// Random blocks over a few values whose counts stay close, in bursts, so
// that pairs race in most blocks; every block's outcome must equal the
// one-at-a-time rule, and most must settle without replay.
TEST(BlockSettle, RacingBlocksEqualOneAtATime) {
  std::mt19937 rng(11);
  uint64_t settled_racing = 0, blocks = 0;
  for (int round = 0; round < 60; ++round) {
    Histogram one, bulk;
    const unsigned max_value = round % 2 ? 8 : 64;
    // Values in pairs of equal weight (such as 31 and 33 ones in a word).
    const unsigned centre = max_value / 2;
    std::vector<uint8_t> alphabet = {static_cast<uint8_t>(centre), static_cast<uint8_t>(centre - 1),
                                     static_cast<uint8_t>(centre + 1), static_cast<uint8_t>(centre - 2),
                                     static_cast<uint8_t>(centre + 2), 0, static_cast<uint8_t>(max_value)};
    std::vector<double> weight = {8, 6, 6, 3, 3, 0.02, 0.02};
    std::discrete_distribution<int> pick(weight.begin(), weight.end());
    for (int b = 0; b < 40; ++b) {
      std::vector<uint8_t> block(1 + rng() % (round % 3 == 0 ? 50 : 3000));
      for (size_t x = 0; x < block.size();) {
        uint8_t v = alphabet[pick(rng)];
        size_t burst = 1 + rng() % 4;
        for (; burst > 0 && x < block.size(); --burst) block[x++] = v;
      }
      Entries before = entries_of(bulk);
      for (uint8_t v : block) one.observe(v);
      bool by_tally = observe_by_tally(bulk, block, max_value);
      ASSERT_EQ(entries_of(bulk), entries_of(one)) << "round " << round << " block " << b;
      ++blocks;
      // A settled block whose order of values changed (or could have).
      Entries after = entries_of(bulk);
      bool moved = false;
      for (size_t x = 0; x < before.size() && x < after.size(); ++x) moved |= before[x].second != after[x].second;
      if (by_tally && moved) ++settled_racing;
    }
  }
  EXPECT_GT(settled_racing, blocks / 10) << "blocks with swaps that the tally settled";
}

// Values of 100-bit windows (binomial, mean 50): the rare values far from the
// mean keep tying and overtaking each other with small counts, next to
// entries they cannot reach. Blocks equal the one-at-a-time rule, and only
// the racing entries' values are replayed, not whole stretches of blocks.
TEST(BlockSettle, RacingTailsReplayOnlyTheirOwnValues) {
  std::mt19937 rng(15);
  std::binomial_distribution<int> ones(100, 0.5);
  Histogram one, bulk;
  uint64_t total = 0;
  for (int b = 0; b < 300; ++b) {
    std::vector<uint8_t> block(16384);
    for (uint8_t& v : block) v = static_cast<uint8_t>(ones(rng));
    for (uint8_t v : block) one.observe(v);
    bulk.observe_block(block.data(), block.size(), 100);
    total += block.size();
    ASSERT_EQ(entries_of(bulk), entries_of(one)) << "block " << b;
  }
  EXPECT_LT(bulk.replayed(), total / 10) << "values replayed one at a time";
}

// Wide values (long windows, correlation counts) by blocks of offsets from
// their smallest value: binomial blocks around several centres, among them
// values past the histogram's direct table, a block whose spread is exactly
// 255 and one wider than that (counted one by one), in blocks of every size.
TEST(BlockSettle, WideBlocksEqualOneAtATime) {
  std::mt19937 rng(16);
  for (uint32_t centre : {200u, 5000u, 32768u, 70000000u}) {
    for (int sigma : {4, 40, 200}) {
      std::normal_distribution<double> around(0, sigma);
      Histogram one, bulk;
      std::vector<uint32_t> values;
      for (int x = 0; x < 150000; ++x) values.push_back(centre + static_cast<int>(std::lround(around(rng))));
      // Exactly 256 distinct values in one stretch: the spread of 255.
      for (uint32_t v = 0; v < 256; ++v) values.push_back(centre - 128 + (v * 37) % 256);
      for (uint32_t v : values) one.observe(v);
      for (size_t at = 0; at < values.size();) {
        size_t n = std::min<size_t>(values.size() - at, 1 + rng() % (rng() % 2 ? 200 : 90000));
        bulk.observe_wide_block(values.data() + at, n);
        at += n;
      }
      ASSERT_EQ(entries_of(bulk), entries_of(one)) << "centre " << centre << " sigma " << sigma;
    }
  }
}

// observe_block against one value at a time, at every level (the tally of a
// block of values is a kernel).
TEST(BlockSettle, ObserveBlockEqualsOneAtATimeAtEveryLevel) {
  std::mt19937 rng(12);
  for (KernelLevel level : kLevels) {
    tuning.kernel_level = level;
    for (unsigned max_value : {8u, 15u, 64u, 200u}) {
      Histogram one, bulk;
      std::vector<uint8_t> values;
      for (int x = 0; x < 200000; ++x) {
        unsigned v = max_value / 2 + (rng() % 3) - 1 + (rng() % 2 ? 2 : 0);
        if (rng() % 1000 == 0) v = rng() % (max_value + 1);
        values.push_back(static_cast<uint8_t>(std::min(v, max_value)));
      }
      for (uint8_t v : values) one.observe(v);
      for (size_t at = 0; at < values.size();) {
        size_t n = std::min<size_t>(values.size() - at, 1 + rng() % 40000);
        bulk.observe_block(values.data() + at, n, max_value);
        at += n;
      }
      ASSERT_EQ(entries_of(bulk), entries_of(one))
          << kernel_level_name(usable_kernel_level(tuning.kernel_level)) << " max " << max_value;
    }
  }
  tuning = Tuning{};
}

// The one-pass kernels against popcount and a plain tally: every length up
// to a few vectors, lengths that cross a read-out of the bit-sliced counters,
// words and bytes of every count (all ones included), windows of 2 and 4
// bits inside bytes, unaligned starts.
TEST(WindowTally, KernelsEqualPlainCountAtEveryLevel) {
  std::mt19937_64 rng(13);
  std::vector<uint8_t> data(8 * 70000 + 64);
  for (size_t x = 0; x < data.size(); x += 8) {
    uint64_t w = rng();
    // Words and bytes of every count: masks of random widths.
    if (x % 24 == 0) w = (rng() % 65 == 64) ? ~0ull : ((1ull << (rng() % 64)) - 1) << (rng() % 8);
    if (x % 40 == 0) w = ~0ull;
    memcpy(&data[x], &w, 8);
  }
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023, 1024, 1025, 2047, 32767, 32768, 32769, 65536, 69999}) lengths.push_back(n);
  for (KernelLevel level : kLevels) {
    tuning.kernel_level = level;
    for (size_t offset : {0, 3}) {
      const uint8_t* p = data.data() + offset;
      for (size_t n : lengths) {
        uint64_t words[65] = {}, want_words[65] = {};
        tally_word_counts(tuning.kernel_level, p, n, words);
        for (size_t x = 0; x < n; ++x) {
          uint64_t w;
          memcpy(&w, p + 8 * x, 8);
          ++want_words[popcount64(w)];
        }
        ASSERT_EQ(0, memcmp(words, want_words, sizeof words))
            << kernel_level_name(usable_kernel_level(tuning.kernel_level)) << " words " << n;
        uint64_t bytes[9] = {}, want_bytes[9] = {};
        const size_t nb = n * 7 + offset;  // byte counts of other lengths
        tally_byte_counts(tuning.kernel_level, p, nb, bytes);
        for (size_t x = 0; x < nb; ++x) ++want_bytes[popcount64(p[x])];
        ASSERT_EQ(0, memcmp(bytes, want_bytes, sizeof bytes))
            << kernel_level_name(usable_kernel_level(tuning.kernel_level)) << " bytes " << nb;
        for (uint32_t m : {2u, 4u}) {
          uint64_t packed[5] = {}, want_packed[5] = {};
          tally_packed_counts(tuning.kernel_level, p, nb, m, packed);
          for (size_t x = 0; x < nb; ++x) {
            for (unsigned at = 0; at < 8; at += m) ++want_packed[popcount64((p[x] >> at) & ((1u << m) - 1))];
          }
          ASSERT_EQ(0, memcmp(packed, want_packed, sizeof packed))
              << kernel_level_name(usable_kernel_level(tuning.kernel_level)) << " m=" << m << " bytes " << nb;
        }
      }
    }
  }
  tuning = Tuning{};
}

// End to end through the window counter: words and bytes whose counts race
// (31 and 33 ones, 3 and 5 ones, in bursts), over many blocks, into the
// histogram sink, against one window at a time.
TEST(WindowTally, RacingWindowsGiveTheOneAtATimeHistogram) {
  std::mt19937_64 rng(14);
  std::vector<uint8_t> data(8 * 300000);
  auto word_with = [&](unsigned ones) {
    uint64_t w = 0;
    while (popcount64(w) < ones) w |= 1ull << (rng() % 64);
    return w;
  };
  for (size_t x = 0; x < data.size();) {
    unsigned ones = rng() % 2 ? 31 : 33;
    if (rng() % 5 == 0) ones = 32;
    for (size_t burst = 1 + rng() % 6; burst > 0 && x < data.size(); --burst, x += 8) {
      uint64_t w = word_with(ones);
      // Its bytes race too: each holds 3 or 5 ones when the word allows.
      memcpy(&data[x], &w, 8);
    }
  }
  for (size_t x = 0; x < data.size() / 2; ++x) {
    if (rng() % 3 == 0) data[x] = static_cast<uint8_t>(rng() % 2 ? 0x07 : 0x1F);
  }
  for (KernelLevel level : kLevels) {
    tuning.kernel_level = level;
    for (uint32_t m : {8u, 64u}) {
      const uint64_t limit = 8 * data.size();
      Entries plain, fast;
      for (bool use_fast : {false, true}) {
        Histogram h;
        histogram = &h;
        emission = kHistogramEmission;
        observation = Observation{};
        if (use_fast) {
          // In pieces, as chunks arrive.
          for (uint64_t s = 0; s < limit;)
            s = count_windows(data.data(), s, std::min(limit, s + 8 * 100003), m, 0, false);
        } else {
          count_windows_plain(data.data(), 0, limit, m, 0, false);
        }
        (use_fast ? fast : plain) = entries_of(h);
        histogram = nullptr;
      }
      ASSERT_EQ(fast, plain) << kernel_level_name(usable_kernel_level(tuning.kernel_level)) << " m=" << m;
    }
  }
  tuning = Tuning{};
}

}  // namespace
}  // namespace vardelix
