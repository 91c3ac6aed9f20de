#include "corr/fft_blocked.h"

#include <fftw3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include "base/write_all.h"
#include "corr/fft_helper.h"
#include "corr/fft_memory.h"
#include "corr/fft_threads.h"
#include "corr/ring_lengths.h"

namespace vardelix {

namespace {

// Phase v of the folded sequence of length n cut into `blocks` phases: out[u]
// (n / blocks points, zeroed) is the sum of the ring bits at positions a from
// the start with a mod n = blocks u + v. As blocks divides n, these are the
// positions a = v, v + blocks, ... of the whole ring.
void fill_phase(double* out, const RingView& s, uint64_t n, uint64_t blocks, uint64_t v) {
  const uint8_t* bytes = s.bytes;
  const bool msb_first = s.msb_first;
  const uint64_t ring = s.ring(), eb = s.eb;
  uint64_t p = s.start + v;
  if (p >= eb) p -= ring;
  uint64_t rho = v;
  for (uint64_t a = v; a < ring; a += blocks) {
    out[rho / blocks] += ring_sign(bytes, p, msb_first);
    p += blocks;
    if (p >= eb) p -= ring;
    rho += blocks;
    if (rho >= n) rho -= n;
  }
}

// The same where the ring is the folded sequence (its length is n): each
// point gets one bit, so the points are set, not summed, and need no zeroing;
// points [begin, end) only, so that threads can share a phase. The points go
// in runs up to the ring's wrap; where the phases step by whole bytes (B a
// multiple of 8) a run's bits share one place in their bytes.
void set_phase_points(double* out, const RingView& s, uint64_t blocks, uint64_t v, uint64_t begin, uint64_t end) {
  static constexpr double kSign[2] = {1.0, -1.0};
  const uint8_t* bytes = s.bytes;
  const bool msb_first = s.msb_first;
  const uint64_t ring = s.ring(), eb = s.eb;
  uint64_t p = s.start + v + begin * blocks;
  if (p >= eb) p -= ring;
  for (uint64_t u = begin; u < end;) {
    const uint64_t to_wrap = (eb - p + blocks - 1) / blocks;
    const uint64_t run = end - u < to_wrap ? end - u : to_wrap;
    if (blocks % 8 == 0) {
      const uint8_t* q = bytes + p / 8;
      const uint64_t stride = blocks / 8;
      const unsigned bit = msb_first ? 7 - p % 8 : p % 8;
      for (uint64_t k = 0; k < run; ++k) out[u + k] = kSign[(q[k * stride] >> bit) & 1u];
    } else {
      for (uint64_t k = 0; k < run; ++k) out[u + k] = ring_sign(bytes, p + k * blocks, msb_first);
    }
    u += run;
    p += run * blocks;
    if (p >= eb) p -= ring;
  }
}

// The helper's work: the circular correlation of the folded sequences x and
// y of n points is, for shifts s = B w + d, the sum over the phases v of the
// circular correlations of phase v of x with phase (v + d) mod B of y at w,
// or at w + 1 where v + d passes B. Each class d sums the phase-pair
// spectra, conj(X_v) Y_v', and transforms back once. Writes every value
// into `out` (shared with the parent) and returns the code to send.
char blocked_transform(const FftPlan& plan, const RingView& x, const RingView& y, const Rounding& rounding,
                       const Tuning& knobs, uint32_t* out) {
  const uint64_t n = plan.size, b = plan.blocks, points = n / b, half = points / 2 + 1, array = 2 * half;
  if (!fftw_memory_available(points, knobs.fft_reserve_per_point)) return kNoMemory;
  double* acc = alloc_array<double>(array);
  double* prev = alloc_array<double>(array);
  double* cur = alloc_array<double>(array);
  if (acc == nullptr || prev == nullptr || cur == nullptr) return kNoMemory;
  const int size = static_cast<int>(points);
  fftw_plan forward = fftw_plan_dft_r2c_1d(size, prev, reinterpret_cast<fftw_complex*>(prev), FFTW_ESTIMATE);
  fftw_plan backward = fftw_plan_dft_c2r_1d(size, reinterpret_cast<fftw_complex*>(acc), acc, FFTW_ESTIMATE);
  // e^(2 pi i k / points), the shift by one point, as hi[k / kLow] x
  // lo[k mod kLow]: as exact as the sine itself, without a table of every k.
  constexpr uint64_t kLow = 4096;
  const double turn = 2 * M_PI / static_cast<double>(points);
  std::vector<double> lo(2 * kLow), hi(2 * (half / kLow + 1));
  for (uint64_t j = 0; j < kLow; ++j) {
    lo[2 * j] = std::cos(turn * static_cast<double>(j));
    lo[2 * j + 1] = std::sin(turn * static_cast<double>(j));
  }
  for (uint64_t q = 0; q <= half / kLow; ++q) {
    hi[2 * q] = std::cos(turn * static_cast<double>(q * kLow));
    hi[2 * q + 1] = std::sin(turn * static_cast<double>(q * kLow));
  }
  const unsigned threads = helper_threads();
  const uint64_t threads_from = knobs.fft_threads_from;
  auto transform = [&](double* to, const RingView& s, uint64_t v) {
    if (s.ring() == n) {
      memset(to + points, 0, (array - points) * sizeof(double));
      parallel_for(points, threads, threads_from,
                   [&](uint64_t begin, uint64_t end) { set_phase_points(to, s, b, v, begin, end); });
    } else {
      memset(to, 0, array * sizeof(double));
      fill_phase(to, s, n, b, v);
    }
    fftw_execute_dft_r2c(forward, to, reinterpret_cast<fftw_complex*>(to));
  };
  // acc += conj(X) Y, times the shift by one point when `carry`: over
  // points [begin, end), then over all of them, spread over the threads.
  auto add_product_part = [&](const double* xs, const double* ys, bool carry, uint64_t begin, uint64_t end) {
    for (uint64_t k = begin; k < end; ++k) {
      const double a = xs[2 * k], bb = xs[2 * k + 1], c = ys[2 * k], d = ys[2 * k + 1];
      double re = a * c + bb * d, im = a * d - bb * c;
      if (carry) {
        const double* h = &hi[2 * (k / kLow)];
        const double* l = &lo[2 * (k % kLow)];
        const double tr = h[0] * l[0] - h[1] * l[1], ti = h[0] * l[1] + h[1] * l[0];
        const double r2 = re * tr - im * ti;
        im = re * ti + im * tr;
        re = r2;
      }
      acc[2 * k] += re;
      acc[2 * k + 1] += im;
    }
  };
  auto add_product = [&](const double* xs, const double* ys, bool carry) {
    parallel_for(half, threads, threads_from,
                 [&](uint64_t begin, uint64_t end) { add_product_part(xs, ys, carry, begin, end); });
  };
  const double scale = plan.repeat / static_cast<double>(points);
  bool exact = true;
  for (uint64_t d = 0; d < blocked_classes(plan); ++d) {
    memset(acc, 0, array * sizeof(double));
    if (plan.same && d == 0) {
      for (uint64_t v = 0; v < b; ++v) {
        transform(prev, x, v);
        add_product(prev, prev, false);
      }
    } else if (plan.same) {
      // The pairs (v, v + d) form gcd(d, B) cycles; each spectrum serves two
      // pairs, and the first of a cycle is made again to close it.
      const uint64_t cycles = gcd(static_cast<uint32_t>(d), static_cast<uint32_t>(b));
      for (uint64_t c = 0; c < cycles; ++c) {
        transform(prev, x, c);
        uint64_t v = c;
        do {
          const uint64_t next = (v + d) % b;
          transform(cur, x, next);
          add_product(prev, cur, v + d >= b);
          std::swap(prev, cur);
          v = next;
        } while (v != c);
      }
    } else {
      for (uint64_t v = 0; v < b; ++v) {
        transform(prev, x, v);
        transform(cur, y, (v + d) % b);
        add_product(prev, cur, v + d >= b);
      }
    }
    fftw_execute_dft_c2r(backward, reinterpret_cast<fftw_complex*>(acc), acc);
    for (uint64_t w = 0; w < points; ++w) {
      uint64_t s = b * w + d;
      if (plan.same && s > n / 2) s = n - s;
      double r;
      if (!round_value(acc[w], scale, rounding, r)) exact = false;
      out[s] = static_cast<uint32_t>(r);
    }
    if (!exact) break;
  }
  return exact ? kExact : kInexact;
}

}  // namespace

FftResult blocked_fft(const FftPlan& plan, const RingView& x, const RingView& y, uint32_t m, const Tuning& knobs) {
  FftResult result;
  const uint64_t count = blocked_values(plan.size, plan.same);
  uint32_t* values = alloc_array<uint32_t>(count, true);
  if (values == nullptr) {
    result.fail("no memory for the values (%s)", strerror(ENOMEM));
    return result;
  }
  const Rounding rounding{static_cast<double>(m), knobs.fft_exactness_limit};
  Helper helper = start_helper([&](int out) {
    if (knobs.fft_helper_raises != 0) raise(knobs.fft_helper_raises);
    plan_with_threads();
    const char code = blocked_transform(plan, x, y, rounding, knobs, values);
    _exit(write_all(out, &code, 1) ? 0 : 1);
  });
  bool died = false;
  const bool ok = read_helper_code(helper, died, result);
  finish_helper(helper, died, result);
  if (ok) {
    result.keep(values, count, plan.size, plan.same);
  } else {
    free_array(values, count);
  }
  return result;
}

}  // namespace vardelix
