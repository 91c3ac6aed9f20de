#include "battery/word_counts.h"

#include <cmath>
#include <cstring>

#include "kernels/lane_counts.h"

namespace vardelix {

void LaneCounts::add(const uint8_t* p, size_t n) {
  bytes_ += n;
  carry_.feed(p, n, [this](const uint8_t* q, size_t words) { count_lanes64(level_, q, words, lanes64_); });
}

std::vector<uint64_t> LaneCounts::lanes(unsigned w) const {
  std::vector<uint64_t> out(w, 0);
  for (unsigned b = 0; b < 64; ++b) out[b % w] += lanes64_[b];
  // The whole w-bit words among the bytes after the last whole 64-bit word.
  const unsigned bytes = w / 8, whole = carry_.held() / bytes * bytes;
  const uint8_t* held = carry_.held_bytes();
  for (unsigned x = 0; x < whole; ++x) {
    for (unsigned b = 0; b < 8; ++b) out[(x % bytes) * 8 + b] += (held[x] >> b) & 1u;
  }
  return out;
}

uint64_t LaneCounts::ones() const {
  uint64_t sum = 0;
  for (uint64_t lane : lanes64_) sum += lane;
  for (unsigned x = 0; x < carry_.held(); ++x) sum += static_cast<unsigned>(__builtin_popcount(carry_.held_bytes()[x]));
  return sum;
}

// The central band's chance: a wide middle class makes the contrast between
// words near w/2 and words far from it (the second class function) carry
// most of the weight dependencies of linear generators (measured on
// xorshift128+ at 8 GiB: the band of chance 0.61 gave a z-score of 10.7, the
// band nearest a third 6.4).
constexpr double kBandChance = 0.6;

WeightClasses weight_classes(unsigned w) {
  // Binomial(w, 1/2) probabilities, in logarithms to stay exact enough for w = 64.
  std::vector<double> pmf(w + 1);
  for (unsigned v = 0; v <= w; ++v) {
    pmf[v] = std::exp(std::lgamma(w + 1.0) - std::lgamma(v + 1.0) - std::lgamma(w - v + 1.0) - w * std::log(2.0));
  }
  const unsigned half = w / 2;
  unsigned best = 0;
  double best_gap = 2.0, band = 0.0;
  for (unsigned c = 0; c <= half; ++c) {
    band = 0.0;
    for (unsigned v = half - c; v <= half + c; ++v) band += pmf[v];
    const double gap = std::fabs(band - kBandChance);
    if (gap < best_gap) {
      best_gap = gap;
      best = c;
    }
  }
  return {half - best, half + best};
}

WeightTuples::WeightTuples(unsigned w, unsigned k, KernelLevel level)
    : w_(w), k_(k), level_(level), classes_(weight_classes(w)), tally_(k), carry_(w / 8) {
  size_t cells = 1;
  for (unsigned j = 0; j < k; ++j) cells *= 3;
  counts_.assign(cells, 0);
}

const std::vector<uint64_t>& WeightTuples::counts() const {
  if (tally_.unflushed != 0) tally_.flush_into(counts_.data());
  return counts_;
}

uint64_t WeightTuples::tuples() const {
  uint64_t sum = 0;
  for (uint64_t c : counts()) sum += c;
  return sum;
}

void WeightTuples::add(const uint8_t* p, size_t n) {
  carry_.feed(p, n, [this](const uint8_t* q, size_t words) {
    count_weight_tuples(level_, q, words, w_ / 8, k_, classes_.lo, classes_.hi, state_, tally_, counts_.data());
  });
}

}  // namespace vardelix
