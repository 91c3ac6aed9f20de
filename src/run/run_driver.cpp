#include "run/run_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "corr/correlate.h"
#include "corr/ring_lengths.h"
#include "hist/histogram.h"
#include "hist/sinks.h"
#include "hist/worker_pipe.h"
#include "report/evaluate_histogram.h"
#include "base/bit_source.h"
#include "run/command_line.h"
#include "base/diagnostics.h"
#include "run/file_fanout.h"
#include "run/kernel_switch.h"
#include "base/process_state.h"
#include "base/progress.h"
#include "scan/file_scanners.h"
#include "scan/map_input.h"
#include "scan/stdin_scanners.h"

namespace vardelix {

namespace {

constexpr int kUsageStatus = 1;
constexpr int kUnmappableStatus = 1;

// The exit path's steps for what lies above the shared records.
void end_on_signal(int32_t sig) {
  // A worker has dropped the worker table and has n nonzero; it stays silent,
  // and so does a parent given -n that has not forked yet.
  if (settings.d && (holds_worker_table() || settings.n == 0)) {
    diagnostic("exit on signal %d\n", sig);
  }
  end_worker_output();
  evaluate_histogram();
}

void release_run() {
  flush_print_output();
  release_worker_table();
  delete histogram;
  histogram = nullptr;
}

void allocate_plain_buffer() {
  if (f1.end_given && f1.eb / 8 < f1.m) {
    // Only the whole words that hold bits 0 up to eb are needed.
    f1.m = static_cast<uint32_t>((uint64_t{f1.eb} + 63) / 64 * 8);
  }
  f1.buffer = static_cast<uint64_t*>(malloc(f1.m));
  if (f1.buffer == nullptr) exit_on_error(ENOMEM);
}

// The progress line shares the terminal with nothing: printed lines on the
// same terminal would break into it.
bool progress_wanted() { return settings.histogram_options() || isatty(STDOUT_FILENO) != 1; }

// The bytes of the regular files among the inputs, for the progress line.
uint64_t total_input_bytes() {
  uint64_t total = 0;
  struct stat st;
  for (const char* name : file_names) {
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

void run_plain_mode() {
  allocate_plain_buffer();
  const bool has_m = settings.m != 0;
  if (file_names.empty()) {
    note_terminal_input();
    if (progress_wanted()) progress_begin_stdin();
    choose_stdin_scanner(f1.end_given, has_m)();
    progress_end();
    return;
  }
  uint64_t bits = uint64_t{f1.m} * 8;
  f1.n = bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
  FileScanner scanner = choose_file_scanner(f1.end_given, has_m);
  if (settings.n == 0) {
    if (progress_wanted() && isatty(STDERR_FILENO) == 1) progress_begin_files(total_input_bytes());
    for (const char* name : file_names) {
      if (mapping_lost != 0) break;
      scanner(name);
    }
    progress_end();
  } else {
    // Workers draw nothing (several processes cannot share one line), and
    // the parent, which only drains the pipe, knows no byte counts.
    scan_files_with_workers(scanner);
  }
}

// In correlation mode a ring ends where its input ends: an end bit beyond
// the input is cut to 8 x the input length, so that the ring length the
// defaults and the loader's closing step use agrees with the bits the loader
// actually finds. Returns false, after the mapping diagnostic, when nothing
// of the ring is left.
bool cut_ring_to_input(BitSource& s, const char* name) {
  const uint64_t input_bits = uint64_t{s.length} * 8;
  if (s.eb > input_bits) s.eb = static_cast<uint32_t>(input_bits);
  if (s.eb <= s.sb) {
    diagnostic("eb=%lu <= sb=%lu for %s\n", static_cast<unsigned long>(s.eb), static_cast<unsigned long>(s.sb),
               name);
    return false;
  }
  s.ring = s.eb - s.sb;
  return true;
}

// Maps a ring's input, keeping a regular file's descriptor so that the
// correlation can check its size once the ring is read.
int map_ring(const char* name, BitSource& s) {
  int fd = -1;
  if (map_input(name, s, &fd) != 0) return 1;
  if (fd >= 0) keep_for_size_check(s, fd);
  return 0;
}

// Stream 2 starts o bits into its ring; an o not below the ring length is
// taken around the ring (and the report then sees the reduced offset).
void apply_offset() {
  settings.o %= f2.ring;
  f2.i = f2.sb + settings.o;
}

// Without -m the bits compared are the rings' least common multiple, which
// must fit the 32-bit m.
bool ring_lcm_fits() {
  if (settings.m != 0 || lcm(f1.ring, f2.ring) <= UINT32_MAX) return true;
  diagnostic("rings of %lu and %lu bits: their least common multiple exceeds 4294967295 bits; give -m\n",
             static_cast<unsigned long>(f1.ring), static_cast<unsigned long>(f2.ring));
  return false;
}

// Returns 0, or the exit status when an input cannot be mapped or the run
// cannot be done.
int run_correlation_mode() {
  if (settings.i == 0) settings.i = 1;
  if (file_names.empty()) return 0;
  if (file_names.size() == 1) {
    if (map_ring(file_names[0], f1) != 0) return kUnmappableStatus;
    if (!cut_ring_to_input(f1, file_names[0])) {
      release_mapping(f1);
      return kUnmappableStatus;
    }
    if (!f2.begin_given) {
      f2.sb = f1.sb;
      f2.i = f1.sb;
    }
    if (!f2.end_given) f2.eb = f1.eb;
    if (f2.eb <= f2.sb) {
      release_mapping(f1);
      print_usage();
      return kUsageStatus;
    }
    f2.map_base = f1.map_base;
    f2.map_end = f1.map_end;
    f2.length = f1.length;
    int status = 0;
    if (!cut_ring_to_input(f2, file_names[0])) {
      status = kUnmappableStatus;
    } else {
      apply_offset();
      if (ring_lcm_fits()) {
        correlate();
      } else {
        status = kUnmappableStatus;
      }
    }
    f2.map_base = f2.map_end = nullptr;  // shared: released once, through f1
    release_mapping(f1);
    return status;
  }
  if (map_ring(file_names[0], f1) != 0) return kUnmappableStatus;
  if (!cut_ring_to_input(f1, file_names[0])) {
    release_mapping(f1);
    return kUnmappableStatus;
  }
  if (map_ring(file_names[1], f2) != 0 || !cut_ring_to_input(f2, file_names[1])) {
    release_mapping(f1);
    release_mapping(f2);
    return kUnmappableStatus;
  }
  int status = kUnmappableStatus;
  apply_offset();
  if (ring_lcm_fits()) {
    correlate();
    status = 0;
  }
  release_mapping(f1);
  release_mapping(f2);
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  open_standard_descriptors();
  set_exit_steps({end_on_signal, release_run});
  if (!apply_kernel_switch()) return kUsageStatus;
  if (!parse_command_line(argc, argv)) {
    print_usage();
    return kUsageStatus;
  }
  apply_defaults();
  install_signal_routing();
  if (settings.histogram_options()) {
    histogram = new Histogram();
    emission = kHistogramEmission;
  } else {
    emission = kPrintEmission;
  }
  if (settings.c) {
    int status = run_correlation_mode();
    if (status != 0) return status;
  } else {
    run_plain_mode();
  }
  if (settings.histogram_options()) evaluate_histogram();
  exit_run(0);
}

}  // namespace vardelix
