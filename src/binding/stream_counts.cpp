#include "binding/stream_counts.h"

#include <algorithm>

#include "kernels/popcount_kernels.h"
#include "kernels/window_tally.h"
#include "kernels/window_values.h"

namespace vardelix {

namespace {

// Windows formed per kernel call into the tally's value block: the block
// stays in the first-level cache.
constexpr size_t kTallyBlock = 4096;

// Windows of one byte or one 64-bit word laid end to end from a byte
// boundary: the byte and word kernels need no window arithmetic.
bool byte_grid(const WindowGrid& grid) { return (grid.m == 8 || grid.m == 64) && grid.j == 0 && grid.begin % 8 == 0; }

}  // namespace

WindowGrid window_grid(uint64_t bytes, uint64_t begin, uint64_t end, uint32_t m, uint32_t j, bool reversed) {
  WindowGrid grid;
  grid.begin = begin;
  grid.m = m;
  grid.j = j;
  grid.reversed = reversed;
  const uint64_t limit = std::min(bytes * 8, end);
  if (begin < limit && limit - begin >= m) grid.count = (limit - begin - m) / grid.step() + 1;
  return grid;
}

void grid_values(const uint8_t* bytes, const WindowGrid& grid, uint64_t first, size_t n, uint8_t* out,
                 KernelLevel level) {
  const uint64_t start = grid.start(first);
  if (byte_grid(grid)) {
    if (grid.m == 8) {
      popcount_each_byte(level, bytes + start / 8, n, out);
    } else {
      popcount_each_word(level, bytes + start / 8, n, out);
    }
    return;
  }
  window_values(bytes, start, grid.m, grid.j, grid.reversed, n, out, level);
}

void grid_values_wide(const uint8_t* bytes, const WindowGrid& grid, uint64_t first, size_t n, uint32_t* out,
                      KernelLevel level) {
  window_values_wide(bytes, grid.start(first), grid.m, grid.j, grid.reversed, n, out, level);
}

WindowTally::WindowTally(uint32_t m) : m_(m) {
  if (m <= kDenseTallyMax) counts_.assign(size_t{m} + 1, 0);
  if (m <= 255) {
    values8_.resize(kTallyBlock);
  } else {
    values32_.resize(kTallyBlock);
  }
}

void WindowTally::add(const uint8_t* bytes, const WindowGrid& grid, uint64_t first, uint64_t n, KernelLevel level) {
  uint64_t start = grid.start(first);
  // Windows of one bit: the ones among their bits are the windows of value 1.
  if (m_ == 1 && grid.j < 64) {
    const uint64_t ones = grid.j == 0 ? count_bits_in_bytes(level, bytes, start, start + n, grid.reversed)
                                      : ones_at_step(bytes, start, grid.j + 1, grid.reversed, n, level);
    counts_[1] += ones;
    counts_[0] += n - ones;
    return;
  }
  if (byte_grid(grid)) {
    if (m_ == 8) {
      tally_byte_counts(level, bytes + start / 8, n, counts_.data());
    } else {
      tally_word_counts(level, bytes + start / 8, n, counts_.data());
    }
    return;
  }
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, kTallyBlock));
    if (m_ <= 255) {
      window_values(bytes, start, m_, grid.j, grid.reversed, take, values8_.data(), level);
      tally_values(level, values8_.data(), take, m_, counts_.data());
    } else {
      window_values_wide(bytes, start, m_, grid.j, grid.reversed, take, values32_.data(), level);
      if (counts_.empty()) {
        seen_.insert(seen_.end(), values32_.begin(), values32_.begin() + take);
      } else {
        for (size_t x = 0; x < take; ++x) ++counts_[values32_[x]];
      }
    }
    start += take * grid.step();
    n -= take;
  }
}

void WindowTally::result(std::vector<uint32_t>& values, std::vector<uint64_t>& counts) const {
  values.clear();
  counts.clear();
  if (!counts_.empty()) {
    for (size_t v = 0; v < counts_.size(); ++v) {
      if (counts_[v] == 0) continue;
      values.push_back(static_cast<uint32_t>(v));
      counts.push_back(counts_[v]);
    }
    return;
  }
  std::vector<uint32_t> sorted = seen_;
  std::sort(sorted.begin(), sorted.end());
  for (size_t x = 0; x < sorted.size(); ++x) {
    if (x == 0 || sorted[x] != sorted[x - 1]) {
      values.push_back(sorted[x]);
      counts.push_back(0);
    }
    ++counts.back();
  }
}

void fold_lanes(const uint64_t* lanes64, const uint8_t* p, size_t n, unsigned w, uint64_t* lanes) {
  std::fill(lanes, lanes + w, 0);
  for (unsigned b = 0; b < 64; ++b) lanes[b % w] += lanes64[b];
  // The whole w-bit words among the bytes after the last whole 64-bit word.
  const size_t word_bytes = w / 8, tail = n % 8, whole = tail / word_bytes * word_bytes;
  const uint8_t* rest = p + (n - tail);
  for (size_t x = 0; x < whole; ++x) {
    for (unsigned b = 0; b < 8; ++b) lanes[(x % word_bytes) * 8 + b] += (rest[x] >> b) & 1u;
  }
}

}  // namespace vardelix
