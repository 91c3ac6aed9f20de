// The correlation mode's driver: defaults of m and l, buffer sizing,
// comparator choice, and one Observation per shift, in this process or in
// forked workers.
#pragma once

#include "corr/compare_shift.h"
#include "corr/fft_correlation.h"

namespace vardelix {

// What correlate() chose for its run.
struct CorrelationChoice {
  CorrelationMethod method;  // the method that produced the values
  Comparator comparator;     // the comparator sized for the buffers
};

// Needs f1 and f2 mapped, f1.i = f1.sb, f2.i inside stream 2's ring, the
// buffer sizes set, i nonzero and, when m is not given, lcm of the ring
// lengths within 32 bits (the run driver refuses the run otherwise).
CorrelationChoice correlate();

}  // namespace vardelix
