// Direct bit-by-bit forms of the correlation definitions, for checking the
// word-parallel code against.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vardelix::testing {

// Input bit p of bytes: bit p mod 8 of byte p / 8, from the most significant
// bit with reversed (-w).
inline unsigned input_bit(const uint8_t* bytes, uint64_t p, bool reversed) {
  unsigned bit = static_cast<unsigned>(reversed ? 7 - p % 8 : p % 8);
  return (bytes[p / 8] >> bit) & 1u;
}

// One ring: bits sb..eb-1 of `bytes`, read from position start.
struct RingRef {
  const uint8_t* bytes;
  uint64_t sb, eb, start;
  unsigned at(uint64_t t, bool reversed) const {
    return input_bit(bytes, sb + (start - sb + t) % (eb - sb), reversed);
  }
};

// The number of t < m with X(t) != Y(s + t).
inline uint32_t correlation_value(const RingRef& x, const RingRef& y, uint64_t m, uint64_t s, bool reversed) {
  uint32_t value = 0;
  for (uint64_t t = 0; t < m; ++t) value += x.at(t, reversed) != y.at(s + t, reversed);
  return value;
}

inline const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace vardelix::testing
