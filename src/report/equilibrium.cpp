#include "report/equilibrium.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "base/diagnostics.h"
#include "base/process_state.h"

namespace vardelix {

namespace {

// The whole-number macrostate nearest to the mean; a fraction of exactly 0.5
// goes down. In correlation mode, when the shifts stay within one microstate
// (o + l <= m), only even macrostates occur and an odd estimate moves to the
// even neighbour on the side of the mean.
uint32_t nearest_macrostate(double mean) {
  if (std::isnan(mean)) return 0;
  double r = std::floor(mean);
  if (mean - r > 0.5) r = r + 1;
  const bool parity_rule = settings.c && uint64_t{settings.o} + settings.l <= settings.m;
  if (parity_rule && std::fmod(r, 2.0) != 0) r = mean > r ? r + 1 : r - 1;
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

[[noreturn]] void no_match(uint32_t e) {
  fprintf(stderr, "no rf match for %lu\n", static_cast<unsigned long>(e));
  errno = EINVAL;
  exit_run(-1);
}

double binomial_scaled(const EquilibriumModel& model, double v_scaled, double complement_scaled) {
  double exponent = model.lgamma_m_scaled - std::lgamma(v_scaled + 1) - std::lgamma(complement_scaled + 1) +
                    v_scaled * model.ln_p + complement_scaled * model.ln_q;
  return std::exp(exponent);
}

}  // namespace

EquilibriumModel fit_equilibrium(const Histogram& histogram) {
  EquilibriumModel model;
  const uint32_t m = settings.m;
  const HistEntry* entries = histogram.entries();
  const uint32_t n = histogram.count() - 1;
  model.m = m;

  // S: uncounted minus counted bits over all observations, exact. 128 bits,
  // since counts are 64-bit.
  __int128 balance = 0;
  uint64_t total = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    total += entries[i].count;
    balance += static_cast<__int128>(entries[i].count) * (int64_t{m} - 2 * int64_t{entries[i].value});
  }
  model.N = total;
  model.mean = m * 0.5 - (static_cast<double>(balance) * 0.5) / static_cast<double>(total);

  uint32_t e = nearest_macrostate(model.mean);
  uint32_t k = histogram.find(e);
  if (k == 0 || k > n) no_match(e);
  // One step up at most, and only to a strictly larger count.
  if (k + 1 <= n && entries[k + 1].count > entries[k].count) {
    k = k + 1;
    e = entries[k].value;
  }
  model.e = e;
  model.k = k;
  model.e_real = e;

  model.complement = static_cast<double>(m) - model.e_real;
  model.p = model.e_real / m;
  model.ln_p = std::log(model.p);
  model.ln_q = std::log(1 - model.p);
  model.lgamma_m = std::lgamma(static_cast<double>(m) + 1);

  if (settings.c) {
    if (settings.P == 0) {
      double spread = std::fabs(static_cast<double>(m) - 2 * model.e_real);
      settings.P = 1 - std::sqrt(spread / m);
    }
    if (settings.G == 0) settings.G = 2;
  } else {
    if (settings.P == 0) settings.P = 1;
    if (settings.G == 0) settings.G = 1;
  }
  model.P = settings.P;
  model.G = settings.G;

  model.lgamma_m_scaled = std::lgamma(m / model.P + 1);
  model.e_scaled = model.e_real / model.P;
  model.complement_scaled = model.complement / model.P;
  model.variance = model.p * model.complement * model.P;
  model.scale = std::sqrt(2 * std::numbers::pi * model.variance);
  return model;
}

double binomial_probability(const EquilibriumModel& model, uint32_t v) {
  if (v == model.e) return binomial_scaled(model, model.e_scaled, model.complement_scaled);
  double complement = static_cast<double>(model.m) - static_cast<double>(v);
  return binomial_scaled(model, v / model.P, complement / model.P);
}

double normal_density(const EquilibriumModel& model, uint32_t v) {
  double d = static_cast<double>(v) - model.e_real;
  return std::exp(d * d / (-2 * model.variance)) / model.scale;
}

}  // namespace vardelix
