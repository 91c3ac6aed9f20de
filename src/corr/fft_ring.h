// A ring of bits held in memory as the transforms read it, and the rounding
// of a transform's result to a value.
#pragma once
#include <cmath>
#include <cstdint>

namespace vardelix {

// The ring [sb, eb) of an input's bytes, read from `start` on and round
// from eb back to sb. Rings stay within 32 bits.
struct RingView {
  const uint8_t* bytes = nullptr;  // bit p is in bytes[p / 8]
  uint64_t sb = 0;                 // first bit of the ring
  uint64_t eb = 0;                 // one past its last bit
  uint64_t start = 0;              // position of the first bit read, in [sb, eb)
  bool msb_first = false;          // each byte read from its most significant bit (-w)

  uint64_t ring() const { return eb - sb; }
};

// The bit at position p of the ring's bytes, as +-1 (a one is -1).
inline double ring_sign(const uint8_t* bytes, uint64_t p, bool msb_first) {
  const unsigned bit = msb_first ? 7 - p % 8 : p % 8;
  return ((bytes[p / 8] >> bit) & 1u) != 0 ? -1.0 : 1.0;
}

// How a transform's result becomes a value: m bits compared, and the
// largest distance from an integer a value may have.
struct Rounding {
  double m;
  double limit;
};

// The value (m - C) / 2 of n x C(s) = c, rounded; false when it is not
// within the limit of an integer in [0, m].
inline bool round_value(double c, double scale, const Rounding& rounding, double& r) {
  const double m = rounding.m;
  const double v = (m - c * scale) * 0.5;
  r = std::nearbyint(v);
  return std::fabs(v - r) <= rounding.limit && r >= 0 && r <= m;
}

}  // namespace vardelix
