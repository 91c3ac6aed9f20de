// What the micro-benchmarks share: random input bytes, and the check that
// skips a row whose kernel level the processor lacks.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/level_table.h"

namespace vardelix {

// `size` random bytes (a multiple of 8) from the generator seeded with seed.
inline std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
  std::vector<uint8_t> b(size);
  std::mt19937_64 rng(seed);
  for (size_t x = 0; x < b.size(); x += 8) {
    const uint64_t w = rng();
    for (size_t i = 0; i < 8; ++i) b[x + i] = static_cast<uint8_t>(w >> (8 * i));
  }
  return b;
}

// range(0): the kernel level. False (and the row skipped) when the
// processor lacks it.
inline bool level_present(benchmark::State& state, KernelLevel* level) {
  *level = static_cast<KernelLevel>(state.range(0));
  if (usable_kernel_level(*level) == *level) return true;
  state.SkipWithError("level not on this processor");
  return false;
}

}  // namespace vardelix
