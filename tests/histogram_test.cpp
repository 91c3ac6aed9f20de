// The histogram sink's order of entries (one transposition per increment),
// its growth by doubling, the bulk increment, and the print sink's lines.
#include "observation/histogram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <random>
#include <utility>
#include <vector>

#include "data_file_bytes.h"
#include "lines/sinks.h"
#include "observation/observation.h"
#include "test_support.h"
#include "window_reference.h"

namespace vardelix {
namespace {

using Entries = std::vector<std::pair<uint64_t, uint32_t>>;  // (count, value) after the sentinel

Entries data_entries(const Histogram& h) {
  Entries e;
  for (uint32_t x = 1; x < h.count(); ++x) e.emplace_back(h.entries()[x].count, h.entries()[x].value);
  return e;
}

TEST(Histogram, StartsWithTheSentinelOnly) {
  Histogram h;
  EXPECT_EQ(h.count(), 1u);
  EXPECT_EQ(h.capacity(), 65536u);
  EXPECT_GE(h.entries()[0].count, 4294967295u);
  h.observe(0);  // the sentinel's value 0 is never matched
  EXPECT_EQ(data_entries(h), (Entries{{1, 0}}));
}

TEST(Histogram, OneTranspositionPerIncrement) {
  struct {
    const char* name;
    std::vector<uint32_t> values;
    std::vector<Entries> after_each;  // empty: only the final state is given
    Entries final_state;
  } cases[] = {
      {"5, 7, 7", {5, 7, 7}, {{{1, 5}}, {{1, 5}, {1, 7}}, {{2, 7}, {1, 5}}}, {{2, 7}, {1, 5}}},
      {"equal counts do not swap", {4, 5, 5, 4}, {}, {{2, 5}, {2, 4}}},
      {"one place only", {1, 1, 2, 2, 3, 3, 3}, {}, {{2, 1}, {3, 3}, {2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram h;
    for (size_t x = 0; x < c.values.size(); ++x) {
      h.observe(c.values[x]);
      if (!c.after_each.empty()) {
        EXPECT_EQ(data_entries(h), c.after_each[x]) << "after " << x + 1;
      }
    }
    EXPECT_EQ(data_entries(h), c.final_state);
  }
}

TEST(Histogram, DoublesWhenFullAndZeroesTheNewSlots) {
  Histogram h;
  for (uint32_t v = 1; v <= 65535; ++v) h.observe(v * 3);
  EXPECT_EQ(h.count(), 65536u);
  EXPECT_EQ(h.capacity(), 65536u);
  h.observe(3);  // a known value: no growth
  EXPECT_EQ(h.capacity(), 65536u);
  h.observe(1);  // the next new value
  EXPECT_EQ(h.capacity(), 131072u);
  EXPECT_EQ(h.count(), 65537u);
  EXPECT_EQ(h.entries()[65536].count, 1u);
  EXPECT_EQ(h.entries()[65536].value, 1u);
  for (uint32_t x = 65537; x < h.capacity(); ++x) {
    ASSERT_EQ(h.entries()[x].count, 0u) << x;
    ASSERT_EQ(h.entries()[x].value, 0u) << x;
  }
  // Every value is still found at its entry after the move.
  EXPECT_EQ(h.entries()[h.find(3)].count, 2u);
  EXPECT_EQ(h.entries()[h.find(65535 * 3)].value, 65535u * 3);
}

TEST(Histogram, ObserveManyEqualsRepeatedObserve) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Histogram bulk, single;
    const uint32_t distinct = 1 + rng() % 12;
    const int steps = 1 + static_cast<int>(rng() % 40);
    for (int s = 0; s < steps; ++s) {
      uint32_t value = rng() % distinct;
      // Some stored sets are merged first, which can leave an entry above
      // the one before it.
      if (rng() % 8 == 0) {
        uint64_t count = 1 + rng() % 30;
        bulk.merge(value, count);
        single.merge(value, count);
        continue;
      }
      uint64_t count = rng() % 4 == 0 ? rng() % 200 : rng() % 5;
      bulk.observe_many(value, count);
      for (uint64_t x = 0; x < count; ++x) single.observe(value);
      ASSERT_EQ(data_entries(bulk), data_entries(single)) << "step " << s;
    }
    for (uint32_t v = 0; v < distinct; ++v) ASSERT_EQ(bulk.find(v), single.find(v)) << v;
  }
}

// Large values, as correlation runs of long rings give (clustered around
// half of m, with strays far off and at the top of the range, across the
// direct table's bound): the entries follow the plain rule, kept by a
// linear search, and every value is found at its entry, after sorting and
// discarding too.
TEST(Histogram, LargeValuesKeepTheRuleWhereverTheyFall) {
  std::mt19937_64 rng(2027);
  for (uint32_t centre : {1u << 22, 1u << 26, 1u << 29, 0xFFFF0000u}) {
    for (uint32_t spread : {100u, 40000u, 3000000u}) {
      SCOPED_TRACE(std::to_string(centre) + " +- " + std::to_string(spread));
      Histogram h;
      Entries plain;  // (count, value), the rule applied by a linear search
      auto observe_plain = [&](uint32_t v) {
        size_t e = 0;
        while (e < plain.size() && plain[e].second != v) ++e;
        if (e == plain.size()) {
          plain.emplace_back(1, v);
        } else if (++plain[e].first > (e == 0 ? UINT64_MAX : plain[e - 1].first)) {
          std::swap(plain[e], plain[e - 1]);
        }
      };
      for (int x = 0; x < 3000; ++x) {
        const uint64_t r = rng();
        uint32_t v;
        if (r % 50 == 0) {
          v = static_cast<uint32_t>(rng());  // a stray anywhere
        } else if (r % 50 == 1) {
          v = UINT32_MAX - static_cast<uint32_t>(rng() % 3);
        } else {
          const int64_t off = static_cast<int64_t>(rng() % (2 * uint64_t{spread} + 1)) - spread;
          v = static_cast<uint32_t>(std::clamp<int64_t>(int64_t{centre} + off, 0, UINT32_MAX));
        }
        if (r % 7 == 0 && !plain.empty()) v = plain[rng() % plain.size()].second;  // repeats
        h.observe(v);
        observe_plain(v);
      }
      ASSERT_EQ(data_entries(h), plain);
      for (size_t e = 0; e < plain.size(); ++e) ASSERT_EQ(h.find(plain[e].second), e + 1) << plain[e].second;
      h.sort_by_value();
      for (uint32_t e = 1; e < h.count(); ++e) ASSERT_EQ(h.find(h.entries()[e].value), e);
      const uint32_t some = plain[0].second;
      h.discard();
      EXPECT_EQ(h.find(some), 0u);
      h.observe(some);
      EXPECT_EQ(data_entries(h), (Entries{{1, some}}));
    }
  }
}

// Captures what the print sink writes to standard output.
std::string print_observations(const std::vector<Observation>& obs) {
  vardelix::testing::ScratchDir dir;
  std::string path = dir.file("out");
  fflush(stdout);
  int saved = dup(1);
  FILE* f = fopen(path.c_str(), "w");
  dup2(fileno(f), 1);
  for (const auto& o : obs) {
    observation = o;
    kPrintEmission.one();
  }
  flush_print_output();
  dup2(saved, 1);
  close(saved);
  fclose(f);
  return vardelix::testing::read_file(path);
}

TEST(PrintSink, OneLinePerObservation) {
  EXPECT_EQ(print_observations({{0, 0}, {1, 8}, {2, 4}}), "0 0\n1 8\n2 4\n");
  EXPECT_EQ(print_observations({{4294967295u, 4294967295u}, {1000000000u, 10}, {3145728, 99}}),
            "4294967295 4294967295\n1000000000 10\n3145728 99\n");
  // More lines than the output buffer holds at once.
  std::vector<Observation> many;
  std::string expected;
  for (uint32_t x = 0; x < 200000; ++x) {
    many.push_back({x * 9973u, x % 65});
    expected += std::to_string(x * 9973u) + " " + std::to_string(x % 65) + "\n";
  }
  EXPECT_EQ(print_observations(many), expected);
}

// The order of a stored set is the Histogram's entry order, so a run with -a
// shows the sink's order end to end. The expected order is simulated here
// directly: a linear search, and one swap when a count passes its
// predecessor's.
std::string stored_set(const std::vector<uint32_t>& values, uint32_t m) {
  std::vector<vardelix::testing::SetEntry> entries;
  for (uint32_t v : values) {
    size_t e = 0;
    while (e < entries.size() && entries[e].value != v) ++e;
    if (e == entries.size()) {
      entries.push_back({1, v});
    } else if (++entries[e].count > (e == 0 ? UINT32_MAX : entries[e - 1].count)) {
      std::swap(entries[e], entries[e - 1]);
    }
  }
  return vardelix::testing::observation_set(m, entries);
}

TEST(HistogramSink, StoredSetFollowsTheEntryOrder) {
  using vardelix::testing::WindowRule;
  struct {
    const char* name;
    WindowRule rule;
    std::vector<std::string> extra;
    bool from_stdin;
  } cases[] = {
      {"bytes", {.m = 8}, {}, false},
      {"bytes from standard input", {.m = 8}, {}, true},
      {"words", {.m = 64}, {}, false},
      {"aligned windows with a jump", {.sb = 8, .m = 16, .j = 8}, {}, false},
      {"unaligned windows", {.sb = 3, .m = 11, .j = 2, .reversed = true}, {}, true},
      {"bytes through one worker", {.m = 8}, {"-n", "1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vardelix::testing::ScratchDir dir;
    // Skewed data, so that counts differ widely and entries move.
    std::string input = vardelix::testing::random_bytes(300000, 3);
    for (size_t x = 0; x < input.size(); x += 3) input[x] = static_cast<char>(input[x] | 0xF1);
    dir.write("in", input);
    std::vector<std::string> args = vardelix::testing::rule_args(c.rule);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("-a");
    if (!c.from_stdin) args.push_back("in");
    auto r = vardelix::testing::run_vardelix(args, c.from_stdin ? input : "", dir.path());
    EXPECT_EQ(r.status, 0);
    auto values = vardelix::testing::reference_values(input, c.rule, vardelix::testing::InputKind::kFile);
    EXPECT_EQ(vardelix::testing::read_file(dir.file("vardelix.dat")), stored_set(values, c.rule.m));
  }
}

}  // namespace
}  // namespace vardelix
