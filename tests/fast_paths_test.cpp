// The fast counting paths against the plain one-window-at-a-time method, on
// random inputs, at every kernel level the processor supports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "kernels/popcount_kernels.h"
#include "lines/sinks.h"
#include "observation/histogram.h"
#include "observation/observation.h"
#include "scan/chunk_scanner.h"
#include "scan/file_scanners.h"
#include "scan/window_counter.h"
#include "test_support.h"

namespace vardelix {
namespace {

const KernelLevel kLevels[] = {KernelLevel::kPortable, KernelLevel::kPopcnt, KernelLevel::kAvx2,
                               KernelLevel::kAvx512};

struct Entries {
  std::vector<std::pair<uint64_t, uint32_t>> list;  // (count, value) in entry order
  bool operator==(const Entries&) const = default;
};

Entries entries_of(const Histogram& h) {
  Entries e;
  for (uint32_t x = 1; x < h.count(); ++x) e.list.emplace_back(h.entries()[x].count, h.entries()[x].value);
  return e;
}

// Runs fn with a fresh Histogram as the sink and returns its entries.
template <class Fn>
Entries gather(Fn fn) {
  Histogram h;
  histogram = &h;
  emission = kHistogramEmission;
  observation = Observation{};
  fn();
  histogram = nullptr;
  return entries_of(h);
}

// Runs fn with the print sink and returns what it printed.
template <class Fn>
std::string printed(Fn fn) {
  fflush(stdout);
  FILE* tmp = tmpfile();
  int saved = dup(1);
  dup2(fileno(tmp), 1);
  emission = kPrintEmission;
  observation = Observation{};
  fn();
  flush_print_output();
  dup2(saved, 1);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, got);
  fclose(tmp);
  return out;
}

TEST(FastPaths, WindowCountsEqualPlainMethod) {
  std::string data = testing::random_bytes(20000, 3);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const uint64_t limit = 8 * data.size();
  struct Case {
    uint32_t m, j;
    uint64_t start;
  };
  const Case cases[] = {{8, 0, 0}, {64, 0, 0}, {64, 0, 8}, {16, 8, 24}, {248, 0, 0}, {8, 0, 3},
                        {64, 0, 5}, {13, 3, 1}, {256, 0, 0}, {8, 16, 0}, {40, 0, 80}};
  for (KernelLevel level : kLevels) {
    tuning.kernel_level = level;
    for (const Case& c : cases) {
      for (bool reversed : {false, true}) {
        auto fast = [&] { count_windows(bytes, c.start, limit, c.m, c.j, reversed); };
        auto plain = [&] { count_windows_plain(bytes, c.start, limit, c.m, c.j, reversed); };
        ASSERT_EQ(gather(fast), gather(plain)) << "m=" << c.m << " j=" << c.j << " level=" << kernel_level_name(level);
        ASSERT_EQ(printed(fast), printed(plain)) << "m=" << c.m << " j=" << c.j;
      }
    }
  }
  tuning = Tuning{};
}

// Data whose windows race in the Histogram: window k holds a or b ones (its
// first bits set), in bursts of random lengths, so that the two entries keep
// overtaking each other; the bits skipped between windows are random.
std::string racing_windows(uint32_t m, uint32_t j, uint64_t start, size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data = testing::random_bytes(bytes, seed);
  auto set = [&](uint64_t bit, bool one) {
    auto& byte = reinterpret_cast<uint8_t&>(data[bit / 8]);
    byte = static_cast<uint8_t>(one ? byte | (1u << bit % 8) : byte & ~(1u << bit % 8));
  };
  const uint32_t a = m / 2, b = m / 2 + 1 > m ? m : m / 2 + 1;
  uint32_t value = a;
  int left = 0;
  for (uint64_t s = start; s + m <= 8 * uint64_t{bytes}; s += uint64_t{m} + j) {
    if (left-- <= 0) {
      value = value == a ? b : a;
      left = static_cast<int>(rng() % 40);
    }
    for (uint32_t x = 0; x < m; ++x) set(s + x, x < value);
  }
  return data;
}

// Every path of count_windows (whole bytes and words, blocks of byte values,
// blocks of wide values) hands on what the plain method hands on: the same
// Histogram entries in the same order, the same printed lines; on random data
// and on windows built to race, at every kernel level.
TEST(FastPaths, WindowBlocksEqualPlainMethodAtEveryLength) {
  struct Case {
    uint32_t m, j;
    uint64_t start;
  };
  const Case cases[] = {{1, 0, 0},    {1, 3, 5},     {2, 0, 1},     {3, 0, 0},    {3, 7, 2},     {7, 0, 9},
                        {8, 0, 4},    {8, 1, 0},     {10, 0, 0},    {13, 0, 3},   {13, 20, 0},   {25, 2, 7},
                        {31, 0, 0},   {63, 0, 1},    {64, 1, 0},    {65, 0, 0},   {100, 0, 6},   {128, 0, 0},
                        {128, 5, 3},  {255, 0, 0},   {256, 0, 0},   {300, 1, 1},  {1000, 0, 0},  {4097, 3, 5},
                        {65536, 0, 0}, {200, 500, 3}, {140000, 7, 1}, {1, 0, 3},   {1, 0, 8},     {37, 0, 0},
                        {48, 3, 2},   {57, 0, 5},    {1024, 0, 0},  {1100, 1, 3},  {1, 63, 2},    {1, 17, 9},
                        {2, 0, 0},    {2, 0, 6},     {4, 0, 0},     {4, 0, 4},    {4, 0, 3},     {4, 1, 0},
                        {58, 0, 3},   {61, 0, 0},    {61, 5, 7},    {64, 0, 3},   {64, 70, 1},   {100, 100, 2},
                        {128, 0, 3},  {200, 0, 0},   {1000, 5, 3},  {1023, 0, 1}};
  for (KernelLevel level : kLevels) {
    tuning.kernel_level = level;
    for (const Case& c : cases) {
      const size_t size = c.m > 1000 ? 300000 : 20000;
      for (bool race : {false, true}) {
        const std::string data = race ? racing_windows(c.m, c.j, c.start, size, c.m) : testing::random_bytes(size, c.m);
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        // The buffer's end, and an end bit inside its last byte.
        for (uint64_t limit : {8 * uint64_t{data.size()}, 8 * uint64_t{data.size()} - 5}) {
          for (bool reversed : {false, true}) {
            auto fast = [&] { count_windows(bytes, c.start, limit, c.m, c.j, reversed); };
            auto plain = [&] { count_windows_plain(bytes, c.start, limit, c.m, c.j, reversed); };
            ASSERT_EQ(gather(fast), gather(plain)) << "m=" << c.m << " j=" << c.j << " start=" << c.start
                                                   << " limit=" << limit << " race=" << race
                                                   << " level=" << kernel_level_name(level);
            if (race) continue;
            ASSERT_EQ(printed(fast), printed(plain)) << "m=" << c.m << " j=" << c.j << " start=" << c.start;
          }
        }
      }
    }
  }
  tuning = Tuning{};
}

// Wide blocks print as one line at a time does, across index carries and up
// to the 32-bit wrap.
TEST(FastPaths, WideBlockPrintingEqualsOneLineAtATime) {
  std::vector<uint32_t> values(3000);
  std::mt19937 rng(6);
  for (auto& v : values) v = rng() % 70000;
  for (uint32_t start : {0u, 95u, 999999000u, 4294966000u}) {
    const size_t n = start > 4294966000u - 1 ? 1295 : values.size();
    std::string block = printed([&] {
      observation.index = start;
      kPrintEmission.block32(values.data(), n);
    });
    std::string single = printed([&] {
      observation.index = start;
      for (size_t x = 0; x < n; ++x) {
        observation.value = values[x];
        kPrintEmission.one();
        ++observation.index;
      }
    });
    ASSERT_EQ(block, single) << "start " << start;
  }
}

// The tally of a block of values at every level equals counting them one by
// one: few and many distinct values, blocks shorter than a vector and long
// enough to widen the byte counters more than once.
TEST(FastPaths, TallyOfValuesEqualsCountingEach) {
  std::mt19937 rng(7);
  std::vector<unsigned> max_values;
  for (unsigned v = 0; v <= 17; ++v) max_values.push_back(v);
  for (unsigned v : {31u, 64u, 128u, 255u}) max_values.push_back(v);
  for (KernelLevel level : kLevels) {
    tuning.kernel_level = level;
    // Every form: compared values (few, or up to 16), one-hot sums of one or
    // two bytes (2 to 15) or of up to 16 code bytes over the span the values
    // take (more), the table (a wider span); lengths past the widening of
    // every form's byte counters (255 vectors, or 255 rounds of 512), the
    // read-outs of the AVX-512 one-hot sums (every 16384 values) and the last
    // part round of 1024 values.
    for (unsigned max_value : max_values) {
      for (size_t n : {size_t{1}, size_t{31}, size_t{32}, size_t{511}, size_t{512}, size_t{1000}, size_t{1023},
                       size_t{1024}, size_t{1025}, size_t{255 * 64 + 17}, size_t{16384}, size_t{16384 + 1023},
                       size_t{2 * 16384 + 1}, size_t{70000}, size_t{255 * 512 + 515}}) {
        std::vector<uint8_t> values(n);
        // Skewed towards the top value, which the vector forms count last.
        for (auto& v : values) v = static_cast<uint8_t>(rng() % 3 == 0 ? max_value : rng() % (max_value + 1));
        std::vector<uint64_t> want(max_value + 1, 5), got(max_value + 1, 5);
        for (uint8_t v : values) ++want[v];
        tally_values(level, values.data(), n, max_value, got.data());
        ASSERT_EQ(got, want) << "max_value=" << max_value << " n=" << n << " level=" << kernel_level_name(level);
      }
      // One value throughout: every counter of that value climbs as fast as
      // it can, so that a late widening overflows.
      for (unsigned only : {0u, max_value / 2, max_value}) {
        const std::vector<uint8_t> same(255 * 512 + 4096, static_cast<uint8_t>(only));
        std::vector<uint64_t> want(max_value + 1, 0), got(max_value + 1, 0);
        want[only] = same.size();
        tally_values(level, same.data(), same.size(), max_value, got.data());
        ASSERT_EQ(got, want) << "all " << only << " max_value=" << max_value << " level=" << kernel_level_name(level);
      }
    }
    // Values in a band least..least + span, both ends present: window counts
    // crowd around half the window, and the AVX-512 form sums the band's
    // offsets; spans of one code byte, of a pair of them and not, the widest
    // it takes (128) and one more, bands at the top of the byte. Uniform, or
    // near-binomial (the ones of span random bits).
    struct Band {
      unsigned least, span;
    };
    for (Band band : {Band{40, 0}, Band{40, 1}, Band{13, 7}, Band{13, 8}, Band{20, 9}, Band{100, 16}, Band{100, 17},
                      Band{7, 40}, Band{30, 63}, Band{30, 64}, Band{64, 65}, Band{0, 127}, Band{127, 128},
                      Band{100, 129}, Band{240, 15}, Band{200, 55}}) {
      for (bool binomial : {false, true}) {
        for (size_t n : {size_t{2}, size_t{1000}, size_t{16384}, size_t{16384 + 1025}, size_t{70000}}) {
          std::vector<uint8_t> values(n);
          for (auto& v : values) {
            unsigned offset = 0;
            if (binomial) {
              for (unsigned b = 0; b < band.span; ++b) offset += rng() & 1;
            } else {
              offset = rng() % (band.span + 1);
            }
            v = static_cast<uint8_t>(band.least + offset);
          }
          values[0] = static_cast<uint8_t>(band.least);
          values[n - 1] = static_cast<uint8_t>(band.least + band.span);
          // The tally as large as the band's top, or of every byte value.
          for (unsigned max_value : {band.least + band.span, 255u}) {
            std::vector<uint64_t> want(max_value + 1, 3), got(max_value + 1, 3);
            for (uint8_t v : values) ++want[v];
            tally_values(level, values.data(), n, max_value, got.data());
            ASSERT_EQ(got, want) << "band " << band.least << "+" << band.span << " binomial=" << binomial << " n=" << n
                                 << " max_value=" << max_value << " level=" << kernel_level_name(level);
          }
        }
      }
    }
  }
  tuning = Tuning{};
}

// Block printing counts the index in decimal; every carry, including the one
// that adds a digit, must print what one line at a time prints.
TEST(FastPaths, BlockPrintingEqualsOneLineAtATime) {
  std::vector<uint8_t> values(3000);
  std::mt19937 rng(4);
  for (auto& v : values) v = static_cast<uint8_t>(rng() % 256);
  for (uint32_t start : {0u, 7u, 95u, 989u, 99999990u, 999999000u, 4294960000u}) {
    std::string block = printed([&] {
      observation.index = start;
      kPrintEmission.block8(values.data(), values.size(), 255);
    });
    std::string single = printed([&] {
      observation.index = start;
      for (uint8_t v : values) {
        observation.value = v;
        kPrintEmission.one();
        ++observation.index;
      }
    });
    ASSERT_EQ(block, single) << "start " << start;
  }
}

// Two values whose counts keep overtaking each other: bursts of 3 and 5 of
// random lengths, with other values between them. The bulk path must leave
// exactly the entry order of one increment at a time.
TEST(FastPaths, BlockHistogramKeepsOrderWhenValuesRace) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> values;
    while (values.size() < 60000) {
      uint8_t v = (values.size() / 7 + round) % 2 ? 3 : 5;
      int burst = 1 + static_cast<int>(rng() % (round % 4 == 0 ? 3 : 40));
      for (int b = 0; b < burst; ++b) values.push_back(v);
      if (rng() % 3 == 0) values.push_back(static_cast<uint8_t>(rng() % 9));
    }
    Histogram one, bulk;
    for (uint8_t v : values) one.observe(v);
    size_t at = 0;
    while (at < values.size()) {
      size_t n = std::min<size_t>(values.size() - at, 1 + rng() % 5000);
      bulk.observe_block(values.data() + at, n, 8);
      at += n;
    }
    ASSERT_EQ(entries_of(one), entries_of(bulk)) << "round " << round;
  }
}

// A regular file is read in chunks; any chunk size gives the windows that
// the whole file in one piece gives, for all four scanners.
TEST(FastPaths, ChunkSizesDoNotChangeFileResults) {
  testing::ScratchDir dir;
  std::string path = dir.write("in.bin", testing::random_bytes(30011, 8));
  struct Case {
    uint32_t m, j, sb, eb;
  };
  const Case cases[] = {{64, 0, 0, 0},  {8, 0, 3, 0},   {13, 5, 3, 200000}, {1000, 77, 9, 0}, {0, 0, 5, 0},
                        {0, 0, 70, 240000}, {24, 100000, 5, 0}, {1, 0, 3, 0}, {1, 3, 5, 0}, {8, 0, 0, 0},
                        {37, 0, 0, 0},  {7, 2, 1, 0},   {300, 0, 11, 0},  {2000, 0, 0, 0}};
  std::vector<uint64_t> buffer(1 << 16);
  for (const Case& c : cases) {
    reset_process_state();
    reset_observation_state();
    settings.m = c.m;
    settings.j = c.j;
    f1.buffer = buffer.data();
    f1.m = static_cast<uint32_t>(buffer.size() * 8);
    f1.sb = c.sb;
    f1.end_given = c.eb != 0;
    f1.eb = c.eb;
    sb_byte = c.sb / 8;
    sb_bit = c.sb % 8;
    const ScanRule rule{c.m != 0, f1.end_given};
    std::string whole;
    Entries whole_histogram;
    for (size_t limit : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{9001}}) {
      tuning.chunk_read_limit = limit;
      // Each read size at another kernel level: every level against the first.
      static size_t turn = 0;
      tuning.kernel_level = kLevels[turn++ % std::size(kLevels)];
      std::string out = printed([&] { scan_file(path.c_str(), rule); });
      // The histogram paths (counts of whole blocks, tallies) too.
      Entries entries = gather([&] { scan_file(path.c_str(), rule); });
      if (limit == 0) {
        whole = out;
        whole_histogram = entries;
      }
      ASSERT_EQ(out, whole) << "m=" << c.m << " limit=" << limit;
      ASSERT_EQ(entries, whole_histogram) << "m=" << c.m << " limit=" << limit;
    }
    EXPECT_FALSE(whole.empty()) << "m=" << c.m;
    EXPECT_FALSE(whole_histogram.list.empty()) << "m=" << c.m;
  }
  tuning = Tuning{};
  reset_process_state();
  reset_observation_state();
}

}  // namespace
}  // namespace vardelix
