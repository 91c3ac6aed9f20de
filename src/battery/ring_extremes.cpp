#include "battery/ring_extremes.h"

#include <algorithm>
#include <cmath>

#include "base/process_state.h"
#include "observation/observation.h"
#include "run/run_driver.h"

namespace vardelix {

namespace {

RingExtremes kept;

// How far a shift's value lies from chance, in standard deviations: the
// differing bits of a random ring at a shift are Binomial(compared, 1/2),
// except at half a ring against itself, where each pair is counted twice.
double distance(uint32_t shift, uint32_t differing) {
  const double half = static_cast<double>(kept.compared) / 2.0;
  const bool twice = kept.self && 2 * uint64_t{shift} == kept.compared;
  const double sd = std::sqrt(static_cast<double>(kept.compared) / (twice ? 2.0 : 4.0));
  return std::fabs(differing - half) / sd;
}

// A shift whose |2 differing - compared| is at most this cannot enter a
// full list (except the half-ring shift, which has its own spread): a bound
// a little below the last kept one's distance, so that only shifts near or
// past it take the exact comparison. 0 until the list is full.
uint64_t reject_up_to = 0;

void set_reject_bound() {
  const RingShift& last = kept.extremes.back();
  const double bound = distance(last.shift, last.differing) * std::sqrt(static_cast<double>(kept.compared));
  reject_up_to = bound > 2 ? static_cast<uint64_t>(bound * (1 - 1e-9)) - 1 : 0;
}

void keep_one() {
  const uint32_t shift = observation.index, differing = observation.value;
  if (kept.compared == 0) {
    kept.compared = settings.m;
    kept.self = file_names.size() == 1;
  }
  if (kept.self && (shift == 0 || 2 * uint64_t{shift} > kept.compared)) return;
  ++kept.shifts;
  if (differing == 0) {
    ++kept.zeros;
    if (kept.first_zero < 0) kept.first_zero = shift;
  }
  const uint64_t twice = 2 * uint64_t{differing};
  const uint64_t off = twice > kept.compared ? twice - kept.compared : kept.compared - twice;
  if (off <= reject_up_to && !(kept.self && 2 * uint64_t{shift} == kept.compared)) return;
  auto& e = kept.extremes;
  const double d = distance(shift, differing);
  if (e.size() == kRingExtremes && d <= distance(e.back().shift, e.back().differing)) return;
  auto at = std::find_if(e.begin(), e.end(), [&](const RingShift& x) { return d > distance(x.shift, x.differing); });
  e.insert(at, RingShift{shift, differing});
  if (e.size() > kRingExtremes) e.pop_back();
  if (e.size() == kRingExtremes) set_reject_bound();
}

}  // namespace

Emission ring_extremes_emission() {
  kept = RingExtremes{};
  reject_up_to = 0;
  kept.extremes.reserve(kRingExtremes + 1);
  return Emission{keep_one, block8_one_at_a_time, block32_one_at_a_time, nullptr};
}

const RingExtremes& ring_extremes() { return kept; }

std::string ring_record(const RingExtremes& r) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "ring %llu %llu %d %llu %lld %zu", static_cast<unsigned long long>(r.compared),
                static_cast<unsigned long long>(r.shifts), r.self ? 1 : 0, static_cast<unsigned long long>(r.zeros),
                static_cast<long long>(r.first_zero), r.extremes.size());
  std::string line = buffer;
  for (const RingShift& x : r.extremes) {
    std::snprintf(buffer, sizeof buffer, " %u:%u", x.shift, x.differing);
    line += buffer;
  }
  line += '\n';
  return line;
}

int run_ring_files(const std::vector<std::string>& args, FILE* out) {
  const int status = run_correlation_into(args, ring_extremes_emission());
  if (status == 0) {
    const std::string line = ring_record(ring_extremes());
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  return status;
}

}  // namespace vardelix
