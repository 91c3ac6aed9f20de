// Greatest common divisor and least common multiple of two ring lengths,
// from which the correlation mode takes its default span and length.
#pragma once
#include <cstdint>

namespace vardelix {

// Euclid's algorithm; a and b positive. gcd(a, a) = a.
constexpr uint32_t gcd(uint32_t a, uint32_t b) {
  while (b != 0) {
    uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Exact: the product of two lengths above 65536 needs more than 32 bits, the
// multiple itself may or may not.
constexpr uint64_t lcm(uint32_t a, uint32_t b) { return uint64_t{a} / gcd(a, b) * b; }

}  // namespace vardelix
