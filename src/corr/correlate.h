// The correlation mode's driver: defaults of m and l, buffer sizing,
// comparator choice, and one Observation per shift.
#pragma once

namespace vardelix {

void correlate();

}  // namespace vardelix
