// count_weight_tuples at every kernel level the processor supports against
// its plain twin (the rolling loop one word at a time); the plain twin
// against fixtures counted by hand and against the definition (each code
// summed from its k classes); and the state across calls: a stream cut into
// calls anywhere (calls of 0 and 1 words, streams shorter than k) counts what
// one call counts. Each call reads from a heap copy of exactly its bytes, so
// that a read past them shows under AddressSanitizer.
#include "kernels/weight_tuples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/popcount_kernels.h"
#include "test_support.h"

namespace vardelix {
namespace {

uint32_t codes_of(unsigned k) {
  uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) r *= 3;
  return r;
}

using Counts = std::vector<uint64_t>;

// A function with the plain twin's arguments: the plain twin itself, or the
// kernel at one level.
using TupleFn = std::function<void(const uint8_t*, size_t, unsigned, unsigned, unsigned, unsigned,
                                   WeightTupleState&, uint64_t*)>;

TupleFn at_level(KernelLevel level) {
  return [level](const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, unsigned lo, unsigned hi,
                 WeightTupleState& state, uint64_t* counts) {
    count_weight_tuples(level, p, words, w_bytes, k, lo, hi, state, counts);
  };
}

std::vector<std::pair<std::string, TupleFn>> every_form() {
  std::vector<std::pair<std::string, TupleFn>> forms = {{"plain", count_weight_tuples_plain}};
  for (KernelLevel level : testing::supported_kernel_levels()) forms.emplace_back(kernel_level_name(level), at_level(level));
  return forms;
}

// Runs fn over the stream in calls of the given numbers of words (their sum
// is the stream's), each from an exact copy of its bytes.
void in_calls(const TupleFn& fn, const std::vector<uint8_t>& stream, const std::vector<size_t>& calls,
              unsigned w_bytes, unsigned k, unsigned lo, unsigned hi, WeightTupleState& state, Counts& counts) {
  size_t at = 0;
  for (size_t words : calls) {
    const auto from = stream.begin() + static_cast<ptrdiff_t>(at);
    const std::vector<uint8_t> exact(from, from + static_cast<ptrdiff_t>(words * w_bytes));
    fn(exact.data(), words, w_bytes, k, lo, hi, state, counts.data());
    at += words * w_bytes;
  }
  ASSERT_EQ(at, stream.size());
}

struct Fixture {
  const char* name;
  std::vector<uint8_t> bytes;
  unsigned w_bytes, k, lo, hi;
  std::vector<std::pair<uint32_t, uint64_t>> counted;  // code, count
  WeightTupleState end;
};

// Bytes 00, 0F, FF, 01 have 0, 4, 8, 1 ones: classes 0 1 2 0 (lo = hi = 4);
// pairs (k = 2) from the second word: 0*3+1, 1*3+2, 2*3+0.
// Words 0007, FFFF, 0000, 0101, 1F00 have 3, 16, 0, 2, 5 ones: classes 1 2 0
// 0 1 (lo 3, hi 5); triples from the third word: 0+2*3+1*9, 0+0*3+2*9,
// 1+0*3+0*9; the state keeps the last two classes, 1 + 0*3.
// Words of 8 bytes with 0, 64, 33, 31, 32 ones, lo 33 above hi 31 (32 ones,
// above hi and below lo, are below lo: class 0): classes 0 2 2 0 0; singles
// (k = 1): each class.
const Fixture kFixtures[] = {
    {"bytes k=2", {0x00, 0x0F, 0xFF, 0x01}, 1, 2, 4, 4, {{1, 1}, {5, 1}, {6, 1}}, {0, 1}},
    {"shorts k=3",
     {0x07, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x00, 0x1F},
     2, 3, 3, 5, {{15, 1}, {18, 1}, {1, 1}}, {1, 2}},
    {"words k=1",
     {0, 0, 0, 0, 0, 0, 0, 0,                                          //
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                  //
      0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0,                           //
      0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0,                              //
      0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0},
     8, 1, 33, 31, {{0, 3}, {2, 2}}, {0, 0}},
};

TEST(WeightTuples, HandCountedFixtures) {
  for (const Fixture& f : kFixtures) {
    Counts want(codes_of(f.k), 0);
    for (auto [code, count] : f.counted) want[code] += count;
    const size_t words = f.bytes.size() / f.w_bytes;
    for (const auto& [name, fn] : every_form()) {
      // In one call, and one word a call.
      for (bool each : {false, true}) {
        const std::vector<size_t> calls = each ? std::vector<size_t>(words, 1) : std::vector<size_t>{words};
        WeightTupleState state;
        Counts got(codes_of(f.k), 0);
        in_calls(fn, f.bytes, calls, f.w_bytes, f.k, f.lo, f.hi, state, got);
        EXPECT_EQ(got, want) << f.name << " " << name << " each=" << each;
        EXPECT_EQ(state.code, f.end.code) << f.name << " " << name << " each=" << each;
        EXPECT_EQ(state.seen, f.end.seen) << f.name << " " << name << " each=" << each;
      }
    }
  }
}

// The classes and codes as defined: each word's ones counted bit by bit, each
// code summed from its k classes.
Counts by_definition(const std::vector<uint8_t>& stream, unsigned w_bytes, unsigned k, unsigned lo, unsigned hi) {
  const size_t words = stream.size() / w_bytes;
  std::vector<unsigned> cls(words);
  for (size_t t = 0; t < words; ++t) {
    unsigned ones = 0;
    for (unsigned b = 0; b < 8 * w_bytes; ++b) ones += (stream[t * w_bytes + b / 8] >> (b % 8)) & 1;
    cls[t] = ones < lo ? 0 : ones > hi ? 2 : 1;
  }
  Counts counts(codes_of(k), 0);
  for (size_t t = k - 1; t < words; ++t) {
    uint32_t code = 0, weight = 1;
    for (unsigned j = 0; j < k; ++j, weight *= 3) code += cls[t - j] * weight;
    ++counts[code];
  }
  return counts;
}

// Bounds relative to the word's bits: around the mean, lo above hi (the
// ones between fall below lo), everything in one class, and bounds past
// every weight.
struct Bounds {
  int lo_from_mean, hi_from_mean;
  bool absolute;  // lo and hi as given, not from the mean
};
const Bounds kBounds[] = {{0, 0, false},  {-1, 1, false}, {2, -2, false}, {1, 0, false},
                          {0, 0, true},   {0, 1000, true}, {70, 80, true}, {-2, -1, false}};

void bounds_of(const Bounds& b, unsigned w_bytes, unsigned* lo, unsigned* hi) {
  const int mean = b.absolute ? 0 : static_cast<int>(4 * w_bytes);
  *lo = static_cast<unsigned>(mean + b.lo_from_mean);
  *hi = static_cast<unsigned>(mean + b.hi_from_mean);
}

// Random bytes, and bytes with one bit in four (most words light).
std::vector<uint8_t> stream_of(size_t bytes, bool sparse, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> s(bytes);
  for (auto& b : s) {
    const uint64_t r = rng();
    b = static_cast<uint8_t>(sparse ? r & (r >> 8) : r);
  }
  return s;
}

TEST(WeightTuples, PlainTwinEqualsTheDefinition) {
  for (unsigned w_bytes : {1u, 2u, 4u, 8u}) {
    for (unsigned k = 1; k <= kMaxTupleWords; ++k) {
      for (const Bounds& b : kBounds) {
        unsigned lo, hi;
        bounds_of(b, w_bytes, &lo, &hi);
        const std::vector<uint8_t> stream = stream_of(3000 * w_bytes, false, 31 + k);
        WeightTupleState state;
        Counts got(codes_of(k), 0);
        count_weight_tuples_plain(stream.data(), 3000, w_bytes, k, lo, hi, state, got.data());
        ASSERT_EQ(got, by_definition(stream, w_bytes, k, lo, hi))
            << "w_bytes=" << w_bytes << " k=" << k << " lo=" << lo << " hi=" << hi;
      }
    }
  }
}

// Word counts around the faster forms' steps: vectors of 32, blocks of 1024
// words, calls counted into a local table from 4096 counted words.
const size_t kWordCounts[] = {0, 1, 7, 8, 9, 31, 32, 33, 100, 1023, 1024, 1025, 4095, 4096, 4103, 4104, 9000};

TEST(WeightTuples, EveryLevelEqualsThePlainTwinInOneCall) {
  for (unsigned w_bytes : {1u, 2u, 4u, 8u}) {
    for (bool sparse : {false, true}) {
      const std::vector<uint8_t> all = stream_of(9000 * w_bytes, sparse, 41 + w_bytes);
      for (unsigned k = 1; k <= kMaxTupleWords; ++k) {
        for (const Bounds& b : kBounds) {
          unsigned lo, hi;
          bounds_of(b, w_bytes, &lo, &hi);
          for (size_t words : kWordCounts) {
            const std::vector<uint8_t> stream(all.begin(), all.begin() + static_cast<ptrdiff_t>(words * w_bytes));
            // Counts that start from nonzero values: the kernels add to them.
            Counts start(codes_of(k));
            for (size_t c = 0; c < start.size(); ++c) start[c] = 7 * c + 1;
            WeightTupleState want_state;
            Counts want = start;
            count_weight_tuples_plain(stream.data(), words, w_bytes, k, lo, hi, want_state, want.data());
            for (KernelLevel level : testing::supported_kernel_levels()) {
              WeightTupleState state;
              Counts got = start;
              count_weight_tuples(level, stream.data(), words, w_bytes, k, lo, hi, state, got.data());
              const auto where = ::testing::Message()
                                 << "w_bytes=" << w_bytes << " k=" << k << " lo=" << lo << " hi=" << hi
                                 << " words=" << words << " sparse=" << sparse << " level=" << kernel_level_name(level);
              ASSERT_EQ(got, want) << where;
              ASSERT_EQ(state.code, want_state.code) << where;
              ASSERT_EQ(state.seen, want_state.seen) << where;
            }
          }
        }
      }
    }
  }
}

// Random numbers of words a call, each kind as likely: none, one, up to k,
// short, up to a block or two, past the local table's threshold.
std::vector<size_t> random_cuts(size_t words, std::mt19937_64& rng) {
  std::vector<size_t> calls;
  while (words > 0) {
    size_t n = 0;
    switch (rng() % 6) {
      case 0: n = 0; break;
      case 1: n = 1; break;
      case 2: n = rng() % 9; break;
      case 3: n = rng() % 64; break;
      case 4: n = rng() % 2100; break;
      case 5: n = 4096 + rng() % 6000; break;
    }
    n = std::min(n, words);
    calls.push_back(n);
    words -= n;
  }
  calls.push_back(0);
  return calls;
}

// Streams cut at random word boundaries, and streams shorter than k cut in
// every way of one word a call, against the plain twin in one call: the same
// counts and the same state at the end.
TEST(WeightTuples, RandomCutsCountWhatOneCallCounts) {
  std::mt19937_64 rng(51);
  for (unsigned w_bytes : {1u, 2u, 4u, 8u}) {
    for (unsigned k = 1; k <= kMaxTupleWords; ++k) {
      for (const Bounds& b : {kBounds[0], kBounds[1], kBounds[2]}) {
        unsigned lo, hi;
        bounds_of(b, w_bytes, &lo, &hi);
        for (size_t words : {size_t{0}, size_t{1}, size_t{k - 1}, size_t{k}, size_t{k + 1}, size_t{20000}}) {
          const std::vector<uint8_t> stream = stream_of(words * w_bytes, false, static_cast<unsigned>(rng()));
          WeightTupleState want_state;
          Counts want(codes_of(k), 0);
          count_weight_tuples_plain(stream.data(), words, w_bytes, k, lo, hi, want_state, want.data());
          for (const auto& [name, fn] : every_form()) {
            for (int round = 0; round < 3; ++round) {
              const std::vector<size_t> calls =
                  words <= kMaxTupleWords && round == 0 ? std::vector<size_t>(words, 1) : random_cuts(words, rng);
              WeightTupleState state;
              Counts got(codes_of(k), 0);
              in_calls(fn, stream, calls, w_bytes, k, lo, hi, state, got);
              std::ostringstream cut;
              for (size_t n : calls) cut << ' ' << n;
              const auto where = ::testing::Message() << "w_bytes=" << w_bytes << " k=" << k << " lo=" << lo
                                                      << " hi=" << hi << " " << name << " calls:" << cut.str();
              ASSERT_EQ(got, want) << where;
              ASSERT_EQ(state.code, want_state.code) << where;
              ASSERT_EQ(state.seen, want_state.seen) << where;
            }
          }
        }
      }
    }
  }
}

// The form that keeps pairs of tuples in a tally between calls: a stream cut
// at random, the tally flushed at random checkpoints between calls (as the
// battery reads its counts) and at the end, counts what the plain twin
// counts in one call, at every level, from counts that start nonzero.
TEST(WeightTuples, TallyKeptBetweenCallsCountsWhatOneCallCounts) {
  std::mt19937_64 rng(53);
  for (unsigned w_bytes : {1u, 2u, 4u, 8u}) {
    for (unsigned k = 1; k <= kMaxTupleWords; ++k) {
      for (const Bounds& b : {kBounds[0], kBounds[2]}) {
        unsigned lo, hi;
        bounds_of(b, w_bytes, &lo, &hi);
        for (size_t words : {size_t{1}, size_t{k}, size_t{k + 1}, size_t{2 * k + 3}, size_t{1025}, size_t{30001}}) {
          for (bool sparse : {false, true}) {
            const std::vector<uint8_t> stream = stream_of(words * w_bytes, sparse, static_cast<unsigned>(rng()));
            Counts start(codes_of(k));
            for (size_t c = 0; c < start.size(); ++c) start[c] = 3 * c + 2;
            WeightTupleState want_state;
            Counts want = start;
            count_weight_tuples_plain(stream.data(), words, w_bytes, k, lo, hi, want_state, want.data());
            for (KernelLevel level : testing::supported_kernel_levels()) {
              const std::vector<size_t> calls = random_cuts(words, rng);
              WeightTupleState state;
              WeightTupleTally tally(k);
              Counts got = start;
              size_t at = 0;
              for (size_t n : calls) {
                const auto from = stream.begin() + static_cast<ptrdiff_t>(at);
                const std::vector<uint8_t> exact(from, from + static_cast<ptrdiff_t>(n * w_bytes));
                count_weight_tuples(level, exact.data(), n, w_bytes, k, lo, hi, state, tally, got.data());
                at += n * w_bytes;
                if (rng() % 4 == 0) tally.flush_into(got.data());
              }
              tally.flush_into(got.data());
              std::ostringstream cut;
              for (size_t n : calls) cut << ' ' << n;
              const auto where = ::testing::Message() << "w_bytes=" << w_bytes << " k=" << k << " lo=" << lo
                                                      << " hi=" << hi << " sparse=" << sparse << " level="
                                                      << kernel_level_name(level) << " calls:" << cut.str();
              ASSERT_EQ(got, want) << where;
              ASSERT_EQ(state.code, want_state.code) << where;
              ASSERT_EQ(state.seen, want_state.seen) << where;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vardelix
