// The tool's counts over a byte span held in memory, as pure functions of
// their arguments: the windows of the window rule and their ones, their
// histogram, and the bit lanes of w-bit words. Callers (the Python module)
// hand the work over in pieces of windows or words, so that they can look
// for signals between pieces; the results do not depend on the cuts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/tuning.h"

namespace vardelix {

// The windows of the window rule over `bytes` bytes: window w covers the
// stream bits [start(w), start(w) + m), start(w) = begin + w (m + j), and the
// windows that end within the span and at or before `end` are the first
// `count`.
struct WindowGrid {
  uint64_t begin = 0;
  uint32_t m = 1;
  uint32_t j = 0;
  bool reversed = false;
  uint64_t count = 0;
  uint64_t step() const { return uint64_t{m} + j; }
  uint64_t start(uint64_t w) const { return begin + w * step(); }
};

// m >= 1; end may be any bit position (UINT64_MAX: no end bit).
WindowGrid window_grid(uint64_t bytes, uint64_t begin, uint64_t end, uint32_t m, uint32_t j, bool reversed);

// out[x] = ones of window first + x, for x < n; m <= 255.
void grid_values(const uint8_t* bytes, const WindowGrid& grid, uint64_t first, size_t n, uint8_t* out,
                 KernelLevel level);
// The same for any m, into 32-bit values.
void grid_values_wide(const uint8_t* bytes, const WindowGrid& grid, uint64_t first, size_t n, uint32_t* out,
                      KernelLevel level);

// How many windows have each number of ones, gathered over pieces of a grid.
class WindowTally {
 public:
  explicit WindowTally(uint32_t m);
  // Windows first .. first + n - 1 of the grid (whose m this tally was made for).
  void add(const uint8_t* bytes, const WindowGrid& grid, uint64_t first, uint64_t n, KernelLevel level);
  // The values that occur, ascending, and how many windows have each.
  void result(std::vector<uint32_t>& values, std::vector<uint64_t>& counts) const;

 private:
  uint32_t m_;
  // counts_[v] for v = 0..m while m is small enough to hold every value;
  // beyond, the few windows' values themselves (a window of m bits takes at
  // least m bits of input, so there are at most bits / m of them).
  std::vector<uint64_t> counts_;
  std::vector<uint32_t> seen_;
  std::vector<uint8_t> values8_;
  std::vector<uint32_t> values32_;
};

// The largest m whose tally is kept as one count per value (8 MiB of counts).
constexpr uint32_t kDenseTallyMax = uint32_t{1} << 20;

// lanes[b] = ones at bit b of each whole w-bit word of p[0 .. n), w in 8, 16,
// 32, 64 (word = w / 8 bytes, little-endian); lanes64 the ones per bit of the
// whole 64-bit words, gathered by count_lanes64 before (the caller's pieces).
void fold_lanes(const uint64_t* lanes64, const uint8_t* p, size_t n, unsigned w, uint64_t* lanes);

}  // namespace vardelix
