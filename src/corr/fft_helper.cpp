#include "corr/fft_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/diagnostics.h"
#include "base/progress.h"

namespace vardelix {

Helper start_helper(const std::function<void(int)>& body) {
  int fds[2];
  if (pipe(fds) != 0) exit_run(-errno);
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  // The child is waited for (child-exit signals are ignored otherwise), so
  // that its resource use counts as this run's and its end can be told.
  signal(SIGCHLD, SIG_DFL);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) exit_run(-errno);
  if (pid == 0) {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM}) signal(sig, SIG_DFL);
    // Out of memory, the helper ends by SIGABRT, which the parent tells
    // apart; it never runs the parent's exit path.
    std::set_new_handler(nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    body(fds[1]);
    _exit(1);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

bool read_from_helper(int fd, void* to, uint64_t bytes) {
  char* p = static_cast<char*>(to);
  while (bytes > 0) {
    struct pollfd ready = {fd, POLLIN, 0};
    at_safe_point();
    progress_poll();
    // The time-out bounds the wait for a signal that slips in before poll.
    if (poll(&ready, 1, 100) <= 0) continue;
    ssize_t got = read(fd, p, bytes < (1u << 20) ? bytes : (1u << 20));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    bytes -= static_cast<uint64_t>(got);
  }
  return true;
}

bool read_helper_code(const Helper& helper, bool& died, FftResult& result) {
  char code = kInexact;
  died = !read_from_helper(helper.fd, &code, 1);
  if (died) return false;
  if (code == kNoMemory) result.fail("no memory for the transform (%s)", strerror(ENOMEM));
  if (code == kInexact) result.fail("the transform's values were not exact");
  return code == kExact;
}

void finish_helper(const Helper& helper, bool failed, FftResult& result) {
  close(helper.fd);
  int status = 0;
  while (waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {}
  signal(SIGCHLD, SIG_IGN);
  if (!failed) return;
  if (WIFSIGNALED(status)) {
    result.fail("the transform's helper process ended by signal %d (%s)", WTERMSIG(status),
                strsignal(WTERMSIG(status)));
  } else {
    result.fail("the transform's helper process ended with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
}

}  // namespace vardelix
