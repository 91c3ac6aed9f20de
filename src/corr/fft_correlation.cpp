#include "corr/fft_correlation.h"

#include <fftw3.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "corr/ring_lengths.h"
#include "hist/observation.h"
#include "run/bit_source.h"
#include "run/diagnostics.h"
#include "run/process_state.h"
#include "run/progress.h"

namespace vardelix {

namespace {

// Two in-place real transforms of this many points take 2 x 8 x (N + 2)
// bytes: 256 MiB at the limit. Larger runs stay bit-parallel.
constexpr uint64_t kMaxTransform = uint64_t{1} << 24;

// The transform: its length, and whether the rings are folded (m a
// multiple of both ring lengths: a circular correlation of length gcd).
struct Plan {
  uint64_t size = 0;
  bool fold = false;
  double repeat = 1;  // m / lcm in the folded form
};

uint64_t last_shift(const CorrelationSizes& sizes) { return (uint64_t{sizes.l} - 1) / sizes.i * sizes.i; }

// The smallest length >= n whose only prime factors are 2, 3, 5, 7, where
// FFTW is fastest.
uint64_t smooth_size(uint64_t n) {
  for (uint64_t x = n;; ++x) {
    uint64_t r = x;
    for (uint64_t p : {2, 3, 5, 7}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return x;
  }
}

Plan make_plan(const CorrelationSizes& sizes) {
  Plan plan;
  const uint64_t m = sizes.m, L = lcm(sizes.ring1, sizes.ring2);
  if (m % L == 0) {
    plan.fold = true;
    plan.size = gcd(sizes.ring1, sizes.ring2);
    plan.repeat = static_cast<double>(m / L);
  } else {
    plan.size = smooth_size(m + last_shift(sizes));
  }
  return plan;
}

// Reads a ring's bits in order from a start position, as +-1.
class RingReader {
 public:
  RingReader(const BitSource& s, uint32_t start) : s_(s), p_(start) {}
  double next() {
    const unsigned bit = settings.w ? 7 - p_ % 8 : p_ % 8;
    const double v = ((s_.map_base[p_ / 8] >> bit) & 1u) != 0 ? -1.0 : 1.0;
    if (++p_ == s_.eb) p_ = s_.sb;
    return v;
  }

 private:
  const BitSource& s_;
  uint32_t p_;
};

// Fills `out` (size points, zeroed) with the +-1 sequence of a ring from its
// start: `count` bits laid out in order, or in the folded form every ring
// position added into its residue modulo size.
// Rings run to billions of bits: a signal is acted on every kSafeStride.
void fill_sequence(double* out, const BitSource& s, uint32_t start, uint64_t count, uint64_t size, bool fold) {
  constexpr uint64_t kSafeStride = uint64_t{1} << 22;
  RingReader reader(s, start);
  if (fold) {
    uint64_t rho = 0;
    for (uint64_t a = 0; a < s.ring; ++a) {
      out[rho] += reader.next();
      if (++rho == size) rho = 0;
      if (a % kSafeStride == kSafeStride - 1) at_safe_point();
    }
  } else {
    for (uint64_t t = 0; t < count; ++t) {
      out[t] = reader.next();
      if (t % kSafeStride == kSafeStride - 1) at_safe_point();
    }
  }
}

double* values = nullptr;  // C(s) for s < size, scaled; owned until emitted
Plan current_plan;

// The transforms' arrays and plans, process-wide so that a run ended at a
// safe point between transforms releases them (release_fft_work).
double* work_x = nullptr;
double* work_y = nullptr;
fftw_plan plans[3] = {nullptr, nullptr, nullptr};

void release_fft_work() {
  for (fftw_plan& p : plans) {
    if (p != nullptr) fftw_destroy_plan(p);
    p = nullptr;
  }
  fftw_free(work_x);
  fftw_free(work_y);
  work_x = work_y = nullptr;
}

double* alloc_doubles(uint64_t n) {
  double* p = fftw_alloc_real(n);
  if (p == nullptr) exit_on_error(ENOMEM);
  memset(p, 0, n * sizeof(double));
  return p;
}

}  // namespace

CorrelationSizes correlation_sizes() { return {settings.m, settings.l, settings.i, f1.ring, f2.ring}; }

CorrelationMethod choose_correlation_method(const CorrelationSizes& sizes, unsigned cores) {
  const Plan plan = make_plan(sizes);
  if (plan.size > kMaxTransform) return CorrelationMethod::kBitParallel;
  // Word operations of the bit-parallel path against the transform's
  // N log N (three transforms, each dearer per point than a counted word)
  // plus the bits read to build the sequences.
  const double shifts = static_cast<double>(last_shift(sizes) / sizes.i + 1);
  const double bit_parallel = shifts * (sizes.m / 64 + 1) / (cores == 0 ? 1 : cores);
  const double n = static_cast<double>(plan.size);
  const double bits_read =
      plan.fold ? static_cast<double>(sizes.ring1) + sizes.ring2 : 2.0 * sizes.m + last_shift(sizes);
  const double fft = 12.0 * n * std::log2(n + 1) + 2.0 * bits_read;
  return fft < bit_parallel ? CorrelationMethod::kFft : CorrelationMethod::kBitParallel;
}

bool prepare_fft_values() {
  const CorrelationSizes sizes = correlation_sizes();
  current_plan = make_plan(sizes);
  const Plan& plan = current_plan;
  if (plan.size > kMaxTransform) return false;
  const uint64_t n = plan.size, half = n / 2 + 1;
  // In place: each real array has room for its half spectrum.
  work_x = alloc_doubles(2 * half);
  work_y = alloc_doubles(2 * half);
  double* x = work_x;
  double* y = work_y;
  fill_sequence(x, f1, f1.o, settings.m, n, plan.fold);
  fill_sequence(y, f2, f2.o, settings.m + last_shift(sizes), n, plan.fold);
  // Safe points between the transforms: each takes up to a few tenths of a
  // second at the largest size.
  at_safe_point();
  auto* xs = reinterpret_cast<fftw_complex*>(x);
  auto* ys = reinterpret_cast<fftw_complex*>(y);
  const int size = static_cast<int>(n);
  plans[0] = fftw_plan_dft_r2c_1d(size, x, xs, FFTW_ESTIMATE);
  plans[1] = fftw_plan_dft_r2c_1d(size, y, ys, FFTW_ESTIMATE);
  progress_poll();
  fftw_execute(plans[0]);
  at_safe_point();
  progress_poll();
  fftw_execute(plans[1]);
  at_safe_point();
  progress_poll();
  // Cross-correlation: conj(X) . Y, back-transformed, is sum_t x(t) y(t + s).
  for (uint64_t k = 0; k < half; ++k) {
    const double a = xs[k][0], b = xs[k][1], c = ys[k][0], d = ys[k][1];
    ys[k][0] = a * c + b * d;
    ys[k][1] = a * d - b * c;
  }
  plans[2] = fftw_plan_dft_c2r_1d(size, ys, y, FFTW_ESTIMATE);
  fftw_execute(plans[2]);
  at_safe_point();
  progress_poll();
  // The values take y over; the rest goes.
  work_y = nullptr;
  release_fft_work();
  // y now holds n x C(s) (FFTW leaves the transforms unnormalised); turn it
  // into the values (m - C) / 2 and check each against its nearest integer.
  const double m = settings.m, scale = plan.repeat / static_cast<double>(n);
  const uint64_t checked = plan.fold ? (settings.l < n ? settings.l : n) : last_shift(sizes) + 1;
  bool exact = true;
  for (uint64_t s = 0; s < checked; ++s) {
    const double v = (m - y[s] * scale) * 0.5;
    const double r = std::nearbyint(v);
    if (!(std::fabs(v - r) <= tuning.fft_exactness_limit) || r < 0 || r > m) exact = false;
    y[s] = r;
  }
  if (!exact) {
    fftw_free(y);
    return false;
  }
  values = y;
  return true;
}

void emit_fft_values() {
  const uint64_t period = current_plan.fold ? current_plan.size : ~uint64_t{0};
  for (uint64_t s = 0; s < settings.l; s += settings.i) {
    observation.index = static_cast<uint32_t>(s);
    observation.value = static_cast<uint32_t>(values[s % period]);
    emit_observation();
    progress_add(1);
  }
  fftw_free(values);
  values = nullptr;
}

}  // namespace vardelix
