// A terminating signal while the tool sleeps in a write to a full output
// pipe. Signals while it waits on standard input are rows of
// end_to_end_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
}  // namespace vardelix::testing
