// Runs that meet an unlucky or hostile environment: a file size limit in the
// middle of the data file's append, a closed standard input, a signal while
// workers count files, an input truncated under its mapping, a signal during
// a long correlation, a data file that cannot be read. Each ends with the
// stored sets whole, a diagnostic where something was lost, and no hang.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data_file_bytes.h"
#include "test_support.h"

namespace vardelix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the process has forked at least `n` children that still run.
bool has_children(pid_t pid, size_t n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  size_t count = 0;
  for (std::string child; in >> child;) ++count;
  return count >= n;
}

// 368 bytes of stored sets (m = 64), then a run whose set does not fit under
// a file size limit of 468 bytes. SIGXFSZ is left at its default: the tool
// itself must keep it from killing the run in the middle of the write.
TEST(Faults, FileSizeLimitCutsTheAppendBackAndTheFileStaysValid) {
  ScratchDir dir;
  std::vector<SetEntry> entries;
  for (uint32_t v = 0; v < 45; ++v) entries.push_back({v + 1, v});
  const std::string stored = observation_set(64, entries);
  ASSERT_EQ(stored.size(), 368u);
  dir.write("vardelix.dat", stored);
  const std::string input = dir.write("in", random_bytes(8 * 4000, 1));  // about 40 values of 64-bit windows
  RunResult r = run_vardelix({"-m", "64", "-a", "-s", input},
                             RunOptions{.cwd = dir.path(), .limits = {{RLIMIT_FSIZE, stored.size() + 100}}});
  EXPECT_EQ(r.term_signal, 0) << "killed in the middle of the append";
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(strip_prefixes(r.err), ::testing::MatchesRegex("write\\(vardelix.dat,[0-9]+\\): File too large\n"));
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), stored);
  // This run's set is lost, yet evaluated; the one stored set is merged
  // beside it: two sets.
  EXPECT_EQ(summary_value(r.out, "observation sets"), "2");
  // A later run accepts the file and merges its set.
  RunResult later = run_vardelix({"-m", "64", "-s"}, "", dir.path());
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(summary_value(later.out, "observation sets"), "1");
  EXPECT_EQ(summary_value(later.out, "number of observations"), "1035");  // 1 + 2 + ... + 45
}

// With descriptor 0 closed, no descriptor the tool opens may take its place
// (the signal wake-up pipe did, and the scanner then waited on it for ever).
TEST(Faults, ClosedStandardInputReadsAsEmpty) {
  RunResult r = run_vardelix({"-m", "8"}, RunOptions{.closed_descriptors = {0}, .time_bound = std::chrono::seconds(20)});
  EXPECT_FALSE(r.timed_out) << "vardelix waited for ever on a closed standard input";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// A signal while two workers count: the parent stops them, takes what they
// counted, and runs the report step once, as a run without workers does.
TEST(Faults, SignalDuringAFileFanOutStoresAndReportsThePartialSet) {
  ScratchDir dir;
  std::vector<std::string> args{"-m", "13", "-a", "-s", "-n", "2"};
  // 8 files at the mapping cap's size: seconds of counting for each worker.
  for (int f = 0; f < 8; ++f) args.push_back(sparse_file(dir, "in" + std::to_string(f), off_t{1} << 29));
  Process run(args, RunOptions{.input_path = "/dev/null", .cwd = dir.path(), .time_bound = std::chrono::seconds(120)});
  ASSERT_TRUE(run.wait_until([&] { return run.catches(SIGINT) && has_children(run.pid(), 2); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.send(SIGINT);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, SIGINT);
  EXPECT_EQ(strip_prefixes(r.err), model_without_spread(13));  // the files are zeros
  EXPECT_EQ(summary_value(r.out, "observation sets"), "1");
  const std::string bytes = read_file(dir.file("vardelix.dat"));
  ASSERT_EQ(whole_sets(bytes, 13), 1);
  std::vector<SetEntry> records = decode_records(bytes);
  ASSERT_EQ(records.size(), 2u) << "one set of the one value 0";
  EXPECT_EQ(records[1].value, 0u);
  EXPECT_GT(records[1].count, 0u);
  EXPECT_EQ(summary_value(r.out, "number of observations"), std::to_string(records[1].count));
}

// A ring truncated while the correlation reads it: a diagnostic and the
// report step, never a bus error. (The run would take half a minute: the
// notice of its length comes first.)
TEST(Faults, RingTruncatedDuringACorrelationEndsWithADiagnostic) {
  ScratchDir dir;
  const std::string ring = sparse_file(dir, "ring", 100000000);
  Process run({"-c", "-m", "790000000", "-l", "1000", "-i", "10", "-a", "-p", ring},
              RunOptions{.input_path = "/dev/null", .cwd = dir.path(), .time_bound = std::chrono::seconds(120)});
  ASSERT_TRUE(run.wait_until([&] { return run.catches(SIGINT); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(truncate(ring.c_str(), 1000000), 0);
  RunResult r = run.finish();
  EXPECT_EQ(r.term_signal, 0) << "ended by signal " << r.term_signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(strip_prefixes(r.err),
              ::testing::MatchesRegex("(notice: [^\n]* by the bit-parallel method \\(100 shifts of 790000000 bits\\)\n)?"
                                      "\"" + ring + "\" shrank while it was read: the rest of the run is dropped\n"
                                      // Values of the shifts before the loss, if any: not stored, and
                                      // all 0, a model without spread.
                                      "(this run's observation set misses some of its input: not stored in "
                                      "vardelix\\.dat\n" +
                                      std::regex_replace(model_without_spread(790000000), std::regex("[()]"), "\\$&") +
                                      ")?"));
  struct stat st;
  if (stat(dir.file("vardelix.dat").c_str(), &st) == 0) {
    EXPECT_GE(whole_sets(read_file(dir.file("vardelix.dat")), 790000000), 0);
  }
}

// Rings of 2^31 and 2^24 bits: the FFT path folds 2^31 bits and transforms
// 2^24 points. A signal must not wait for the end of that (it waited 16 s):
// this bounds the wait at six seconds as a hang guard; the safe points
// are a few milliseconds apart.
TEST(Faults, SignalDuringALongCorrelationEndsItPromptly) {
  ScratchDir dir;
  const std::string big = sparse_file(dir, "big", off_t{1} << 28);
  const std::string small = sparse_file(dir, "small", off_t{1} << 21);
  Process run({"-c", "-s", big, small},
              RunOptions{.input_path = "/dev/null", .cwd = dir.path(), .time_bound = std::chrono::seconds(120)});
  ASSERT_TRUE(run.wait_until([&] { return run.catches(SIGINT); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point sent = Clock::now();
  run.send(SIGINT);
  RunResult r = run.finish();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  EXPECT_EQ(r.status, SIGINT);
  // Generous for a loaded machine under the sanitizers; the old wait was 9 to 16 s.
  EXPECT_LT(waited.count(), 6000) << "the signal waited for the end of a long step";
}

// A ring that shrinks by less than a page while the correlation reads it
// raises no bus error: its lost bytes read as zeros. The size is checked once
// the ring is read: the diagnostic and status 1, with and without workers
// (the reloading comparator reads to the last shift). A notice of the time
// the run takes may come first. The file shrinks 50 ms into a run of a few
// hundred milliseconds or more (6,000 shifts of 8 Mbit by the comparators;
// many more shifts would make the transform the cheaper method even on one
// core, and it reads the ring once, before the shrinking).
TEST(Faults, RingShrinkingByLessThanAPageIsDetected) {
  for (const char* workers : {"0", "2"}) {
    SCOPED_TRACE(std::string("-n ") + workers);
    ScratchDir dir;
    const std::string ring = dir.write("ring", random_bytes(1000000, 23));
    std::vector<std::string> args{"-c", "-m", "8000000", "-l", "6000", "-b", "8192", "-b", "8192", ring};
    if (workers[0] != '0') args.insert(args.begin(), {"-n", workers});
    Process run(args, RunOptions{.input_path = "/dev/null", .cwd = dir.path(), .time_bound = std::chrono::seconds(300)});
    ASSERT_TRUE(run.wait_until([&] { return run.catches(SIGINT); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(truncate(ring.c_str(), 999999), 0);
    RunResult r = run.finish();
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(strip_prefixes(r.err),
                ::testing::MatchesRegex("(notice: [^\n]*\n)?\"" + ring +
                                        "\" shrank while it was read: the rest of the run is dropped\n"));
  }
}

// A ring of three bits and m near 2^31: the loader fills a buffer of
// hundreds of MiB one turn of the ring at a time. A signal meanwhile ends
// the run at once (it waited 1 to 13 s for the fill): this bounds the wait
// at three seconds as a hang guard.
TEST(Faults, SignalWhileATinyRingFillsALargeBuffer) {
  ScratchDir dir;
  const std::string ring = dir.write("t", "\x05");
  Process run({"-c", "-E", "3", "-m", "2147483647", "-l", "1", "-b", "2147483647", "-s", ring},
              RunOptions{.input_path = "/dev/null", .cwd = dir.path(), .time_bound = std::chrono::seconds(300)});
  ASSERT_TRUE(run.wait_until([&] { return run.catches(SIGINT); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point sent = Clock::now();
  run.send(SIGINT);
  RunResult r = run.finish();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  EXPECT_EQ(r.status, SIGINT);
  EXPECT_LT(waited.count(), 3000) << "the signal waited for the loader";
}

// A data file that exists but cannot be opened for reading cannot be
// checked: it is reported with the system's error and nothing is appended
// to it. No free descriptor for the read is one such case (root reads any
// file, so a missing read permission is tried only without root).
TEST(Faults, UnreadableDataFileIsReportedAndNotAppendedTo) {
  const std::string stored = observation_set(8, {{5, 4}});
  // 0, 1, 2 and the signal pipe (two) take five descriptors: with five,
  // none is left for the read (the stored set cannot be merged); with six,
  // the read (and its lock) has one, which it holds until the stored sets
  // are merged, and none is left for the append.
  const struct {
    rlim_t descriptors;
    std::string err;
    std::string sets;
  } cases[] = {
      {5, "open(\"vardelix.dat\",O_RDONLY): Too many open files\n", "1"},
      {6, "open(vardelix.dat,O_WRONLY|O_CREAT|O_APPEND): Too many open files\n", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("no free descriptor, limit " + std::to_string(c.descriptors));
#ifdef __SANITIZE_ADDRESS__
    // The leak checker needs descriptors of its own at the exit: with so few
    // it fails there, after the run. The plain build checks these limits.
    continue;
#endif
    ScratchDir dir;
    dir.write("vardelix.dat", stored);
    RunResult r = run_vardelix({"-m", "8", "-a", "-s"}, RunOptions{.input = "\x0F\x0F", .cwd = dir.path(),
                                                                  .limits = {{RLIMIT_NOFILE, c.descriptors}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(strip_prefixes(r.err), c.err);
    EXPECT_EQ(read_file(dir.file("vardelix.dat")), stored);
    EXPECT_EQ(summary_value(r.out, "observation sets"), c.sets);
  }
  if (geteuid() != 0) {
    SCOPED_TRACE("no read permission");
    ScratchDir dir;
    dir.write("vardelix.dat", stored);
    ASSERT_EQ(chmod(dir.file("vardelix.dat").c_str(), 0200), 0);
    RunResult r = run_vardelix({"-m", "8", "-a", "-s"}, RunOptions{.input = "\x0F\x0F", .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(strip_prefixes(r.err), "open(\"vardelix.dat\",O_RDONLY): Permission denied\n");
    ASSERT_EQ(chmod(dir.file("vardelix.dat").c_str(), 0600), 0);
    EXPECT_EQ(read_file(dir.file("vardelix.dat")), stored);
  }
}

}  // namespace
}  // namespace vardelix::testing
