// The report step: merge the stored observation sets with this run's
// Histogram, then evaluate and print the report.
#pragma once

namespace vardelix {

// Runs at most once per process (report_started guards it).
void evaluate_histogram();

}  // namespace vardelix
