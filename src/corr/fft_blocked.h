// The blocked transform: a folded ring too large for one transform within
// the memory budget is cut into B phases (the bits at positions v, v + B,
// v + 2B, ...); the circular correlation of the whole is the sum of the
// circular correlations of phase pairs, each a transform of N / B points.
// It always runs in a helper process, which writes the values into memory
// shared with this one.
#pragma once
#include <cstdint>

#include "base/tuning.h"
#include "corr/fft_cost_model.h"
#include "corr/fft_result.h"
#include "corr/fft_ring.h"

namespace vardelix {

// The values of every shift modulo plan.size for a folded plan of B > 1
// blocks: x's ring against y's (y is not read when plan.same; then only
// the shifts up to half the size are kept, the values being symmetric).
// `m`: bits compared per shift; `knobs`: the exactness limit, the reserve
// checked for FFTW, the size from which loops are spread over threads. No
// values, with the reason, when memory runs out, the helper dies or a value
// is not exact.
FftResult blocked_fft(const FftPlan& plan, const RingView& x, const RingView& y, uint32_t m, const Tuning& knobs);

}  // namespace vardelix
