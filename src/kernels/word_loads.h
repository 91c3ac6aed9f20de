// Unaligned loads of little-endian 64-bit words from a byte array, for the
// counting kernels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vardelix {

// The 8 bytes at p as one word.
inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

// The first n < 8 bytes at p in the low bytes of a word (the rest zero):
// bytes after the last whole word, reading nothing beyond them.
inline uint64_t load_tail(const uint8_t* p, size_t n) {
  uint64_t w = 0;
  memcpy(&w, p, n);
  return w;
}

}  // namespace vardelix
