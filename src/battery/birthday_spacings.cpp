#include "battery/birthday_spacings.h"

#include <cstring>
#include <utility>

namespace vardelix {

namespace {

// Sorts v[0 .. n) by its bits below `top` (those above are equal in all),
// a byte a pass, least significant first, with tmp of n values; digits that
// every value shares take no pass. The result is in v.
void sort_low_bytes(uint64_t* v, uint64_t* tmp, size_t n, unsigned top) {
  constexpr unsigned kRadix = 256;
  const unsigned digits = (top + 7) / 8;
  size_t counts[8][kRadix] = {};
  for (size_t i = 0; i < n; ++i) {
    for (unsigned d = 0; d < digits; ++d) ++counts[d][(v[i] >> (8 * d)) & 0xFF];
  }
  uint64_t* from = v;
  uint64_t* to = tmp;
  for (unsigned d = 0; d < digits; ++d) {
    size_t* c = counts[d];
    if (n == 0 || c[(from[0] >> (8 * d)) & 0xFF] == n) continue;
    size_t at = 0;
    for (unsigned b = 0; b < kRadix; ++b) {
      const size_t here = c[b];
      c[b] = at;
      at += here;
    }
    for (size_t i = 0; i < n; ++i) to[c[(from[i] >> (8 * d)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != v) std::memcpy(v, from, n * sizeof(uint64_t));
}

}  // namespace

void radix_sort(std::vector<uint64_t>& v, std::vector<uint64_t>& scratch) {
  // One pass over the whole by the top bits into buckets of about 16 Ki
  // values for values spread evenly (128 KiB: a bucket and its copy stay in
  // the second-level cache), then each bucket by its other bits there.
  constexpr unsigned kTopBits = 10, kBuckets = 1u << kTopBits, kShift = 64 - kTopBits;
  const size_t n = v.size();
  scratch.resize(n);
  std::vector<size_t> start(kBuckets + 1, 0);
  for (uint64_t x : v) ++start[(x >> kShift) + 1];
  for (unsigned b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (uint64_t x : v) scratch[next[x >> kShift]++] = x;
  for (unsigned b = 0; b < kBuckets; ++b) {
    sort_low_bytes(scratch.data() + start[b], v.data() + start[b], start[b + 1] - start[b], kShift);
  }
  v.swap(scratch);
}

uint64_t count_equal_spacings(std::vector<uint64_t>& cells, std::vector<uint64_t>& scratch) {
  if (cells.size() < 3) return 0;
  radix_sort(cells, scratch);
  const size_t n = cells.size();
  // Equal spacings are all that is wanted, not their order: each is sorted
  // rotated so that its low bits, spread evenly even where the spacings are
  // not, choose the bucket.
  scratch.resize(n - 1);
  for (size_t j = 0; j + 1 < n; ++j) {
    const uint64_t d = cells[j + 1] - cells[j];
    scratch[j] = (d >> 10) | (d << 54);
  }
  cells.swap(scratch);
  radix_sort(cells, scratch);
  uint64_t equal = 0;
  for (size_t j = 1; j < cells.size(); ++j) equal += cells[j] == cells[j - 1] ? 1 : 0;
  return equal;
}

BirthdaySpacings::BirthdaySpacings(unsigned log_points, unsigned batches)
    : log_points_(log_points), batches_(batches) {}

void BirthdaySpacings::finish_batch() {
  equal_ += count_equal_spacings(cells_, scratch_);
  ++done_;
  cells_.clear();
  if (whole()) {
    // The last batch done: its memory goes back.
    std::vector<uint64_t>().swap(cells_);
    std::vector<uint64_t>().swap(scratch_);
  }
}

void BirthdaySpacings::add(const uint8_t* p, size_t n) {
  if (whole()) return;
  const size_t points = size_t{1} << log_points_;
  carry_.feed(p, n, [&](const uint8_t* q, size_t count) {
    size_t at = 0;
    while (at < count && !whole()) {
      if (cells_.capacity() < points) cells_.reserve(points);
      const size_t room = points - cells_.size();
      const size_t here = count - at < room ? count - at : room;
      for (size_t i = at; i < at + here; ++i) {
        uint64_t point;
        std::memcpy(&point, q + 8 * i, 8);
        take(point);
      }
      at += here;
      if (cells_.size() == points) finish_batch();
    }
  });
}

}  // namespace vardelix
