// The report step: merge the stored observation sets with this run's
// Histogram, then evaluate and print the report.
#pragma once

namespace vardelix {

// Does nothing without a Histogram, and runs at most once per process (a
// signal during the report must not append this run's set again). Returns
// whether anything was evaluated: false when the run gathered nothing and no
// stored set could be merged either.
bool evaluate_histogram();

}  // namespace vardelix
