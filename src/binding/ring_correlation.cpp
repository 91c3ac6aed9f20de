#include "binding/ring_correlation.h"

#include <algorithm>

#include "corr/ring_lengths.h"
#include "kernels/bits.h"
#include "kernels/popcount_kernels.h"
#include "kernels/word_loads.h"

namespace vardelix {

namespace {

// Word operations per piece of shifts: a few milliseconds.
constexpr uint64_t kPieceWords = uint64_t{1} << 22;

std::string out_of_range(const char* name, uint64_t value, const char* range) {
  return std::string(name) + "=" + std::to_string(value) + ": out of range (" + range + ")";
}

// The 64 stream bits of bytes[0 .. n) from bit pos < 8 n; bits past the
// bytes read as 0.
uint64_t bits_at(const uint8_t* bytes, uint64_t n, uint64_t pos, bool reversed) {
  const uint64_t at = pos / 8;
  const unsigned shift = pos % 8;
  uint64_t low = at + 8 <= n ? load_word(bytes + at) : load_tail(bytes + at, static_cast<size_t>(n - at));
  if (reversed) low = reverse_bits_in_word(low);
  uint64_t x = low >> shift;
  if (shift != 0 && at + 8 < n) {
    uint64_t high = bytes[at + 8];
    if (reversed) high = reverse_bits_in_word(high);
    x |= high << (64 - shift);
  }
  return x;
}

// out's bits 0 .. count-1 |= the ring's bits from position `from` on, the ring
// (bytes' bits 0 .. ring-1) gone round as often as needed. out starts zeroed.
void unroll_ring(const uint8_t* bytes, uint64_t ring, uint64_t from, uint64_t count, bool reversed, uint64_t* out) {
  const uint64_t n = (ring + 7) / 8;
  uint64_t pos = from % ring;
  for (uint64_t done = 0; done < count;) {
    const uint64_t take = std::min<uint64_t>({64, count - done, ring - pos});
    uint64_t x = bits_at(bytes, n, pos, reversed);
    if (take < 64) x &= (uint64_t{1} << take) - 1;
    const unsigned at = done % 64;
    out[done / 64] |= x << at;
    if (at != 0 && at + take > 64) out[done / 64 + 1] |= x >> (64 - at);
    done += take;
    pos += take;
    if (pos == ring) pos = 0;
  }
}

}  // namespace

std::string plan_ring_correlation(const RingRequest& request, RingPlan& plan) {
  for (uint64_t ring : {request.ring1, request.ring2}) {
    if (ring == 0) return "a ring of 0 bits: each ring needs at least one byte";
    if (ring > UINT32_MAX) {
      return "a ring of " + std::to_string(ring) + " bits: a ring holds at most 4294967295 bits (536870911 bytes)";
    }
  }
  if (request.m && (*request.m == 0 || *request.m > UINT32_MAX))
    return out_of_range("m", *request.m, "1 to 4294967295");
  if (request.span && (*request.span == 0 || *request.span > UINT32_MAX)) {
    return out_of_range("span", *request.span, "1 to 4294967295");
  }
  if (request.step == 0 || request.step > UINT32_MAX) return out_of_range("step", request.step, "1 to 4294967295");
  if (request.offset > UINT32_MAX) return out_of_range("offset", request.offset, "0 to 4294967295");
  const auto r1 = static_cast<uint32_t>(request.ring1), r2 = static_cast<uint32_t>(request.ring2);
  plan.ring1 = r1;
  plan.ring2 = r2;
  if (request.m) {
    plan.m = static_cast<uint32_t>(*request.m);
  } else {
    const uint64_t multiple = lcm(r1, r2);
    if (multiple > UINT32_MAX) {
      return "rings of " + std::to_string(r1) + " and " + std::to_string(r2) +
             " bits: their least common multiple exceeds 4294967295 bits; give m";
    }
    plan.m = static_cast<uint32_t>(multiple);
  }
  plan.span = request.span ? static_cast<uint32_t>(*request.span) : gcd(r1, r2);
  plan.step = static_cast<uint32_t>(request.step);
  plan.offset = static_cast<uint32_t>(request.offset % r2);
  plan.shifts = (uint64_t{plan.span} + plan.step - 1) / plan.step;
  return "";
}

RingCorrelation::RingCorrelation(const uint8_t* a, const uint8_t* b, const RingPlan& plan, bool reversed)
    : a_(a), b_(b), plan_(plan), reversed_(reversed) {}

void RingCorrelation::prepare() {
  const uint64_t m = plan_.m;
  const uint64_t last = (plan_.shifts - 1) * plan_.step;
  u_.assign(m / 64 + 1, 0);
  unroll_ring(a_, plan_.ring1, 0, m, reversed_, u_.data());
  // The words a shift reads: from last / 64 the m / 64 whole words, the word
  // of the tail and the one after it, for the bits shifted in.
  v_.assign((last + m) / 64 + 2, 0);
  unroll_ring(b_, plan_.ring2, plan_.offset, last + m, reversed_, v_.data());
}

uint64_t RingCorrelation::shifts_per_piece() const { return std::max<uint64_t>(1, kPieceWords / (plan_.m / 64 + 1)); }

void RingCorrelation::values(uint64_t first, uint64_t n, uint32_t* out, KernelLevel level) const {
  const size_t whole = plan_.m / 64;
  const unsigned rest = plan_.m % 64;
  const uint64_t tail_mask = (uint64_t{1} << rest) - 1;
  for (uint64_t x = 0; x < n; ++x) {
    const uint64_t s = (first + x) * plan_.step;
    const uint64_t* v = v_.data() + s / 64;
    const unsigned b = s % 64;
    uint64_t sum = whole != 0 ? xor_popcount_shifted(level, u_.data(), v, b, whole) : 0;
    if (rest != 0) {
      const uint64_t h = b != 0 ? (v[whole] >> b) | (v[whole + 1] << (64 - b)) : v[whole];
      sum += popcount64((u_[whole] ^ h) & tail_mask);
    }
    out[x] = static_cast<uint32_t>(sum);
  }
}

}  // namespace vardelix
