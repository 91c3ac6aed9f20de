// The ring view of a stream: fills a work buffer with consecutive bits of the
// ring [sb, eb) starting at the stream's current position, then moves the
// position on by k bits around the ring.
#pragma once
#include <cstdint>

namespace vardelix {

struct BitSource;

// Fills words 0..n-1 of source's buffer completely and at least the lowest
// bit of word n, then advances source.i by k around the ring. Under -w each
// input byte is read from its most significant bit. Preconditions (not
// checked): buffer of m bytes, n = m / 8 - 1, k = 64 n, mapping in place,
// sb <= i < eb, and i inside the mapping.
void load_buffer(BitSource& source);

// The number of ring bits load_buffer would place into the buffer from the
// current position, without touching the buffer or the position. Lets the
// driver size a buffer so that one load delivers every bit it needs.
uint64_t load_fill_bits(const BitSource& source);

}  // namespace vardelix
