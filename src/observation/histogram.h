// The in-memory histogram of Observation values.
//
// Entry 0 is a sentinel (its count is the largest possible) and entries
// 1..count()-1 hold distinct values. The entry order is part of the data file
// (a stored set lists its records in this order), so it follows one fixed rule:
// an increment that lifts an entry's count strictly above the count of the
// entry before it swaps the two, once. An index from value to entry keeps the
// cost of an increment independent of the number of distinct values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vardelix {

// Counts are kept in 64 bits in memory, so that no count ever wraps; the data
// file stores them as 32-bit records.
struct HistEntry {
  uint64_t count;
  uint32_t value;
};

constexpr uint32_t kInitialHistogramSlots = 65536;

class Histogram {
 public:
  Histogram();  // 65536 zeroed slots, entry 0 the sentinel, count() 1
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts one Observation of this value (the histogram sink's rule).
  void observe(uint32_t value);
  // Adds count Observations of this value one at a time by the same rule;
  // the result equals that many observe() calls.
  void observe_many(uint32_t value, uint64_t count);
  // Counts a block of Observation values, each at most max_value (below
  // 256), in this order: by its tally (observe_tally, tallied by the kernel
  // of the tuning's level), replayed one value at a time only around races
  // that the counts cannot settle. The result always equals observe() on
  // each value in order.
  void observe_block(const uint8_t* values, size_t n, unsigned max_value) { observe_block(values, n, max_value, 0); }
  // The same for a block of values of any size, each counted as observe()
  // would; a block whose values lie within 256 of each other goes by its
  // tally too, as offsets from its smallest value.
  void observe_wide_block(const uint32_t* values, size_t n);
  // Counts a block of n Observations given by its counts: counts[v] of them
  // have the value v, for v = 0..max_value. The entries end as observe() on
  // each value in block order would leave them; values, when not null, are
  // the block's values in order (tallied where a part of the block is
  // replayed). Where the outcome depends on that order and values is null,
  // returns false and changes nothing. In histogram_settle.cpp.
  bool observe_tally(const uint64_t* counts, unsigned max_value, const uint8_t* values, size_t n) {
    return observe_tally(counts, max_value, values, n, 0);
  }
  // Adds a stored record: to the entry of its value, or as a new last entry;
  // no transposition.
  void merge(uint32_t value, uint64_t count);

  // Observations that blocks have replayed one at a time so far.
  uint64_t replayed() const { return replayed_; }

  uint32_t count() const { return count_; }        // entries in use, entry 0 included
  uint32_t capacity() const { return capacity_; }  // slots allocated
  HistEntry* entries() { return entries_; }
  const HistEntry* entries() const { return entries_; }

  // Entry number of a value, or 0 when it has no entry.
  uint32_t find(uint32_t value) const;
  // Discards every data entry (count() becomes 1).
  void discard();
  // Sorts entries 1..count()-1 by ascending value; the index follows.
  void sort_by_value();
  // Sum of the counts of entries 1..count()-1.
  uint64_t total() const;

 private:
  uint32_t append(uint32_t value, uint64_t count);
  // The bulk form of observe_tally: kNeedsOrder, with nothing changed, when
  // the outcome cannot be told from the counts (and values, if given).
  enum class Settled { kDone, kNeedsOrder };
  // The forms above for values that are offsets from base: counts[v] and
  // values[x] stand for the value base + v, base + values[x].
  void observe_block(const uint8_t* values, size_t n, unsigned max_value, uint32_t base);
  bool observe_tally(const uint64_t* counts, unsigned max_value, const uint8_t* values, size_t n, uint32_t base);
  Settled settle_tally(const uint64_t* tally, unsigned max_value, const uint8_t* values, size_t n, uint32_t base);
  // Swaps entry e with the one before it; returns e - 1.
  uint32_t swap_with_previous(uint32_t e);
  void set_position(uint32_t value, uint32_t entry);
  // Whether the band of large values covers value, made or widened to do so
  // where its limit allows.
  bool band_takes(uint32_t value);
  void grow();

  HistEntry* entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  // value -> entry number; 0 means no entry. Small values use the table.
  uint32_t* table_ = nullptr;
  size_t table_size_ = 0;
  // Larger values: a direct table over [band_low_, band_low_ + band_size_),
  // the rest in the map.
  uint32_t* band_ = nullptr;
  uint32_t band_low_ = 0;
  uint32_t band_size_ = 0;
  std::unordered_map<uint32_t, uint32_t> large_;
  uint64_t replayed_ = 0;
  // settle_tally's scratch: consecutive entries [first, first + width) whose
  // counts stay within [lo, hi] over a block; merged when several units
  // may overtake each other. Kept between blocks so as not to allocate.
  struct Group {
    uint32_t first, width;
    uint64_t lo, hi;
    bool merged;
  };
  std::vector<Group> groups_;
  // settle_tally's scratch: where in a block the values to replay are.
  std::vector<uint32_t> replay_at_;
  // observe_wide_block's offsets, one block at a time.
  std::vector<uint8_t> offsets_;
};

}  // namespace vardelix
