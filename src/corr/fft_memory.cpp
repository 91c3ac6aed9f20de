#include "corr/fft_memory.h"

#include <initializer_list>

namespace vardelix {

bool smooth(uint64_t n) {
  for (uint64_t p : {2, 3, 5, 7}) {
    while (n > 1 && n % p == 0) n /= p;
  }
  return n <= 1;
}

// Lengths with a large prime factor take several times more (up to 60 bytes
// a point measured).
bool fftw_memory_available(uint64_t n, uint64_t reserve_per_point) {
  const uint64_t per_point = reserve_per_point != 0 ? reserve_per_point
                             : smooth(n)            ? kFftwBytesPerPoint
                                                    : 3 * kFftwBytesPerPoint;
  const uint64_t bytes = n > (uint64_t{1} << 50) / per_point ? uint64_t{1} << 50 : n * per_point + (uint64_t{1} << 20);
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

}  // namespace vardelix
