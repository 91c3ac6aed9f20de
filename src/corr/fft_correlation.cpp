#include "corr/fft_correlation.h"

#include <fftw3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "corr/ring_lengths.h"
#include "hist/observation.h"
#include "base/bit_source.h"
#include "base/diagnostics.h"
#include "base/process_state.h"
#include "base/progress.h"
#include "base/write_all.h"

namespace vardelix {

namespace {

// Two in-place real transforms of N points take 2 x 8 x (N + 2) bytes (one
// when a ring is correlated with itself). They may take a quarter of the
// machine's physical memory, and at least 256 MiB; FFTW's plans take int
// lengths. Larger runs stay bit-parallel.
uint64_t max_transform() {
  static const uint64_t points = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const uint64_t budget = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) / 4 : 0;
    uint64_t n = budget / 16;
    if (n < (uint64_t{1} << 24)) n = uint64_t{1} << 24;
    return n < INT_MAX ? n : uint64_t{INT_MAX};
  }();
  return points;
}

// Rings run to billions of bits: a signal is acted on every so many bits
// while sequences are filled or values checked.
constexpr uint64_t kSafePointEvery = uint64_t{1} << 20;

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
void fill_sequence(double* out, const BitSource& s, uint32_t start, uint64_t count, uint64_t size, bool fold) {
  RingReader reader(s, start);
  if (fold) {
    uint64_t rho = 0;
    for (uint64_t a = 0; a < s.ring; ++a) {
      out[rho] += reader.next();
      if (++rho == size) rho = 0;
      if (a % kSafePointEvery == kSafePointEvery - 1) at_safe_point();
    }
  } else {
    for (uint64_t t = 0; t < count; ++t) {
      out[t] = reader.next();
      if (t % kSafePointEvery == kSafePointEvery - 1) at_safe_point();
    }
  }
}

// Arrays of the transform and the values, mapped so that they can be backed
// by huge pages where the system offers them: a page fault costs some
// microseconds in some virtual machines, and a 2^27-point transform spans
// 2^18 small pages. Zero-filled; page-aligned, as FFTW likes.
template <class T>
T* alloc_array(uint64_t n) {
  if (n == 0) n = 1;
  void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) exit_on_error(ENOMEM);
  madvise(p, n * sizeof(T), MADV_HUGEPAGE);
  return static_cast<T*>(p);
}

template <class T>
void free_array(T*& p, uint64_t n) {
  if (p == nullptr) return;
  munmap(p, (n == 0 ? 1 : n) * sizeof(T));
  p = nullptr;
}

uint32_t* values = nullptr;  // the value of each shift s < values_count
uint64_t values_count = 0;
Plan current_plan;

// One run's transform: x and y (y null when it would equal x), n points,
// and how the result becomes values.
struct Transform {
  double* x;
  double* y;
  uint64_t n;
  double scale;      // from n x C(s) to C(s) over m bits
  uint64_t checked;  // shifts whose values are kept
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
  const double m = settings.m;
  bool exact = true;
  for (uint64_t s = 0; s < t.checked; ++s) {
    const double v = (m - c[s] * t.scale) * 0.5;
    const double r = std::nearbyint(v);
    if (!(std::fabs(v - r) <= tuning.fft_exactness_limit) || r < 0 || r > m) exact = false;
    c[s] = r;
    if (safe_points && s % kSafePointEvery == 0) at_safe_point();
  }
  return exact;
}

// Reads exactly `bytes` from the helper; false at an early end. While it
// waits, the progress line is kept and a signal ends the run.
bool read_all(int fd, void* to, uint64_t bytes) {
  char* p = static_cast<char*>(to);
  while (bytes > 0) {
    struct pollfd ready = {fd, POLLIN, 0};
    at_safe_point();
    progress_poll();
    // The time-out bounds the wait for a signal that slips in before poll.
    if (poll(&ready, 1, 100) <= 0) continue;
    ssize_t got = read(fd, p, bytes < (1u << 20) ? bytes : (1u << 20));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    bytes -= static_cast<uint64_t>(got);
  }
  return true;
}

// The child's side: transforms its copies of the arrays, then sends one
// byte (1 when every value is exact) and, if so, the values.
[[noreturn]] void helper_main(const Transform& t, int out) {
  double* c = run_transforms(t);
  const char exact = round_values(c, t, false) ? 1 : 0;
  bool sent = write_all(out, &exact, 1);
  uint32_t piece[16384];
  for (uint64_t s = 0; sent && exact && s < t.checked; s += 16384) {
    const uint64_t k = t.checked - s < 16384 ? t.checked - s : 16384;
    for (uint64_t x = 0; x < k; ++x) piece[x] = static_cast<uint32_t>(c[s + x]);
    sent = write_all(out, piece, k * sizeof(uint32_t));
  }
  _exit(sent ? 0 : 1);
}

// Runs the transform in a child process (which gets the arrays by the fork)
// and reads the values it sends into `values`, so that a terminating signal
// meanwhile ends the run at once: FFTW cannot be interrupted, and the child
// dies with its parent. Frees x and y in this process either way. Returns
// false when the values are not exact or the child did not finish.
bool transform_in_helper(Transform& t, uint64_t array_size) {
  int fds[2];
  if (pipe(fds) != 0) exit_run(-errno);
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  // The child is waited for (child-exit signals are ignored otherwise), so
  // that its resource use counts as this run's.
  signal(SIGCHLD, SIG_DFL);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) exit_run(-errno);
  if (pid == 0) {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM}) signal(sig, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    helper_main(t, fds[1]);
  }
  close(fds[1]);
  free_array(t.x, array_size);
  free_array(t.y, array_size);
  char exact = 0;
  bool ok = read_all(fds[0], &exact, 1) && exact == 1;
  if (ok) {
    values = alloc_array<uint32_t>(t.checked);
    ok = read_all(fds[0], values, t.checked * sizeof(uint32_t));
    if (!ok) free_array(values, t.checked);
  }
  close(fds[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  signal(SIGCHLD, SIG_IGN);
  return ok;
}

}  // namespace

CorrelationSizes correlation_sizes() { return {settings.m, settings.l, settings.i, f1.ring, f2.ring}; }

CorrelationMethod choose_correlation_method(const CorrelationSizes& sizes, unsigned cores) {
  const Plan plan = make_plan(sizes);
  if (plan.size > max_transform()) return CorrelationMethod::kBitParallel;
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
  if (plan.size > max_transform()) return false;
  const uint64_t n = plan.size, array_size = 2 * (n / 2 + 1);
  // A ring folded from the same start on both sides (an autocorrelation)
  // needs only its own transform.
  const bool same = plan.fold && f1.map_base == f2.map_base && f1.sb == f2.sb && f1.eb == f2.eb && f1.o == f2.o;
  // In place: each real array has room for its half spectrum.
  Transform t{alloc_array<double>(array_size), nullptr, n, plan.repeat / static_cast<double>(n),
              plan.fold ? (settings.l < n ? settings.l : n) : last_shift(sizes) + 1};
  fill_sequence(t.x, f1, f1.o, settings.m, n, plan.fold);
  if (!same) {
    t.y = alloc_array<double>(array_size);
    fill_sequence(t.y, f2, f2.o, settings.m + last_shift(sizes), n, plan.fold);
  }
  values_count = t.checked;
  if (n > tuning.fft_helper_above) return transform_in_helper(t, array_size);
  at_safe_point();
  progress_poll();
  double* c = run_transforms(t);
  at_safe_point();
  progress_poll();
  bool exact = round_values(c, t, true);
  if (exact) {
    values = alloc_array<uint32_t>(t.checked);
    for (uint64_t s = 0; s < t.checked; ++s) values[s] = static_cast<uint32_t>(c[s]);
  }
  free_array(t.x, array_size);
  free_array(t.y, array_size);
  return exact;
}

void emit_fft_values() {
  const uint64_t period = current_plan.fold ? current_plan.size : ~uint64_t{0};
  for (uint64_t s = 0; s < settings.l; s += settings.i) {
    observation.index = static_cast<uint32_t>(s);
    observation.value = values[s % period];
    emit_observation();
    progress_add(1);
  }
  free_array(values, values_count);
}

}  // namespace vardelix
