// The FFT path against the definition: forced on random rings, chosen by the
// cost model, and its fallback when a value is not close to an integer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <random>
#include <sstream>

#include "base/process_state.h"
#include "corr/fft_correlation.h"
#include "corr/ring_lengths.h"
#include "corr_harness.h"
#include "test_support.h"

namespace vardelix {
namespace {

using testing::CorrCase;
using testing::run_case;

struct MethodGuard {
  ~MethodGuard() { tuning = Tuning{}; }
};

// Random m, l, i, o, sb, eb, one and two streams, -w; the default lengths
// (folded form) included, also with rings of different lengths.
TEST(FftCorrelation, ForcedOnRandomRingsEqualsDefinition) {
  MethodGuard guard;
  tuning.correlation_method = MethodChoice::kFft;
  std::mt19937 rng(29);
  int folded = 0;
  for (int round = 0; round < 200; ++round) {
    CorrCase c{};
    c.s1 = testing::random_stream(rng, round % 3 == 0 ? 200 : 24);
    c.s2 = round % 4 == 0 ? c.s1 : testing::random_stream(rng, round % 3 == 1 ? 200 : 24);
    const uint32_t r1 = c.s1.eb - c.s1.sb, r2 = c.s2.eb - c.s2.sb;
    c.o = rng() % r2;
    const bool defaults = rng() % 3 == 0 && lcm(r1, r2) < 40000;
    c.m = defaults ? 0 : (rng() % 5 == 0 && lcm(r1, r2) < 40000 ? 2 * static_cast<uint32_t>(lcm(r1, r2))
                                                              : 1 + rng() % 900);
    c.l = defaults ? 0 : 1 + rng() % 400;
    c.i = 1 + rng() % 4;
    c.reversed = rng() % 2;
    ASSERT_EQ(run_case(c).method, CorrelationMethod::kFft);
    if (c.m == 0 || c.m % lcm(r1, r2) == 0) ++folded;
    if (HasFailure()) break;
  }
  EXPECT_GT(folded, 20);
}

// The transform in a helper process, and a ring correlated with itself from
// one input (one transform instead of two), against the definition.
TEST(FftCorrelation, HelperProcessAndOneInputEqualDefinition) {
  MethodGuard guard;
  tuning.correlation_method = MethodChoice::kFft;
  std::mt19937 rng(31);
  for (uint64_t helper_above : {~uint64_t{0}, uint64_t{0}}) {
    tuning.fft_helper_above = helper_above;
    for (int round = 0; round < 60; ++round) {
      CorrCase c{};
      c.s1 = testing::random_stream(rng, round % 2 ? 300 : 40);
      c.s2 = c.s1;
      c.one_input = round % 3 != 2;
      // Default m and l (the folded form), or m given, with and without -o.
      const uint32_t ring = c.s1.eb - c.s1.sb;
      c.o = round % 4 == 0 ? rng() % ring : 0;
      c.m = round % 5 == 0 ? 1 + rng() % 700 : 0;
      c.l = round % 5 == 0 ? 1 + rng() % 300 : 0;
      c.i = 1 + rng() % 3;
      c.reversed = rng() % 2;
      ASSERT_EQ(run_case(c).method, CorrelationMethod::kFft) << "round " << round;
      if (HasFailure()) return;
    }
    // Inexact values from the helper fall back as well.
    tuning.fft_exactness_limit = -1;
    std::string a = testing::random_bytes(40, 8);
    EXPECT_EQ(run_case(CorrCase{{a, 3, 317}, {a, 3, 317}, 0, 0, 0, 1, false, false, 8192, true}).method,
              CorrelationMethod::kBitParallel);
    tuning.fft_exactness_limit = 0.25;
  }
}

TEST(FftCorrelation, FallsBackWhenInexact) {
  MethodGuard guard;
  tuning.correlation_method = MethodChoice::kFft;
  tuning.fft_exactness_limit = -1;  // no value can pass
  std::string a = testing::random_bytes(40, 8), b = testing::random_bytes(30, 9);
  EXPECT_EQ(run_case(CorrCase{{a, 3, 317}, {b, 0, 240}, 11, 0, 0, 1, false, false}).method,
            CorrelationMethod::kBitParallel);
  EXPECT_FALSE(testing::captured.empty());
}

// Whatever keeps the transform from giving its values (no memory for FFTW,
// in this process or in the helper; a helper that dies; values not exact)
// hands the run to the bit-parallel path with one notice naming the reason,
// the method taken and the time it takes; the values stay exact.
TEST(FftCorrelation, FallsBackWithANoticeWhenTheTransformCannotRun) {
  MethodGuard guard;
  struct {
    const char* name;
    uint64_t helper_above, reserve_per_point, budget;
    int raises;
    double exactness;
    const char* reason;  // a pattern
  } cases[] = {
      {"no memory in this process", ~uint64_t{0}, uint64_t{1} << 40, 0, 0, 0.25,
       "no memory for the transform \\(Cannot allocate memory\\)"},
      {"no memory in the helper", 0, uint64_t{1} << 40, 0, 0, 0.25,
       "no memory for the transform \\(Cannot allocate memory\\)"},
      {"blocked, no memory in the helper", ~uint64_t{0}, uint64_t{1} << 40, 20000, 0, 0.25,
       "no memory for the transform \\(Cannot allocate memory\\)"},
      {"helper killed", 0, 0, 0, SIGKILL, 0.25, "the transform's helper process ended by signal 9 \\(Killed\\)"},
      {"helper aborted", 0, 0, 0, SIGABRT, 0.25, "the transform's helper process ended by signal 6 \\(Aborted\\)"},
      {"blocked, helper killed", ~uint64_t{0}, 0, 20000, SIGKILL, 0.25,
       "the transform's helper process ended by signal 9 \\(Killed\\)"},
      {"values not exact", ~uint64_t{0}, 0, 0, 0, -1, "the transform's values were not exact"},
  };
  const std::string ring = testing::random_bytes(250, 41);  // 2000 bits
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tuning = Tuning{};
    tuning.correlation_method = MethodChoice::kFft;
    tuning.fft_helper_above = c.helper_above;
    tuning.fft_reserve_per_point = c.reserve_per_point;
    tuning.fft_memory_budget = c.budget;
    tuning.fft_helper_raises = c.raises;
    tuning.fft_exactness_limit = c.exactness;
    ::testing::internal::CaptureStderr();
    const CorrelationChoice choice =
        run_case(CorrCase{{ring, 0, 2000}, {ring, 0, 2000}, 0, 0, 0, 1, false, false, 8192, true});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(choice.method, CorrelationMethod::kBitParallel);
    EXPECT_THAT(testing::strip_prefixes(err),
                ::testing::MatchesRegex(std::string("notice: ") + c.reason +
                                        "; the bit-parallel method takes over: about [0-9]+s for 2000 shifts of "
                                        "2000 bits\n"));
  }
}

// The cost model, asked directly: an FFT of N points (about 12 N log2 N)
// against shifts x (m / 64 + 1) word operations shared by the counting
// processes. All shifts of a long ring go by FFT, a few shifts bit-parallel.
TEST(FftCorrelation, CostModelChoice) {
  using enum CorrelationMethod;
  struct {
    const char* name;
    uint32_t ring1, ring2, m, l, i;
    unsigned cores;
    CorrelationMethod expected;
  } cases[] = {
      // 32768 points folded: about 6.0e6 against 32768 x 513 = 1.7e7.
      {"all shifts of a long ring", 32768, 32768, 32768, 32768, 1, 1, kFft},
      {"a few shifts", 32768, 32768, 32768, 4, 1, 1, kBitParallel},
      {"every fourth shift", 32768, 32768, 32768, 32768, 4, 1, kBitParallel},
      // Shared by two processes, 8.4e6 word operations each; by four, 4.2e6.
      {"two counting processes", 32768, 32768, 32768, 32768, 1, 2, kFft},
      {"four counting processes", 32768, 32768, 32768, 32768, 1, 4, kBitParallel},
      // Not folded: m + 32767 points, smoothed to 34020 or 233280.
      {"short windows", 32768, 32768, 1000, 32768, 1, 1, kBitParallel},
      {"long windows", 32768, 32768, 200000, 32768, 1, 1, kFft},
      {"rings of 70 and 100 bits", 70, 100, 700, 10, 1, 1, kBitParallel},
      // 2^32 - 1 points exceed the largest transform FFTW plans (2^31 - 1),
      // however many shifts.
      {"transform too large", 4294967295u, 4294967295u, 4294967295u, 4294967295u, 1, 1, kBitParallel},
      // Within the reach of a machine with 4 GiB (a quarter of its memory
      // holds the values, 4 bytes a shift, and a transform in 16 blocks);
      // below that, bit-parallel.
      {"all shifts of a 2^27-bit ring", 1u << 27, 1u << 27, 1u << 27, 1u << 27, 1, 1,
       uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)) >= (uint64_t{4} << 30) ? kFft
                                                                                            : kBitParallel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        choose_correlation_method(CorrelationSizes{c.m, c.l, c.i, c.ring1, c.ring2}, c.cores, fft_memory_budget(0)),
        c.expected);
  }
}

// The driver goes by that choice: a 512-bit ring, m = 32 turns of it, all
// 512 shifts by FFT (5.7e4 against 512 x 257 = 1.3e5), 4 shifts bit-parallel;
// a forced method overrides the choice either way.
TEST(FftCorrelation, DriverFollowsTheCostModel) {
  MethodGuard guard;
  std::string ring = testing::random_bytes(64, 10);
  const CorrCase all_shifts{{ring, 0, 512}, {ring, 0, 512}, 0, 16384, 0, 1, false, false};
  const CorrCase few_shifts{{ring, 0, 512}, {ring, 0, 512}, 0, 16384, 4, 1, false, false};
  EXPECT_EQ(run_case(all_shifts).method, CorrelationMethod::kFft);
  EXPECT_EQ(run_case(few_shifts).method, CorrelationMethod::kBitParallel);
  tuning.correlation_method = MethodChoice::kBitParallel;
  EXPECT_EQ(run_case(all_shifts).method, CorrelationMethod::kBitParallel);
  tuning.correlation_method = MethodChoice::kFft;
  EXPECT_EQ(run_case(few_shifts).method, CorrelationMethod::kFft);
}

// Rings too large for one transform within the memory budget (a budget of a
// few bytes a bit here) go by the blocked transform, B phases of N / B
// points: a ring against itself (symmetric values, half of them kept) and
// two rings, with -o, -w, -i and whole turns of m, odd and even B, against
// the definition. A ring length no B divides falls back to the
// bit-parallel path.
TEST(FftCorrelation, BlockedTransformEqualsDefinition) {
  MethodGuard guard;
  tuning.correlation_method = MethodChoice::kFft;
  std::mt19937 rng(37);
  std::map<uint64_t, int> blocks_seen;
  for (int round = 0; round < 60; ++round) {
    CorrCase c{};
    const bool itself = round % 2 == 0;
    c.s1 = {testing::random_bytes(20 + rng() % 130, rng()), 0, 0};
    c.s1.eb = static_cast<uint32_t>(8 * c.s1.bytes.size());
    // Rings of different lengths fold to their gcd: one of the same length,
    // or of twice as many bits.
    const size_t bytes2 = c.s1.bytes.size() * (round % 4 == 1 ? 1 : 2);
    c.s2 = itself ? c.s1 : testing::Stream{testing::random_bytes(bytes2, rng()), 0, static_cast<uint32_t>(8 * bytes2)};
    c.one_input = itself;
    c.o = itself && round % 6 == 4 ? rng() % c.s1.eb : 0;
    c.m = round % 5 == 3 ? 2 * static_cast<uint32_t>(lcm(c.s1.eb, c.s2.eb)) : 0;
    c.i = 1 + rng() % 3;
    c.reversed = rng() % 2;
    const uint32_t n = gcd(c.s1.eb, c.s2.eb);
    tuning.fft_memory_budget = uint64_t{n} * (std::initializer_list<uint64_t>{20, 12, 8}.begin()[round % 3]);
    // Every other round spreads the loops over spectra across threads, as
    // rings of millions of bits do.
    tuning.fft_threads_from = round % 4 < 2 ? 1 : Tuning{}.fft_threads_from;
    const uint64_t blocks = fft_blocks(CorrelationSizes{c.m != 0 ? c.m : static_cast<uint32_t>(lcm(c.s1.eb, c.s2.eb)),
                                                        n, 1, c.s1.eb, c.s2.eb, itself && c.o == 0},
                                       tuning.fft_memory_budget);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(blocks) + " blocks of a ring of " +
                 std::to_string(n));
    const CorrelationChoice choice = run_case(c);
    if (HasFailure()) return;
    EXPECT_EQ(choice.method, blocks == 0 ? CorrelationMethod::kBitParallel : CorrelationMethod::kFft);
    ++blocks_seen[blocks];
  }
  EXPECT_EQ(blocks_seen.count(1), 0u) << "a direct transform within a budget too small for it";
  EXPECT_GE(blocks_seen.size(), 4u) << "too few different numbers of blocks";
  // Phases a whole number of bytes apart take their bits a byte at a time.
  EXPECT_TRUE(std::any_of(blocks_seen.begin(), blocks_seen.end(), [](const auto& seen) { return seen.first % 8 == 0; }))
      << "no number of blocks that is a multiple of 8";
  // A prime ring length: no phases, so the bit-parallel path.
  tuning.fft_memory_budget = 2003 * 8;
  std::string a = testing::random_bytes(251, 5);
  EXPECT_EQ(run_case(CorrCase{{a, 0, 2003}, {a, 0, 2003}, 0, 0, 0, 1, false, false, 8192, true}).method,
            CorrelationMethod::kBitParallel);
}

// The entry alone, on rings held in memory, with the process's records set
// against it (another m, the other bit order, no streams): one direct
// transform (laid out and folded), the blocked one under a small budget,
// the helper process, a ring against itself and against another; every
// value against the definition. A budget no plan fits gives no values and
// says why.
TEST(FftCorrelation, EntryTakesEverythingAsParameters) {
  std::mt19937 rng(43);
  const std::string bytes1 = testing::random_bytes(60, 1), bytes2 = testing::random_bytes(60, 2);
  struct {
    const char* name;
    uint64_t sb1, eb1, start1, sb2, eb2, start2;
    bool itself, msb_first;
    CorrelationSpan span;
    uint64_t budget, helper_above;
    uint64_t blocks;  // the plan expected
  } cases[] = {
      {"laid out, two rings", 3, 401, 50, 0, 480, 7, false, false, {300, 150, 1}, 0, ~uint64_t{0}, 1},
      {"laid out, itself, -w", 5, 400, 5, 0, 0, 0, true, true, {320, 90, 3}, 0, ~uint64_t{0}, 1},
      {"folded, itself", 0, 480, 0, 0, 0, 0, true, false, {960, 480, 1}, 0, ~uint64_t{0}, 1},
      {"folded, two rings", 10, 250, 20, 0, 480, 100, false, true, {480, 240, 1}, 0, ~uint64_t{0}, 1},
      {"in the helper", 3, 401, 50, 0, 480, 7, false, true, {300, 150, 2}, 0, 0, 1},
      {"blocked, itself", 0, 480, 0, 0, 0, 0, true, false, {480, 480, 1}, 480 * 12, ~uint64_t{0}, 0},
      {"blocked, two rings, -w", 0, 480, 30, 0, 480, 200, false, true, {960, 480, 1}, 480 * 12, ~uint64_t{0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RingView a{testing::bytes_of(bytes1), c.sb1, c.eb1, c.start1, c.msb_first};
    const RingView b{testing::bytes_of(bytes2), c.sb2, c.eb2, c.start2, c.msb_first};
    const RingView* second = c.itself ? nullptr : &b;
    reset_process_state();
    settings.m = c.span.m + 17;
    settings.l = 3;
    settings.i = 7;
    settings.w = !c.msb_first;
    Tuning knobs;
    knobs.fft_memory_budget = c.budget;
    knobs.fft_helper_above = c.helper_above;
    knobs.fft_threads_from = rng() % 2 == 0 ? 1 : Tuning{}.fft_threads_from;
    const uint64_t blocks = fft_blocks(correlation_sizes(a, second, c.span), fft_memory_budget(c.budget));
    if (c.blocks == 1) {
      EXPECT_EQ(blocks, 1u);
    } else {
      EXPECT_GT(blocks, 1u);
    }
    const FftResult result = fft_correlate(a, second, c.span, knobs);
    ASSERT_TRUE(result.exact()) << result.fallback_reason();
    const testing::RingRef x{a.bytes, a.sb, a.eb, a.start};
    const testing::RingRef y = c.itself ? x : testing::RingRef{b.bytes, b.sb, b.eb, b.start};
    for (uint64_t s = 0; s < c.span.l; s += c.span.i) {
      ASSERT_EQ(result.at(s), testing::correlation_value(x, y, c.span.m, s, c.msb_first)) << "shift " << s;
    }
  }
  reset_process_state();
  // A ring of 2003 bits (a prime: no phases) in 16 KiB: no plan fits.
  const std::string long_bytes = testing::random_bytes(251, 3);
  const RingView ring{testing::bytes_of(long_bytes), 0, 2003, 0, false};
  Tuning knobs;
  knobs.fft_memory_budget = 2003 * 8;
  const FftResult none = fft_correlate(ring, nullptr, CorrelationSpan{2003, 2003, 1}, knobs);
  EXPECT_FALSE(none.exact());
  EXPECT_STREQ(none.fallback_reason(), "no exact transform of 2003 points fits in 0 MiB");
}

// Full autocorrelation of 2^16 and 2^20-bit files: the histogram of values
// equals that of tests/autocorr_reference.py, which computes it apart from
// vardelix, by numpy's real FFT in double precision, and fails when its own
// rounding is not safe. It needs /usr/bin/python3 with numpy, which
// tools/install-deps installs (as the companions' tests need it).
TEST(FftCorrelation, HistogramEqualsNumpyReference) {
  const std::string reference = std::string(VARDELIX_SOURCE_DIR) + "/tests/autocorr_reference.py";
  // The runs of the tests before leave child-exit signals ignored, under
  // which pclose() cannot tell how its command ended.
  signal(SIGCHLD, SIG_DFL);
  testing::ScratchDir dir;
  for (int log2_bits : {16, 20}) {
    SCOPED_TRACE("2^" + std::to_string(log2_bits) + " bits");
    std::string file = dir.write("ring", testing::random_bytes((size_t{1} << log2_bits) / 8, log2_bits));
    auto r = testing::run_vardelix({"-c", file});
    ASSERT_EQ(r.status, 0);
    std::map<uint32_t, uint64_t> mine;
    std::istringstream lines(r.out);
    uint32_t index, value;
    while (lines >> index >> value) ++mine[value];
    std::string expect;
    for (auto& [v, count] : mine) expect += std::to_string(v) + " " + std::to_string(count) + "\n";
    expect += "shifts " + std::to_string(1u << log2_bits) + "\n";
    std::string out;
    FILE* p = popen(("/usr/bin/python3 " + reference + " " + file + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    const int status = pclose(p);
    ASSERT_EQ(status, 0) << "the reference (needs /usr/bin/python3 with numpy) failed:\n" << out;
    EXPECT_EQ(out.substr(0, out.find("max rounding")), expect);
  }
}

}  // namespace
}  // namespace vardelix
