#include "observation/histogram.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/diagnostics.h"
#include "base/process_state.h"
#include "kernels/popcount_kernels.h"

namespace vardelix {

namespace {

// Values below this bound are indexed by a direct table (at most 16 MiB);
// larger ones, which only correlation runs with large m produce, by a second
// direct table over the band they fall in (they cluster around half of m),
// and those outside it by a hash map.
constexpr uint32_t kTableLimit = 1u << 22;
// The band's first size, and the most it grows to (entries of 4 bytes).
constexpr uint32_t kBandFirst = 1u << 16;
constexpr uint32_t kBandLimit = 1u << 22;
constexpr uint64_t kSentinelCount = ~0ull;

void* allocate_or_exit(void* old, size_t bytes) {
  void* p = realloc(old, bytes);
  if (p == nullptr) exit_on_error(ENOMEM);
  return p;
}

}  // namespace

Histogram::Histogram() {
  capacity_ = kInitialHistogramSlots;
  entries_ = static_cast<HistEntry*>(calloc(capacity_, sizeof(HistEntry)));
  if (entries_ == nullptr) exit_on_error(ENOMEM);
  entries_[0].count = kSentinelCount;
  count_ = 1;
}

Histogram::~Histogram() {
  free(entries_);
  free(table_);
  free(band_);
}

uint32_t Histogram::find(uint32_t value) const {
  if (value < kTableLimit) return value < table_size_ ? table_[value] : 0;
  if (value - band_low_ < band_size_) return band_[value - band_low_];
  auto it = large_.find(value);
  return it == large_.end() ? 0 : it->second;
}

bool Histogram::band_takes(uint32_t value) {
  if (band_size_ == 0) {
    // The first large value: a band around it.
    band_low_ = value - std::min(value - kTableLimit, kBandFirst / 2);
    band_size_ = kBandFirst;
    band_ = static_cast<uint32_t*>(allocate_or_exit(nullptr, size_t{band_size_} * sizeof(uint32_t)));
    memset(band_, 0, size_t{band_size_} * sizeof(uint32_t));
    return true;
  }
  // Doubled towards the value while it stays within the limit. Its ends
  // only move outwards, so a value once left to the hash map (beyond the
  // limit's reach then) is beyond it for good: nothing moves from the map.
  uint64_t low = band_low_, size = band_size_;
  while (value < low || value - low >= size) {
    if (size >= kBandLimit) return false;
    if (value < low) {
      const uint64_t room = low - kTableLimit;
      low -= std::min<uint64_t>(room, size);
    }
    size *= 2;
  }
  if (low + size > uint64_t{UINT32_MAX} + 1) return false;
  uint32_t* band = static_cast<uint32_t*>(allocate_or_exit(nullptr, size * sizeof(uint32_t)));
  memset(band, 0, size * sizeof(uint32_t));
  memcpy(band + (band_low_ - low), band_, size_t{band_size_} * sizeof(uint32_t));
  free(band_);
  band_ = band;
  band_low_ = static_cast<uint32_t>(low);
  band_size_ = static_cast<uint32_t>(size);
  return true;
}

void Histogram::set_position(uint32_t value, uint32_t entry) {
  if (value < kTableLimit) {
    if (value >= table_size_) {
      size_t size = std::max<size_t>(table_size_ * 2, 1024);
      while (size <= value) size *= 2;
      table_ = static_cast<uint32_t*>(allocate_or_exit(table_, size * sizeof(uint32_t)));
      memset(table_ + table_size_, 0, (size - table_size_) * sizeof(uint32_t));
      table_size_ = size;
    }
    table_[value] = entry;
  } else if (value - band_low_ < band_size_ || (entry != 0 && band_takes(value))) {
    band_[value - band_low_] = entry;
  } else if (entry == 0) {
    large_.erase(value);
  } else {
    try {
      large_[value] = entry;
    } catch (const std::bad_alloc&) {
      exit_on_error(ENOMEM);
    }
  }
}

void Histogram::grow() {
  if (capacity_ > 0x7FFFFFFFu) exit_on_error(ENOMEM);
  uint32_t old = capacity_;
  capacity_ *= 2;
  entries_ = static_cast<HistEntry*>(allocate_or_exit(entries_, size_t{capacity_} * sizeof(HistEntry)));
  memset(entries_ + old, 0, size_t{capacity_ - old} * sizeof(HistEntry));
}

uint32_t Histogram::append(uint32_t value, uint64_t count) {
  if (count_ == capacity_) grow();
  uint32_t e = count_++;
  entries_[e].count = count;
  entries_[e].value = value;
  set_position(value, e);
  return e;
}

uint32_t Histogram::swap_with_previous(uint32_t e) {
  HistEntry moved = entries_[e - 1];
  entries_[e - 1] = entries_[e];
  entries_[e] = moved;
  set_position(entries_[e - 1].value, e - 1);
  set_position(moved.value, e);
  return e - 1;
}

void Histogram::observe(uint32_t value) {
  uint32_t e = find(value);
  if (e == 0) {
    append(value, 1);
    return;
  }
  if (++entries_[e].count > entries_[e - 1].count) swap_with_previous(e);
}

void Histogram::observe_many(uint32_t value, uint64_t count) {
  if (count == 0) return;
  uint32_t e = find(value);
  if (e == 0) {
    e = append(value, 1);
    --count;
  }
  // Each increment can lift the entry by at most one place: it passes the
  // entry before it at the first increment that makes its count strictly
  // greater. Between two swaps the count grows in bulk. (Entry 1 never
  // passes the sentinel, whose count is the largest possible.)
  while (count > 0) {
    uint64_t before = entries_[e - 1].count, c = entries_[e].count;
    uint64_t to_pass = c >= before ? 1 : before - c + 1;
    if (count < to_pass) {
      entries_[e].count += count;
      return;
    }
    entries_[e].count += to_pass;
    count -= to_pass;
    e = swap_with_previous(e);
  }
}

void Histogram::observe_block(const uint8_t* values, size_t n, unsigned max_value, uint32_t base) {
  // Below this size a block is replayed one value at a time.
  constexpr size_t kReplayBelow = 64;
  if (n < kReplayBelow) {
    for (size_t x = 0; x < n; ++x) observe(base + values[x]);
    replayed_ += n;
    return;
  }
  uint64_t counts[256];
  for (unsigned v = 0; v <= max_value; ++v) counts[v] = 0;
  tally_values(tuning.kernel_level, values, n, max_value, counts);
  observe_tally(counts, max_value, values, n, base);
}

void Histogram::observe_wide_block(const uint32_t* values, size_t n) {
  // Blocks longer than this go in parts (the offsets are kept in memory).
  constexpr size_t kPart = 65536;
  while (n > 0) {
    const size_t part = n < kPart ? n : kPart;
    uint32_t low = values[0], high = values[0];
    for (size_t x = 1; x < part; ++x) {
      low = values[x] < low ? values[x] : low;
      high = values[x] > high ? values[x] : high;
    }
    if (high - low > 255) {
      for (size_t x = 0; x < part; ++x) observe(values[x]);
    } else {
      if (offsets_.size() < part) offsets_.resize(kPart);
      for (size_t x = 0; x < part; ++x) offsets_[x] = static_cast<uint8_t>(values[x] - low);
      observe_block(offsets_.data(), part, high - low, low);
    }
    values += part;
    n -= part;
  }
}

void Histogram::merge(uint32_t value, uint64_t count) {
  uint32_t e = find(value);
  if (e == 0) {
    append(value, count);
  } else {
    entries_[e].count += count;
  }
}

void Histogram::discard() {
  for (uint32_t e = 1; e < count_; ++e) {
    set_position(entries_[e].value, 0);
    entries_[e] = HistEntry{0, 0};
  }
  count_ = 1;
}

void Histogram::sort_by_value() {
  std::sort(entries_ + 1, entries_ + count_,
            [](const HistEntry& a, const HistEntry& b) { return a.value < b.value; });
  for (uint32_t e = 1; e < count_; ++e) set_position(entries_[e].value, e);
}

uint64_t Histogram::total() const {
  uint64_t sum = 0;
  for (uint32_t e = 1; e < count_; ++e) sum += entries_[e].count;
  return sum;
}

}  // namespace vardelix
