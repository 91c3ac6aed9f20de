// Positions are kept relative to the current chunk in 64 bits, so standard
// input may be longer than 2^32 bits and a chunk may be 2^29 bytes or more.
#include "scan/stdin_scanners.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "hist/observation.h"
#include "run/bit_source.h"
#include "run/diagnostics.h"
#include "run/settings.h"
#include "scan/bits.h"
#include "scan/window_counter.h"

namespace vardelix {

size_t stdin_read_limit = 0;

namespace {

// Without an end bit a single range still ends at bit 2^32 - 1, the largest
// count an Observation holds (the same bound as the mapping cap of files).
constexpr uint64_t kRangeEnd = 4294967295ull;
constexpr uint64_t kWrap = 1ull << 32;

struct Chunk {
  uint64_t bits = 0;     // R: bits in the current chunk
  uint64_t skipped = 0;  // bits of the chunks passed over by the last reach_byte
};

const uint8_t* chunk_bytes() { return reinterpret_cast<const uint8_t*>(f1.buffer); }

void enlarge_pipe() {
  // A larger pipe lets a writer run further ahead between our reads.
  static bool done = false;
  if (done) return;
  done = true;
  fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
}

// One read of at most the work buffer's size; 0 at end of input or on error.
uint64_t read_chunk() {
  enlarge_pipe();
  size_t want = f1.m;
  if (stdin_read_limit != 0 && stdin_read_limit < want) want = stdin_read_limit;
  for (;;) {
    wait_readable(STDIN_FILENO);
    ssize_t got = read(STDIN_FILENO, f1.buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    return static_cast<uint64_t>(got);
  }
}

// Reads until the chunk that holds byte q of what is still to be read.
bool reach_byte(uint64_t q, Chunk& chunk) {
  uint64_t total = 0;
  for (;;) {
    uint64_t got = read_chunk();
    if (got == 0) return false;
    if (total + got > q) {
      chunk.skipped = 8 * total;
      chunk.bits = 8 * got;
      return true;
    }
    total += got;
  }
}

uint64_t count_in_chunk(uint64_t a, uint64_t b) { return count_bits_in_bytes(chunk_bytes(), a, b, settings.w); }

void scan_windows(bool to_eb) {
  Chunk chunk;
  if (!reach_byte(sb_byte, chunk)) return;
  const uint64_t m = settings.m;
  const uint64_t step = m + settings.j;
  uint64_t s = f1.sb - chunk.skipped;
  uint64_t end = to_eb ? f1.eb - chunk.skipped : UINT64_MAX;  // E
  for (;;) {
    uint64_t limit = chunk.bits < end ? chunk.bits : end;
    uint64_t before = s;
    s = count_windows(chunk_bytes(), s, limit, settings.m, settings.j, settings.w);
    // A step that reaches 2^32 would wrap a 32-bit window start back before
    // the end of the previous window: the scan ends instead.
    if (step >= kWrap && s != before) return;
    uint64_t e = s + m;
    if (e > end) return;
    if (s >= chunk.bits) {
      s -= chunk.bits;
      end -= chunk.bits;
      if (!reach_byte(s / 8, chunk)) return;
      s -= chunk.skipped;
      end -= chunk.skipped;
      continue;
    }
    // The window begins in this chunk and ends in a later one.
    uint64_t part = count_in_chunk(s, chunk.bits);
    for (;;) {
      uint64_t got = read_chunk();
      if (got == 0) return;  // the window is incomplete and not emitted
      e -= chunk.bits;
      end -= chunk.bits;
      chunk.bits = 8 * got;
      if (e <= chunk.bits) break;
      part += count_in_chunk(0, chunk.bits);
    }
    part += count_in_chunk(0, e);
    observation.value += static_cast<uint32_t>(part);
    emit_observation();
    if (step >= kWrap) return;
    s = e + settings.j;
  }
}

void scan_range(uint64_t eb) {
  Chunk chunk;
  if (!reach_byte(sb_byte, chunk)) return;
  uint64_t s = f1.sb - chunk.skipped;
  uint64_t end = eb - chunk.skipped;
  uint64_t value = 0;
  for (;;) {
    if (end <= chunk.bits) {
      value += count_in_chunk(s, end);
      break;
    }
    value += count_in_chunk(s, chunk.bits);
    uint64_t got = read_chunk();
    if (got == 0) break;  // the input ended before the end bit
    end -= chunk.bits;
    s = 0;
    chunk.bits = 8 * got;
  }
  observation.value += static_cast<uint32_t>(value);
  emit_observation();
}

}  // namespace

void stdin_windows_to_eb() { scan_windows(true); }

void stdin_windows() { scan_windows(false); }

void stdin_range_to_eb() { scan_range(f1.eb); }

void stdin_range() { scan_range(kRangeEnd); }

StdinScanner choose_stdin_scanner(bool end_given, bool has_m) {
  if (has_m) return end_given ? stdin_windows_to_eb : stdin_windows;
  return end_given ? stdin_range_to_eb : stdin_range;
}

}  // namespace vardelix
