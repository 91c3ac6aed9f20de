// One direct transform: the whole correlation of two rings (or a ring with
// itself) by a forward transform of each sequence and one back, in this
// process or, above a size, in a helper process.
#pragma once
#include <cstdint>

#include "base/tuning.h"
#include "corr/fft_cost_model.h"
#include "corr/fft_result.h"
#include "corr/fft_ring.h"

namespace vardelix {

// The values of the shifts below plan.checked for a plan of one block:
// x's m bits from its start (folded: its whole ring added into plan.size
// points) against y's m + `last` bits (`last`: the run's last shift); y is
// not read when plan.same. `knobs`: the exactness limit, the helper's size
// and the reserve checked for FFTW. No values, with the reason, when memory
// runs out, the helper dies or a value is not exact.
FftResult direct_fft(const FftPlan& plan, const RingView& x, const RingView& y, uint32_t m, uint64_t last,
                     const Tuning& knobs);

}  // namespace vardelix
