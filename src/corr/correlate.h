// The correlation mode's driver: defaults of m and l, buffer sizing,
// comparator choice, and one Observation per shift, in this process or in
// forked workers.
#pragma once

#include "corr/fft_correlation.h"

namespace vardelix {

// Needs f1 and f2 mapped, f1.i = f1.sb, f2.i inside stream 2's ring, the
// buffer sizes set, i nonzero and, when m is not given, lcm of the ring
// lengths within 32 bits (the run driver refuses the run otherwise).
void correlate();

// The method that produced the last run's values.
extern CorrelationMethod last_correlation_method;

}  // namespace vardelix
