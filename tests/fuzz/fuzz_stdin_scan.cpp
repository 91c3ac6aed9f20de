// Fuzz target: the four standard-input scanners over arbitrary bytes,
// options (m, j, B, E, -w) and read sizes, against the plain bit-by-bit window
// rule of window_reference.h, through each of the three sinks (one
// Observation at a time, the Histogram's block path, the print sink's block
// path), with the best kernels or the portable ones.
//
// Input: 12 bytes of options, then standard input. Standard input is a memfd
// on descriptor 0, standard output another memfd (read back after each run).
//
// exit_run is never reached: the work buffer is allocated here (8192 bytes,
// the least -b gives), a memfd never blocks or fails a read, and no signal is
// routed. The options are those the command line accepts (with an end bit,
// sb < eb and sb + m <= eb, without wrapping).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "lines/sinks.h"
#include "observation/histogram.h"
#include "observation/observation.h"
#include "scan/stdin_scanners.h"
#include "window_reference.h"

namespace {

using namespace vardelix;
using vardelix::testing::InputKind;
using vardelix::testing::kNoEnd;
using vardelix::testing::WindowRule;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int input_fd = -1, output_fd = -1;

bool set_up_descriptors() {
  input_fd = memfd_create("fuzz-stdin", 0);
  output_fd = memfd_create("fuzz-stdout", 0);
  if (input_fd < 0 || output_fd < 0) abort();
  fflush(stdout);
  if (dup2(output_fd, 1) < 0) abort();
  return true;
}

std::vector<Observation> captured;
void capture_sink() { captured.push_back(observation); }

uint32_t u16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

enum class Sink { kCapture, kHistogram, kPrint };

// Runs the scanner chosen for the rule over `input`, read at most `limit`
// bytes at a time, with kernels of at most the given level; with the capture
// sink fills `captured`, with the Histogram sink fills h, with the print sink
// returns what it printed.
std::string scan(const std::string& input, const WindowRule& r, size_t limit, Sink sink, Histogram* h,
                 KernelLevel kernel) {
  check(ftruncate(input_fd, 0) == 0);
  check(pwrite(input_fd, input.data(), input.size(), 0) == static_cast<ssize_t>(input.size()));
  check(dup2(input_fd, 0) == 0);
  check(lseek(0, 0, SEEK_SET) == 0);
  check(ftruncate(output_fd, 0) == 0);
  check(lseek(1, 0, SEEK_SET) == 0);

  reset_process_state();

  reset_observation_state();
  settings.m = r.m;
  settings.j = static_cast<uint32_t>(r.j);
  settings.w = r.reversed;
  f1.sb = static_cast<uint32_t>(r.sb);
  f1.i = f1.sb;
  f1.begin_given = r.sb != 0;
  f1.end_given = r.eb != kNoEnd;
  f1.eb = f1.end_given ? static_cast<uint32_t>(r.eb) : 0;
  f1.m = 8192;
  f1.buffer = static_cast<uint64_t*>(calloc(f1.m, 1));
  check(f1.buffer != nullptr);
  sb_byte = f1.sb / 8;
  sb_bit = f1.sb % 8;
  tuning.chunk_read_limit = limit;
  tuning.kernel_level = kernel;
  switch (sink) {
    case Sink::kCapture: emission = Emission{capture_sink, block8_one_at_a_time, block32_one_at_a_time, nullptr}; break;
    case Sink::kHistogram:
      histogram = h;
      emission = kHistogramEmission;
      break;
    case Sink::kPrint: emission = kPrintEmission; break;
  }
  scan_stdin(ScanRule{r.m != 0, f1.end_given});
  flush_print_output();
  free(f1.buffer);
  f1.buffer = nullptr;
  reset_process_state();
  reset_observation_state();
  tuning = Tuning{};

  std::string out;
  if (sink == Sink::kPrint) {
    off_t end = lseek(output_fd, 0, SEEK_END);
    check(end >= 0);
    out.resize(static_cast<size_t>(end));
    check(pread(output_fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up_descriptors();
  (void)ready;
  if (size < 12 || size > 20000) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 12), size - 12);
  const uint64_t bits = 8 * uint64_t{input.size()};

  WindowRule r;
  const uint8_t mode = data[0];
  r.reversed = mode & 1;
  // m: 0 (one range), small, or up to 2^17 (windows across chunks).
  switch (mode >> 1 & 3) {
    case 0: r.m = 0; break;
    case 1: r.m = 1 + data[1] % 64; break;
    case 2: r.m = 1 + u16(data + 1) % 2048; break;
    default: r.m = 1 + (u16(data + 1) | static_cast<uint32_t>(data[3] & 1) << 16); break;
  }
  // j: none, small, up to 2^16, or near 2^32 (a jump that wraps the start).
  switch (mode >> 3 & 3) {
    case 0: r.j = 0; break;
    case 1: r.j = data[4] % 32; break;
    case 2: r.j = u16(data + 4); break;
    default: r.j = 4294967295u - data[4]; break;
  }
  if (r.m == 0) r.j = 0;  // -j needs -m
  r.sb = (mode & 0x20) ? u16(data + 6) % (bits + 64) : data[6] % 16;
  if (mode & 0x40) {
    r.eb = r.sb + r.m + u16(data + 8) % (bits + 64 + 1);
    if (r.eb == r.sb) r.eb = r.sb + 1;  // sb < eb
  }
  // The highest bit of the mode forces the portable kernels; otherwise the
  // best the processor has.
  const KernelLevel kernel = (mode & 0x80) ? KernelLevel::kPortable : KernelLevel::kAvx512;
  static const size_t kLimits[] = {0, 1, 2, 3, 7, 8, 9, 64, 1000, 8191};
  const size_t limit = kLimits[data[10] % 10];

  const std::vector<uint32_t> expected = vardelix::testing::reference_values(input, r, InputKind::kStdin);

  captured.clear();
  scan(input, r, limit, Sink::kCapture, nullptr, kernel);
  check(captured.size() == expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    check(captured[k].index == static_cast<uint32_t>(k));
    check(captured[k].value == expected[k]);
  }
  captured.clear();

  // The Histogram's entries equal those of the values observed one by one.
  Histogram got, want;
  scan(input, r, kLimits[data[11] % 10], Sink::kHistogram, &got, kernel);
  for (uint32_t v : expected) want.observe(v);
  check(got.count() == want.count());
  for (uint32_t e = 1; e < want.count(); ++e) {
    check(got.entries()[e].value == want.entries()[e].value);
    check(got.entries()[e].count == want.entries()[e].count);
  }

  check(scan(input, r, limit, Sink::kPrint, nullptr, kernel) == vardelix::testing::print_lines(expected));
  return 0;
}
