#include "run/file_fanout.h"

#include "base/input_mapping.h"
#include "base/process_state.h"
#include "observation/observation.h"
#include "workers/worker_pipe.h"

namespace vardelix {

FanoutPlan plan_fanout(uint32_t file_count, uint32_t workers) {
  uint32_t k = (file_count + workers - 1) / workers;
  return {k, (file_count + k - 1) / k};
}

void scan_files_with_workers(const ScanRule& rule) {
  const uint32_t file_count = static_cast<uint32_t>(file_names.size());
  const FanoutPlan plan = plan_fanout(file_count, settings.n);
  settings.n = plan.workers;
  // With the histogram and windows of at most 2^20 bits, each worker counts
  // its slice in full and sends only (value, count) pairs; print lines go as
  // text.
  WorkerOutput output = WorkerOutput::kText;
  if (settings.histogram_options()) {
    output = settings.m != 0 && settings.m <= kMaxTallyValue ? WorkerOutput::kTallies : WorkerOutput::kRecords;
  }
  open_workers(plan.workers, output);
  for (uint32_t w = 0; w < plan.workers; ++w) worker_begins_at(w, w * plan.per_worker);
  fork_workers(plan.workers, [&](uint32_t w) {
    observation.index = w * kWorkerIndexBase;
    const uint32_t first = w * plan.per_worker;
    const uint32_t last = first + plan.per_worker < file_count ? first + plan.per_worker : file_count;
    for (uint32_t f = first; f < last && !input_lost(); ++f) {
      worker_at_file(f);
      scan_file(file_names[f], rule);
    }
  });
}

}  // namespace vardelix
