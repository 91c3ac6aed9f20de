#include "corr/fft_direct.h"

#include <fftw3.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/diagnostics.h"
#include "base/progress.h"
#include "base/write_all.h"
#include "corr/fft_helper.h"
#include "corr/fft_memory.h"

namespace vardelix {

namespace {

// Rings run to billions of bits: a signal is acted on every so many bits
// while sequences are filled or values checked.
constexpr uint64_t kSafePointEvery = uint64_t{1} << 20;

// Fills `out` (size points, zeroed) with the +-1 sequence of a ring from its
// start: `count` bits laid out in order, or in the folded form every ring
// position added into its residue modulo size.
void fill_sequence(double* out, const RingView& ring, uint64_t count, uint64_t size, bool fold) {
  const uint8_t* bytes = ring.bytes;
  const bool msb_first = ring.msb_first;
  const uint64_t sb = ring.sb, eb = ring.eb;
  uint64_t p = ring.start;
  if (fold) {
    uint64_t rho = 0;
    for (uint64_t a = 0; a < ring.ring(); ++a) {
      out[rho] += ring_sign(bytes, p, msb_first);
      if (++p == eb) p = sb;
      if (++rho == size) rho = 0;
      if (a % kSafePointEvery == kSafePointEvery - 1) at_safe_point();
    }
  } else {
    for (uint64_t t = 0; t < count; ++t) {
      out[t] = ring_sign(bytes, p, msb_first);
      if (++p == eb) p = sb;
      if (t % kSafePointEvery == kSafePointEvery - 1) at_safe_point();
    }
  }
}

// One run's transform: x and y (y null when it would equal x), n points,
// and how the result becomes values.
struct Transform {
  double* x;
  double* y;
  uint64_t n;
  double scale;      // from n x C(s) to C(s) over m bits
  uint64_t checked;  // shifts whose values are kept
  Rounding rounding;
};

// The transforms proper: x and y become n x sum_t x(t) y(t + s), in y (or x
// when y is null); returns it.
double* run_transforms(const Transform& t) {
  const int size = static_cast<int>(t.n);
  const uint64_t half = t.n / 2 + 1;
  auto* xs = reinterpret_cast<fftw_complex*>(t.x);
  fftw_plan fx = fftw_plan_dft_r2c_1d(size, t.x, xs, FFTW_ESTIMATE);
  fftw_execute(fx);
  fftw_destroy_plan(fx);
  fftw_complex* product = xs;
  if (t.y != nullptr) {
    auto* ys = reinterpret_cast<fftw_complex*>(t.y);
    fftw_plan fy = fftw_plan_dft_r2c_1d(size, t.y, ys, FFTW_ESTIMATE);
    fftw_execute(fy);
    fftw_destroy_plan(fy);
    // Cross-correlation: conj(X) . Y, back-transformed, is sum_t x(t) y(t + s).
    for (uint64_t k = 0; k < half; ++k) {
      const double a = xs[k][0], b = xs[k][1], c = ys[k][0], d = ys[k][1];
      ys[k][0] = a * c + b * d;
      ys[k][1] = a * d - b * c;
    }
    product = ys;
  } else {
    for (uint64_t k = 0; k < half; ++k) {
      const double a = xs[k][0], b = xs[k][1];
      xs[k][0] = a * a + b * b;
      xs[k][1] = 0;
    }
  }
  double* out = t.y != nullptr ? t.y : t.x;
  fftw_plan back = fftw_plan_dft_c2r_1d(size, product, out, FFTW_ESTIMATE);
  fftw_execute(back);
  fftw_destroy_plan(back);
  return out;
}

// Turns n x C(s) into the values (m - C) / 2, rounded in place; false when
// one is not within the exactness limit of an integer in [0, m].
bool round_values(double* c, const Transform& t, bool safe_points) {
  bool exact = true;
  for (uint64_t s = 0; s < t.checked; ++s) {
    double r;
    if (!round_value(c[s], t.scale, t.rounding, r)) exact = false;
    c[s] = r;
    if (safe_points && s % kSafePointEvery == 0) at_safe_point();
  }
  return exact;
}

// The child's side: transforms its copies of the arrays, then sends its
// code and, when every value is exact, the values.
[[noreturn]] void helper_main(const Transform& t, const Tuning& knobs, int out) {
  if (knobs.fft_helper_raises != 0) raise(knobs.fft_helper_raises);
  if (!fftw_memory_available(t.n, knobs.fft_reserve_per_point)) {
    const char code = kNoMemory;
    _exit(write_all(out, &code, 1) ? 0 : 1);
  }
  double* c = run_transforms(t);
  const char code = round_values(c, t, false) ? kExact : kInexact;
  bool sent = write_all(out, &code, 1);
  uint32_t piece[16384];
  for (uint64_t s = 0; sent && code == kExact && s < t.checked; s += 16384) {
    const uint64_t k = t.checked - s < 16384 ? t.checked - s : 16384;
    for (uint64_t x = 0; x < k; ++x) piece[x] = static_cast<uint32_t>(c[s + x]);
    sent = write_all(out, piece, k * sizeof(uint32_t));
  }
  _exit(sent ? 0 : 1);
}

// Runs the transform in a helper process and reads the values it sends.
// Frees x and y in this process either way.
void transform_in_helper(Transform& t, uint64_t array_size, uint64_t period, const Tuning& knobs, FftResult& result) {
  Helper helper = start_helper([&t, &knobs](int out) { helper_main(t, knobs, out); });
  free_array(t.x, array_size);
  free_array(t.y, array_size);
  bool died = false;
  bool ok = read_helper_code(helper, died, result);
  if (ok) {
    uint32_t* values = alloc_array<uint32_t>(t.checked);
    if (values == nullptr) {
      result.fail("no memory for the values (%s)", strerror(ENOMEM));
    } else if (read_from_helper(helper.fd, values, t.checked * sizeof(uint32_t))) {
      result.keep(values, t.checked, period, false);
    } else {
      died = true;
      free_array(values, t.checked);
    }
  }
  finish_helper(helper, died, result);
}

}  // namespace

FftResult direct_fft(const FftPlan& plan, const RingView& x, const RingView& y, uint32_t m, uint64_t last,
                     const Tuning& knobs) {
  FftResult result;
  const uint64_t n = plan.size, array_size = 2 * (n / 2 + 1);
  const uint64_t period = plan.fold ? plan.size : ~uint64_t{0};
  // In place: each real array has room for its half spectrum.
  Transform t{
      alloc_array<double>(array_size),      nullptr,      n,
      plan.repeat / static_cast<double>(n), plan.checked, Rounding{static_cast<double>(m), knobs.fft_exactness_limit}};
  if (!plan.same) t.y = alloc_array<double>(array_size);
  if (t.x == nullptr || (!plan.same && t.y == nullptr)) {
    free_array(t.x, array_size);
    free_array(t.y, array_size);
    result.fail("no memory for the transform (%s)", strerror(ENOMEM));
    return result;
  }
  fill_sequence(t.x, x, m, n, plan.fold);
  if (!plan.same) fill_sequence(t.y, y, m + last, n, plan.fold);
  if (n > knobs.fft_helper_above) {
    transform_in_helper(t, array_size, period, knobs, result);
    return result;
  }
  at_safe_point();
  progress_poll();
  if (!fftw_memory_available(n, knobs.fft_reserve_per_point)) {
    result.fail("no memory for the transform (%s)", strerror(ENOMEM));
  } else {
    double* c = run_transforms(t);
    at_safe_point();
    progress_poll();
    if (!round_values(c, t, true)) {
      result.fail("the transform's values were not exact");
    } else if (uint32_t* values = alloc_array<uint32_t>(t.checked); values == nullptr) {
      result.fail("no memory for the values (%s)", strerror(ENOMEM));
    } else {
      for (uint64_t s = 0; s < t.checked; ++s) values[s] = static_cast<uint32_t>(c[s]);
      result.keep(values, t.checked, period, false);
    }
  }
  free_array(t.x, array_size);
  free_array(t.y, array_size);
  return result;
}

}  // namespace vardelix
