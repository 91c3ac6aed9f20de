// The correlation mode over two rings held in memory, without the process
// records: for every shift s = 0, step, 2 step, ... below the span, the bits
// that differ between m bits of ring 1 from its first bit and m bits of ring
// 2 from its offset plus s, either ring gone round as often as needed. Exact,
// by the bit-parallel XOR-popcount kernel: about m / 64 word operations per
// shift.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/tuning.h"

namespace vardelix {

// What the caller asks for; m and span take the tool's defaults when absent.
struct RingRequest {
  uint64_t ring1 = 0;  // bits of ring 1
  uint64_t ring2 = 0;  // bits of ring 2
  std::optional<uint64_t> m;
  std::optional<uint64_t> span;
  uint64_t step = 1;
  uint64_t offset = 0;
};

// The run as the tool would make it: every number within 32 bits, the
// offset taken modulo ring 2.
struct RingPlan {
  uint32_t ring1 = 0, ring2 = 0, m = 0, span = 0, step = 1, offset = 0;
  uint64_t shifts = 0;  // ceil(span / step)
};

// Fills in the defaults (equal rings: m = span = the ring length; else m =
// lcm, span = gcd of the lengths) and checks the ranges. Returns why the run
// is refused, or an empty text.
std::string plan_ring_correlation(const RingRequest& request, RingPlan& plan);

class RingCorrelation {
 public:
  // a holds ring 1 (plan.ring1 bits), b ring 2; each byte read from its most
  // significant bit when reversed.
  RingCorrelation(const uint8_t* a, const uint8_t* b, const RingPlan& plan, bool reversed);
  // Lays out ring 1's m bits and ring 2's bits from its offset up to the last
  // shift's m bits as words: (m + span) / 4 bytes.
  void prepare();
  // Shifts worth a few milliseconds of counting.
  uint64_t shifts_per_piece() const;
  // out[x] = the value of shift (first + x) * step, for x < n; after prepare().
  void values(uint64_t first, uint64_t n, uint32_t* out, KernelLevel level) const;

 private:
  const uint8_t* a_;
  const uint8_t* b_;
  RingPlan plan_;
  bool reversed_;
  std::vector<uint64_t> u_;  // ring 1's m bits, then zeros
  std::vector<uint64_t> v_;  // ring 2's bits from its offset, then zeros
};

}  // namespace vardelix
