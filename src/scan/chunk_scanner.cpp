// Positions are kept relative to the current chunk in 64 bits, so standard
// input may be longer than 2^32 bits and a chunk may be 2^29 bytes or more.
#include "scan/chunk_scanner.h"

#include "base/diagnostics.h"
#include "base/process_state.h"
#include "kernels/popcount_kernels.h"
#include "observation/observation.h"
#include "scan/window_counter.h"

namespace vardelix {

namespace {

// A chunk of this size stays in the second-level cache while it is counted.
constexpr size_t kDefaultReadSize = 256 * 1024;

uint8_t* chunk_bytes() { return reinterpret_cast<uint8_t*>(f1.buffer); }

size_t read_size() {
  size_t want = tuning.chunk_read_limit != 0 ? tuning.chunk_read_limit : kDefaultReadSize;
  return want < f1.m ? want : f1.m;
}

uint64_t count_in_chunk(uint64_t a, uint64_t b) {
  return count_bits_in_bytes(tuning.kernel_level, chunk_bytes(), a, b, settings.w);
}

// Reads until the chunk that holds byte q; chunk_bits gets its size in bits
// and skipped_bits the bits of the chunks passed over before it.
bool reach(ChunkSource& source, uint64_t q, uint64_t& chunk_bits, uint64_t& skipped_bits) {
  uint64_t bytes = 0, skipped = 0;
  if (!reach_byte(source, q, chunk_bytes(), read_size(), &bytes, &skipped)) return false;
  chunk_bits = 8 * bytes;
  skipped_bits = 8 * skipped;
  return true;
}

bool next_chunk(ChunkSource& source, uint64_t& chunk_bits) {
  uint64_t got = read_chunk(source, chunk_bytes(), read_size());
  if (got == 0) return false;
  chunk_bits = 8 * got;
  return true;
}

// Windows of m bits from f1.sb, each ending at or before the end of the input
// and, when end_bit is given (not UINT64_MAX), at or before it.
void scan_chunk_windows(ChunkSource& source, uint64_t end_bit) {
  uint64_t chunk_bits = 0;  // R: bits in the current chunk
  uint64_t skipped = 0;
  if (!reach(source, sb_byte, chunk_bits, skipped)) return;
  const uint64_t m = settings.m;
  uint64_t s = f1.sb - skipped;
  // E, relative. Without an end bit it starts at UINT64_MAX and, reduced by
  // the bits read, stays beyond every window.
  uint64_t end = end_bit - skipped;
  for (;;) {
    uint64_t limit = chunk_bits < end ? chunk_bits : end;
    s = count_windows(chunk_bytes(), s, limit, settings.m, settings.j, settings.w);
    uint64_t e = s + m;
    if (e > end) return;
    if (s >= chunk_bits) {
      // The jump carries the next window beyond this chunk.
      s -= chunk_bits;
      end -= chunk_bits;
      if (!reach(source, s / 8, chunk_bits, skipped)) return;
      s -= skipped;
      end -= skipped;
      continue;
    }
    // The window begins in this chunk and ends in a later one.
    uint64_t part = count_in_chunk(s, chunk_bits);
    for (;;) {
      uint64_t old_bits = chunk_bits;
      if (!next_chunk(source, chunk_bits)) return;  // incomplete: not emitted
      e -= old_bits;
      end -= old_bits;
      if (e <= chunk_bits) break;
      part += count_in_chunk(0, chunk_bits);
    }
    part += count_in_chunk(0, e);
    observation.value += static_cast<uint32_t>(part);
    emit_observation();
    s = e + settings.j;
  }
}

// One window from f1.sb to end_bit or to the end of the input, whichever
// comes first; nothing when the input ends before the begin bit's byte.
void scan_chunk_range(ChunkSource& source, uint64_t end_bit) {
  uint64_t chunk_bits = 0;  // R: bits in the current chunk
  uint64_t skipped = 0;
  if (!reach(source, sb_byte, chunk_bits, skipped)) return;
  uint64_t s = f1.sb - skipped;
  uint64_t end = end_bit - skipped;
  uint64_t value = 0;
  for (;;) {
    if (end <= chunk_bits) {
      value += count_in_chunk(s, end);
      break;
    }
    value += count_in_chunk(s, chunk_bits);
    uint64_t old_bits = chunk_bits;
    if (!next_chunk(source, chunk_bits)) break;  // the input ended before the end bit
    end -= old_bits;
    s = 0;
  }
  if (value > UINT32_MAX) {
    // A range without an end bit over more than 2^32 - 1 bits, from standard
    // input or a file alike: the count does not fit an Observation, and a
    // wrapped one would be silently wrong.
    diagnostic("%llu ones from bit %llu to the end of input: more than an Observation holds; give -m or -E\n",
               static_cast<unsigned long long>(value), static_cast<unsigned long long>(f1.sb));
    return;
  }
  observation.value += static_cast<uint32_t>(value);
  emit_observation();
}

}  // namespace

void scan_chunks(ChunkSource& source, const ScanRule& rule) {
  const uint64_t end_bit = rule.to_end_bit ? f1.eb : UINT64_MAX;
  if (rule.windows) {
    scan_chunk_windows(source, end_bit);
  } else {
    scan_chunk_range(source, end_bit);
  }
}

}  // namespace vardelix
