#include "run/run_driver.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "base/diagnostics.h"
#include "base/input_mapping.h"
#include "base/page_aligned.h"
#include "base/process_state.h"
#include "base/progress.h"
#include "corr/ring_inputs.h"
#include "lines/sinks.h"
#include "observation/histogram.h"
#include "report/evaluate_histogram.h"
#include "run/command_line.h"
#include "run/file_fanout.h"
#include "run/kernel_switch.h"
#include "scan/file_scanners.h"
#include "scan/input_extent.h"
#include "scan/stdin_scanners.h"
#include "workers/worker_pipe.h"

namespace vardelix {

namespace {

constexpr int kUsageStatus = 1;
constexpr int kStackStatus = 1;

// The stack the run needs: its deepest frames (the report, the diagnostics,
// the transform's threads, whose stacks the same limit sizes) stay well
// within it, with room for a large environment. Below it a run would end
// in SIGSEGV at some point of its work.
constexpr rlim_t kLeastStackBytes = 64 * 1024;

// Whether the stack size limit (ulimit -s) leaves the run the stack it
// needs; says so when not.
bool stack_limit_suffices() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kLeastStackBytes) {
    return true;
  }
  diagnostic("the stack size limit is %llu bytes (ulimit -s %llu): vardelix needs at least %llu KiB\n",
             static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(limit.rlim_cur / 1024),
             static_cast<unsigned long long>(kLeastStackBytes / 1024));
  return false;
}
constexpr int kUnmappableStatus = 1;
constexpr int kRefusedStatus = 1;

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
  f1.buffer = static_cast<uint64_t*>(allocate_page_aligned(f1.m));
  if (f1.buffer == nullptr) exit_on_error(ENOMEM);
}

// The progress line shares the terminal with nothing: printed lines on the
// same terminal would break into it.
bool progress_wanted() { return settings.histogram_options() || isatty(STDOUT_FILENO) != 1; }

// The bytes in play of the input files, for the progress line; 0 (the
// bytes and the rate, as for standard input) when a device or a pipe is
// among them, whose length is not known.
uint64_t total_input_bytes() {
  uint64_t total = 0;
  struct stat st;
  for (const char* name : file_names) {
    if (stat(name, &st) != 0) continue;
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return 0;
    if (S_ISREG(st.st_mode) && st.st_size > 0) total += bytes_in_play(static_cast<uint64_t>(st.st_size));
  }
  return total;
}

void run_plain_mode() {
  allocate_plain_buffer();
  const ScanRule rule{settings.m != 0, f1.end_given};
  if (file_names.empty()) {
    note_terminal_input();
    if (progress_wanted()) progress_begin_stdin();
    scan_stdin(rule);
    progress_end();
    return;
  }
  uint64_t bits = uint64_t{f1.m} * 8;
  f1.n = bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
  if (settings.n == 0) {
    if (progress_wanted() && isatty(STDERR_FILENO) == 1) {
      const uint64_t total = total_input_bytes();
      if (total != 0) {
        progress_begin_files(total);
      } else {
        progress_begin_stdin();
      }
    }
    for (const char* name : file_names) {
      if (input_lost()) break;
      scan_file(name, rule);
    }
    progress_end();
  } else {
    // Workers draw nothing (several processes cannot share one line), and
    // the parent, which only drains the pipe, knows no byte counts.
    scan_files_with_workers(rule);
  }
}

// Returns 0, or the exit status when an input cannot be mapped or the run
// cannot be done.
int run_correlation_mode() {
  switch (correlate_inputs(file_names)) {
    case RingInputs::kRan: return 0;
    case RingInputs::kUnmappable: return kUnmappableStatus;
    case RingInputs::kUsage: print_usage(); return kUsageStatus;
  }
  return kUnmappableStatus;
}

// The inputs as the parent sees them when workers read the files: the
// regular files' sizes.
InputExtent extent_of_files() {
  InputExtent extent;
  struct stat st;
  for (const char* name : file_names) {
    ++extent.inputs;
    extent.name = name;
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) extent.bytes += static_cast<uint64_t>(st.st_size);
  }
  return extent;
}

// A report asked for (-p, -s, -e) on a run that counted nothing, with no
// stored set to evaluate either, says why instead of ending silently.
void explain_empty_report() {
  const InputExtent extent = !settings.c && !file_names.empty() && settings.n != 0 ? extent_of_files() : input_extent();
  if (settings.c || extent.bytes == 0) {
    diagnostic("no input and no stored sets\n");
    return;
  }
  const unsigned long m = settings.m;
  const unsigned long long bits = extent.bytes * 8, sb = f1.sb;
  if (extent.inputs > 1) {
    diagnostic("no window of %lu bits fits in any of the %lu inputs (%llu bits in all)\n", m,
               static_cast<unsigned long>(extent.inputs), bits);
  } else if (sb != 0) {
    diagnostic("no window of %lu bits from bit %llu fits in the %llu bits of %s\n", m, sb, bits, extent.name);
  } else {
    diagnostic("no window of %lu bits fits in the %llu bits of %s\n", m, bits, extent.name);
  }
}

}  // namespace

int run(int argc, char** argv) {
  open_standard_descriptors();
  set_exit_steps({end_on_signal, release_run});
  // Memory that cannot be had ends the run with the errno line, as every
  // allocation of the tool's own does, wherever it happens (even before a
  // failure could be thrown, when the address space is that short).
  std::set_new_handler([] { exit_on_error(ENOMEM); });
  if (!stack_limit_suffices()) return kStackStatus;
  if (!apply_kernel_switch()) return kUsageStatus;
  switch (parse_command_line(argc, argv)) {
    case CommandLine::kRun: break;
    case CommandLine::kUsage: print_usage(); return kUsageStatus;
    case CommandLine::kRefused: return kRefusedStatus;
    // The exit path reports a standard output that cannot take the text.
    case CommandLine::kHelp: print_help(); exit_run(0);
    case CommandLine::kVersion: print_version(); exit_run(0);
  }
  apply_defaults();
  install_signal_routing();
  install_mapping_fault_handler();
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
  if (settings.histogram_options() && !evaluate_histogram()) {
    // -a alone prints nothing, and a run that wrote a diagnostic has said why.
    if ((settings.flags & (kFlagPrint | kFlagSummary | kFlagEnergy)) != 0 && !failure_marked()) explain_empty_report();
  }
  exit_run(0);
}

int run_correlation_into(const std::vector<std::string>& args, const Emission& sink) {
  open_standard_descriptors();
  set_exit_steps({end_on_signal, release_run});
  std::set_new_handler([] { exit_on_error(ENOMEM); });
  if (!apply_kernel_switch()) return kUsageStatus;
  std::vector<std::string> words = {"vardelix", "-c"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  switch (parse_command_line(static_cast<int>(words.size()), argv.data())) {
    case CommandLine::kRun: break;
    case CommandLine::kRefused: return kRefusedStatus;
    default: return kUsageStatus;
  }
  apply_defaults();
  install_signal_routing();
  install_mapping_fault_handler();
  emission = sink;
  const int status = run_correlation_mode();
  release_run();
  return status != 0 ? status : failure_marked() ? 1 : 0;
}

}  // namespace vardelix
