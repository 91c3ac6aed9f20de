// The command line in process: what each option stores. The command lines
// that end with the usage text and the accepted forms run end to end in
// end_to_end_test.cpp.
#include "run/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process_state.h"
#include "hist/observation.h"
#include "test_support.h"

namespace vardelix::testing {
namespace {

// Parses a command line into fresh process-wide records; the arguments are
// kept alive beside them, since file names point into them.
struct Parsed {
  std::vector<std::string> storage;
  bool ok = false;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.storage = std::move(args);
  p.storage.insert(p.storage.begin(), "vardelix");
  std::vector<char*> argv;
  for (auto& a : p.storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  reset_process_state();
  reset_observation_state();
  p.ok = parse_command_line(static_cast<int>(p.storage.size()), argv.data());
  if (p.ok) apply_defaults();
  return p;
}

TEST(CommandLine, BufferSizes) {
  struct {
    std::vector<std::string> args;
    uint32_t f1_m, f2_m;
  } cases[] = {
      {{}, 67108864, 67108864},
      {{"-b", "100"}, 8192, 8192},
      {{"-b", "0"}, 8192, 8192},
      {{"-b", "8193"}, 8200, 8200},
      {{"-b", "-1"}, 2147483648u, 2147483648u},
      {{"-b", "99999999999"}, 2147483648u, 2147483648u},
      {{"-b", "10000", "-b", "20001"}, 10000, 20008},
      {{"-b", "10000", "-b", "1", "-b", "9000"}, 10000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(f1.m, c.f1_m);
    EXPECT_EQ(f2.m, c.f2_m);
  }
}

TEST(CommandLine, BeginAndEndBitsGoToTheFirstStreamThenTheSecond) {
  Parsed p = parse({"-B", "5", "-B", "7", "-E", "30", "-E", "90", "-B", "9"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(f1.sb, 5u);
  EXPECT_EQ(f1.i, 5u);
  EXPECT_EQ(f1.eb, 30u);
  EXPECT_TRUE(f1.begin_given && f1.end_given);
  EXPECT_EQ(f2.sb, 9u);  // a later -B overwrites the second stream's
  EXPECT_EQ(f2.i, 9u);
  EXPECT_EQ(f2.eb, 90u);
  EXPECT_TRUE(f2.begin_given && f2.end_given);
  p = parse({"-B", "19"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(sb_byte, 2u);
  EXPECT_EQ(sb_bit, 3u);
  EXPECT_FALSE(f2.begin_given);
}

TEST(CommandLine, IntegersReadLikeAtoiClampedAndStoredUnsigned) {
  struct {
    std::string text;
    uint32_t m;
  } cases[] = {
      {"12", 12},          {" \t12abc", 12},          {"+7", 7},
      {"-1", 4294967295u}, {"99999999999", 2147483647}, {"-99999999999", 2147483648u},
      {"2147483648", 2147483647},                       {"-2147483648", 2147483648u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = parse({"-m", c.text});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(settings.m, c.m);
  }
}

TEST(CommandLine, OtherValues) {
  Parsed p = parse({"-n", "1000", "-P", "0.5e0", "-G", "2", "-F", "3", "-L", "3", "-j", "4", "-m", "8"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(settings.n, 512u);
  EXPECT_EQ(settings.P, 0.5);
  EXPECT_EQ(settings.G, 2u);
  EXPECT_EQ(settings.F, 3u);
  EXPECT_EQ(settings.L, 3u);
  EXPECT_EQ(settings.j, 4u);
  p = parse({"-n", "-1", "-P", "1"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(settings.n, 512u);
  EXPECT_EQ(settings.P, 1.0);
  p = parse({"-acdepsw", "a", "-", "b"});
  ASSERT_TRUE(p.ok) << "correlation mode with two files";
  EXPECT_EQ(settings.flags, uint32_t{kFlagAppend | kFlagPrint | kFlagSummary | kFlagEnergy});
  EXPECT_TRUE(settings.c && settings.d && settings.w);
  ASSERT_EQ(file_names.size(), 2u);
  EXPECT_STREQ(file_names[0], "a");
  EXPECT_STREQ(file_names[1], "b");
}

}  // namespace
}  // namespace vardelix::testing
