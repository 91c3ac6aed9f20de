#include "run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vardelix::testing {
namespace {

[[noreturn]] void child_fails(const char* what) {
  const char prefix[] = "cannot start vardelix: ";
  [[maybe_unused]] ssize_t ignored = write(2, prefix, sizeof prefix - 1);
  ignored = write(2, what, strlen(what));
  ignored = write(2, "\n", 1);
  _exit(127);
}

// In the forked child: only async-signal-safe calls, on data prepared
// before the fork.
[[noreturn]] void start_child(int in_fd, int out_fd, int err_fd, const RunOptions& o, char* const* argv,
                              char* const* envp) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &action, nullptr);  // KILL, STOP and the like refuse
  action.sa_handler = SIG_IGN;
  for (int sig : o.ignored_signals) sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!o.input_path.empty()) {
    in_fd = open(o.input_path.c_str(), O_RDONLY);
    if (in_fd < 0) child_fails("open of the standard-input file");
  }
  if (!o.output_path.empty()) {
    out_fd = open(o.output_path.c_str(), O_WRONLY);
    if (out_fd < 0) child_fails("open of the standard-output file");
  }
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) child_fails("dup2");
  for (int fd : o.closed_descriptors) close(fd);
  // Nothing else the test process holds (descriptors of the test runner
  // without close-on-exec) reaches the tool: its descriptor count is its own.
  syscall(SYS_close_range, 3u, ~0u, 0u);
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) child_fails("chdir");
  for (const ResourceLimit& limit : o.limits) {
    const struct rlimit value = {limit.value, limit.value};
    if (setrlimit(limit.resource, &value) != 0) child_fails("setrlimit");
  }
  if (envp != nullptr) {
    execve(argv[0], argv, envp);
  } else {
    execv(argv[0], argv);
  }
  child_fails("exec");
}

// Blocks SIGPIPE in this thread while it lives, and takes a SIGPIPE that a
// write to a pipe without reader raised: the write then just fails with EPIPE.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    const timespec zero = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const RunOptions& options)
    : options_(options), deadline_(std::chrono::steady_clock::now() + options.time_bound) {
  std::vector<char*> argv{const_cast<char*>(VARDELIX_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options_.environment) {
    for (auto& e : *options_.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // Our ends are closed on exec, so that no other run started meanwhile (by
  // another thread) inherits them.
  int in[2] = {-1, -1}, out[2], err[2];
  const bool input_pipe = options_.input_path.empty() && options_.input_fd < 0;
  if ((input_pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) abort();
  if (options_.output_terminal) {
    // out[0] the terminal's master side, out[1] the process's side.
    if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) abort();
    struct termios raw;
    if (tcgetattr(out[1], &raw) != 0) abort();
    cfmakeraw(&raw);
    tcsetattr(out[1], TCSANOW, &raw);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    fcntl(out[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    abort();
  }
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    start_child(input_pipe ? in[0] : options_.input_fd, out[1], err[1], options_, argv.data(),
                options_.environment ? envp.data() : nullptr);
  }
  if (input_pipe) close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  // Readable once the process has ended; without it, ended() is polled.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (options_.input.empty() && !options_.hold_input_open) close_input();
}

Process::~Process() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int* fd : {&in_, &out_, &err_, &pidfd_}) close_fd(*fd);
}

void Process::close_input() { close_fd(in_); }

void Process::reap(int wait_status) {
  reaped_ = true;
  if (WIFSIGNALED(wait_status)) {
    result_.term_signal = WTERMSIG(wait_status);
    result_.status = 128 + result_.term_signal;
  } else {
    result_.status = WEXITSTATUS(wait_status);
  }
}

bool Process::ended() {
  if (reaped_) return true;
  int wait_status = 0;
  if (waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
  reap(wait_status);
  return true;
}

void Process::read_available(int& fd, std::string& into) {
  char buf[65536];
  while (fd >= 0) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(fd);
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

void Process::write_input() {
  SigpipeBlocked guard;
  while (in_ >= 0 && written_ < options_.input.size()) {
    const size_t left = options_.input.size() - written_;
    const size_t piece = options_.input_piece == 0 ? left : std::min(left, options_.input_piece);
    const ssize_t w = write(in_, options_.input.data() + written_, piece);
    if (w > 0) {
      written_ += static_cast<size_t>(w);
    } else if (errno == EAGAIN) {
      return;  // the pipe is full
    } else if (errno != EINTR) {
      close_input();  // the process no longer reads (EPIPE)
    }
  }
  if (written_ == options_.input.size() && !options_.hold_input_open) close_input();
}

bool Process::step(int timeout_ms) {
  struct pollfd fds[4];
  int n = 0, in_at = -1, out_at = -1, err_at = -1;
  const size_t pending = in_ >= 0 ? options_.input.size() - written_ : 0;
  if (pending > 0) {
    fds[n] = {in_, POLLOUT, 0};
    in_at = n++;
  }
  if (out_ >= 0 && !options_.hold_output) {
    fds[n] = {out_, POLLIN, 0};
    out_at = n++;
  }
  if (err_ >= 0) {
    fds[n] = {err_, POLLIN, 0};
    err_at = n++;
  }
  if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
  poll(fds, n, pidfd_ >= 0 ? timeout_ms : std::min(timeout_ms, 1));
  if (in_at >= 0 && fds[in_at].revents != 0) write_input();
  if (out_at >= 0 && fds[out_at].revents != 0) read_available(out_, result_.out);
  if (err_at >= 0 && fds[err_at].revents != 0) read_available(err_, result_.err);
  return !ended();
}

bool Process::wait_until(const std::function<bool()>& ready) {
  while (!ready()) {
    if (reaped_ || std::chrono::steady_clock::now() >= deadline_) return false;
    step(1);
  }
  return true;
}

bool Process::catches(int sig) const {
  const std::string status = proc_file(pid_, "status");
  const size_t at = status.find("\nSigCgt:");
  if (reaped_ || at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 8), nullptr, 16) >> (sig - 1)) & 1;
}

char Process::state() const {
  const std::string stat = proc_file(pid_, "stat");
  const size_t close_paren = stat.rfind(')');
  if (reaped_ || close_paren == std::string::npos || close_paren + 2 >= stat.size()) return '?';
  return stat[close_paren + 2];
}

size_t Process::unread_input() const {
  int unread = 0;
  if (in_ < 0 || ioctl(in_, FIONREAD, &unread) != 0) return SIZE_MAX;
  return static_cast<size_t>(unread);
}

size_t Process::unread_output() const {
  int unread = 0;
  if (out_ < 0 || ioctl(out_, FIONREAD, &unread) != 0) return 0;
  return static_cast<size_t>(unread);
}

bool Process::waits_for_input(int sig) const {
  return written_ == options_.input.size() && unread_input() == 0 && catches(sig) && state() == 'S';
}

void Process::send(int sig) {
  if (!reaped_) kill(pid_, sig);
}

RunResult Process::finish() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  while (!reaped_) {
    const auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      kill(pid_, SIGKILL);
      int wait_status = 0;
      waitpid(pid_, &wait_status, 0);
      reap(wait_status);
      result_.status = -1;
      result_.timed_out = true;
      ADD_FAILURE() << "vardelix ran longer than " << options_.time_bound.count() << " s and was killed";
      break;
    }
    step(static_cast<int>(std::min<int64_t>(duration_cast<milliseconds>(left).count() + 1, 1000)));
  }
  // Everything the process wrote is in the pipes now. Workers it left behind
  // may hold them open still: read what is there, not up to their end.
  read_available(out_, result_.out);
  read_available(err_, result_.err);
  for (int* fd : {&in_, &out_, &err_}) close_fd(*fd);
  return result_;
}

RunResult run_vardelix(const std::vector<std::string>& args, const RunOptions& options) {
  return Process(args, options).finish();
}

RunResult run_vardelix(const std::vector<std::string>& args, const std::string& input, const std::string& cwd) {
  RunOptions options;
  options.input = input;
  options.cwd = cwd;
  return run_vardelix(args, options);
}

}  // namespace vardelix::testing
