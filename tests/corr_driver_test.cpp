// The correlation mode end to end: defaults, -d texts, workers, the
// reloading comparator, and the run driver's decisions on rings and offsets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "corr_reference.h"
#include "test_support.h"

namespace vardelix {
namespace {

using testing::run_vardelix;
using testing::ScratchDir;
using Lines = std::vector<std::pair<uint32_t, uint32_t>>;

Lines parse_lines(const std::string& out) {
  Lines lines;
  std::istringstream in(out);
  uint32_t index, value;
  while (in >> index >> value) lines.emplace_back(index, value);
  return lines;
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The Observations the definition gives for shifts 0, i, ... below l.
Lines expected_lines(const testing::RingRef& x, const testing::RingRef& y, uint64_t m, uint64_t l, uint64_t i,
                     bool reversed = false) {
  Lines lines;
  for (uint64_t s = 0; s < l; s += i) {
    lines.emplace_back(static_cast<uint32_t>(s), testing::correlation_value(x, y, m, s, reversed));
  }
  return lines;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class CorrelationRun : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string data = testing::random_bytes(250, 41);  // 2000 bits
  std::string file = dir.write("data.bin", data);
};

TEST_F(CorrelationRun, RingsOf70And100BitsGiveGcdAndLcm) {
  std::string a = testing::random_bytes(9, 1), b = testing::random_bytes(13, 2);
  std::string fa = dir.write("a", a), fb = dir.write("b", b);
  for (bool reversed : {false, true}) {
    std::vector<std::string> args = {"-c", "-d", "-E", "70", "-E", "100", fa, fb};
    if (reversed) args.insert(args.begin(), "-w");
    auto r = run_vardelix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_line(r.err), "m=700 l=10 i=104");
    testing::RingRef x{testing::bytes_of(a), 0, 70, 0}, y{testing::bytes_of(b), 0, 100, 0};
    EXPECT_EQ(parse_lines(r.out), expected_lines(x, y, 700, 10, 1, reversed));
  }
}

TEST_F(CorrelationRun, DebugTextAndShiftCount) {
  auto r = run_vardelix({"-c", "-d", "-m", "200", "-l", "50", "-i", "3", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "m=200 l=50 i=40\n"
            "f1.m=32 f1.sb=0 f1.eb=2000 f1.n=3 f1.k=192 f1.o=0 f1.i=192\n"
            "f2.m=40 f2.sb=0 f2.eb=2000 f2.n=4 f2.k=256 f2.o=0 f2.i=256\n");
  testing::RingRef x{testing::bytes_of(data), 0, 2000, 0};
  EXPECT_EQ(parse_lines(r.out), expected_lines(x, x, 200, 50, 3));
  EXPECT_EQ(parse_lines(r.out).size(), 17u);
}

TEST_F(CorrelationRun, SelfComparisonIsFullCircularAutocorrelation) {
  auto r = run_vardelix({"-c", file});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines lines = parse_lines(r.out);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines[0], std::make_pair(0u, 0u));
  testing::RingRef x{testing::bytes_of(data), 0, 2000, 0};
  EXPECT_EQ(lines, expected_lines(x, x, 2000, 2000, 1));
}

TEST_F(CorrelationRun, WorkerSplitsAndSameValues) {
  struct {
    std::vector<std::string> args;
    const char* debug;
  } cases[] = {
      {{"-l", "1000", "-i", "3", "-m", "300", "-n", "7"}, "np=7 j=144\n"},
      {{"-l", "10", "-m", "100", "-n", "6"}, "np=5 j=2\n"},
      {{"-l", "10", "-m", "100", "-n", "20"}, "np=10 j=1\n"},
      // Worker bases past the end of stream 2's 1000-bit ring.
      {{"-l", "1900", "-i", "7", "-m", "150", "-n", "3", "-E", "1500", "-B", "500", "-E", "1500"}, "np=3 j=637\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> with = {"-c", "-d"};
    with.insert(with.end(), c.args.begin(), c.args.end());
    with.push_back(file);
    auto r = run_vardelix(with);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.debug);
    std::vector<std::string> without(with.begin(), with.end());
    auto n = std::find(without.begin(), without.end(), "-n");
    without.erase(n, n + 2);
    auto plain = run_vardelix(without);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(sorted(parse_lines(r.out)), parse_lines(plain.out)) << c.debug;
  }
  // Worker 6 of the first case computes the 46 shifts 864 to 999.
  auto r = run_vardelix({"-c", "-l", "1000", "-i", "3", "-m", "300", "-n", "7", file});
  Lines lines = parse_lines(r.out);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& p) { return p.first >= 864; }), 46);
  EXPECT_EQ(sorted(lines).back().first, 999u);
}

TEST_F(CorrelationRun, ReloadingComparatorEqualsNormalOne) {
  // m + l = 70300 bits need 8800 bytes of stream 2: more than -b 8192.
  std::string big = testing::random_bytes(10000, 43);
  std::string fbig = dir.write("big", big);
  auto reloading = run_vardelix({"-c", "-d", "-b", "8192", "-m", "70000", "-l", "300", "-i", "7", fbig});
  ASSERT_EQ(reloading.status, 0) << reloading.err;
  EXPECT_THAT(reloading.err, ::testing::StartsWith("m=70000 l=300 i=8800\nf1.m=8192 "));
  EXPECT_THAT(reloading.err, ::testing::HasSubstr("\nf2.m=8192 "));
  auto normal = run_vardelix({"-c", "-m", "70000", "-l", "300", "-i", "7", fbig});
  ASSERT_EQ(normal.status, 0);
  EXPECT_EQ(reloading.out, normal.out);
  testing::RingRef x{testing::bytes_of(big), 0, 80000, 0};
  EXPECT_EQ(parse_lines(normal.out), expected_lines(x, x, 70000, 300, 7));
}

// -o at or beyond stream 2's ring length is taken around the ring; an end
// bit beyond the input ends the ring at the input's end.
TEST_F(CorrelationRun, OffsetAndEndBitBeyondTheRing) {
  struct {
    std::vector<std::string> args, same_as;
  } cases[] = {
      {{"-m", "100", "-l", "40", "-o", "2005"}, {"-m", "100", "-l", "40", "-o", "5"}},
      {{"-m", "100", "-l", "40", "-o", "4000"}, {"-m", "100", "-l", "40"}},
      {{"-m", "100", "-l", "40", "-E", "5000"}, {"-m", "100", "-l", "40"}},
      {{"-m", "100", "-l", "40", "-B", "8", "-B", "16", "-E", "9999", "-E", "99999"},
       {"-m", "100", "-l", "40", "-B", "8", "-B", "16"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> a = {"-c"}, b = {"-c"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    b.insert(b.end(), c.same_as.begin(), c.same_as.end());
    a.push_back(file);
    b.push_back(file);
    auto ra = run_vardelix(a), rb = run_vardelix(b);
    ASSERT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(ra.out, rb.out);
    EXPECT_EQ(parse_lines(ra.out).size(), 40u);
  }
  testing::RingRef x{testing::bytes_of(data), 0, 2000, 0}, y{testing::bytes_of(data), 0, 2000, 5};
  auto r = run_vardelix({"-c", "-m", "100", "-l", "40", "-o", "2005", file});
  EXPECT_EQ(parse_lines(r.out), expected_lines(x, y, 100, 40, 1));
}

TEST_F(CorrelationRun, RefusedRuns) {
  // Rings of 100003 and 100019 bits: their lcm needs more than 32 bits.
  std::string big = dir.write("big", testing::random_bytes(12503, 44));
  auto r = run_vardelix({"-c", "-E", "100003", "-E", "100019", big, big});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::strip_prefixes(r.err),
            "rings of 100003 and 100019 bits: their least common multiple exceeds 4294967295 bits; give -m\n");
  // The same rings with -m are fine.
  r = run_vardelix({"-c", "-m", "64", "-l", "3", "-E", "100003", "-E", "100019", big, big});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_lines(r.out).size(), 3u);

  // Inputs that cannot be mapped, or a begin bit past the input's end.
  r = run_vardelix({"-c", file, dir.file("missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(testing::strip_prefixes(r.err), ::testing::StartsWith("open(\""));
  r = run_vardelix({"-c", dir.file("missing")});
  EXPECT_EQ(r.status, 1);
  r = run_vardelix({"-c", "-B", "3000", "-E", "4000", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::strip_prefixes(r.err), "eb=2000 <= sb=3000 for " + file + "\n");
  // The second ring's begin bit past the input, from a second input and from
  // the first one's own mapping: the same diagnostic, no usage text, nothing
  // counted.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "-B", "0", "-B", "3000", file, file},
                                               {"-c", "-B", "0", "-B", "3000", "-E", "100", "-E", "4000", file}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    r = run_vardelix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::strip_prefixes(r.err), "eb=2000 <= sb=3000 for " + file + "\n");
  }
}

// -c with histogram options and no input evaluates the data file alone: the
// stored set's 250 observations of m = 8, and the file untouched.
TEST_F(CorrelationRun, WithoutFilesOnlyTheDataFileIsEvaluated) {
  auto stored = run_vardelix({"-m", "8", "-a"}, data, dir.path());
  ASSERT_EQ(stored.status, 0) << stored.err;
  const std::string before = testing::read_file(dir.file("vardelix.dat"));
  auto r = run_vardelix({"-c", "-s"}, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("microstate size in bits .................................... 8\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("number of observations ..................................... 250\n"));
  EXPECT_EQ(testing::read_file(dir.file("vardelix.dat")), before);
  auto print = run_vardelix({"-c"}, "", dir.path());
  EXPECT_EQ(print.status, 0);
  EXPECT_EQ(print.out, "");  // no shifts without an input
}

}  // namespace
}  // namespace vardelix
