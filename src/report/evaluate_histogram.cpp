#include "report/evaluate_histogram.h"

#include "run/diagnostics.h"

namespace vardelix {

// Placeholder until the data file and report land: marks the step as done.
void evaluate_histogram() { report_started = true; }

}  // namespace vardelix
