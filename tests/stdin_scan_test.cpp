// The four standard-input scanners, end to end and in process: jumps past
// whole buffers, windows across chunks, inputs longer than 2^32 bits, and
// results that do not depend on how the input arrives. The worked examples,
// empty and short inputs are rows of end_to_end_test.cpp.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/process_state.h"
#include "lines/sinks.h"
#include "observation/observation.h"
#include "scan/chunk_scanner.h"
#include "scan/stdin_scanners.h"
#include "test_support.h"
#include "window_reference.h"

namespace vardelix::testing {
namespace {

// Runs vardelix with standard input read from fd.
RunResult run_with_stdin(const std::vector<std::string>& args, int fd) {
  return run_vardelix(args, RunOptions{.input_fd = fd});
}

// Feeds the input through a pipe one byte per write.
RunResult run_with_byte_writes(const std::vector<std::string>& args, const std::string& input) {
  return run_vardelix(args, RunOptions{.input = input, .input_piece = 1});
}

struct RuleCase {
  const char* name;
  size_t input_size;
  WindowRule rule;
};

// Random inputs, larger than the 8192-byte buffer the runs use, so that
// windows, skips and ranges cross chunk boundaries.
const RuleCase kRuleCases[] = {
    {"bytes", 3000, {.m = 8}},
    {"odd windows with a jump", 20000, {.sb = 5, .m = 13, .j = 3}},
    {"odd windows with a jump, reversed", 20000, {.sb = 5, .m = 13, .j = 3, .reversed = true}},
    {"windows across chunks", 20000, {.sb = 7, .m = 70001, .reversed = true}},
    {"windows to an end bit", 20000, {.sb = 77, .m = 1000, .eb = 150000}},
    {"first window in a later chunk", 20000, {.sb = 70000, .m = 64, .j = 9000, .eb = 150000}},
    {"jump longer than the buffer", 40000, {.sb = 5, .m = 16, .j = 100000}},
    {"small end bit cuts the buffer", 3000, {.m = 8, .eb = 1000}},
    // A jump that would wrap the 32-bit window start ends the scan.
    {"wrapping jump", 3000, {.sb = 3, .m = 12, .j = 4294967295u}},
    {"range", 20000, {.sb = 3}},
    {"range to an end bit, reversed", 20000, {.sb = 19, .eb = 100000, .reversed = true}},
    {"range to an end bit beyond the input", 20000, {.sb = 70019, .eb = 1000000}},
};

TEST(StdinScanners, MatchTheWindowRuleHoweverTheInputArrives) {
  for (const auto& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    std::string input = random_bytes(c.input_size, static_cast<unsigned>(c.input_size) + c.rule.m);
    std::string expected = print_lines(reference_values(input, c.rule, InputKind::kStdin));
    ASSERT_NE(expected, "");
    std::vector<std::string> args = rule_args(c.rule);
    args.insert(args.begin(), {"-b", "8192"});
    RunResult whole = run_vardelix(args, input);
    EXPECT_EQ(whole.out, expected);
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(whole.status, 0);
    RunResult bytewise = run_with_byte_writes(args, input);
    EXPECT_EQ(bytewise.out, expected);
    EXPECT_EQ(bytewise.status, 0);
  }
}

TEST(StdinScanners, JumpLongerThanTheBufferGivesFourWindows) {
  // Starts 5, 100021, 200037, 300053; the fifth would start at 400069 > 320000.
  std::string input = random_bytes(40000, 7);
  WindowRule rule{.sb = 5, .m = 16, .j = 100000};
  std::vector<uint32_t> values = reference_values(input, rule, InputKind::kStdin);
  ASSERT_EQ(values.size(), 4u);
  RunResult r = run_vardelix({"-b", "8192", "-m", "16", "-j", "100000", "-B", "5"}, input);
  EXPECT_EQ(r.out, print_lines(values));
}

// Runs one scanner in a child process whose standard input is the file at
// input_path, with reads of at most `limit` bytes, and returns what the print
// sink wrote.
std::string scan_in_child(const std::string& input_path, const WindowRule& rule, size_t limit,
                          const ScratchDir& dir) {
  std::string out_path = dir.file("scan-out");
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    reset_process_state();
    reset_observation_state();
    settings.m = rule.m;
    settings.j = static_cast<uint32_t>(rule.j);
    settings.w = rule.reversed;
    f1.sb = static_cast<uint32_t>(rule.sb);
    f1.end_given = rule.eb != kNoEnd;
    f1.eb = f1.end_given ? static_cast<uint32_t>(rule.eb) : 0;
    f1.m = 8192;
    f1.buffer = static_cast<uint64_t*>(calloc(f1.m, 1));
    sb_byte = f1.sb / 8;
    sb_bit = f1.sb % 8;
    emission = kPrintEmission;
    tuning.chunk_read_limit = limit;
    scan_stdin(ScanRule{rule.m != 0, f1.end_given});
    flush_print_output();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read_file(out_path);
}

TEST(StdinScanners, ResultsDoNotDependOnTheReadSize) {
  ScratchDir dir;
  for (const auto& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    std::string input = random_bytes(c.input_size, static_cast<unsigned>(c.input_size) + c.rule.m + 1);
    std::string path = dir.write("input", input);
    std::string expected = print_lines(reference_values(input, c.rule, InputKind::kStdin));
    for (size_t limit : {1, 3, 8, 1001, 0}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(scan_in_child(path, c.rule, limit, dir), expected);
    }
  }
}

TEST(StdinScanners, InputLongerThan2To32Bits) {
  // A sparse file read as standard input: 2^29 + 400 bytes of zeros except
  // for ten 0xFF bytes beyond bit 2^32.
  ScratchDir dir;
  const uint64_t size = (uint64_t{1} << 29) + 400;
  const uint64_t ones_at = (uint64_t{1} << 29) + 250;  // bits 4294969296 .. 4294969375
  std::string path = dir.file("long");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  const std::string ones(10, '\xFF');
  ASSERT_EQ(pwrite(fd, ones.data(), ones.size(), static_cast<off_t>(ones_at)), 10);
  auto ones_between = [&](uint64_t a, uint64_t b) {
    uint64_t lo = std::max(a, 8 * ones_at), hi = std::min(b, 8 * (ones_at + ones.size()));
    return lo < hi ? hi - lo : 0;
  };
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, "0 " + std::to_string(ones_between(0, 8 * size)) + "\n"},
      // Windows 0 and 1 lie below 2^32 bits, window 2 begins at bit 4294969294.
      {{"-m", "1000", "-j", "2147483647"},
       "0 0\n1 0\n2 " + std::to_string(ones_between(4294969294ull, 4294970294ull)) + "\n"},
  };
  ASSERT_EQ(ones_between(4294969294ull, 4294970294ull), 80u);
  for (const auto& c : cases) {
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    RunResult r = run_with_stdin(c.args, fd);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
  close(fd);
}

// A single range over standard input, or over a file, with more ones than an
// Observation holds: one diagnostic and status 1 instead of a wrapped count.
// A little less still fits.
TEST(StdinScanners, RangeWithMoreOnesThanAnObservationHolds) {
  const size_t too_many = 537000000;  // 4296000000 ones
  int fd = memfd_create("ones", 0);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 20, '\xFF');
  for (size_t done = 0; done < too_many;) {
    size_t n = std::min(block.size(), too_many - done);
    ASSERT_EQ(write(fd, block.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  RunResult over = run_with_stdin({}, fd);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(strip_prefixes(over.err),
            "4296000000 ones from bit 0 to the end of input: more than an Observation holds; give -m or -E\n");
  EXPECT_EQ(over.status, 1);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  RunResult under = run_with_stdin({"-B", "1040000"}, fd);  // 4294960000 ones
  EXPECT_EQ(under.out, "0 4294960000\n");
  EXPECT_EQ(under.err, "");
  EXPECT_EQ(under.status, 0);
  // The same bytes as a file, named through /proc, read to its end: the same
  // diagnostic and the same count.
  const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  RunResult file_over = run_vardelix({path});
  EXPECT_EQ(file_over.out, "");
  EXPECT_EQ(strip_prefixes(file_over.err), strip_prefixes(over.err));
  EXPECT_EQ(file_over.status, 1);
  RunResult file_under = run_vardelix({"-B", "1040000", path});
  EXPECT_EQ(file_under.out, under.out);
  EXPECT_EQ(file_under.err, "");
  EXPECT_EQ(file_under.status, 0);
  close(fd);
}

}  // namespace
}  // namespace vardelix::testing
