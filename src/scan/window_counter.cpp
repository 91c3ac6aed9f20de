#include "scan/window_counter.h"

#include "hist/observation.h"
#include "scan/bits.h"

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

uint64_t count_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                       bool reversed) {
  return count_windows_plain(bytes, start, limit, m, j, reversed);
}

}  // namespace vardelix
