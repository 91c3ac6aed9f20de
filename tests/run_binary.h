// Running the vardelix binary end to end: the one way the tests start it.
// A run gets its arguments, standard input (bytes, a file or a descriptor),
// working directory, environment and resource limits, and is bounded in time;
// it returns standard output, standard error and how the process ended.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vardelix::testing {

struct RunResult {
  std::string out{};       // standard output
  std::string err{};       // standard error
  int status = -1;         // exit status, 128 + signal when killed by one, -1 after the time bound
  int term_signal = 0;     // the signal that ended the process, 0 after a normal exit
  bool timed_out = false;  // killed for running longer than its time bound
};

struct ResourceLimit {
  int resource;  // RLIMIT_FSIZE, RLIMIT_AS, RLIMIT_NOFILE, ...
  rlim_t value;  // both the soft and the hard limit
};

struct RunOptions {
  // Standard input: these bytes through a pipe, closed once they are written
  // (at once when empty)...
  std::string input{};
  // ... or, when given, this file ...
  std::string input_path{};
  // ... or, when not -1, this open descriptor (a pipe, a memfd, a file).
  int input_fd = -1;
  // Nonzero: `input` is written in pieces of at most this many bytes, each in
  // a write of its own, so the process may see it arrive in small reads.
  size_t input_piece = 0;
  // The pipe stays open after `input` until the process has ended, so that the
  // process never sees the end of its input.
  bool hold_input_open = false;
  // Standard output is read only after the process has ended (what the pipe
  // holds): until then a full pipe blocks the process's writes.
  bool hold_output = false;
  // When given, standard output is this file (e.g. /dev/full) instead of a
  // pipe; the result's `out` is then empty.
  std::string output_path{};
  // When set, standard output is a terminal (a pseudo-terminal in raw mode,
  // so the lines come back as written), read as the pipe would be.
  bool output_terminal = false;
  // Of 0, 1 and 2: closed in the process before it starts, as `<&-` does.
  std::vector<int> closed_descriptors{};
  std::string cwd{};  // working directory; empty: the test's own
  std::vector<ResourceLimit> limits{};
  std::vector<int> ignored_signals{};  // e.g. SIGXFSZ, so a write past RLIMIT_FSIZE fails with EFBIG
  // The whole environment ("NAME=value" each); unset: the test's environment.
  std::optional<std::vector<std::string>> environment{};
  // A run still going after this long is killed and the test fails: a hang
  // guard, not a speed goal.
  std::chrono::seconds time_bound{300};
};

// A run of the binary in progress, for tests that act while it runs (send a
// signal once it waits, watch a pipe fill). The child's descriptors are set
// up as RunOptions says; every signal starts at its default disposition.
class Process {
 public:
  Process(const std::vector<std::string>& args, const RunOptions& options = {});
  ~Process();  // kills and reaps a process that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Keeps feeding standard input and reading the output pipes (unless held)
  // until ready() holds; false if the process ended or the time bound passed
  // first.
  bool wait_until(const std::function<bool()>& ready);
  // Whether the process catches signal sig (has a handler installed).
  bool catches(int sig) const;
  // The process's state letter ('R', 'S', 'D', ...), '?' when gone.
  char state() const;
  // Bytes of standard input written into the pipe that the process has not
  // read yet; SIZE_MAX when standard input is not such a pipe or is closed.
  size_t unread_input() const;
  // Bytes waiting in the standard output pipe.
  size_t unread_output() const;
  // True once it handles sig, has read all of `input` and sleeps: it waits
  // for more input.
  bool waits_for_input(int sig) const;

  // Standard error read so far (while waiting, the pipe is read as it fills).
  const std::string& error_so_far() const { return result_.err; }

  void send(int sig);
  // Writes the rest of `input`, reads the output and waits for the end;
  // after the time bound kills the process and fails the test.
  RunResult finish();

 private:
  bool step(int timeout_ms);  // one round of I/O; false once the process has ended
  bool ended();
  void read_available(int& fd, std::string& into);
  void write_input();  // as much of `input` as the pipe takes now
  void close_input();
  void reap(int wait_status);

  RunOptions options_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;  // our ends of the pipes
  size_t written_ = 0;
  bool reaped_ = false;
  std::chrono::steady_clock::time_point deadline_;
  RunResult result_;
};

// Runs vardelix to its end with these arguments and options.
RunResult run_vardelix(const std::vector<std::string>& args, const RunOptions& options);
// The same with standard input `input` and working directory cwd.
RunResult run_vardelix(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& cwd = "");

}  // namespace vardelix::testing
