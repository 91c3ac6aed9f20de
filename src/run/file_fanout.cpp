#include "run/file_fanout.h"

#include <cerrno>
#include <cstdlib>

#include "hist/histogram.h"
#include "hist/observation.h"
#include "hist/worker_pipe.h"
#include "run/bit_source.h"
#include "run/command_line.h"
#include "run/diagnostics.h"
#include "run/settings.h"

namespace vardelix {

FanoutPlan plan_fanout(uint32_t file_count, uint32_t workers) {
  uint32_t k = (file_count + workers - 1) / workers;
  return {k, (file_count + k - 1) / k};
}

void scan_files_with_workers(FileScanner scanner) {
  const uint32_t file_count = static_cast<uint32_t>(file_names.size());
  FanoutPlan plan = plan_fanout(file_count, settings.n);
  settings.n = plan.workers;
  // With the histogram sink and windows of at most 2^20 bits, each worker
  // counts its slice in full and sends only (value, count) pairs.
  workers_send_tallies = histogram != nullptr && settings.m != 0 && settings.m <= kMaxTallyValue;
  open_worker_pipe();
  worker_ids = static_cast<int*>(calloc(plan.workers, sizeof(int)));
  if (worker_ids == nullptr) exit_on_error(ENOMEM);
  for (uint32_t w = 0; w < plan.workers; ++w) {
    if (fork_worker(w) == 0) {
      observation.index = w * kWorkerIndexBase;
      uint32_t first = w * plan.per_worker;
      uint32_t last = first + plan.per_worker < file_count ? first + plan.per_worker : file_count;
      for (uint32_t f = first; f < last; ++f) scanner(file_names[f]);
      close_worker_pipe_writer();
      exit_run(0);
    }
  }
  // The parent scans nothing itself.
  free(f1.buffer);
  f1.buffer = nullptr;
  drain_worker_pipe();
}

}  // namespace vardelix
