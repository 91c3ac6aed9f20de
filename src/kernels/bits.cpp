#include "kernels/bits.h"

#include <cstring>

#include "kernels/popcount_kernels.h"

namespace vardelix {

void reverse_bits_in_bytes(uint64_t* words, size_t len) {
  size_t count = (len + 7) / 8;
  for (size_t x = 0; x < count; ++x) words[x] = reverse_bits_in_word(words[x]);
}

uint64_t count_bits(const uint64_t* words, uint64_t a, uint64_t b, bool reversed) {
  if (a >= b) return 0;
  uint64_t wa = a / 64, ra = a % 64, wb = b / 64, rb = b % 64;
  uint64_t total = 0;
  uint64_t first_whole = wa;
  if (ra != 0) {
    uint64_t word = words[wa];
    if (reversed) word = reverse_bits_in_word(word);
    word &= ~0ull << ra;
    if (wa == wb) {
      word &= ~(~0ull << rb);
      return popcount64(word);
    }
    total += popcount64(word);
    first_whole = wa + 1;
  }
  for (uint64_t x = first_whole; x < wb; ++x) total += popcount64(words[x]);
  if (rb != 0) {
    uint64_t word = words[wb];
    if (reversed) word = reverse_bits_in_word(word);
    word &= ~(~0ull << rb);
    total += popcount64(word);
  }
  return total;
}

uint64_t count_bits_in_bytes(KernelLevel level, const uint8_t* bytes, uint64_t a, uint64_t b, bool reversed) {
  if (a >= b) return 0;
  uint64_t ca = a / 8, ra = a % 8, cb = b / 8, rb = b % 8;
  // Stream bits r..7 of a byte are its bits r..7, or with -w its bits 7-r..0.
  auto head_mask = [reversed](unsigned r) -> unsigned {
    return reversed ? (0xFFu >> r) : ((0xFFu << r) & 0xFFu);
  };
  auto tail_mask = [reversed](unsigned r) -> unsigned {  // stream bits 0..r-1
    return reversed ? ((0xFFu << (8 - r)) & 0xFFu) : ((1u << r) - 1);
  };
  if (ca == cb) {  // inside one byte (then rb > ra)
    unsigned mask = head_mask(static_cast<unsigned>(ra)) & tail_mask(static_cast<unsigned>(rb));
    return popcount64(bytes[ca] & mask);
  }
  uint64_t total = 0;
  uint64_t first_whole = ca;
  if (ra != 0) {
    total += popcount64(bytes[ca] & head_mask(static_cast<unsigned>(ra)));
    first_whole = ca + 1;
  }
  total += popcount_bytes(level, bytes + first_whole, static_cast<size_t>(cb - first_whole));
  if (rb != 0) total += popcount64(bytes[cb] & tail_mask(static_cast<unsigned>(rb)));
  return total;
}

}  // namespace vardelix
