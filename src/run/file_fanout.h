// Spreads the input files over worker processes in contiguous slices and
// collects their Observations from the worker pipe.
#pragma once
#include <cstdint>

#include "scan/file_scanners.h"

namespace vardelix {

// Files per worker k and workers actually needed for file_count files and
// at most `workers` workers.
struct FanoutPlan {
  uint32_t per_worker;
  uint32_t workers;
};
FanoutPlan plan_fanout(uint32_t file_count, uint32_t workers);

// Worker w numbers its windows from w x 1048576.
constexpr uint32_t kWorkerIndexBase = 1u << 20;

// Scans every input file by `rule`, the files spread over settings.n workers.
void scan_files_with_workers(const ScanRule& rule);

}  // namespace vardelix
