// The window-values kernel at the AVX2 and AVX-512 levels (a level the
// processor lacks is skipped): blocks of 16384 windows, as the scanner asks
// for them, over a 1 MiB random buffer, for a range of window lengths and
// jumps and both bit orders; and the wide values, for short windows and long
// ones. items_per_second is windows a second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels/level_table.h"
#include "kernels/window_values.h"

namespace vardelix {
namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;
constexpr size_t kBlock = 16384;

const std::vector<uint8_t>& random_buffer() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBufferBytes);
    std::mt19937_64 rng(20261218);
    for (size_t x = 0; x < b.size(); x += 8) {
      const uint64_t w = rng();
      for (size_t i = 0; i < 8; ++i) b[x + i] = static_cast<uint8_t>(w >> (8 * i));
    }
    return b;
  }();
  return bytes;
}

// range(0): the kernel level; range(1): m; range(2): j; range(3): 1 for
// reversed bit order.
void BM_WindowValues(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (usable_kernel_level(level) != level) {
    state.SkipWithError("level not on this processor");
    return;
  }
  const auto m = static_cast<uint32_t>(state.range(1)), j = static_cast<uint32_t>(state.range(2));
  const bool reversed = state.range(3) != 0;
  const std::vector<uint8_t>& bytes = random_buffer();
  const uint64_t step = uint64_t{m} + j, windows = (8 * bytes.size() - m) / step + 1;
  std::vector<uint8_t> out(kBlock);
  for (auto _ : state) {
    // The buffer's windows in blocks, each starting where the last ended.
    for (uint64_t k = 0; k < windows; k += kBlock) {
      const size_t n = windows - k < kBlock ? static_cast<size_t>(windows - k) : kBlock;
      window_values(bytes.data(), k * step, m, j, reversed, n, out.data(), level);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(windows));
  state.SetLabel(kernel_level_name(level));
}

void window_value_cases(benchmark::internal::Benchmark* b) {
  const int cases[][2] = {{1, 0},  {2, 0},  {3, 0},  {5, 0},  {7, 0},  {8, 0},  {3, 1},  {8, 1},  {9, 0},
                          {10, 0}, {13, 0}, {16, 0}, {16, 8}, {24, 0}, {25, 0}, {32, 0}, {40, 0}, {57, 0}};
  for (const auto& c : cases) {
    for (int reversed : {0, 1}) {
      for (int level : {2, 3}) b->Args({level, c[0], c[1], reversed});
    }
  }
}
BENCHMARK(BM_WindowValues)->Apply(window_value_cases)->Unit(benchmark::kMicrosecond);

// The wide values: range(0) the level, range(1) m, range(2) j.
void BM_WindowValuesWide(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (usable_kernel_level(level) != level) {
    state.SkipWithError("level not on this processor");
    return;
  }
  const auto m = static_cast<uint32_t>(state.range(1)), j = static_cast<uint32_t>(state.range(2));
  const std::vector<uint8_t>& bytes = random_buffer();
  const uint64_t step = uint64_t{m} + j, windows = (8 * bytes.size() - m) / step + 1;
  std::vector<uint32_t> out(kBlock);
  for (auto _ : state) {
    for (uint64_t k = 0; k < windows; k += kBlock) {
      const size_t n = windows - k < kBlock ? static_cast<size_t>(windows - k) : kBlock;
      window_values_wide(bytes.data(), k * step, m, j, false, n, out.data(), level);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(windows));
  state.SetLabel(kernel_level_name(level));
}

void wide_value_cases(benchmark::internal::Benchmark* b) {
  const int cases[][2] = {{3, 0}, {10, 0}, {57, 0}, {300, 0}, {1024, 0}, {2048, 0}, {4099, 5}, {65536, 0}};
  for (const auto& c : cases) {
    for (int level : {2, 3}) b->Args({level, c[0], c[1]});
  }
}
BENCHMARK(BM_WindowValuesWide)->Apply(wide_value_cases)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vardelix
