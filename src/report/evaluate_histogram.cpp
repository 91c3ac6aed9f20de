#include "report/evaluate_histogram.h"

#include "hist/data_file.h"
#include "hist/histogram.h"
#include "report/run_report.h"
#include "run/diagnostics.h"

namespace vardelix {

void evaluate_histogram() {
  // Set before anything else: a second run of this step (a signal arriving
  // during the report) would append this run's set twice.
  report_started = true;
  if (histogram == nullptr) return;
  MergeOutcome outcome = merge_observation_sets();
  if (outcome.report) run_report(*histogram, outcome.observation_sets);
}

}  // namespace vardelix
