// The progress line on a terminal: drawn on standard error when that is a
// terminal and the run lasts longer than about a second, erased at the end,
// absent when standard error is a file. And the note for a terminal on
// standard input. The terminal is a pseudo-terminal made by openpty.
#include "base/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "test_support.h"

namespace vardelix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Starts the binary with these descriptors as standard input and standard
// error; standard output goes to /dev/null.
pid_t spawn(const std::vector<std::string>& args, int in, int err) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int null = open("/dev/null", O_WRONLY);
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (isatty(err)) ioctl(err, TIOCSCTTY, 0);
    // Nothing else inherited: the write end of the feeding pipe would keep
    // standard input from ever ending.
    close_range(3, ~0u, 0);
    std::vector<char*> argv{const_cast<char*>(VARDELIX_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Whatever is readable on fd now, appended to text.
void read_available(int fd, std::string& text) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return;
    text.append(buf, static_cast<size_t>(got));
  }
}

// Feeds 64 KiB pieces into `feed` for about `seconds`, then closes it, while
// collecting what the terminal's master side shows (master -1: none).
// Returns the exit status.
int feed_slowly(pid_t pid, int feed, double seconds, int master, std::string& shown) {
  const std::string piece(65536, '\x5A');
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    EXPECT_EQ(write(feed, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    if (master >= 0) read_available(master, shown);
    usleep(20000);
  }
  close(feed);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (master >= 0) read_available(master, shown);
    usleep(10000);
  }
  if (master >= 0) read_available(master, shown);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Progress, DrawnOnATerminalAndErasedAtTheEnd) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  pid_t pid = spawn({"-m", "8", "-s"}, feed[0], slave);
  close(feed[0]);
  close(slave);
  std::string shown;
  EXPECT_EQ(feed_slowly(pid, feed[1], 2.0, master, shown), 0);
  close(master);
  // At least one line "vardelix: <bytes> read from standard input, <rate>/s",
  // each drawn from the line's start and clearing the rest of it...
  const std::string kLineStart = "\rvardelix: ";
  ASSERT_NE(shown.find(kLineStart), std::string::npos) << shown;
  EXPECT_NE(shown.find(" read from standard input, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s\033[K"), std::string::npos) << shown;
  // ... and erased at the end: nothing after the erasure.
  EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;
  // Not one newline: the line is redrawn in place.
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
}

// The total of a file's line is the bytes in play, from the begin bit's
// byte to the end bit's: 16 GiB of a 32 GiB (sparse) file here, more than
// the fastest counting gets through before the first line (a second in).
// The run is interrupted once the line has shown.
TEST(Progress, FileTotalFollowsTheBeginAndEndBits) {
  ScratchDir dir;
  const std::string path = dir.file("big");
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{32} << 30), 0);
    close(fd);
  }
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int null_in = open("/dev/null", O_RDONLY);
  pid_t pid = spawn({"-m", "3", "-s", "-B", "68719476736", "-E", "206158430208", path}, null_in, slave);
  close(null_in);
  close(slave);
  std::string shown;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (shown.find(" read (") == std::string::npos && Clock::now() < deadline) {
    read_available(master, shown);
    usleep(10000);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  read_available(master, shown);
  close(master);
  ASSERT_NE(shown.find(" read ("), std::string::npos) << shown;
  EXPECT_NE(shown.find(" of 16.00 GiB read ("), std::string::npos) << shown;
  EXPECT_EQ(shown.find(" of 32.00 GiB"), std::string::npos) << shown;
}

TEST(Progress, NoTraceWhenStandardErrorIsAFile) {
  ScratchDir dir;
  const std::string path = dir.file("err");
  int err = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  pid_t pid = spawn({"-m", "8", "-s"}, feed[0], err);
  close(feed[0]);
  close(err);
  std::string unused;
  EXPECT_EQ(feed_slowly(pid, feed[1], 2.0, -1, unused), 0);
  EXPECT_EQ(read_file(path), "");
}

TEST(Progress, ATerminalOnStandardInputIsNamedOnceAndCtrlDEndsIt) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = spawn({"-m", "8"}, slave, slave);
  close(slave);
  std::string shown;
  const std::string kNote =
      "vardelix: reading binary data from the terminal; end it with Ctrl-D (or name a file, or use < file)";
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (shown.find(kNote) == std::string::npos && Clock::now() < deadline) {
    read_available(master, shown);
    usleep(10000);
  }
  ASSERT_NE(shown.find(kNote), std::string::npos) << shown;
  // End of input, as a user types it at the start of a line.
  ASSERT_EQ(write(master, "\x04", 1), 1);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
    read_available(master, shown);
    usleep(10000);
  }
  read_available(master, shown);
  close(master);
  ASSERT_TRUE(WIFEXITED(status)) << shown;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Said once.
  EXPECT_EQ(shown.find(kNote), shown.rfind(kNote));
}

// The time of a run extrapolated from its first steps, on a clock of our
// own: each read of it costs 2.5 us (a system call, as the processor clock
// costs on some machines), each step what the case says. The estimate is
// the steps' time, whatever the reads cost.
double fake_now = 0;
double fake_step_seconds = 0;
double fake_first_step_seconds = 0;
double fake_clock() {
  fake_now += 2.5e-6;
  return fake_now;
}
void fake_step(uint64_t k) { fake_now += k == 0 ? fake_first_step_seconds : fake_step_seconds; }

TEST(Estimate, ExtrapolatesTheStepsNotTheClock) {
  struct {
    const char* what;
    uint64_t total;
    double step, first_step;
  } const cases[] = {
      {"shifts of a small ring", 1000000000, 1e-8, 1e-8},
      {"a cold first step", 1000000000, 1e-8, 3e-3},
      {"long steps", 100000, 1e-3, 1e-3},
      {"fewer steps than the span takes", 1000, 1e-8, 1e-8},
      {"one step", 1, 2e-2, 2e-2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_now = 1000;
    fake_step_seconds = c.step;
    fake_first_step_seconds = c.first_step;
    const double expected = c.step * static_cast<double>(c.total);
    const double estimate = vardelix::extrapolate_seconds(c.total, 0.02, fake_step, fake_clock);
    EXPECT_NEAR(estimate, expected, expected * 0.01);
  }
}

}  // namespace
}  // namespace vardelix::testing
