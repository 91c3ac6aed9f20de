// The fast counting paths against the plain one-window-at-a-time method, on
// random inputs, at every kernel level the processor supports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "hist/histogram.h"
#include "hist/observation.h"
#include "hist/sinks.h"
#include "base/process_state.h"
#include "scan/chunk_scanner.h"
#include "scan/file_scanners.h"
#include "kernels/popcount_kernels.h"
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
  const Case cases[] = {{64, 0, 0, 0}, {8, 0, 3, 0}, {13, 5, 3, 200000}, {1000, 77, 9, 0},
                        {0, 0, 5, 0},  {0, 0, 70, 240000}, {24, 100000, 5, 0}};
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
    FileScanner scan = choose_file_scanner(f1.end_given, c.m != 0);
    std::string whole;
    for (size_t limit : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{9001}}) {
      tuning.chunk_read_limit = limit;
      std::string out = printed([&] { scan(path.c_str()); });
      if (limit == 0) whole = out;
      ASSERT_EQ(out, whole) << "m=" << c.m << " limit=" << limit;
    }
    EXPECT_FALSE(whole.empty()) << "m=" << c.m;
  }
  tuning = Tuning{};
  reset_process_state();
  reset_observation_state();
}

}  // namespace
}  // namespace vardelix
