#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace vardelix::testing {

const char* const kPrefixPattern = "vardelix [0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

void exec_vardelix(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(VARDELIX_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(VARDELIX_BINARY, argv.data());
  _exit(127);
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  for (int tries = 0; tries < 40000 && done == 0; ++tries) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(500);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run_vardelix(const std::vector<std::string>& args, const std::string& input, const std::string& cwd) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    exec_vardelix(args);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  RunResult result;
  size_t written = 0;
  bool in_open = true;
  if (input.empty()) {
    close(in[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; err_i = n++; }
    if (in_open) { fds[n] = {in[1], POLLOUT, 0}; in_i = n++; }
    if (poll(fds, n, -1) < 0) continue;
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t got = read(out[0], buf, sizeof buf);
      if (got <= 0) { out_open = false; close(out[0]); } else result.out.append(buf, got);
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t got = read(err[0], buf, sizeof buf);
      if (got <= 0) { err_open = false; close(err[0]); } else result.err.append(buf, got);
    }
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += w;
      if (w < 0 || written == input.size()) { close(in[1]); in_open = false; }
    }
  }
  if (in_open) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vardelix-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) abort();
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::string p = file(name);
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string strip_prefixes(const std::string& text) {
  static const std::regex prefix(std::string("^") + kPrefixPattern);
  std::istringstream in(text);
  std::string line, result;
  while (std::getline(in, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, prefix)) return "<bad prefix>";
    result += line.substr(match.length()) + "\n";
  }
  return result;
}

}  // namespace vardelix::testing
