#include "report/evaluate_histogram.h"

#include "hist/data_file.h"
#include "hist/histogram.h"
#include "hist/sinks.h"
#include "report/run_report.h"
#include "base/process_state.h"

namespace vardelix {

namespace {

// Set before anything else: a second run of this step (a signal arriving
// during the report) would append this run's set twice.
bool report_started = false;

}  // namespace

void evaluate_histogram() {
  if (report_started) return;
  report_started = true;
  if (histogram == nullptr) return;
  // Lines of the print sink go out before the report's.
  flush_print_output();
  MergeOutcome outcome = merge_observation_sets();
  if (outcome.report) run_report(*histogram, outcome.observation_sets);
}

}  // namespace vardelix
