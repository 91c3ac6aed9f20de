#include "scan/window_counter.h"

#include <algorithm>

#include "base/process_state.h"
#include "kernels/bits.h"
#include "kernels/popcount_kernels.h"
#include "kernels/window_tally.h"
#include "kernels/window_values.h"
#include "observation/observation.h"

namespace vardelix {

uint64_t count_windows_plain(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                             bool reversed) {
  const PopcountFn whole_bytes = popcount_bytes_kernel(tuning.kernel_level);
  uint64_t step = uint64_t{m} + j;
  uint64_t s = start;
  while (s + m <= limit) {
    observation.value += static_cast<uint32_t>(count_bits_in_bytes(whole_bytes, bytes, s, s + m, reversed));
    emit_observation();
    s += step;
  }
  return s;
}

namespace {

// Windows per block: the values of a block stay in the first-level cache.
constexpr size_t kBlock = 4096;

// Windows of one byte or one word laid end to end, when a block may go as
// its counts: counted and tallied in one pass, in blocks. A block's values
// are formed only when the Histogram needs their order (rarely: see
// Histogram::observe_tally).
uint64_t tally_end_to_end(KernelLevel level, const uint8_t* p, uint64_t start, uint64_t windows, uint32_t m) {
  constexpr size_t kTallyBlock = 32768;
  static uint8_t values[kTallyBlock];
  const size_t window_bytes = m / 8;
  while (windows > 0) {
    size_t n = windows < kTallyBlock ? static_cast<size_t>(windows) : kTallyBlock;
    uint64_t counts[65] = {};
    if (m == 64) {
      tally_word_counts(level, p, n, counts);
    } else {
      tally_byte_counts(level, p, n, counts);
    }
    if (!emit_counts(counts, n, m, nullptr)) {
      if (m == 64) {
        popcount_each_word(level, p, n, values);
      } else {
        popcount_each_byte(level, p, n, values);
      }
      emit_counts(counts, n, m, values);
    }
    p += n * window_bytes;
    windows -= n;
    start += uint64_t{n} * m;
  }
  return start;
}

// Windows of one byte or one word laid end to end from a byte boundary: the
// bit order inside a byte does not change a count of whole bytes.
uint64_t count_byte_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m) {
  if (start + m > limit) return start;
  uint64_t windows = (limit - start) / m;
  const uint8_t* p = bytes + start / 8;
  const KernelLevel level = tuning.kernel_level;
  if (emission_takes_counts()) return tally_end_to_end(level, p, start, windows, m);
  alignas(64) uint8_t values[kBlock];
  while (windows > 0) {
    size_t n = windows < kBlock ? static_cast<size_t>(windows) : kBlock;
    if (m == 8) {
      popcount_each_byte(level, p, n, values);
    } else {
      popcount_each_word(level, p, n, values);
    }
    emit_block(values, n, m);
    p += n * (m / 8);
    windows -= n;
    start += n * m;
  }
  return start;
}

// Windows of one bit with a jump below 64, into the histogram: each block
// goes by its counts, the ones at its bits and the rest; its values are
// formed only when the Histogram needs their order.
uint64_t count_spaced_bit_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t j, bool reversed) {
  constexpr size_t kBlock = 32768;
  static uint8_t values[kBlock];
  const KernelLevel level = tuning.kernel_level;
  const uint32_t step = j + 1;
  if (start >= limit) return start;
  uint64_t windows = (limit - start - 1) / step + 1;
  while (windows > 0) {
    const size_t n = windows < kBlock ? static_cast<size_t>(windows) : kBlock;
    uint64_t counts[2];
    counts[1] = ones_at_step(bytes, start, step, reversed, n, level);
    counts[0] = n - counts[1];
    if (!emit_counts(counts, n, 1, nullptr)) {
      window_values(bytes, start, 1, j, reversed, n, values, level);
      emit_counts(counts, n, 1, values);
    }
    windows -= n;
    start += uint64_t{n} * step;
  }
  return start;
}

// Windows of m = 1, 2 or 4 bits end to end from a byte boundary, into the
// histogram: each block of whole bytes goes by its counts (for one bit the
// ones in its bytes and the rest; for 2 and 4 bits, which lie inside their
// bytes, a tally of its windows); its values are formed only when the
// Histogram needs their order. The windows of a last part byte go as other
// windows do.
uint64_t count_packed_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, bool reversed) {
  // Large blocks: the read-out of the kernels' counters and the Histogram's
  // settling come once a block.
  constexpr size_t kBlockBytes = 16384;
  static uint8_t values[8 * kBlockBytes];
  const KernelLevel level = tuning.kernel_level;
  const uint32_t per_byte = 8 / m;
  uint64_t whole = (limit - start) / 8;
  const uint8_t* p = bytes + start / 8;
  while (whole > 0) {
    const size_t n = whole < kBlockBytes ? static_cast<size_t>(whole) : kBlockBytes;
    uint64_t counts[5] = {};
    if (m == 1) {
      counts[1] = popcount_bytes(level, p, n);
      counts[0] = 8 * n - counts[1];
    } else {
      tally_packed_counts(level, p, n, m, counts);
    }
    const size_t windows = per_byte * n;
    if (!emit_counts(counts, windows, m, nullptr)) {
      window_values(bytes, start, m, 0, reversed, windows, values, level);
      emit_counts(counts, windows, m, values);
    }
    p += n;
    whole -= n;
    start += 8 * n;
  }
  return start;
}

// Any other windows, in blocks: the block's values counted by one kernel call,
// handed on by one emission (one byte per value below 256 ones, 32 bits
// otherwise). Blocks are large, so that the Histogram's work per block (its
// tally and settling) is spread thin, but end within kBlockBits, so that long
// windows still reach a safe point often.
constexpr size_t kValueBlock = 16384;
uint64_t count_window_blocks(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                             bool reversed) {
  constexpr uint64_t kBlockBits = uint64_t{1} << 24;
  const uint64_t step = uint64_t{m} + j;
  if (start + m > limit) return start;
  uint64_t windows = (limit - start - m) / step + 1;
  const size_t per_block = static_cast<size_t>(std::clamp<uint64_t>(kBlockBits / step, 1, kValueBlock));
  const KernelLevel level = tuning.kernel_level;
  static uint8_t values[kValueBlock];
  static uint32_t wide[kValueBlock];
  while (windows > 0) {
    const size_t n = windows < per_block ? static_cast<size_t>(windows) : per_block;
    if (m < 256) {
      window_values(bytes, start, m, j, reversed, n, values, level);
      emit_block(values, n, m);
    } else {
      window_values_wide(bytes, start, m, j, reversed, n, wide, level);
      emit_wide_block(wide, n);
    }
    windows -= n;
    start += n * step;
  }
  return start;
}

}  // namespace

uint64_t count_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                       bool reversed) {
  if (m == 0) return count_windows_plain(bytes, start, limit, m, j, reversed);
  if ((m == 8 || m == 64) && j == 0 && start % 8 == 0) return count_byte_windows(bytes, start, limit, m);
  if (m == 1 && j > 0 && j < 64 && emission_takes_counts()) return count_spaced_bit_windows(bytes, start, limit, j, reversed);
  if ((m == 1 || m == 2 || m == 4) && j == 0 && emission_takes_counts()) {
    // The windows before the first byte boundary one by one, then whole
    // bytes, when the windows meet that boundary.
    const uint64_t boundary = (start + 7) / 8 * 8;
    if ((boundary - start) % m == 0) {
      if (boundary > start) start = count_window_blocks(bytes, start, boundary < limit ? boundary : limit, m, 0, reversed);
      if (start == boundary) start = count_packed_windows(bytes, start, limit, m, reversed);
    }
  }
  return count_window_blocks(bytes, start, limit, m, j, reversed);
}

}  // namespace vardelix
