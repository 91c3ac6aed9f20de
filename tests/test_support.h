// Helpers shared by the tests: running the real binary end to end, and
// scratch directories and files.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace vardelix::testing {

struct RunResult {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status, or 128 + signal when killed
};

// Runs the vardelix binary with these arguments in directory cwd (the
// current directory when empty), feeding `input` on standard input.
RunResult run_vardelix(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& cwd = "");

// In a forked child whose descriptors are set up: replaces the process with
// vardelix and these arguments (exit status 127 if that fails).
[[noreturn]] void exec_vardelix(const std::vector<std::string>& args);

// Waits for a child to end and returns its status as RunResult::status does.
// A child still running after many seconds is killed and -1 returned, so a
// hang fails the test instead of stalling the suite.
int wait_for_exit(pid_t pid);

// A fresh empty directory under the system's temporary directory, removed
// with its contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to a file in the directory and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
std::string random_bytes(size_t n, unsigned seed);

// Matches the diagnostic prefix "vardelix MM/DD/YYYY HH:MM:SS " at the start
// of every line of text and returns the text with the prefixes removed;
// returns "<bad prefix>" when a line lacks it.
std::string strip_prefixes(const std::string& text);

// The prefix's pattern, for EXPECT_THAT(..., MatchesRegex(...)).
extern const char* const kPrefixPattern;

}  // namespace vardelix::testing
