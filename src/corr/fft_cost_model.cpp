#include "corr/fft_cost_model.h"

#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/progress.h"
#include "corr/fft_memory.h"
#include "corr/fft_threads.h"
#include "corr/ring_lengths.h"

namespace vardelix {

namespace {

// The most phases a blocked transform is cut into: its cost grows with them
// (about B + 1 transforms of N / B points for each of B / 2 + 1 classes).
constexpr uint64_t kMaxBlocks = 64;

// The smallest length >= n whose only prime factors are 2, 3, 5, 7, where
// FFTW is fastest.
uint64_t smooth_size(uint64_t n) {
  uint64_t x = n;
  while (!smooth(x)) ++x;
  return x;
}

uint64_t direct_bytes(const FftPlan& plan) {
  return plan.size * (8 * (plan.same ? 1 : 2) + kFftwBytesPerPoint) + 16 + 4 * plan.checked;
}

// Three arrays of N / B points (the sum and two phase spectra), FFTW's
// memory for that length, and the values.
uint64_t blocked_bytes(uint64_t n, uint64_t blocks, bool same) {
  const uint64_t points = n / blocks;
  return points * (3 * 8 + kFftwBytesPerPoint) + 48 + 4 * blocked_values(n, same);
}

// How much slower per point and level (n log2 n) a whole run of transforms
// of this many points is than the timed one: 1.7 up to 2^22 points, growing
// with each doubling to 4.5 from 2^27 on (measured on whole runs of 2^25 to
// 2^30 bits). Larger transforms run at memory speed, and a run fills its
// sequences and multiplies their spectra too.
double memory_factor(uint64_t points) {
  const double doublings = std::log2(static_cast<double>(points)) - 22;
  return doublings <= 0 ? 1.7 : std::min(4.5, 1.7 + 0.56 * doublings);
}

// Seconds per point and level of a forward and backward transform pair,
// timed once on 2^18 points (in the caches); kept for the process, as a
// measure of the machine.
double seconds_per_point_level() {
  static double rate = 0;
  if (rate > 0) return rate;
  constexpr int kPoints = 1 << 18;
  double* a = alloc_array<double>(kPoints + 2);
  // Without memory for this, the transform itself fails: any rate serves.
  if (a == nullptr) return 2e-9;
  fftw_plan f = fftw_plan_dft_r2c_1d(kPoints, a, reinterpret_cast<fftw_complex*>(a), FFTW_ESTIMATE);
  fftw_plan g = fftw_plan_dft_c2r_1d(kPoints, reinterpret_cast<fftw_complex*>(a), a, FFTW_ESTIMATE);
  for (int k = 0; k < kPoints; ++k) a[k] = (k * 2654435761u) >> 31 ? 1.0 : -1.0;
  fftw_execute(f);
  fftw_execute(g);
  int rounds = 0;
  const double start = processor_seconds();
  double elapsed = 0;
  do {
    fftw_execute(f);
    fftw_execute(g);
    ++rounds;
    elapsed = processor_seconds() - start;
  } while (elapsed < 0.02);
  fftw_destroy_plan(f);
  fftw_destroy_plan(g);
  free_array(a, kPoints + 2);
  rate = elapsed / (2.0 * rounds * kPoints * 18);
  return rate;
}

}  // namespace

uint64_t fft_memory_budget(uint64_t asked) {
  if (asked != 0) return asked;
  static const uint64_t budget = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const uint64_t quarter = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 4 : 0;
    return quarter > (uint64_t{256} << 20) ? quarter : uint64_t{256} << 20;
  }();
  return budget;
}

uint64_t last_shift(const CorrelationSizes& sizes) { return (uint64_t{sizes.l} - 1) / sizes.i * sizes.i; }

uint64_t blocked_values(uint64_t n, bool same) { return same ? n / 2 + 1 : n; }

FftPlan make_fft_plan(const CorrelationSizes& sizes, uint64_t budget) {
  FftPlan plan;
  const uint64_t m = sizes.m, L = lcm(sizes.ring1, sizes.ring2);
  if (m % L == 0) {
    plan.fold = true;
    plan.same = sizes.same;
    plan.size = gcd(sizes.ring1, sizes.ring2);
    plan.repeat = static_cast<double>(m / L);
    plan.checked = sizes.l < plan.size ? sizes.l : plan.size;
  } else {
    plan.size = smooth_size(m + last_shift(sizes));
    plan.checked = last_shift(sizes) + 1;
  }
  if (plan.size <= INT_MAX && direct_bytes(plan) <= budget) {
    plan.blocks = 1;
  } else if (plan.fold) {
    for (uint64_t b = 2; b <= kMaxBlocks; ++b) {
      if (plan.size % b == 0 && plan.size / b <= INT_MAX && blocked_bytes(plan.size, b, plan.same) <= budget) {
        plan.blocks = b;
        break;
      }
    }
  }
  return plan;
}

uint64_t blocked_classes(const FftPlan& plan) { return plan.same ? plan.blocks / 2 + 1 : plan.blocks; }

uint64_t blocked_forward_transforms(const FftPlan& plan) {
  const uint64_t b = plan.blocks;
  if (!plan.same) return 2 * b * b;
  uint64_t count = b;  // class 0: every phase against itself
  for (uint64_t d = 1; d < blocked_classes(plan); ++d)
    count += b + gcd(static_cast<uint32_t>(d), static_cast<uint32_t>(b));
  return count;
}

uint64_t fft_blocks(const CorrelationSizes& sizes, uint64_t budget) { return make_fft_plan(sizes, budget).blocks; }

CorrelationMethod choose_correlation_method(const CorrelationSizes& sizes, unsigned cores, uint64_t budget) {
  const FftPlan plan = make_fft_plan(sizes, budget);
  if (plan.blocks == 0) return CorrelationMethod::kBitParallel;
  // Word operations of the bit-parallel path against the transform's
  // N log N (three transforms, each dearer per point than a counted word)
  // plus the bits read to build the sequences.
  const double shifts = static_cast<double>(last_shift(sizes) / sizes.i + 1);
  const double bit_parallel = shifts * (sizes.m / 64 + 1) / (cores == 0 ? 1 : cores);
  double fft = 0;
  if (plan.blocks == 1) {
    const double n = static_cast<double>(plan.size);
    const double bits_read =
        plan.fold ? static_cast<double>(sizes.ring1) + sizes.ring2 : 2.0 * sizes.m + last_shift(sizes);
    fft = 12.0 * n * std::log2(n + 1) + 2.0 * bits_read;
  } else {
    const double points = static_cast<double>(plan.size / plan.blocks);
    const double transforms = static_cast<double>(blocked_forward_transforms(plan) + blocked_classes(plan));
    const double ring = sizes.ring1 > sizes.ring2 ? sizes.ring1 : sizes.ring2;
    fft = transforms * (4.0 * points * std::log2(points + 1) + 2.0 * ring / static_cast<double>(plan.blocks));
  }
  return fft < bit_parallel ? CorrelationMethod::kFft : CorrelationMethod::kBitParallel;
}

double estimate_fft_seconds(const CorrelationSizes& sizes, uint64_t budget) {
  const FftPlan plan = make_fft_plan(sizes, budget);
  if (plan.blocks == 0) return 0;
  const uint64_t points = plan.size / plan.blocks;
  // A direct transform makes its plans anew, each about as dear as running it.
  const double transforms = plan.blocks > 1
                                ? static_cast<double>(blocked_forward_transforms(plan) + blocked_classes(plan))
                                : (plan.same ? 2.0 : 3.0) * 2;
  // Under 2^24 points a run takes a second or two: not worth the timing.
  if (transforms * static_cast<double>(points) < static_cast<double>(uint64_t{1} << 25)) return 0;
  // A blocked run reads the whole ring for each phase's transform (a
  // quarter more in all, measured), and spreads over the helper's
  // processors: about 1.4 times faster on two; counted as no more than 4 on
  // more, where memory bounds it.
  const double threads = plan.blocks > 1 ? static_cast<double>(helper_threads()) : 1.0;
  const double speedup = (threads > 1 ? std::min(0.7 * threads, 4.0) : 1.0) / (plan.blocks > 1 ? 1.25 : 1.0);
  return transforms * static_cast<double>(points) * std::log2(static_cast<double>(points)) * seconds_per_point_level() *
         memory_factor(points) / speedup;
}

}  // namespace vardelix
