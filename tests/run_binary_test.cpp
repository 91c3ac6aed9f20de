// The run helper's own promises, which the end-to-end tests lean on without
// showing them: a run past its time bound is killed and fails the test;
// standard input arrives however it is given; resource limits and default
// signal dispositions reach the process.
#include "run_binary.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "test_support.h"

namespace vardelix::testing {
namespace {

TEST(RunBinary, KillsARunThatOutlivesItsTimeBound) {
  RunResult r;
  // Standard input stays open and empty: the run waits for ever.
  EXPECT_NONFATAL_FAILURE(
      r = run_vardelix({"-m", "8"}, RunOptions{.hold_input_open = true, .time_bound = std::chrono::seconds(1)}),
      "ran longer than 1 s");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(RunBinary, StandardInputFromBytesAFileADescriptorOrPieces) {
  ScratchDir dir;
  const std::string bytes("\xFF\x0F\x01", 3);
  const std::string path = dir.write("in", bytes);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const struct {
    const char* name;
    RunOptions options;
  } cases[] = {
      {"bytes", RunOptions{.input = bytes}},
      {"a file", RunOptions{.input_path = path}},
      {"a descriptor", RunOptions{.input_fd = fd}},
      {"one byte per write", RunOptions{.input = bytes, .input_piece = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_vardelix({"-m", "8"}, c.options);
    EXPECT_EQ(r.out, "0 8\n1 4\n2 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.term_signal, 0);
  }
  close(fd);
}

TEST(RunBinary, LimitsAndDefaultSignalDispositionsReachTheProcess) {
  // No file may grow. The tool ignores SIGXFSZ itself (a write past the
  // limit fails with EFBIG and is reported), so the default disposition is
  // seen on the limit, not on the tool: it still ends normally.
  ScratchDir killed;
  RunResult r = run_vardelix({"-m", "8", "-a"},
                             RunOptions{.input = "\x01", .cwd = killed.path(), .limits = {{RLIMIT_FSIZE, 0}}});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_prefixes(r.err), "write(vardelix.dat,16): File too large\n");
  EXPECT_EQ(read_file(killed.file("vardelix.dat")), "");
  // A signal left at its default by the harness ends the process.
  Process run({"-m", "8"}, RunOptions{.hold_input_open = true});
  EXPECT_TRUE(run.wait_until([&run] { return run.catches(SIGINT); }));
  EXPECT_FALSE(run.catches(SIGUSR1));
  run.send(SIGUSR1);
  EXPECT_EQ(run.finish().term_signal, SIGUSR1);
  // Ignored, the write fails instead and the run ends normally.
  ScratchDir refused;
  r = run_vardelix({"-m", "8", "-a"}, RunOptions{.input = "\x01",
                                                 .cwd = refused.path(),
                                                 .limits = {{RLIMIT_FSIZE, 0}},
                                                 .ignored_signals = {SIGXFSZ}});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_prefixes(r.err), "write(vardelix.dat,16): File too large\n");
}

}  // namespace
}  // namespace vardelix::testing
