// Birthday spacings of the stream read as points of two 32-bit words: each
// 8 bytes a point, its first word (little-endian) the high half of a 64-bit
// cell number, its second the low half. In each batch of 2^log_points
// points the cell numbers are sorted, the spacings between neighbours taken
// and sorted in turn, and the equal spacings counted: for independent,
// uniform words that count is close to Poisson with mean n^3 / 2^66 (n
// points in 2^64 cells), while the points of a linear congruential
// generator lie on a lattice, whose few short vectors make equal spacings
// far more common.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "battery/shared_pass.h"
#include "battery/word_carry.h"

namespace vardelix {

// Sorts cells, then their n - 1 spacings, and returns how many spacings
// equal the one before them in sorted order. scratch is resized to cells'
// size; both are overwritten. The work is cut into parts run by `spread`.
uint64_t count_equal_spacings(std::vector<uint64_t>& cells, std::vector<uint64_t>& scratch,
                              const SpreadParts& spread = run_parts_in_turn);

// Sorts v ascending, with scratch resized to v's size: a pass over all by
// the top bits, then each bucket in cache by its next bits into buckets of a
// few values each, finished by insertion (fast for values spread evenly over 64 bits,
// right for any), in parts run by `spread`.
void radix_sort(std::vector<uint64_t>& v, std::vector<uint64_t>& scratch,
                const SpreadParts& spread = run_parts_in_turn);

class BirthdaySpacings {
 public:
  // batches: how many batches of the stream's first points are counted (0: none).
  BirthdaySpacings(unsigned log_points, unsigned batches);
  // A batch filled by these bytes is counted at once, in parts run by `spread`.
  void add(const uint8_t* p, size_t n, const SpreadParts& spread = run_parts_in_turn);
  unsigned log_points() const { return log_points_; }
  unsigned batches_done() const { return done_; }
  // The equal spacings of the batches done.
  uint64_t equal_spacings() const { return equal_; }
  bool whole() const { return done_ == batches_; }

 private:
  void take(uint64_t point) {
    const uint64_t cell = (point << 32) | (point >> 32);
    cells_.push_back(cell);
  }
  void finish_batch(const SpreadParts& spread);

  unsigned log_points_, batches_;
  unsigned done_ = 0;
  uint64_t equal_ = 0;
  std::vector<uint64_t> cells_, scratch_;
  WordCarry carry_{8};
};

}  // namespace vardelix
