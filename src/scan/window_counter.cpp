#include "scan/window_counter.h"

#include "base/process_state.h"
#include "hist/observation.h"
#include "kernels/bits.h"
#include "kernels/popcount_kernels.h"
#include "kernels/window_tally.h"

namespace vardelix {

uint64_t count_windows_plain(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                             bool reversed) {
  const KernelLevel level = tuning.kernel_level;
  uint64_t step = uint64_t{m} + j;
  uint64_t s = start;
  while (s + m <= limit) {
    observation.value += static_cast<uint32_t>(count_bits_in_bytes(level, bytes, s, s + m, reversed));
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

// Windows that are whole bytes (m and j multiples of 8, the start on a byte
// boundary) with at most 255 ones: the bit order inside a byte does not change
// a count of whole bytes.
uint64_t count_byte_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j) {
  const uint64_t step = uint64_t{m} + j;
  if (start + m > limit) return start;
  uint64_t windows = (limit - start - m) / step + 1;
  const size_t window_bytes = m / 8, stride = static_cast<size_t>(step / 8);
  const uint8_t* p = bytes + start / 8;
  const KernelLevel level = tuning.kernel_level;
  if (j == 0 && (m == 8 || m == 64) && emission_takes_counts()) return tally_end_to_end(level, p, start, windows, m);
  alignas(64) uint8_t values[kBlock];
  while (windows > 0) {
    size_t n = windows < kBlock ? static_cast<size_t>(windows) : kBlock;
    if (j == 0 && m == 8) {
      popcount_each_byte(level, p, n, values);
    } else if (j == 0 && m == 64) {
      popcount_each_word(level, p, n, values);
    } else {
      const PopcountFn popcount = popcount_bytes_kernel(level);
      for (size_t x = 0; x < n; ++x) values[x] = static_cast<uint8_t>(popcount(p + x * stride, window_bytes));
    }
    emit_block(values, n, m);
    p += n * stride;
    windows -= n;
    start += n * step;
  }
  return start;
}

}  // namespace

uint64_t count_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                       bool reversed) {
  if (m != 0 && m < 256 && m % 8 == 0 && j % 8 == 0 && start % 8 == 0) {
    return count_byte_windows(bytes, start, limit, m, j);
  }
  return count_windows_plain(bytes, start, limit, m, j, reversed);
}

}  // namespace vardelix
