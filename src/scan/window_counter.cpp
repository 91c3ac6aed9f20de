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

// Windows of one byte or one word laid end to end from a byte boundary: the
// bit order inside a byte does not change a count of whole bytes.
uint64_t count_byte_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m) {
  if (start + m > limit) return start;
  uint64_t windows = (limit - start) / m;
  const uint8_t* p = bytes + start / 8;
  const KernelLevel level = tuning.kernel_level;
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

// The counts of the windows of m = 1, 2, 4, 8 or 64 bits laid end to end in
// the bytes p[0..n) (n a whole number of windows): tally[v] += the windows
// with v ones. Windows of up to 8 bits lie inside their bytes, so the bit
// order changes no count.
void tally_whole_bytes(KernelLevel level, const uint8_t* p, size_t n, uint32_t m, uint64_t* tally) {
  switch (m) {
    case 1: {
      const uint64_t ones = popcount_bytes(level, p, n);
      tally[1] += ones;
      tally[0] += 8 * n - ones;
      break;
    }
    case 8:
      tally_byte_counts(level, p, n, tally);
      break;
    case 64:
      tally_word_counts(level, p, n / 8, tally);
      break;
    default:
      tally_packed_counts(level, p, n, m, tally);
  }
}

// Windows of m = 1, 2, 4, 8 or 64 bits end to end from a byte boundary, into
// the histogram: counted and tallied in one pass, a block at a time, each
// block going by its counts; its values are formed only when the Histogram
// needs their order (rarely: see Histogram::observe_tally). Takes the
// windows of whole bytes (of whole words for 64 bits); those of a last part
// byte go as other windows do.
uint64_t tally_end_to_end(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, bool reversed) {
  // Large blocks: the read-out of the kernels' counters and the Histogram's
  // settling come once a block.
  constexpr size_t kTallyBlock = 131072;
  static uint8_t values[kTallyBlock];
  const KernelLevel level = tuning.kernel_level;
  if (start >= limit) return start;
  const uint64_t unit = m > 8 ? m : 8;
  uint64_t windows = (limit - start) / unit * (unit / m);
  while (windows > 0) {
    const size_t n = windows < kTallyBlock ? static_cast<size_t>(windows) : kTallyBlock;
    uint64_t counts[65] = {};
    tally_whole_bytes(level, bytes + start / 8, n * m / 8, m, counts);
    if (!emit_counts(counts, n, m, nullptr)) {
      window_values(bytes, start, m, 0, reversed, n, values, level);
      emit_counts(counts, n, m, values);
    }
    windows -= n;
    start += uint64_t{n} * m;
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
  if ((m == 1 || m == 2 || m == 4 || m == 8 || m == 64) && j == 0 && emission_takes_counts()) {
    // The windows before the first byte boundary one by one, then whole
    // bytes, when the windows meet that boundary.
    const uint64_t boundary = (start + 7) / 8 * 8;
    if ((boundary - start) % m == 0) {
      if (boundary > start) start = count_window_blocks(bytes, start, boundary < limit ? boundary : limit, m, 0, reversed);
      if (start == boundary) start = tally_end_to_end(bytes, start, limit, m, reversed);
    }
  }
  if ((m == 8 || m == 64) && j == 0 && start % 8 == 0) return count_byte_windows(bytes, start, limit, m);
  if (m == 1 && j > 0 && j < 64 && emission_takes_counts()) return count_spaced_bit_windows(bytes, start, limit, j, reversed);
  return count_window_blocks(bytes, start, limit, m, j, reversed);
}

}  // namespace vardelix
