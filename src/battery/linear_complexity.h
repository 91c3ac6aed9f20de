// The linear complexity of a bit sequence (the length of the shortest
// linear feedback shift register over GF(2) that generates it, by the
// Berlekamp-Massey algorithm), and the sequences it is taken of: the first
// bits of the lowest and the highest bit lane of w-bit words. Generators
// whose bits obey a linear recurrence (shift registers, the Mersenne
// Twister, lagged Fibonacci generators, the low bits of power-of-two LCGs)
// show a complexity far below half the length, which random bits keep to
// within a few.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "battery/word_carry.h"

namespace vardelix {

// The linear complexity of bits 0..n-1 of `bits` (bit i is bit i % 64 of
// word i / 64). O(n^2 / 64) word operations.
uint32_t linear_complexity(const std::vector<uint64_t>& bits, uint32_t n);

// The first n bits of lanes 0 and w - 1 of the stream read as w-bit words,
// and their complexities once both are whole.
class LaneSequences {
 public:
  LaneSequences(unsigned w, uint32_t n);
  void add(const uint8_t* p, size_t n);
  unsigned w() const { return w_; }
  uint32_t length() const { return n_; }
  bool whole() const { return have_ == n_; }
  // The complexities of lanes 0 and w - 1 (computed once, when whole).
  uint32_t complexity(unsigned which);

 private:
  unsigned w_;
  uint32_t n_;
  uint32_t have_ = 0;            // words taken
  WordCarry carry_;
  std::vector<uint64_t> low_, high_;
  bool computed_ = false;
  uint32_t low_complexity_ = 0, high_complexity_ = 0;
};

}  // namespace vardelix
