#include "corr/fft_correlation.h"

#include "corr/fft_blocked.h"
#include "corr/fft_direct.h"

namespace vardelix {

CorrelationSizes correlation_sizes(const RingView& a, const RingView* b, const CorrelationSpan& span) {
  const RingView& y = b != nullptr ? *b : a;
  return {span.m, span.l, span.i, static_cast<uint32_t>(a.ring()), static_cast<uint32_t>(y.ring()), b == nullptr};
}

FftResult fft_correlate(const RingView& a, const RingView* b, const CorrelationSpan& span, const Tuning& knobs) {
  const CorrelationSizes sizes = correlation_sizes(a, b, span);
  const uint64_t budget = fft_memory_budget(knobs.fft_memory_budget);
  const FftPlan plan = make_fft_plan(sizes, budget);
  const RingView& y = b != nullptr ? *b : a;
  if (plan.blocks == 0) {
    FftResult none;
    none.fail("no exact transform of %llu points fits in %llu MiB", static_cast<unsigned long long>(plan.size),
              static_cast<unsigned long long>(budget >> 20));
    return none;
  }
  if (plan.blocks > 1) return blocked_fft(plan, a, y, span.m, knobs);
  return direct_fft(plan, a, y, span.m, last_shift(sizes), knobs);
}

}  // namespace vardelix
