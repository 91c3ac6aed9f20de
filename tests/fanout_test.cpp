// Input files spread over worker processes: the slices, each worker's index
// base, records of one worker in order, a missing file inside a slice, and
// the same values as a run without workers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "data_file_bytes.h"
#include "test_support.h"
#include "window_reference.h"

namespace vardelix::testing {
namespace {

const WindowRule kRule{.sb = 5, .m = 13, .j = 3, .reversed = true};

struct Line {
  uint32_t index, value;
  bool operator==(const Line&) const = default;
};

std::vector<Line> parse_lines(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  Line l;
  while (in >> l.index >> l.value) lines.push_back(l);
  return lines;
}

std::vector<uint32_t> sorted_values(const std::vector<Line>& lines) {
  std::vector<uint32_t> v;
  for (const auto& l : lines) v.push_back(l.value);
  std::sort(v.begin(), v.end());
  return v;
}

// Random files of different sizes, each large enough for more windows than
// one batch of pipe records holds; an empty content stands for a missing file.
struct Files {
  ScratchDir dir;
  std::vector<std::string> names;
  std::vector<std::string> contents;
  explicit Files(size_t count, size_t missing = SIZE_MAX, size_t size = 1500) {
    for (size_t f = 0; f < count; ++f) {
      std::string name = "file" + std::to_string(f);
      names.push_back(dir.file(name));
      if (f == missing) {
        contents.emplace_back();
      } else {
        contents.push_back(random_bytes(size + 97 * f, static_cast<unsigned>(f + 1)));
        dir.write(name, contents.back());
      }
    }
  }
};

// The lines each worker sends, in its order, by the slicing rule: k files per
// worker, worker w numbering from w x 2^20.
std::map<uint32_t, std::vector<Line>> expected_per_worker(const Files& files, uint32_t n) {
  const uint32_t count = static_cast<uint32_t>(files.names.size());
  const uint32_t k = (count + n - 1) / n;
  std::map<uint32_t, std::vector<Line>> per_worker;
  for (uint32_t w = 0; w * k < count; ++w) {
    uint32_t index = w << 20;
    auto& lines = per_worker[w];
    for (uint32_t f = w * k; f < std::min(count, w * k + k); ++f)
      for (uint32_t v : reference_values(files.contents[f], kRule, InputKind::kFile)) lines.push_back({index++, v});
  }
  return per_worker;
}

RunResult run_files(const Files& files, std::vector<std::string> args, const RunOptions& options) {
  std::vector<std::string> rule = rule_args(kRule);
  args.insert(args.end(), rule.begin(), rule.end());
  args.insert(args.end(), files.names.begin(), files.names.end());
  return run_vardelix(args, options);
}

RunResult run_files(const Files& files, std::vector<std::string> args, const std::string& cwd = "") {
  return run_files(files, std::move(args), RunOptions{.cwd = cwd});
}

TEST(FileFanout, SlicesIndexBasesAndOrderWithinAWorker) {
  struct {
    size_t files;
    uint32_t n;
    size_t workers;
  } cases[] = {
      {10, 4, 4},    // k = 3: 3, 3, 3 and 1 files; worker 3 numbers from 3145728
      {10, 6, 5},    // k = 2
      {3, 8, 3},     // k = 1
      {2, 512, 2},   //
      {2, 1000, 2},  // -n above 512
      {4, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.files << " files, -n " << c.n);
    Files files(c.files);
    RunResult r = run_files(files, {"-n", std::to_string(c.n)});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto expected = expected_per_worker(files, std::min<uint32_t>(c.n, 512));
    EXPECT_EQ(expected.size(), c.workers);
    // Records of different workers interleave; each worker's keep its order.
    std::map<uint32_t, std::vector<Line>> actual;
    for (const auto& l : parse_lines(r.out)) actual[l.index >> 20].push_back(l);
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [w, lines] : expected) {
      SCOPED_TRACE(w);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front().index, w * 1048576u);
      EXPECT_TRUE(actual[w] == lines);
    }
  }
}

// Printed lines into every kind of standard output: a pipe (the parent
// passes each worker's blocks on whole), a terminal (the same, copied), a
// regular file and /dev/null (written by the workers themselves, a block of
// whole lines per write). Files large enough for many blocks: the lines of
// different workers never mix, and each worker's keep their order.
TEST(FileFanout, PrintsIntoEveryKindOfOutput) {
  Files files(4, SIZE_MAX, 600000);
  const auto expected = expected_per_worker(files, 2);
  ScratchDir out;
  out.write("lines", "");
  struct {
    const char* what;
    RunOptions options;
    std::string read_back;  // the output file, when not the pipe or terminal
  } outputs[] = {
      {"pipe", {}, ""},
      {"terminal", {.output_terminal = true}, ""},
      {"regular file", {.output_path = out.file("lines")}, out.file("lines")},
      {"/dev/null", {.output_path = "/dev/null"}, "/dev/null"},
  };
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.what);
    RunResult r = run_files(files, {"-n", "2"}, o.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string text = o.read_back.empty() ? r.out : read_file(o.read_back);
    if (o.read_back == "/dev/null") continue;
    ASSERT_GT(text.size(), 4u << 20);
    ASSERT_EQ(text.back(), '\n');
    std::map<uint32_t, std::vector<Line>> actual;
    size_t lines = 0;
    for (const auto& l : parse_lines(text)) {
      actual[l.index >> 20].push_back(l);
      ++lines;
    }
    // Mixed lines would not parse as two numbers each, or give other ones.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines);
    for (const auto& [w, want] : expected) EXPECT_TRUE(actual[w] == want) << "worker " << w;
  }
}

TEST(FileFanout, SameValuesAsWithoutWorkers) {
  Files files(10);
  RunResult single = run_files(files, {});
  RunResult one_worker = run_files(files, {"-n", "1"});
  RunResult four = run_files(files, {"-n", "4"});
  ASSERT_EQ(single.status, 0);
  ASSERT_EQ(four.status, 0);
  std::vector<Line> single_lines = parse_lines(single.out);
  ASSERT_GT(single_lines.size(), 5000u);
  // One worker numbers from 0 and sends everything in order.
  EXPECT_EQ(one_worker.out, single.out);
  EXPECT_EQ(sorted_values(parse_lines(four.out)), sorted_values(single_lines));
}

// The stored set of a run with -a holds the histogram: with workers the
// entries may stand in another order, but every value has the same count.
TEST(FileFanout, SameHistogramAsWithoutWorkers) {
  Files files(10);
  auto stored_entries = [&](const std::vector<std::string>& workers) {
    ScratchDir cwd;
    RunResult r = run_files(files, [&] {
      std::vector<std::string> args = workers;
      args.push_back("-a");
      return args;
    }(), cwd.path());
    EXPECT_EQ(r.status, 0);
    // The header first, then the entries in value order.
    std::vector<SetEntry> entries = decode_records(read_file(cwd.file("vardelix.dat")));
    if (!entries.empty()) {
      std::sort(entries.begin() + 1, entries.end(),
                [](const SetEntry& a, const SetEntry& b) { return a.value < b.value; });
    }
    return entries;
  };
  auto single = stored_entries({});
  ASSERT_GT(single.size(), 5u);
  EXPECT_EQ(stored_entries({"-n", "4"}), single);
  EXPECT_EQ(stored_entries({"-n", "10"}), single);
}

TEST(FileFanout, MissingFileInsideOneWorkersSlice) {
  Files files(10, /*missing=*/4);  // worker 1 has files 3, 4 and 5
  RunResult r = run_files(files, {"-n", "4"});
  // The worker that printed the line ends with 1, and so does the parent.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_prefixes(r.err), "open(\"" + files.names[4] + "\",O_RDONLY): No such file or directory\n");
  auto expected = expected_per_worker(files, 4);
  std::map<uint32_t, std::vector<Line>> actual;
  for (const auto& l : parse_lines(r.out)) actual[l.index >> 20].push_back(l);
  EXPECT_EQ(actual.size(), 4u);
  for (const auto& [w, lines] : expected) EXPECT_TRUE(actual[w] == lines) << "worker " << w;
}

}  // namespace
}  // namespace vardelix::testing
