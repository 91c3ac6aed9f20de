// The data file of observation sets, end to end: what a run stores, what it
// merges, and how it treats files it cannot trust.
// Every run that prints a diagnostic about the data file ends with status 1.
#include "hist/data_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data_file_bytes.h"
#include "hist/histogram.h"
#include "hist/observation.h"
#include "base/process_state.h"
#include "test_support.h"

namespace vardelix {
namespace {

using testing::read_file;
using testing::Process;
using testing::run_at_once;
using testing::run_vardelix;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::strip_prefixes;
using testing::summary_value;

using Records = std::vector<testing::SetEntry>;
using testing::decode_records;
using testing::encode_records;
using testing::observation_set;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Windows of 8 bits with values 1, 2, 2: the histogram sink leaves the entry of
// 2 first (its count passed that of 1), so the stored set is not sorted.
const std::string kRunInput("\x01\x03\x03", 3);
const std::string kRunSet = observation_set(8, {{2, 2}, {1, 1}});
// Two stored sets of m = 8 whose totals (10 and 100) tell which were merged.
const std::string kSetA = observation_set(8, {{4, 2}, {6, 1}});
const std::string kSetB = observation_set(8, {{50, 2}, {50, 1}});

struct Stored {
  std::string sets;
  std::string n;
};

Stored stored(const RunResult& r) {
  return {summary_value(r.out, "observation sets"), summary_value(r.out, "number of observations")};
}

TEST(DataFileAppend, FirstAndSecondRunStoreWholeSetsInHistogramOrder) {
  ScratchDir dir;
  std::string input = dir.write("in.bin", kRunInput);
  mode_t old_mask = umask(022);
  RunResult first = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
  umask(old_mask);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), kRunSet);
  struct stat st;
  ASSERT_EQ(stat(dir.file("vardelix.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stored(first).sets, "1");
  EXPECT_EQ(stored(first).n, "3");

  RunResult second = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), kRunSet + kRunSet);
  EXPECT_EQ(stored(second).sets, "2");
  EXPECT_EQ(stored(second).n, "6");
}

TEST(DataFileAppend, WithoutAppendTheFileIsNeitherReadNorChanged) {
  ScratchDir dir;
  std::string input = dir.write("in.bin", kRunInput);
  dir.write("vardelix.dat", kSetA);
  RunResult r = run_vardelix({"-m", "8", "-s", input}, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), kSetA);
  EXPECT_EQ(stored(r).sets, "1");
  EXPECT_EQ(stored(r).n, "3");
}

TEST(DataFileAppend, EvaluationWithoutNewDataMergesEverySetAndAppendsNothing) {
  // The correlation run without files has no m: it takes the file's.
  const std::string file = observation_set(8, {{3, 4}, {1, 2}}) + observation_set(8, {{1, 6}});
  for (const auto& args : std::vector<std::vector<std::string>>{{"-m", "8", "-s"}, {"-c", "-s"}}) {
    SCOPED_TRACE(args[0]);
    ScratchDir dir;
    dir.write("vardelix.dat", file);
    RunResult r = run_vardelix(args, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("vardelix.dat")), file);
    EXPECT_EQ(stored(r).sets, "2");
    EXPECT_EQ(stored(r).n, "5");
    EXPECT_EQ(summary_value(r.out, "microstate size in bits"), "8");
  }
}

TEST(DataFileAppend, FirstAndLastSetSelectWhatIsMerged) {
  // This run's set is set 1 once stored; A is set 2, B set 3.
  struct Case {
    std::vector<std::string> extra;
    std::string sets;
    std::string n;
  };
  const Case cases[] = {
      {{}, "3", "113"},
      {{"-F", "2"}, "2", "113"},
      {{"-L", "1"}, "1", "3"},
      {{"-L", "2"}, "2", "13"},
      {{"-F", "3"}, "1", "103"},
      {{"-F", "5"}, "0", "3"},  // beyond the last set: 0, not a wrapped count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    ScratchDir dir;
    std::string input = dir.write("in.bin", kRunInput);
    dir.write("vardelix.dat", kSetA + kSetB);
    std::vector<std::string> args{"-m", "8", "-a", "-s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(input);
    RunResult r = run_vardelix(args, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored(r).sets, c.sets);
    EXPECT_EQ(stored(r).n, c.n);
    EXPECT_EQ(read_file(dir.file("vardelix.dat")), kSetA + kSetB + kRunSet);
  }
}

TEST(DataFileRejects, MismatchingMInTheFirstSetLeavesTheFileAndReportsThisRunAlone) {
  ScratchDir dir;
  std::string input = dir.write("in.bin", kRunInput);
  const std::string file = observation_set(4, {{7, 2}});
  dir.write("vardelix.dat", file);
  RunResult r = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_prefixes(r.err), "m=4 value from vardelix.dat does not match m=8\n");
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), file);
  EXPECT_EQ(stored(r).sets, "1");
  EXPECT_EQ(stored(r).n, "3");
}

TEST(DataFileRejects, MismatchingMInALaterSetReportsNothingAfterTheAppend) {
  ScratchDir dir;
  std::string input = dir.write("in.bin", kRunInput);
  const std::string file = kSetA + observation_set(4, {{7, 2}});
  dir.write("vardelix.dat", file);
  RunResult r = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_prefixes(r.err), "m=4 value from vardelix.dat does not match m=8\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), file + kRunSet);
}

TEST(DataFileRejects, InvalidFilesAreNeverAppendedToNorRead) {
  const std::string invalid[] = {
      std::string(12, '\x01'),
      observation_set(8, {}),                                            // 8 bytes: a lone header
      kSetA + encode_records(Records{{0, 8}, {1, 2}}),                  // a header of count 0
      kSetA + encode_records(Records{{5, 8}, {1, 2}}),                  // a set past the end
      encode_records(Records{{2, 8}, {1, 2}, {9, 8}, {1, 1}, {1, 1}}),  // the last set past the end
  };
  for (const std::string& file : invalid) {
    SCOPED_TRACE(file.size());
    // With this run's histogram: reported alone. Without: nothing at all.
    ScratchDir dir;
    std::string input = dir.write("in.bin", kRunInput);
    dir.write("vardelix.dat", file);
    RunResult with = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
    EXPECT_EQ(with.status, 1);
    EXPECT_EQ(strip_prefixes(with.err), "invalid vardelix.dat file\n");
    EXPECT_EQ(stored(with).sets, "1");
    EXPECT_EQ(stored(with).n, "3");
    RunResult without = run_vardelix({"-m", "8", "-s"}, "", dir.path());
    EXPECT_EQ(without.status, 1);
    EXPECT_EQ(strip_prefixes(without.err), "invalid vardelix.dat file\n");
    EXPECT_EQ(without.out, "");
    EXPECT_EQ(read_file(dir.file("vardelix.dat")), file);
  }
}

TEST(DataFileRejects, EmptyFileFailsToMapAndTheAppendMakesItValid) {
  ScratchDir dir;
  std::string input = dir.write("in.bin", kRunInput);
  dir.write("vardelix.dat", "");
  RunResult r = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_prefixes(r.err), "mmap(0,0,PROT_READ,MAP_PRIVATE,\"vardelix.dat\",0): Invalid argument\n");
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), kRunSet);
  EXPECT_EQ(stored(r).sets, "1");
}

TEST(DataFileRejects, NonRegularFileIsRemovedWhenItCanBe) {
  {
    SCOPED_TRACE("named pipe");
    ScratchDir dir;
    std::string input = dir.write("in.bin", kRunInput);
    ASSERT_EQ(mkfifo(dir.file("vardelix.dat").c_str(), 0600), 0);
    RunResult r = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(strip_prefixes(r.err), "\"vardelix.dat\" not a regular file, deleting\n");
    EXPECT_EQ(read_file(dir.file("vardelix.dat")), kRunSet);
    EXPECT_EQ(stored(r).sets, "1");
  }
  {
    // A directory survives the removal, and the append then fails: the run's
    // set is lost and only the stored sets (none) are counted.
    SCOPED_TRACE("directory");
    ScratchDir dir;
    std::string input = dir.write("in.bin", kRunInput);
    ASSERT_EQ(mkdir(dir.file("vardelix.dat").c_str(), 0700), 0);
    RunResult r = run_vardelix({"-m", "8", "-a", "-s", input}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(strip_prefixes(r.err),
              "\"vardelix.dat\" not a regular file, deleting\n"
              "open(vardelix.dat,O_WRONLY|O_CREAT|O_APPEND): Is a directory\n");
    struct stat st;
    ASSERT_EQ(stat(dir.file("vardelix.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(stored(r).sets, "0");
    EXPECT_EQ(stored(r).n, "3");
  }
}

TEST(DataFileAppend, ShortWriteIsCutBackAndTheStoredSetsAreStillMerged) {
  ScratchDir dir;
  std::string input = dir.write("in.bin", kRunInput);
  const std::string file = kSetA + kSetB;
  dir.write("vardelix.dat", file);
  // Room for half a record of this run's 24-byte set. With SIGXFSZ ignored
  // a write past the limit is cut short or fails with EFBIG.
  RunResult r = run_vardelix({"-m", "8", "-a", "-s", input},
                             RunOptions{.cwd = dir.path(),
                                        .limits = {{RLIMIT_FSIZE, file.size() + 4}},
                                        .ignored_signals = {SIGXFSZ}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_prefixes(r.err), "write(vardelix.dat,24): File too large\n");
  EXPECT_EQ(read_file(dir.file("vardelix.dat")), file);
  EXPECT_EQ(stored(r).sets, "2");
  EXPECT_EQ(stored(r).n, "113");
}

TEST(DataFileAppend, SignalAppendsThePartialSetOnceAndReportsOnce) {
  ScratchDir dir;
  const std::string input(1000, '\x0F');  // every window has the value 4
  // Standard input stays open: the run is interrupted while it waits for more.
  Process run({"-m", "8", "-a", "-s"}, RunOptions{.input = input, .hold_input_open = true, .cwd = dir.path()});
  EXPECT_TRUE(run.wait_until([&run] { return run.waits_for_input(SIGINT); })) << "vardelix never waited for input";
  run.send(SIGINT);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 2) << r.err;
  Records records = decode_records(read_file(dir.file("vardelix.dat")));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].count, 2u);
  EXPECT_EQ(records[0].value, 8u);
  EXPECT_EQ(records[1].value, 4u);
  EXPECT_GE(records[1].count, 1u);
  EXPECT_LE(records[1].count, 1000u);
  EXPECT_EQ(occurrences(r.out, "observation sets ."), 1u);
  EXPECT_EQ(stored(r).sets, "1");
  EXPECT_EQ(stored(r).n, std::to_string(records[1].count));
}

TEST(DataFileAppend, ConcurrentRunsEachAppendOneWholeSet) {
  constexpr int kRuns = 16;
  ScratchDir dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < kRuns; ++i) inputs.push_back(dir.write("in" + std::to_string(i), std::string(i + 1, '\x01')));
  std::vector<std::string> errors(kRuns);
  std::vector<int> statuses = run_at_once(kRuns, [&](int i) {
    RunResult r = run_vardelix({"-m", "8", "-a", inputs[i]}, "", dir.path());
    errors[static_cast<size_t>(i)] = r.err;
    return r.status;
  });
  EXPECT_THAT(statuses, ::testing::Each(0)) << ::testing::PrintToString(errors);
  // Run i stored the set (2, 8), (i + 1, 1): every count 1..16 once.
  Records records = decode_records(read_file(dir.file("vardelix.dat")));
  ASSERT_EQ(records.size(), 2u * kRuns);
  std::vector<uint32_t> counts;
  for (size_t s = 0; s < records.size(); s += 2) {
    EXPECT_EQ(records[s].count, 2u);
    EXPECT_EQ(records[s].value, 8u);
    EXPECT_EQ(records[s + 1].value, 1u);
    counts.push_back(records[s + 1].count);
  }
  std::sort(counts.begin(), counts.end());
  std::vector<uint32_t> expected;
  for (uint32_t c = 1; c <= kRuns; ++c) expected.push_back(c);
  EXPECT_EQ(counts, expected);
}

// A run reading the data file while another creates it must find it either
// missing or whole: an empty file there would be reported (status 1), so one
// of many runs started together on one file would fail for nothing. A watcher
// looks at the file's length without pause while each run creates it.
TEST(DataFileAppend, AFileBeingCreatedIsNeverSeenEmpty) {
  ScratchDir dir;
  const std::string input = dir.write("in", "\x01");
  const std::string data_file = dir.file("vardelix.dat");
  const off_t whole_set = 16;  // (2, 8), (1, 1)
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    std::filesystem::remove(data_file);
    std::atomic<bool> done{false};
    std::vector<off_t> other_lengths;
    std::thread watcher([&] {
      struct stat st;
      while (!done.load(std::memory_order_relaxed)) {
        if (stat(data_file.c_str(), &st) == 0 && st.st_size != whole_set) other_lengths.push_back(st.st_size);
      }
    });
    RunResult r = run_vardelix({"-m", "8", "-a", input}, "", dir.path());
    done = true;
    watcher.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(other_lengths, ::testing::IsEmpty());
    EXPECT_EQ(read_file(data_file).size(), static_cast<size_t>(whole_set));
    // The private file the set was first written to is gone.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("in", "vardelix.dat"));
  }
}

// A run that found no data file appends under the exclusive lock; if another
// run created the file in between with another m (or left it invalid), this
// run's set must not land in it.
TEST(DataFileAppend, FileCreatedMeanwhileIsCheckedBeforeTheAppend) {
  const std::string set8 = observation_set(8, {{5, 4}});
  const std::string set16 = observation_set(16, {{3, 9}});
  const std::vector<uint8_t> ours(set8.begin(), set8.end());
  struct Case {
    const char* name;
    std::string meanwhile;  // what the other run left; empty: nothing
    bool stored;
    std::string err;
  } cases[] = {
      {"still missing", "", true, ""},
      {"same m", set8, true, ""},
      {"other m", set16, false, "m=16 value from vardelix.dat does not match m=8\n"},
      {"invalid length", set8.substr(0, 12), false, "invalid vardelix.dat file\n"},
  };
  ScratchDir dir;
  std::string cwd = std::filesystem::current_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("vardelix.dat"));
    if (!c.meanwhile.empty()) dir.write("vardelix.dat", c.meanwhile);
    reset_process_state();
    reset_observation_state();
    settings.m = 8;
    std::filesystem::current_path(dir.path());
    ::testing::internal::CaptureStderr();
    bool stored = append_set(kDataFileName, ours, true);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(strip_prefixes(err), c.err);
    EXPECT_EQ(read_file(dir.file("vardelix.dat")), c.meanwhile + (c.stored ? set8 : ""));
  }
  reset_process_state();
  reset_observation_state();
}

TEST(DataFileCounts, CountsBeyond32BitsAreSplitOnWriteAndAddedOnRead) {
  Histogram h;
  const uint64_t big = 2 * uint64_t{kMaxRecordCount} + 5;
  h.merge(7, big);
  h.merge(3, 1);
  h.merge(6, kMaxRecordCount);
  const std::vector<DataRecord> records = observation_set_records(h, 8);
  const Records expected{{6, 8}, {kMaxRecordCount, 7}, {kMaxRecordCount, 7}, {5, 7}, {1, 3}, {kMaxRecordCount, 6}};
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].count, expected[i].count) << i;
    EXPECT_EQ(records[i].value, expected[i].value) << i;
  }

  // Read back, a set of split records and a second set sum past 2^32 and
  // print in full.
  ScratchDir dir;
  dir.write("vardelix.dat", encode_records(records) + observation_set(8, {{kMaxRecordCount, 7}}));
  RunResult r = run_vardelix({"-m", "8", "-s"}, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(r).sets, "2");
  EXPECT_EQ(stored(r).n, std::to_string(big + 1 + 2 * uint64_t{kMaxRecordCount}));
  EXPECT_EQ(summary_value(r.out, "actual No"), std::to_string(big + kMaxRecordCount));
  EXPECT_EQ(summary_value(r.out, "macrostates observed"), "3");
}

}  // namespace
}  // namespace vardelix
