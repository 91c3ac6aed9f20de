#include "binding/ring_fft.h"

#include <signal.h>

#include "base/tuning.h"
#include "corr/fft_correlation.h"

namespace vardelix {

namespace {

CorrelationSpan span_of(const RingPlan& plan) { return {plan.m, plan.span, plan.step}; }

RingView ring_view(const uint8_t* bytes, uint32_t ring, uint32_t start, bool reversed) {
  RingView view;
  view.bytes = bytes;
  view.sb = 0;
  view.eb = ring;
  view.start = start;
  view.msb_first = reversed;
  return view;
}

}  // namespace

bool fft_is_cheaper(const RingPlan& plan, bool same_ring) {
  CorrelationSizes sizes{plan.m, plan.span, plan.step, plan.ring1, plan.ring2, same_ring && plan.offset == 0};
  const Tuning defaults;
  return choose_correlation_method(sizes, 1, fft_memory_budget(defaults.fft_memory_budget)) == CorrelationMethod::kFft;
}

bool fft_ring_values(const uint8_t* a, const uint8_t* b, const RingPlan& plan, bool reversed, uint32_t* out,
                     std::string& reason) {
  const RingView first = ring_view(a, plan.ring1, 0, reversed);
  const RingView second = ring_view(b != nullptr ? b : a, plan.ring2, plan.offset, reversed);
  const bool same = b == nullptr && plan.offset == 0;
  // The helper process is waited for with SIGCHLD at its default and left
  // ignored afterwards, as the tool wants it; the host process (Python's
  // subprocess above all) needs its own handling back.
  struct sigaction before;
  sigaction(SIGCHLD, nullptr, &before);
  const Tuning knobs;
  FftResult result = fft_correlate(first, same ? nullptr : &second, span_of(plan), knobs);
  sigaction(SIGCHLD, &before, nullptr);
  if (!result.exact()) {
    reason = result.fallback_reason();
    return false;
  }
  for (uint64_t k = 0; k < plan.shifts; ++k) out[k] = result.at(k * plan.step);
  return true;
}

}  // namespace vardelix
