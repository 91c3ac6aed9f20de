// The plan of a correlation by FFT and what it costs: the transform's
// length and how it is cut to fit the memory budget, the cheaper exact
// method for a run's sizes, and the time the transforms will take.
#pragma once
#include <cstdint>

namespace vardelix {

enum class CorrelationMethod { kBitParallel, kFft };

// The sizes the cost of either method depends on.
struct CorrelationSizes {
  uint32_t m;         // bits compared per shift
  uint32_t l;         // span of shifts
  uint32_t i;         // interval between shifts, nonzero
  uint32_t ring1;     // ring length of stream 1
  uint32_t ring2;     // ring length of stream 2
  bool same = false;  // stream 2 is stream 1's own ring from the same start
};

// The transform: its length, whether the rings are folded (m a multiple of
// both ring lengths: a circular correlation of length gcd), and how it is
// cut to fit the memory budget.
struct FftPlan {
  uint64_t size = 0;  // transform points; for a blocked one the folded length N
  bool fold = false;
  bool same = false;     // folded against itself: one sequence, symmetric values
  double repeat = 1;     // m / lcm in the folded form
  uint64_t checked = 0;  // shifts whose values are kept (direct transform)
  uint64_t blocks = 0;   // 1: one transform; B > 1: B phases of size / B points; 0: none fits
};

// The bytes the transforms may take: `asked` when nonzero, else a quarter
// of the machine's physical memory and at least 256 MiB.
uint64_t fft_memory_budget(uint64_t asked);

// The last shift of the run: the largest multiple of i below l.
uint64_t last_shift(const CorrelationSizes& sizes);

// The plan for these sizes within `budget` bytes (blocks 0 when none fits).
FftPlan make_fft_plan(const CorrelationSizes& sizes, uint64_t budget);

// The values a blocked transform keeps: half of them when they are
// symmetric (C(s) = C(N - s) for a ring against itself).
uint64_t blocked_values(uint64_t n, bool same);

// The classes of shifts (s mod B) a blocked transform computes: with
// symmetric values, class B - d follows from class d.
uint64_t blocked_classes(const FftPlan& plan);

// Forward transforms of a blocked run: a ring against itself walks the
// cycles v, v + d, v + 2d, ... of each class, one transform a step and one
// more to close each cycle; two rings take two transforms a pair.
uint64_t blocked_forward_transforms(const FftPlan& plan);

// The phases of the blocked transform for these sizes: 1 for one direct
// transform, 0 when no exact transform fits the budget.
uint64_t fft_blocks(const CorrelationSizes& sizes, uint64_t budget);

// The cost model: the cheaper exact method for these sizes, `cores`
// processes counting in parallel on the bit-parallel path and the
// transforms within `budget` bytes.
CorrelationMethod choose_correlation_method(const CorrelationSizes& sizes, unsigned cores, uint64_t budget);

// Seconds the transforms of these sizes will take, from a small transform
// timed once on this machine; 0 for transforms too small to matter (under
// a second) or when none fits the budget.
double estimate_fft_seconds(const CorrelationSizes& sizes, uint64_t budget);

}  // namespace vardelix
