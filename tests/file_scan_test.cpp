// The four file scanners end to end: chunked counting against the window
// rule, and files above the mapping cap, read to their end as standard input
// is. The worked examples, numbering
// across files and files that cannot be used are rows of end_to_end_test.cpp.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "scan/chunk_source.h"
#include "test_support.h"
#include "window_reference.h"

namespace vardelix::testing {
namespace {

// A file is read up to the length it had when it was opened: reads that end
// before it mean the file shrank, and a read that fails is told apart from
// the end, so that neither passes for a whole file.
TEST(FileScanners, ReadsThatEndBeforeTheLengthAtTheOpenAreTold) {
  ScratchDir dir;
  const std::string file = dir.write("in", random_bytes(1000, 9));
  struct Case {
    const char* name;
    std::string path;
    uint64_t length_at_open;
    uint64_t bytes_read;
    bool shrank;
    int read_error;
  } cases[] = {
      {"whole", file, 1000, 1000, false, 0},
      {"shorter than at the open", file, 1500, 1000, true, 0},
      {"read fails", dir.path(), 1000, 0, false, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(c.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ChunkSource source = file_source(fd, 0, c.length_at_open);
    uint8_t buffer[256];
    uint64_t total = 0;
    for (uint64_t got; (got = read_chunk(source, buffer, sizeof buffer)) > 0;) total += got;
    close(fd);
    EXPECT_EQ(total, c.bytes_read);
    EXPECT_EQ(source.shrank, c.shrank);
    EXPECT_EQ(source.read_error, c.read_error);
  }
}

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

// A sparse file of `size` bytes with these blocks written into it; the rest
// reads as zeros and takes no disk space.
struct SparseBlock {
  uint64_t offset;
  std::string bytes;
};
std::string sparse_file(ScratchDir& dir, const std::string& name, uint64_t size,
                        const std::vector<SparseBlock>& blocks) {
  std::string path = dir.file(name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const SparseBlock& b : blocks) {
    EXPECT_EQ(pwrite(fd, b.bytes.data(), b.bytes.size(), static_cast<off_t>(b.offset)),
              static_cast<ssize_t>(b.bytes.size()));
  }
  close(fd);
  return path;
}

TEST(FileScanners, FileAboveTheMappingCapIsReadToItsEnd) {
  // A sparse file of 2^32 + 100 bytes, with ones on both sides of the old
  // mapping cap for m = 1000 (2^29 - 126 bytes) and in its last 100 bytes.
  // Every window that ends within the file (and within -E) is counted.
  ScratchDir dir;
  const uint64_t size = (uint64_t{1} << 32) + 100;
  const uint64_t cap = (uint64_t{1} << 29) - 126;
  const uint64_t ones_from = cap - 200, ones_to = cap + 200;  // bytes
  // The 14th window 2^31 + 1000 bits after the first, near the file's end.
  const uint64_t sb = (uint64_t{1} << 32) - 4008;
  const uint64_t late_from = (sb + 13 * (uint64_t{2147483648} + 1000)) / 8 - 50, late_to = late_from + 250;
  const std::string path = sparse_file(dir, "sparse", size,
                                       {{ones_from, std::string(ones_to - ones_from, '\xFF')},
                                        {late_from, std::string(late_to - late_from, '\xFF')},
                                        {size - 100, std::string(100, '\xFF')}});
  auto ones_between = [&](uint64_t lo, uint64_t hi) {  // bits
    uint64_t n = 0;
    for (auto [a, b] : {std::pair{8 * ones_from, 8 * ones_to}, std::pair{8 * late_from, 8 * late_to},
                        std::pair{8 * (size - 100), 8 * size}}) {
      uint64_t x = std::max(lo, a), y = std::min(hi, b);
      if (x < y) n += y - x;
    }
    return n;
  };
  auto expected = [&](uint64_t jump, uint64_t end_bit) {
    std::string out;
    uint32_t index = 0;
    for (uint64_t s = sb; s + 1000 <= end_bit; s += 1000 + jump) {
      out.append(std::to_string(index++)).append(" ").append(std::to_string(ones_between(s, s + 1000))).append("\n");
    }
    return out;
  };
  // To the largest end bit: four windows, the last one ending at
  // 2^32 - 8, beyond the old cap's 2^32 - 1008, and full of ones.
  ASSERT_EQ(expected(0, 4294967295u), "0 0\n1 600\n2 1000\n3 1000\n");
  // Without -E, windows 2^31 bits apart reach the ones near the file's end.
  const std::string far = expected(2147483648u, 8 * size);
  ASSERT_EQ(std::count(far.begin(), far.end(), '\n'), 14);
  ASSERT_TRUE(far.ends_with("13 1000\n")) << far;
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-m", "1000", "-B", "-4008", "-E", "-1", path}, expected(0, 4294967295u)},
      {{"-m", "1000", "-B", "-4008", "-j", "2147483648", path}, far},
      {{"-m", "1000", "-B", "-4008", "-j", "2147483648", "-E", "-1", path}, "0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run_vardelix(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

#ifdef __SANITIZE_ADDRESS__
// Under the sanitizers the counting is several times slower: a file past
// 2^32 bits and past every mapping cap still shows what is at stake.
constexpr uint64_t kLongFileBytes = uint64_t{640} << 20;
#else
constexpr uint64_t kLongFileBytes = uint64_t{5} << 30;
#endif

// A file of 5 GiB (sparse: a few written blocks) counts as the same bytes on
// standard input do: the same listing, summary and lines, with and without
// workers, with and without m.
TEST(FileScanners, LongFileCountsAsStandardInput) {
  ScratchDir dir;
  const uint64_t size = kLongFileBytes;
  std::vector<SparseBlock> blocks;
  for (uint64_t at : {uint64_t{0}, (uint64_t{1} << 29) - 3000, (uint64_t{1} << 29) + 5,
                      size / 2 + 12345, size - 70000}) {
    blocks.push_back({at, random_bytes(65536, static_cast<unsigned>(at % 1000003))});
  }
  const std::string path = sparse_file(dir, "long", size, blocks);
  // The same file under a second name: two inputs for two workers.
  const std::string second = dir.file("long2");
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);

  const std::vector<std::vector<std::string>> options = {
      {"-m", "8", "-p", "-s"},
      {"-m", "64", "-p", "-s"},
      {"-m", "64", "-B", "5", "-p"},
      {},                                  // one range: the ones of the whole file
      {"-m", "8", "-B", "3", "-j", "32760"},  // print mode, one window in 4 KiB
  };
  for (const auto& opts : options) {
    SCOPED_TRACE(::testing::PrintToString(opts));
    std::vector<std::string> args = opts;
    args.push_back(path);
    RunResult from_file = run_vardelix(args);
    RunResult from_stdin = run_vardelix(opts, RunOptions{.input_path = path});
    EXPECT_FALSE(from_stdin.out.empty());
    EXPECT_EQ(from_file.out, from_stdin.out);
    EXPECT_EQ(from_file.err, "");
    EXPECT_EQ(from_stdin.err, "");
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_stdin.status, 0);
  }
  // Two such files, in one process and spread over two workers: the same
  // histogram, twice the observations of one file.
  for (const char* m : {"8", "64"}) {
    SCOPED_TRACE(m);
    RunResult one = run_vardelix({"-m", m, "-s", path});
    RunResult alone = run_vardelix({"-m", m, "-p", "-s", path, second});
    RunResult workers = run_vardelix({"-n", "2", "-m", m, "-p", "-s", path, second});
    EXPECT_EQ(alone.out, workers.out);
    EXPECT_EQ(workers.status, 0);
    EXPECT_EQ(workers.err, "");
    auto observations = [](const std::string& report) {
      const std::string label = "number of observations ";
      size_t at = report.find(label);
      if (at == std::string::npos) return uint64_t{0};
      const size_t value = report.rfind(' ', report.find('\n', at)) + 1;
      return uint64_t{std::strtoull(report.c_str() + value, nullptr, 10)};
    };
    const uint64_t per_file = 8 * size / std::stoull(m);
    EXPECT_EQ(observations(one.out), per_file);
    EXPECT_EQ(observations(alone.out), 2 * per_file);
  }
}

}  // namespace
}  // namespace vardelix::testing
