#include "run/run_driver.h"

#include <cerrno>
#include <cstdlib>

#include "corr/correlate.h"
#include "hist/histogram.h"
#include "hist/observation.h"
#include "report/evaluate_histogram.h"
#include "run/bit_source.h"
#include "run/command_line.h"
#include "run/diagnostics.h"
#include "run/file_fanout.h"
#include "run/settings.h"
#include "scan/file_scanners.h"
#include "scan/map_input.h"
#include "scan/stdin_scanners.h"

namespace vardelix {

namespace {

constexpr int kUsageStatus = 1;
constexpr int kUnmappableStatus = 1;

void allocate_plain_buffer() {
  if (f1.end_given && f1.eb / 8 < f1.m) {
    // Only the whole words that hold bits 0 up to eb are needed.
    f1.m = static_cast<uint32_t>((uint64_t{f1.eb} + 63) / 64 * 8);
  }
  f1.buffer = static_cast<uint64_t*>(malloc(f1.m));
  if (f1.buffer == nullptr) exit_on_error(ENOMEM);
}

void run_plain_mode() {
  allocate_plain_buffer();
  const bool has_m = settings.m != 0;
  if (file_names.empty()) {
    choose_stdin_scanner(f1.end_given, has_m)();
    return;
  }
  uint64_t bits = uint64_t{f1.m} * 8;
  f1.n = bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
  FileScanner scanner = choose_file_scanner(f1.end_given, has_m);
  if (settings.n == 0) {
    for (const char* name : file_names) scanner(name);
  } else {
    scan_files_with_workers(scanner);
  }
}

// Returns 0, or the exit status when an input cannot be mapped.
int run_correlation_mode() {
  if (settings.i == 0) settings.i = 1;
  if (file_names.empty()) return 0;
  if (file_names.size() == 1) {
    if (map_input(file_names[0], f1) != 0) return kUnmappableStatus;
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
    f2.ring = f2.eb - f2.sb;
    f2.i += settings.o;
    correlate();
    f2.map_base = f2.map_end = nullptr;  // shared: released once, through f1
    release_mapping(f1);
    return 0;
  }
  if (map_input(file_names[0], f1) != 0) return kUnmappableStatus;
  if (map_input(file_names[1], f2) != 0) {
    release_mapping(f1);
    return kUnmappableStatus;
  }
  f2.i += settings.o;
  correlate();
  release_mapping(f1);
  release_mapping(f2);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (!parse_command_line(argc, argv)) {
    print_usage();
    return kUsageStatus;
  }
  apply_defaults();
  install_signal_routing();
  if (settings.histogram_options()) {
    histogram = new Histogram();
    current_sink = histogram_sink;
  } else {
    current_sink = print_sink;
  }
  if (settings.c) {
    int status = run_correlation_mode();
    if (status != 0) return status;
  } else {
    run_plain_mode();
  }
  if (settings.histogram_options()) {
    flush_print_output();
    evaluate_histogram();
  }
  exit_run(0);
}

}  // namespace vardelix
