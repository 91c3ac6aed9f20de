// The window-values kernel at the AVX2 and AVX-512 levels (a level the
// processor lacks is skipped): blocks of 16384 windows, as the scanner asks
// for them, over a 1 MiB random buffer, for a range of window lengths and
// jumps (long windows up to 255 bits, and windows far apart, too) and both
// bit orders; and the wide values, for short windows and long ones.
// items_per_second is windows a second.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "kernels/window_values.h"

namespace vardelix {
namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;
constexpr size_t kBlock = 16384;

const std::vector<uint8_t>& random_buffer() {
  static const std::vector<uint8_t> bytes = random_bytes(kBufferBytes, 20261218);
  return bytes;
}

// The buffer's windows in blocks, each starting where the last ended, through
// `values` (window_values or window_values_wide) into Out.
// range(0): the kernel level; range(1): m; range(2): j; range(3), with
// kOrder: 1 for reversed bit order.
template <class Out, auto values, bool kOrder>
void run_window_values(benchmark::State& state) {
  KernelLevel level;
  if (!level_present(state, &level)) return;
  const auto m = static_cast<uint32_t>(state.range(1)), j = static_cast<uint32_t>(state.range(2));
  const bool reversed = kOrder && state.range(3) != 0;
  const std::vector<uint8_t>& bytes = random_buffer();
  const uint64_t step = uint64_t{m} + j, windows = (8 * bytes.size() - m) / step + 1;
  std::vector<Out> out(kBlock);
  for (auto _ : state) {
    for (uint64_t k = 0; k < windows; k += kBlock) {
      const size_t n = windows - k < kBlock ? static_cast<size_t>(windows - k) : kBlock;
      values(bytes.data(), k * step, m, j, reversed, n, out.data(), level);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(windows));
  state.SetLabel(kernel_level_name(level));
}

void BM_WindowValues(benchmark::State& state) { run_window_values<uint8_t, window_values, true>(state); }

void window_value_cases(benchmark::internal::Benchmark* b) {
  const int cases[][2] = {{1, 0},  {2, 0},  {3, 0},  {5, 0},  {7, 0},  {8, 0},  {3, 1},  {8, 1},  {9, 0},
                          {10, 0}, {13, 0}, {16, 0}, {16, 8}, {24, 0}, {25, 0}, {32, 0}, {40, 0}, {57, 0},
                          {61, 0}, {64, 3}, {100, 0}, {128, 0}, {200, 0}, {100, 100}};
  for (const auto& c : cases) {
    for (int reversed : {0, 1}) {
      for (int level : {2, 3}) b->Args({level, c[0], c[1], reversed});
    }
  }
}
BENCHMARK(BM_WindowValues)->Apply(window_value_cases)->Unit(benchmark::kMicrosecond);

// The wide values: range(0) the level, range(1) m, range(2) j.
void BM_WindowValuesWide(benchmark::State& state) { run_window_values<uint32_t, window_values_wide, false>(state); }

void wide_value_cases(benchmark::internal::Benchmark* b) {
  const int cases[][2] = {{3, 0}, {10, 0}, {57, 0}, {300, 0}, {1024, 0}, {2048, 0}, {4099, 5}, {65536, 0}};
  for (const auto& c : cases) {
    for (int level : {2, 3}) b->Args({level, c[0], c[1]});
  }
}
BENCHMARK(BM_WindowValuesWide)->Apply(wide_value_cases)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vardelix
