// The window-values kernels against the general range count, one window at a
// time, at every kernel level the processor supports. Each run reads from a
// heap copy of exactly the bytes it may read, so that a read past them shows
// under AddressSanitizer.
#include "kernels/window_values.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/bits.h"
#include "kernels/popcount_kernels.h"
#include "test_support.h"

namespace vardelix {
namespace {

struct Case {
  uint32_t m, j;
};

// Room for up to `most` bytes that end right before a page that may not be
// touched: a run's bytes copied there (hold) end at that page, so that a
// read past them faults in any build, masked vector loads included.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t most) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    room_ = (most + page_ - 1) / page_ * page_;
    void* map = mmap(nullptr, room_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
      base_ = static_cast<uint8_t*>(map);
      if (mprotect(base_ + room_, page_, PROT_NONE) != 0) {
        munmap(base_, room_ + page_);
        base_ = nullptr;
      }
    }
  }
  ~GuardedBytes() {
    if (base_ != nullptr) munmap(base_, room_ + page_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  bool ready() const { return base_ != nullptr; }
  const uint8_t* hold(const uint8_t* from, size_t size) {
    uint8_t* at = base_ + room_ - size;
    memcpy(at, from, size);
    return at;
  }

 private:
  size_t page_, room_ = 0;
  uint8_t* base_ = nullptr;
};

// Short windows around the byte and the vector forms' limits (m 8 and step
// 16; m 25 and 3 step + m 121; m 57, and step + m 121 for two windows per
// 16 bytes, beyond which each is loaded alone; from m 58 a window may end in
// a ninth byte), the one-word form's limit (64), the byte-valued limit
// (255), the bulk-count limit (1024), and long ones: close together (prefix
// counts, up to 2^17 bits) and far apart or longer (counted one by one).
const Case kCases[] = {{1, 0},    {1, 1},    {1, 15},  {2, 0},   {3, 0},  {3, 5},    {5, 0},    {7, 0},
                       {7, 1},    {8, 0},    {8, 3},   {8, 8},   {9, 0},  {10, 0},   {10, 22},  {13, 0},
                       {13, 3},   {16, 0},   {16, 16}, {24, 8},  {25, 0}, {25, 7},   {25, 8},   {26, 0},
                       {31, 1},   {32, 0},   {33, 7},  {57, 0},  {57, 1}, {58, 0},   {63, 0},   {64, 0},
                       {64, 3},   {65, 0},   {100, 0}, {100, 9}, {128, 0}, {128, 1}, {200, 40}, {255, 0},
                       {255, 1},  {256, 0},  {257, 3}, {1000, 0}, {1000, 77}, {4099, 5}, {65536, 0}, {70001, 1},
                       {65, 66},   {100, 150}, {300, 1000}, {131072, 0}, {140001, 3}, {1023, 0}, {1024, 0},
                       {1024, 1}, {1025, 2000}, {2047, 2}, {26, 1},   {26, 69}, {26, 70}, {37, 0},  {37, 1},
                       {37, 3},  {37, 47},   {37, 48},  {37, 49},  {48, 0},  {48, 1},  {48, 25}, {48, 26},
                       {57, 3},  {57, 7},    {57, 8},   {57, 200}, {9, 103}, {9, 104}, {1, 119}, {1, 120},
                       {40, 1000}, {58, 1}, {58, 5}, {25, 9},
                       {59, 3},  {60, 100},  {61, 7},   {62, 1},   {64, 1},  {64, 64},
                       {58, 6},  {60, 1},    {60, 2},
                       // 58 to 64 bits one to an element, with one load or two
                       // (o + 7 step + m past 512 bits, and past 1024: none);
                       // long windows close together below the bulk count,
                       // end to end and with jumps up to their length.
                       {59, 0},  {61, 0},    {62, 0},   {63, 5},   {64, 2},  {64, 72},
                       {64, 73}, {58, 79},   {58, 80},  {66, 0},   {66, 66}, {66, 67},
                       {127, 0}, {127, 9},   {129, 129}, {300, 7}, {300, 300}, {511, 0},
                       {999, 0}, {1000, 1}, {1023, 1023}, {1023, 1024}};

TEST(WindowValues, EqualOneWindowAtATime) {
  const std::string data = testing::random_bytes(40000, 11);
  const auto* all = reinterpret_cast<const uint8_t*>(data.data());
  for (KernelLevel level : testing::supported_kernel_levels()) {
    for (const Case& c : kCases) {
      const uint64_t step = uint64_t{c.m} + c.j;
      for (uint64_t start : {0u, 3u, 8u, 13u, 70u}) {
        for (bool reversed : {false, true}) {
          const uint64_t room = 8 * data.size() - start;
          if (room < c.m) continue;
          // Runs of several lengths, the longest to the end of the data.
          const size_t most = static_cast<size_t>((room - c.m) / step + 1);
          for (size_t n : {size_t{1}, size_t{31}, size_t{33}, size_t{100}, most}) {
            if (n > most) continue;
            const uint64_t end_byte = window_run_end_byte(start, c.m, c.j, n);
            std::vector<uint8_t> exact(all, all + end_byte);
            std::vector<uint32_t> want(n);
            for (size_t k = 0; k < n; ++k) {
              const uint64_t a = start + k * step;
              want[k] = static_cast<uint32_t>(count_bits_in_bytes(KernelLevel::kPortable, exact.data(), a, a + c.m, reversed));
            }
            std::vector<uint32_t> wide(n);
            window_values_wide(exact.data(), start, c.m, c.j, reversed, n, wide.data(), level);
            ASSERT_EQ(wide, want) << "wide m=" << c.m << " j=" << c.j << " start=" << start << " n=" << n
                                  << " reversed=" << reversed << " level=" << kernel_level_name(level);
            if (c.m > 255) continue;
            std::vector<uint8_t> bytes(n);
            window_values(exact.data(), start, c.m, c.j, reversed, n, bytes.data(), level);
            ASSERT_EQ(std::vector<uint32_t>(bytes.begin(), bytes.end()), want)
                << "m=" << c.m << " j=" << c.j << " start=" << start << " n=" << n << " reversed=" << reversed
                << " level=" << kernel_level_name(level);
          }
        }
      }
    }
  }
}

// Windows of m bits with the jumps from..to.
struct Jumps {
  uint32_t m, from, to;
};

// The windows the AVX-512 forms take, and past their limits. Eight windows
// of at most 8 bits to a word while 7 * step + m <= 64: every m <= 8 and
// every jump to two past that. One window to a 32-bit element up to m 25,
// while a vector's 16 windows begin within 60 bytes (15 * step plus the bit
// offset below 488), and to a 64-bit element up to m 57, while its 8 begin
// within 56 (7 * step plus the offset below 456): m and steps around those.
const Jumps kVectorCases[] = {{1, 0, 10}, {2, 0, 8},  {3, 0, 7},  {4, 0, 6},    {5, 0, 5},  {6, 0, 4},
                              {7, 0, 3},  {8, 0, 2},  {9, 0, 3},  {9, 22, 24},  {16, 0, 1}, {16, 15, 17},
                              {25, 0, 1}, {25, 6, 8}, {26, 0, 1}, {26, 37, 40}, {40, 0, 1}, {40, 23, 26},
                              {57, 0, 1}, {57, 6, 9}, {58, 0, 1},
                              // 58 to 64 bits: one load while o + 7 step + m
                              // <= 512, two to 1024.
                              {58, 2, 4}, {59, 0, 2}, {61, 0, 2}, {63, 0, 2}, {64, 0, 3}, {60, 50, 52},
                              {64, 70, 74}, {58, 77, 81},
                              // Long windows by prefix counts, eight to two loads
                              // while o + 7 step + m <= 1024, to four while <=
                              // 2048, else over a pass's words: end to end, jumps
                              // across those limits, to the window's length and
                              // past it.
                              {65, 0, 2}, {100, 0, 1}, {100, 30, 34}, {100, 176, 180}, {100, 99, 101},
                              {128, 0, 1}, {200, 0, 1}, {255, 0, 1}, {255, 254, 256}};

// Every case above at every bit offset of the first byte (from some offset
// on a group's last window runs into a ninth byte, a vector's groups into a
// second load, a vector's elements past its load), starts further on, both
// bit orders, runs shorter than a vector, of one vector and around it, of
// many, and runs to the end of the data; 8-bit and wide values. Each run
// reads a copy of its bytes that ends at a page that may not be read, and
// writes into guarded room: a byte read or a value written past the run
// shows.
TEST(WindowValues, VectorFormsEveryOffsetToTheEnd) {
  const std::string data = testing::random_bytes(1500, 13);
  const auto* all = reinterpret_cast<const uint8_t*>(data.data());
  GuardedBytes guarded(data.size());
  ASSERT_TRUE(guarded.ready());
  constexpr uint8_t kGuard = 0xEE;
  constexpr size_t kRoom = 64;
  for (const Jumps& c : kVectorCases) {
    const uint32_t m = c.m;
    for (uint32_t j = c.from; j <= c.to; ++j) {
      const uint64_t step = uint64_t{m} + j;
      for (uint64_t start : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 13u, 70u, 517u}) {
        for (bool reversed : {false, true}) {
          const size_t most = static_cast<size_t>((8 * data.size() - start - m) / step + 1);
          std::vector<uint8_t> want(most);
          for (size_t k = 0; k < most; ++k) {
            const uint64_t a = start + k * step;
            want[k] = static_cast<uint8_t>(count_bits_in_bytes(KernelLevel::kPortable, all, a, a + m, reversed));
          }
          for (KernelLevel level : testing::supported_kernel_levels()) {
            for (size_t n : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{127}, size_t{128},
                             size_t{129}, size_t{500}, most - 1, most}) {
              if (n == 0 || n > most) continue;
              const uint64_t end_byte = window_run_end_byte(start, m, j, n);
              const uint8_t* exact = guarded.hold(all, static_cast<size_t>(end_byte));
              std::vector<uint8_t> got(n + kRoom, kGuard);
              window_values(exact, start, m, j, reversed, n, got.data(), level);
              const std::vector<uint8_t> expected(want.begin(), want.begin() + static_cast<ptrdiff_t>(n));
              ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(n)), expected)
                  << "m=" << m << " j=" << j << " start=" << start << " n=" << n << " reversed=" << reversed
                  << " level=" << kernel_level_name(level);
              ASSERT_EQ(std::vector<uint8_t>(got.begin() + static_cast<ptrdiff_t>(n), got.end()),
                        std::vector<uint8_t>(kRoom, kGuard))
                  << "written past the run: m=" << m << " j=" << j << " start=" << start << " n=" << n
                  << " reversed=" << reversed << " level=" << kernel_level_name(level);
              // The same values, 32 bits each.
              std::vector<uint32_t> wide(n + kRoom, kGuard);
              window_values_wide(exact, start, m, j, reversed, n, wide.data(), level);
              std::vector<uint32_t> wide_expected(expected.begin(), expected.end());
              wide_expected.resize(n + kRoom, kGuard);
              ASSERT_EQ(wide, wide_expected) << "wide m=" << m << " j=" << j << " start=" << start << " n=" << n
                                             << " reversed=" << reversed << " level=" << kernel_level_name(level);
            }
          }
        }
      }
    }
  }
}

// Windows of one bit with a jump, counted together by masked words: every
// step to 64 (periods of one word to 64 words), starts on and off a byte,
// runs that end inside a word or on its last bit, both bit orders; from an
// exact-size copy, so that a read past the run shows under AddressSanitizer.
TEST(WindowValues, OnesAtStepEqualOneWindowAtATime) {
  const std::string data = testing::random_bytes(3000, 12);
  const auto* all = reinterpret_cast<const uint8_t*>(data.data());
  for (KernelLevel level : testing::supported_kernel_levels()) {
    for (uint32_t step = 1; step <= 64; ++step) {
      for (uint64_t start : {0u, 5u, 64u, 71u}) {
        for (size_t n : {size_t{1}, size_t{2}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
          if (start + (n - 1) * step + 1 > 8 * data.size()) continue;
          for (bool reversed : {false, true}) {
            const uint64_t end_byte = window_run_end_byte(start, 1, step - 1, n);
            std::vector<uint8_t> exact(all, all + end_byte);
            uint64_t want = 0;
            for (size_t k = 0; k < n; ++k) {
              const uint64_t a = start + k * step;
              want += count_bits_in_bytes(KernelLevel::kPortable, exact.data(), a, a + 1, reversed);
            }
            ASSERT_EQ(ones_at_step(exact.data(), start, step, reversed, n, level), want)
                << "step=" << step << " start=" << start << " n=" << n << " reversed=" << reversed
                << " level=" << kernel_level_name(level);
          }
        }
      }
    }
  }
}

// All ones and all zeros: every window gives m and 0 (a mask one bit short
// or long shows here, where random data may hide it), from a start on a
// byte and off it, in both bit orders, 8-bit values and wide ones.
TEST(WindowValues, UniformBytesGiveTheExtremes) {
  for (KernelLevel level : testing::supported_kernel_levels()) {
    for (const Case& c : kCases) {
      for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        for (uint64_t start : {0u, 5u}) {
          for (bool reversed : {false, true}) {
            const size_t n = 70;
            std::vector<uint8_t> exact(window_run_end_byte(start, c.m, c.j, n), fill);
            const uint32_t each = fill == 0 ? 0 : c.m;
            std::vector<uint32_t> wide(n);
            window_values_wide(exact.data(), start, c.m, c.j, reversed, n, wide.data(), level);
            ASSERT_EQ(wide, std::vector<uint32_t>(n, each))
                << "wide m=" << c.m << " j=" << c.j << " fill=" << int{fill} << " start=" << start
                << " reversed=" << reversed << " level=" << kernel_level_name(level);
            if (c.m > 255) continue;
            std::vector<uint8_t> got(n);
            window_values(exact.data(), start, c.m, c.j, reversed, n, got.data(), level);
            ASSERT_EQ(got, std::vector<uint8_t>(n, static_cast<uint8_t>(each)))
                << "m=" << c.m << " j=" << c.j << " fill=" << int{fill} << " start=" << start
                << " reversed=" << reversed << " level=" << kernel_level_name(level);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vardelix
