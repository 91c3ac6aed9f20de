// Hamming-weight classes of consecutive words and the counts of their
// overlapping k-tuples, for a stream read once in calls of any size. Pure
// functions of their arguments; the kernel level says which instructions they
// may use (lowered to the processor's, as the other kernels do).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/tuning.h"

namespace vardelix {

// The classes of word weights: 0 when the word's ones are below lo, 1 when lo <= ones <= hi, 2 above hi.
// (When lo > hi + 1 the first that holds, in this order: below lo is 0, above hi is 2.)
// The running state between calls: the code of the last k - 1 classes and how many words were seen (saturating at k - 1).
struct WeightTupleState { uint32_t code = 0; uint32_t seen = 0; };

// The largest k, and the entries of counts it takes (3^8).
constexpr unsigned kMaxTupleWords = 8;
constexpr unsigned kMaxTupleCodes = 6561;

// For each w-byte word t of p[0 .. words * w_bytes) (w_bytes in {1, 2, 4, 8}; word = little-endian, its weight = popcount of its bytes),
// once at least k words have been seen in the whole stream (state included), counts[code_t] += 1, where
//   code_t = sum over j < k of class(word t - j) * 3^j   (digit 0 is the newest word, digit k-1 the oldest);
// so code_t = (code_{t-1} * 3) % 3^k + class(t). 1 <= k <= 8; counts has 3^k entries. state carries across calls, so a stream cut
// into calls at any word boundary gives the same counts as one call.
void count_weight_tuples(KernelLevel level, const uint8_t* p, size_t words, unsigned w_bytes, unsigned k,
                         unsigned lo, unsigned hi, WeightTupleState& state, uint64_t* counts);

// The counts of one stream's tuples kept between calls by the faster forms:
// each two neighbouring tuples (ending at words t - 1 and t) counted as the
// one (k+1)-tuple that holds both, so half as many counts as tuples, in
// 32-bit counts too many to clear every call. flush_into adds each
// (k+1)-tuple's two k-tuples into counts (3^k entries) and clears; the
// kernel flushes on its own before a count could overflow.
struct WeightTupleTally {
  explicit WeightTupleTally(unsigned k);
  void flush_into(uint64_t* counts);
  unsigned k;
  std::vector<uint32_t> pairs;  // 3^(k+1) entries, digit 0 the newest word's class
  uint64_t unflushed = 0;       // pairs counted since the last flush
};

// The same counts as the call above, in part held in tally (of the same k)
// until its flush_into(counts): what a stream read in many calls keeps.
void count_weight_tuples(KernelLevel level, const uint8_t* p, size_t words, unsigned w_bytes, unsigned k,
                         unsigned lo, unsigned hi, WeightTupleState& state, WeightTupleTally& tally,
                         uint64_t* counts);

// The plain twin of count_weight_tuples, the direct rolling loop one word at
// a time: the reference the faster forms are tested against.
void count_weight_tuples_plain(const uint8_t* p, size_t words, unsigned w_bytes, unsigned k, unsigned lo,
                               unsigned hi, WeightTupleState& state, uint64_t* counts);

}  // namespace vardelix
