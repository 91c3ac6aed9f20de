// A terminating signal while the tool sleeps in a write to a full output
// pipe. Signals while it waits on standard input are rows of
// end_to_end_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

namespace vardelix::testing {
namespace {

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

// The child processes of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> kids;
  pid_t kid;
  while (list >> kid) kids.push_back(kid);
  return kids;
}

// A process's state letter, '?' once it is gone.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close_paren = all.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= all.size() ? '?' : all[close_paren + 2];
}

// Whether a process has ended (reaped, or a zombie until it is), waiting for
// it a while: a hang guard, not a time limit on the tool.
bool ends(pid_t pid) {
  for (int tries = 0; tries < 60000; ++tries) {
    char state = state_of(pid);
    if (state == '?' || state == 'Z' || state == 'X') return true;
    usleep(500);
  }
  return false;
}

// A large autocorrelation transforms in a helper process, which cannot stop
// between safe points: a signal still ends the run (with its number as the
// status), and the helper does not outlive it.
TEST(Signals, EndALargeTransformAndItsHelper) {
  ScratchDir dir;
  std::string ring = dir.write("ring.bin", random_bytes(1 << 22, 13));  // 2^25 bits
  Process run({"-d", "-c", "-s", ring}, RunOptions{.time_bound = std::chrono::seconds(120)});
  std::vector<pid_t> helpers;
  EXPECT_TRUE(run.wait_until([&] {
    helpers = children_of(run.pid());
    return !helpers.empty();
  })) << "no helper process appeared";
  ASSERT_EQ(helpers.size(), 1u);
  run.send(SIGTERM);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, SIGTERM);
  EXPECT_EQ(strip_prefixes(r.err), "exit on signal 15\n");
  // Killed when its parent dies; then reaped, or a zombie until it is.
  EXPECT_TRUE(ends(helpers[0])) << "the helper outlived the run";
}

}  // namespace
}  // namespace vardelix::testing
