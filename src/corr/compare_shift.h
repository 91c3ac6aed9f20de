// The shifted comparators: the number of differing bit pairs between m bits
// of stream 1 from its start and m bits of stream 2 from its start plus the
// shift held in the current Observation's index.
#pragma once
#include <cstdint>

namespace vardelix {

// Sets the current Observation's value for the shift in its index: one of
// the comparators below.
using Comparator = void (*)();

// Set by the correlation driver before the first shift: the comparators
// compare m bits, m / 64 whole words and a tail of m mod 64 bits.
void set_comparison_length(uint32_t m);

// Set by the correlation driver before the first shift: the first shift
// this process computes, 0 without workers, w x span in worker w. Stream 2's
// buffer was loaded from its start moved on by it.
void set_worker_base(uint32_t base);

// Needs stream 1's bits 0..m-1 in f1's buffer, and stream 2's buffer loaded
// from its start + worker_base holding, in complete words, every bit up to
// (index - worker_base) + m - 1 and one word more. Never loads.
void compare_shift();

// Loads both streams afresh for every shift, a buffer at a time; needs at
// least two words in each buffer. Leaves f1.i and f2.i wherever its last
// loads put them.
void compare_shift_reloading();

}  // namespace vardelix
