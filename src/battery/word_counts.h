// Counts over the stream read as w-bit words (w = 8, 16, 32 or 64, each word
// little-endian from the stream's first byte): the ones at each bit position
// of the word (its lanes), and the classes of consecutive words' weights.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/tuning.h"
#include "battery/word_carry.h"
#include "kernels/weight_tuples.h"

namespace vardelix {

// Ones per bit lane of 64-bit words; the lanes of shorter words are folds of these.
class LaneCounts {
 public:
  explicit LaneCounts(KernelLevel level) : level_(level) {}
  void add(const uint8_t* p, size_t n);
  // Ones at bit b of each whole w-bit word read so far, b < w; w in 8, 16, 32, 64.
  std::vector<uint64_t> lanes(unsigned w) const;
  // Whole w-bit words read so far.
  uint64_t words(unsigned w) const { return bytes_ / (w / 8); }
  // The bytes read so far and their ones.
  uint64_t bytes() const { return bytes_; }
  uint64_t ones() const;

 private:
  KernelLevel level_;
  uint64_t lanes64_[64] = {};
  uint64_t bytes_ = 0;
  WordCarry carry_{8};  // the stream's bytes after the last whole 64-bit word
};

// The weight class of a w-bit word: 0 below lo ones, 1 from lo to hi, 2 above
// hi, with lo and hi the central band whose chance under Binomial(w, 1/2)
// lies nearest 0.6.
struct WeightClasses {
  unsigned lo, hi;
};
WeightClasses weight_classes(unsigned w);

// The counts of overlapping k-tuples of consecutive w-bit words' classes.
class WeightTuples {
 public:
  WeightTuples(unsigned w, unsigned k, KernelLevel level);
  void add(const uint8_t* p, size_t n);
  unsigned w() const { return w_; }
  unsigned k() const { return k_; }
  WeightClasses classes() const { return classes_; }
  // counts()[code]: tuples of that code, digit j (base 3) the class of the word j before the newest.
  const std::vector<uint64_t>& counts() const;
  uint64_t tuples() const;

 private:
  unsigned w_, k_;
  KernelLevel level_;
  WeightClasses classes_;
  WeightTupleState state_;
  // What the kernel holds back between calls, added into counts_ when they are read.
  mutable WeightTupleTally tally_;
  mutable std::vector<uint64_t> counts_;
  WordCarry carry_;
};

}  // namespace vardelix
