// A terminating signal while the tool waits on standard input that stays
// open: the process ends with the signal number as its status, flushes what
// it printed, and with -d says so on standard error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace vardelix::testing {
namespace {

bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close_paren = all.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= all.size() ? '?' : all[close_paren + 2];
}

// Starts vardelix, writes `input` to its standard input and keeps it open;
// once the process catches the signal, has read everything and sleeps, sends
// the signal.
RunResult interrupt_while_waiting(const std::vector<std::string>& args, const std::string& input, int sig) {
  ScratchDir dir;
  std::string out = dir.file("out"), err = dir.file("err");
  int in[2];
  if (pipe(in) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(in[0], 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    close(in[0]);
    close(in[1]);
    exec_vardelix(args);
  }
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) abort();
  // Waiting on the process's state is not a time limit: the loop only gives
  // up after many seconds so that a broken build cannot hang the suite.
  bool ready = false;
  for (int tries = 0; tries < 20000 && !ready; ++tries) {
    int unread = -1;
    ioctl(in[0], FIONREAD, &unread);
    ready = catches(pid, sig) && unread == 0 && state_of(pid) == 'S';
    if (!ready) usleep(500);
  }
  EXPECT_TRUE(ready) << "vardelix never waited on standard input";
  kill(pid, sig);
  RunResult r;
  r.status = wait_for_exit(pid);
  EXPECT_NE(r.status, -1) << "vardelix did not end on the signal";
  close(in[0]);
  close(in[1]);
  r.out = read_file(out);
  r.err = read_file(err);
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
    std::string err = dir.file("err");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null_in = open("/dev/null", O_RDONLY);
      if (e < 0 || null_in < 0 || dup2(null_in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(e, 2) < 0) _exit(127);
      close(out[0]);
      close(out[1]);
      exec_vardelix(args);
    }
    close(out[1]);
    bool blocked = false;
    for (int tries = 0; tries < 20000 && !blocked; ++tries) {
      int unread = 0;
      ioctl(out[0], FIONREAD, &unread);
      blocked = catches(pid, SIGINT) && unread >= 65536 && state_of(pid) == 'S';
      if (!blocked) usleep(500);
    }
    EXPECT_TRUE(blocked) << "vardelix never filled its output pipe";
    kill(pid, SIGINT);
    int status = wait_for_exit(pid);
    close(out[0]);  // workers still writing end on the broken worker pipe
    EXPECT_EQ(status, SIGINT) << "vardelix did not end on the signal";
    EXPECT_EQ(strip_prefixes(read_file(err)), "exit on signal 2\n");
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

// A large autocorrelation transforms in a helper process, which cannot stop
// between safe points: a signal still ends the run (with its number as the
// status), and the helper does not outlive it.
TEST(Signals, EndALargeTransformAndItsHelper) {
  ScratchDir dir;
  std::string ring = dir.write("ring.bin", random_bytes(1 << 22, 13));  // 2^25 bits
  std::string err = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    if (e < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    exec_vardelix({"-d", "-c", "-s", ring});
  }
  std::vector<pid_t> helpers;
  for (int tries = 0; tries < 40000 && helpers.empty(); ++tries) {
    helpers = children_of(pid);
    if (helpers.empty()) usleep(500);
  }
  ASSERT_EQ(helpers.size(), 1u) << "no helper process appeared";
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_for_exit(pid), SIGTERM);
  EXPECT_EQ(strip_prefixes(read_file(err)), "exit on signal 15\n");
  // The helper is killed when its parent dies; then it is reaped or a zombie.
  bool gone = false;
  for (int tries = 0; tries < 40000 && !gone; ++tries) {
    char state = state_of(helpers[0]);
    gone = state == '?' || state == 'Z' || state == 'X';
    if (!gone) usleep(500);
  }
  EXPECT_TRUE(gone) << "the helper outlived the run";
}

}  // namespace
}  // namespace vardelix::testing
