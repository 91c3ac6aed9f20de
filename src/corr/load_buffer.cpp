#include "corr/load_buffer.h"

#include <cstring>

#include "base/bit_source.h"
#include "base/diagnostics.h"
#include "base/process_state.h"
#include "kernels/bits.h"

namespace vardelix {

namespace {

// Shifts words [first, last] down by `by` bits (0 < by < 64) as one
// multiword little-endian number; the top of word `last` fills with zeros.
inline void shift_down(uint64_t* words, uint64_t first, uint64_t last, unsigned by) {
  for (uint64_t x = first; x < last; ++x) words[x] = (words[x] >> by) | (words[x + 1] << (64 - by));
  words[last] >>= by;
}

// The chunk walk shared by the real load and the dry run. All arithmetic is
// 64-bit: eb - p + b and 8 x bytes can pass 2^32 for rings near the top of
// the 32-bit range.
template <bool kCopy>
uint64_t fill(const BitSource& s, uint64_t* buffer, uint32_t* new_i) {
  const uint64_t size = s.m;
  const uint64_t sb = s.sb, eb = s.eb, ring = eb - sb;
  const uint64_t mapped = static_cast<uint64_t>(s.map_end - s.map_base);
  uint64_t filled = 0;
  uint64_t p = s.i;
  for (;;) {
    // A ring of a few bits takes a chunk per turn, hundreds of millions of
    // chunks for a large buffer: a signal is acted on between two chunks.
    at_safe_point();
    // Every chunk starts on a whole word; joining closes the gap afterwards.
    const uint64_t dest_word = (filled + 63) / 64;
    const uint64_t room = size - 8 * dest_word;
    if (room == 0) break;
    const unsigned b = static_cast<unsigned>(p % 8);
    const uint64_t first_byte = p / 8;
    const uint64_t left = mapped - first_byte;  // bytes before the mapping end
    const uint64_t to_eb = eb - p + b;          // bits from first_byte's bit 0 to eb
    uint64_t bytes, bits;
    if (8 * left <= to_eb) {
      bytes = left;  // the mapping ends first: the ring in effect ends there
      bits = 8 * left - b;
    } else {
      bytes = (to_eb + 7) / 8;
      bits = eb - p;
    }
    bool wraps = true;
    if (room < bytes) {
      bytes = room;
      bits = 8 * room - b;
      wraps = false;
    }
    if constexpr (kCopy) {
      uint8_t* dest = reinterpret_cast<uint8_t*>(buffer + dest_word);
      memcpy(dest, s.map_base + first_byte, bytes);
      const uint64_t last_word = dest_word + (bytes - 1) / 8;
      if (settings.w) reverse_bits_in_bytes(buffer + dest_word, bytes);
      if (b != 0) shift_down(buffer, dest_word, last_word, b);
      const unsigned g = static_cast<unsigned>(filled % 64);
      if (g != 0) {
        // The word below holds g ring bits; lift them to its top so that one
        // more downward shift lays the chunk right after them.
        buffer[dest_word - 1] <<= (64 - g);
        shift_down(buffer, dest_word - 1, last_word, 64 - g);
      }
    }
    filled += bits;
    p = wraps ? sb : p + bits;
  }
  if (new_i != nullptr) {
    // Step back from the read position to the ring position of buffer bit k.
    const uint64_t r = (filled - s.k) % ring;
    uint64_t i = p - r;
    if (r > p - sb) i += ring;
    *new_i = static_cast<uint32_t>(i);
  }
  return filled;
}

}  // namespace

void load_buffer(BitSource& source) {
  uint32_t new_i = 0;
  fill<true>(source, source.buffer, &new_i);
  source.i = new_i;
}

uint64_t load_fill_bits(const BitSource& source) { return fill<false>(source, nullptr, nullptr); }

}  // namespace vardelix
