#include "scan/window_counter.h"

#include "hist/histogram.h"
#include "hist/observation.h"
#include "hist/worker_pipe.h"
#include "run/diagnostics.h"
#include "scan/bits.h"
#include "scan/popcount_kernels.h"
#include "scan/window_tally.h"

namespace vardelix {

uint64_t count_windows_plain(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                             bool reversed) {
  uint64_t step = uint64_t{m} + j;
  uint64_t s = start;
  while (s + m <= limit) {
    observation.value += static_cast<uint32_t>(count_bits_in_bytes(bytes, s, s + m, reversed));
    emit_observation();
    s += step;
  }
  return s;
}

namespace {

// Windows per block: the values of a block stay in the first-level cache.
constexpr size_t kBlock = 4096;

// Hands a block of window values on, in window order, as emit_observation
// would one at a time.
void deliver_block(const uint8_t* values, size_t n, unsigned max_value) {
  if (!is_worker && current_sink == histogram_sink) {
    histogram->observe_block(values, n, max_value);
    observation.index += static_cast<uint32_t>(n);
    at_safe_point();
    return;
  }
  if (is_worker && workers_send_tallies) {
    worker_tally_block(values, n, max_value);
    observation.index += static_cast<uint32_t>(n);
    at_safe_point();
    return;
  }
  // The block printer counts indexes in decimal; near the 32-bit wrap the
  // lines go one at a time so that the index wraps as the field does.
  if ((!is_worker || workers_send_text) && current_sink == print_sink && observation.index <= UINT32_MAX - n) {
    print_block(values, n);
    at_safe_point();
    return;
  }
  for (size_t x = 0; x < n; ++x) {
    observation.value = values[x];
    emit_observation();
  }
}

// Whether blocks end in a tally: the histogram sink, or a worker that sends
// its counts.
bool tally_is_enough() { return is_worker ? workers_send_tallies : current_sink == histogram_sink; }

// Windows of one byte or one word laid end to end, for a tally: counted and
// tallied in one pass, in blocks. A block's values are formed only when the
// Histogram needs their order (rarely: see observe_tally).
uint64_t tally_end_to_end(const uint8_t* p, uint64_t start, uint64_t windows, uint32_t m) {
  constexpr size_t kTallyBlock = 32768;
  static uint8_t values[kTallyBlock];
  const size_t window_bytes = m / 8;
  while (windows > 0) {
    size_t n = windows < kTallyBlock ? static_cast<size_t>(windows) : kTallyBlock;
    uint64_t tally[65] = {};
    if (m == 64) {
      tally_word_counts(p, n, tally);
    } else {
      tally_byte_counts(p, n, tally);
    }
    if (is_worker) {
      worker_tally_add(tally, m);
    } else if (!histogram->observe_tally(tally, m, nullptr, n)) {
      if (m == 64) {
        popcount_each_word(p, n, values);
      } else {
        popcount_each_byte(p, n, values);
      }
      histogram->observe_tally(tally, m, values, n);
    }
    observation.index += static_cast<uint32_t>(n);
    at_safe_point();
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
  if (j == 0 && (m == 8 || m == 64) && tally_is_enough()) return tally_end_to_end(p, start, windows, m);
  alignas(64) uint8_t values[kBlock];
  while (windows > 0) {
    size_t n = windows < kBlock ? static_cast<size_t>(windows) : kBlock;
    if (j == 0 && m == 8) {
      popcount_each_byte(p, n, values);
    } else if (j == 0 && m == 64) {
      popcount_each_word(p, n, values);
    } else {
      for (size_t x = 0; x < n; ++x) values[x] = static_cast<uint8_t>(popcount_bytes(p + x * stride, window_bytes));
    }
    deliver_block(values, n, m);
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
