#include "kernels/bits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/process_state.h"
#include "kernels/popcount_kernels.h"

namespace vardelix {
namespace {

std::vector<uint64_t> words_of(std::initializer_list<uint8_t> bytes) {
  std::vector<uint64_t> words((bytes.size() + 7) / 8 + 1, 0);
  memcpy(words.data(), bytes.begin(), bytes.size());
  return words;
}

TEST(Popcount, ZeroAndAllOnes) {
  EXPECT_EQ(popcount64(0), 0u);
  EXPECT_EQ(popcount64(~0ull), 64u);
  EXPECT_EQ(popcount64(0x8000000000000001ull), 2u);
}

TEST(CountBits, PartialByteDependsOnBitOrder) {
  auto w = words_of({0xFF, 0x01});
  EXPECT_EQ(count_bits(w.data(), 3, 9, false), 6u);
  EXPECT_EQ(count_bits(w.data(), 3, 9, true), 5u);
  EXPECT_EQ(count_bits_in_bytes(tuning.kernel_level, reinterpret_cast<const uint8_t*>(w.data()), 3, 9, false), 6u);
  EXPECT_EQ(count_bits_in_bytes(tuning.kernel_level, reinterpret_cast<const uint8_t*>(w.data()), 3, 9, true), 5u);
}

TEST(ReverseBitsInBytes, ReversesWholeFirstWord) {
  uint64_t w[1];
  uint8_t bytes[8] = {0x01, 0x80, 0x0F, 0x01, 0, 0, 0, 0x02};
  memcpy(w, bytes, 8);
  reverse_bits_in_bytes(w, 3);
  memcpy(bytes, w, 8);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[2], 0xF0);
  EXPECT_EQ(bytes[3], 0x80);  // beyond len, same word: reversed too
  EXPECT_EQ(bytes[7], 0x40);
}

// Every range of a random buffer, both bit orders: the byte-wise count used
// on mappings equals the word-wise reference, and both equal a bit-by-bit
// count of the definition.
TEST(CountBits, AllRangesAgreeWithDefinition) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> words(5);
  for (auto& w : words) w = rng();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words.data());
  for (bool reversed : {false, true}) {
    for (uint64_t a = 0; a <= 320; a += 1) {
      for (uint64_t b = a; b <= 320; b += (b < a + 80 ? 1 : 17)) {
        uint64_t expect = 0;
        for (uint64_t p = a; p < b; ++p) {
          unsigned bit = reversed ? 7 - p % 8 : p % 8;
          expect += (bytes[p / 8] >> bit) & 1;
        }
        ASSERT_EQ(count_bits(words.data(), a, b, reversed), expect) << a << " " << b;
        ASSERT_EQ(count_bits_in_bytes(tuning.kernel_level, bytes, a, b, reversed), expect) << a << " " << b;
      }
    }
  }
}

TEST(PopcountKernels, EveryLevelMatchesPortable) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (KernelLevel level : {KernelLevel::kPortable, KernelLevel::kPopcnt, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    tuning.kernel_level = level;
    KernelLevel got = usable_kernel_level(tuning.kernel_level);
    for (size_t offset : {0, 1, 7, 13}) {
      for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 992, 1000, 4000}) {
        uint64_t expect = 0;
        for (size_t x = 0; x < n; ++x) expect += popcount64(data[offset + x]);
        ASSERT_EQ(popcount_bytes(tuning.kernel_level, data.data() + offset, n), expect)
            << kernel_level_name(got) << " n=" << n;
        std::vector<uint8_t> each(n + 1, 0xEE);
        popcount_each_byte(tuning.kernel_level, data.data() + offset, n, each.data());
        for (size_t x = 0; x < n; ++x) ASSERT_EQ(each[x], popcount64(data[offset + x]));
        ASSERT_EQ(each[n], 0xEE) << "wrote past the end";
      }
    }
  }
  tuning = Tuning{};
}

}  // namespace
}  // namespace vardelix
