// The command line: what each option stores (in process), the command lines
// that end with the usage text, and the accepted edge cases end to end.
#include "run/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "run/process_state.h"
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

const char* const kUsageLines =
    "Usage: vardelix [-acdepsw] [-n threads ] [-b buffer_size_bytes]\n"
    "\t[-B begin_bit] [-E end_bit] [-m m_bits_len] [-l c_bits_len]\n"
    "\t[-F first_result_set] [-L last_result_set] [-i interval_bits]\n"
    "\t[-o offs_bits] [-j jump_bits] [-P probability]\n"
    "\t[-G factor] [file1] [file2]\n";

TEST(CommandLine, RejectedCommandLinesGiveTheUsageText) {
  const std::vector<std::string> cases[] = {
      {"-m", "0"},
      {"-m", "abc"},
      {"-F", "0"},
      {"-L", "0"},
      {"-n", "0"},
      {"-G", "0"},
      {"-G", "3"},
      {"-P", "0"},
      {"-P", "1.5"},
      {"-P", "-0.5"},
      {"-F", "3", "-L", "2"},
      {"--"},
      {"--", "f"},
      {"-x"},
      {"-m"},
      {"-m", "8", "-b"},
      {"-E", "100", "-B", "50", "-m", "64"},
      {"-B", "100", "-E", "100"},
      {"-c", "-B", "100", "-E", "100", "f"},
      {"-c", "-B", "0", "-B", "7", "-E", "10", "-E", "7", "f"},
      {"-s", "f"},
      {"-a"},
      {"-j", "8"},
      {"-j", "0", "-m", "8"},
      {"-o", "8"},
      {"-o", "8", "-m", "8", "f"},
      {"-l", "8"},
      {"-i", "8"},
      {"-c", "-i", "0", "f"},
      {"-c", "f", "g", "h"},
  };
  ScratchDir dir;
  dir.write("f", "\xFF");
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run_vardelix(args, "\xFF", dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    size_t first_line = r.err.find('\n');
    ASSERT_NE(first_line, std::string::npos);
    EXPECT_THAT(r.err.substr(0, first_line), ::testing::HasSubstr("vardelix v.1.122"));
    EXPECT_EQ(r.err.substr(first_line + 1), kUsageLines);
  }
  // Nothing was written: no data file, no other file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CommandLine, AcceptedEdgeCases) {
  const std::string example("\xFF\x0F\xF0\xAA\x55", 5);
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"letters after a value letter are not examined", {"-mx", "8", "f"}, "0 8\n1 4\n2 4\n3 4\n4 4\n"},
      {"a lone minus is skipped", {"-", "-m", "8", "-", "f"}, "0 8\n1 4\n2 4\n3 4\n4 4\n"},
      {"a flag, then a value letter", {"-wB", "3", "-m", "8", "-j", "2", "f"}, "0 5\n1 7\n2 4\n"},
      {"a value that looks like an option", {"-B", "-m", "-m", "8", "f"}, "0 8\n1 4\n2 4\n3 4\n4 4\n"},
      {"a repeated option overwrites", {"-m", "8", "-m", "16", "f"}, "0 12\n1 8\n"},
      {"the second -B goes to the second stream", {"-B", "3", "-B", "7", "-m", "8", "-j", "2", "f"},
       "0 8\n1 1\n2 4\n"},
      {"the second -E goes to the second stream", {"-E", "30", "-E", "5", "-B", "3", "-m", "8", "-j", "2", "f"},
       "0 8\n1 1\n"},
      {"integer text read like atoi", {"-m", " +8abc", "f"}, "0 8\n1 4\n2 4\n3 4\n4 4\n"},
      {"-n 1000 with one file", {"-n", "1000", "-m", "8", "f"}, "0 8\n1 4\n2 4\n3 4\n4 4\n"},
      {"-P 1 and -G 2 are accepted", {"-P", "1", "-G", "2", "-m", "8", "f"}, "0 8\n1 4\n2 4\n3 4\n4 4\n"},
  };
  ScratchDir dir;
  dir.write("f", example);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_vardelix(c.args, "", dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace vardelix::testing
