// The four file scanners end to end: chunked counting against the window
// rule, and a file above the mapping cap. The worked examples, numbering
// across files and files that cannot be used are rows of end_to_end_test.cpp.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"
#include "window_reference.h"

namespace vardelix::testing {
namespace {

TEST(FileScanners, MatchTheWindowRule) {
  struct {
    const char* name;
    std::vector<size_t> sizes;  // one random file each
    WindowRule rule;
  } cases[] = {
      {"range over two files", {100, 57}, {.sb = 3}},
      {"range to an end bit needs every byte of it", {12, 13, 12}, {.eb = 100}},
      {"range over many chunks", {100000}, {}},
      {"range from a later chunk, reversed", {100000}, {.sb = 70003, .reversed = true}},
      {"range to an end bit across chunks", {20000}, {.sb = 9, .eb = 150001}},
      {"windows across two chunks", {20000}, {.sb = 5, .m = 70001}},
      {"windows across two chunks, reversed", {20000}, {.sb = 5, .m = 70001, .reversed = true}},
      {"odd windows with a jump over several files", {3000, 17, 2999}, {.sb = 7, .m = 13, .j = 5}},
      {"jump longer than the buffer", {40000}, {.sb = 5, .m = 16, .j = 100000}},
      {"windows to an end bit", {20000, 30}, {.sb = 77, .m = 1000, .j = 24, .eb = 150000}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = rule_args(c.rule);
    args.insert(args.begin(), {"-b", "8192"});
    std::vector<uint32_t> expected;
    for (size_t f = 0; f < c.sizes.size(); ++f) {
      std::string bytes = random_bytes(c.sizes[f], static_cast<unsigned>(c.sizes[f] * 7 + f));
      args.push_back(dir.write("in" + std::to_string(f), bytes));
      for (uint32_t v : reference_values(bytes, c.rule, InputKind::kFile)) expected.push_back(v);
    }
    ASSERT_FALSE(expected.empty());
    RunResult r = run_vardelix(args);
    EXPECT_EQ(r.out, print_lines(expected));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(FileScanners, FileAboveTheMappingCap) {
  // A sparse file of 2^32 + 100 bytes. With m = 1000 only the first
  // 2^29 - 126 bytes belong to the stream, whose end bit is 2^32 - 1008.
  // Ones are placed on both sides of that end.
  ScratchDir dir;
  const uint64_t cap = (uint64_t{1} << 29) - 126;
  const uint64_t ones_from = cap - 200, ones_to = cap + 200;  // bytes
  std::string path = dir.file("sparse");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>((uint64_t{1} << 32) + 100)), 0);
  const std::string ones(ones_to - ones_from, '\xFF');
  ASSERT_EQ(pwrite(fd, ones.data(), ones.size(), static_cast<off_t>(ones_from)),
            static_cast<ssize_t>(ones.size()));
  close(fd);
  // Windows from bit 2^32 - 4008; the ones the stream holds are bits
  // [8 x ones_from, 8 x cap).
  auto expected = [&](uint64_t sb) {
    std::string out;
    uint32_t index = 0;
    for (uint64_t s = sb; s + 1000 <= 8 * cap; s += 1000) {
      uint64_t lo = std::max(s, 8 * ones_from), hi = std::min(s + 1000, 8 * cap);
      out += std::to_string(index++) + " " + std::to_string(lo < hi ? hi - lo : 0) + "\n";
    }
    return out;
  };
  const uint64_t sb = (uint64_t{1} << 32) - 4008;
  ASSERT_EQ(expected(sb), "0 0\n1 600\n2 1000\n");
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"-E", "-1"}}) {
    std::vector<std::string> args{"-m", "1000", "-B", "-4008", path};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_vardelix(args);
    EXPECT_EQ(r.out, expected(sb));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace vardelix::testing
