// A terminating signal while the tool waits on standard input that stays
// open: the process ends with the signal number as its status, flushes what
// it printed, and with -d says so on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "test_support.h"

namespace vardelix::testing {
namespace {

// Starts vardelix, writes `input` to its standard input and keeps it open;
// once the process catches the signal, has read everything and sleeps, sends
// the signal.
RunResult interrupt_while_waiting(const std::vector<std::string>& args, const std::string& input, int sig) {
  Process run(args, RunOptions{.input = input, .hold_input_open = true, .time_bound = std::chrono::seconds(60)});
  EXPECT_TRUE(run.wait_until([&] { return run.waits_for_input(sig); })) << "vardelix never waited on standard input";
  run.send(sig);
  RunResult r = run.finish();
  EXPECT_FALSE(r.timed_out) << "vardelix did not end on the signal";
  return r;
}

TEST(Signals, EndTheWaitOnStandardInput) {
  struct {
    const char* name;
    int sig;
    std::vector<std::string> args;
    std::string in;
    std::string out;
    std::string err;  // without the timestamp prefixes
  } cases[] = {
      {"interrupt", SIGINT, {}, "", "", ""},
      {"interrupt with -d", SIGINT, {"-d"}, "", "", "exit on signal 2\n"},
      {"-n without workers stays silent", SIGINT, {"-d", "-n", "3"}, "", "", ""},
      {"printed windows are flushed", SIGINT, {"-m", "8"}, "\xFF\x0F\xF0", "0 8\n1 4\n2 4\n", ""},
      {"a window that spans the wait", SIGINT, {"-d", "-m", "16", "-E", "1000"}, "\xFF\x0F\xF0",
       "0 12\n", "exit on signal 2\n"},
      {"terminate", SIGTERM, {"-d", "-B", "3"}, "\xFF", "", "exit on signal 15\n"},
      {"hang-up", SIGHUP, {"-d"}, "", "", "exit on signal 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = interrupt_while_waiting(c.args, c.in, c.sig);
    EXPECT_EQ(r.status, c.sig);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(strip_prefixes(r.err), c.err);
  }
}

// Standard output is a pipe nobody reads: once it is full, the tool (the
// parent, with workers) sleeps in a write. A signal must still end it, with
// the signal number as its status and, with -d, the one exit line.
TEST(Signals, EndAWriteToAFullOutputPipe) {
  ScratchDir dir;
  std::string input = dir.write("in.bin", random_bytes(1 << 21, 12));
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-n", "2"}}) {
    std::vector<std::string> args{"-d", "-m", "8", input, input};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(args.size());
    Process run(args,
                RunOptions{.input_path = "/dev/null", .hold_output = true, .time_bound = std::chrono::seconds(60)});
    EXPECT_TRUE(run.wait_until([&run] {
      return run.catches(SIGINT) && run.unread_output() >= 65536 && run.state() == 'S';
    })) << "vardelix never filled its output pipe";
    run.send(SIGINT);
    // Workers still writing end on the broken worker pipe.
    RunResult r = run.finish();
    EXPECT_EQ(r.status, SIGINT) << "vardelix did not end on the signal";
    EXPECT_EQ(strip_prefixes(r.err), "exit on signal 2\n");
  }
}

}  // namespace
}  // namespace vardelix::testing
