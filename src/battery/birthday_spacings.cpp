#include "battery/birthday_spacings.h"

#include <algorithm>
#include <cstring>

namespace vardelix {

namespace {

constexpr unsigned kTopBits = 12, kBuckets = 1u << kTopBits;
// Buckets of at most this many values are sorted by insertion.
constexpr size_t kInsertionAtMost = 24;

void insertion_sort(uint64_t* v, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const uint64_t x = v[i];
    size_t j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// Sorts v[0 .. n) by its bits below `top` (those above are equal in all),
// with tmp of n values: by the highest bits left into about as many buckets
// as values; where the values are spread evenly no bucket then holds more
// than a few, and one insertion pass over the whole finishes it. Otherwise
// each larger bucket the same way once more. Digits that every value shares
// take no pass; a bucket still large after two passes (values far from even)
// goes to std::sort, so the time stays n log n and the stack small.
void sort_below(uint64_t* v, uint64_t* tmp, size_t n, unsigned top, int passes_left) {
  constexpr unsigned kMaxDigit = 14;
  // No bucket above this: one insertion pass over the whole.
  constexpr uint32_t kFewPerBucket = 8;
  while (true) {
    if (n <= kInsertionAtMost || top == 0) {
      if (top != 0) insertion_sort(v, n);
      return;
    }
    if (passes_left == 0) {
      std::sort(v, v + n);
      return;
    }
    unsigned digit = 1;
    while (digit < kMaxDigit && (size_t{1} << digit) < n) ++digit;
    if (digit > top) digit = top;
    const unsigned shift = top - digit;
    const uint64_t mask = (uint64_t{1} << digit) - 1;
    const size_t buckets = size_t{1} << digit;
    // 32-bit counts (a bucket sorted here holds far fewer than 2^32 values).
    uint32_t start[(size_t{1} << kMaxDigit) + 1];
    std::fill(start, start + buckets + 1, 0u);
    for (size_t i = 0; i < n; ++i) ++start[((v[i] >> shift) & mask) + 1];
    if (start[((v[0] >> shift) & mask) + 1] == n) {  // one bucket holds all: the next digit
      top = shift;
      continue;
    }
    uint32_t most = 0;
    for (size_t b = 0; b < buckets; ++b) {
      most = std::max(most, start[b + 1]);
      start[b + 1] += start[b];
    }
    for (size_t i = 0; i < n; ++i) tmp[start[(v[i] >> shift) & mask]++] = v[i];
    std::memcpy(v, tmp, n * sizeof(uint64_t));
    if (most <= kFewPerBucket) {
      insertion_sort(v, n);
      return;
    }
    // start[b] is now where bucket b ends.
    size_t from = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const size_t size = start[b] - from;
      if (size <= kInsertionAtMost) {
        insertion_sort(v + from, size);
      } else {
        sort_below(v + from, tmp + from, size, shift, passes_left - 1);
      }
      from = start[b];
    }
    return;
  }
}

}  // namespace

void radix_sort(std::vector<uint64_t>& v, std::vector<uint64_t>& scratch, const SpreadParts& spread) {
  // One pass over the whole by the top bits into buckets of about 4 Ki
  // values for values spread evenly (32 KiB: a bucket stays in the first-
  // level cache, and its copy in the second), then each bucket by its other
  // bits there. The pass runs in parts, each placing the values of its own
  // stretch.
  constexpr unsigned kShift = 64 - kTopBits;
  constexpr size_t kParts = 8;
  const size_t n = v.size();
  scratch.resize(n);
  if (n == 0) return;
  std::vector<size_t> counts(kParts * kBuckets, 0);
  auto stretch = [&](size_t part) { return std::pair<size_t, size_t>(n * part / kParts, n * (part + 1) / kParts); };
  spread(kParts, [&](size_t part) {
    size_t* c = &counts[part * kBuckets];
    const auto [lo, hi] = stretch(part);
    for (size_t i = lo; i < hi; ++i) ++c[v[i] >> kShift];
  });
  // Bucket b of part p starts after every value of a lower bucket and those
  // of bucket b in earlier parts.
  std::vector<size_t> start(kBuckets + 1, 0);
  size_t at = 0;
  for (unsigned b = 0; b < kBuckets; ++b) {
    start[b] = at;
    for (size_t part = 0; part < kParts; ++part) {
      const size_t here = counts[part * kBuckets + b];
      counts[part * kBuckets + b] = at;
      at += here;
    }
  }
  start[kBuckets] = n;
  spread(kParts, [&](size_t part) {
    size_t* next = &counts[part * kBuckets];
    const auto [lo, hi] = stretch(part);
    for (size_t i = lo; i < hi; ++i) scratch[next[v[i] >> kShift]++] = v[i];
  });
  constexpr size_t kGroups = 64;
  spread(kGroups, [&](size_t group) {
    for (size_t b = group * kBuckets / kGroups; b < (group + 1) * kBuckets / kGroups; ++b) {
      sort_below(scratch.data() + start[b], v.data() + start[b], start[b + 1] - start[b], kShift, 2);
    }
  });
  v.swap(scratch);
}

uint64_t count_equal_spacings(std::vector<uint64_t>& cells, std::vector<uint64_t>& scratch, const SpreadParts& spread) {
  if (cells.size() < 3) return 0;
  radix_sort(cells, scratch, spread);
  const size_t n = cells.size();
  constexpr size_t kParts = 8;
  // Equal spacings are all that is wanted, not their order: each is sorted
  // through a one-to-one mix (an odd multiplier, then its high half folded
  // into the low), which keeps equal ones equal and distinct ones distinct
  // and spreads the spacings, far from even themselves, evenly over the
  // buckets.
  scratch.resize(n - 1);
  spread(kParts, [&](size_t part) {
    for (size_t j = (n - 1) * part / kParts; j < (n - 1) * (part + 1) / kParts; ++j) {
      uint64_t d = (cells[j + 1] - cells[j]) * 0x9E3779B97F4A7C15ull;
      scratch[j] = d ^ (d >> 32);
    }
  });
  cells.swap(scratch);
  radix_sort(cells, scratch, spread);
  const size_t m = cells.size();
  uint64_t equal[kParts] = {};
  spread(kParts, [&](size_t part) {
    uint64_t here = 0;
    for (size_t j = std::max<size_t>(1, m * part / kParts); j < m * (part + 1) / kParts; ++j) {
      here += cells[j] == cells[j - 1] ? 1 : 0;
    }
    equal[part] = here;
  });
  uint64_t total = 0;
  for (uint64_t e : equal) total += e;
  return total;
}

BirthdaySpacings::BirthdaySpacings(unsigned log_points, unsigned batches)
    : log_points_(log_points), batches_(batches) {}

void BirthdaySpacings::finish_batch(const SpreadParts& spread) {
  equal_ += count_equal_spacings(cells_, scratch_, spread);
  ++done_;
  cells_.clear();
  if (whole()) {
    // The last batch done: its memory goes back.
    std::vector<uint64_t>().swap(cells_);
    std::vector<uint64_t>().swap(scratch_);
  }
}

void BirthdaySpacings::add(const uint8_t* p, size_t n, const SpreadParts& spread) {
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
      if (cells_.size() == points) finish_batch(spread);
    }
  });
}

}  // namespace vardelix
