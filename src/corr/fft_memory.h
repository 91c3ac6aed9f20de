// Memory of the transforms: arrays mapped apart from the heap (shared with a
// helper process when asked), and the check that FFTW's own memory is there
// before a plan is made, since FFTW aborts the process when it runs out.
#pragma once
#include <sys/mman.h>

#include <cstdint>

namespace vardelix {

// FFTW's own memory for a forward and a backward plan of n points (twiddle
// tables and buffers): 17 to 18 bytes a point for the lengths of 2, 3, 5
// and 7 measured with FFTW 3.3, with a margin. Lengths with large prime
// factors take more; fftw_memory_available keeps a shortfall from aborting.
constexpr uint64_t kFftwBytesPerPoint = 24;

// Whether n has no prime factor above 7 (where FFTW is fastest).
bool smooth(uint64_t n);

// Whether FFTW's own memory for plans of n points is there: address space
// for it is taken and given back at once. `reserve_per_point` overrides the
// bytes a point (0: the measured need, several times more for lengths with
// a large prime factor).
bool fftw_memory_available(uint64_t n, uint64_t reserve_per_point);

// Arrays of the transform and the values, mapped so that they can be backed
// by huge pages where the system offers them: a page fault costs some
// microseconds in some virtual machines, and a 2^27-point transform spans
// 2^18 small pages. Zero-filled; page-aligned, as FFTW likes. Null when
// memory runs out. Shared arrays are seen by a helper process and its parent.
template <class T>
T* alloc_array(uint64_t n, bool shared = false) {
  if (n == 0) n = 1;
  void* p =
      mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, n * sizeof(T), MADV_HUGEPAGE);
  return static_cast<T*>(p);
}

// Unmaps an array of alloc_array (n as allocated) and nulls the pointer.
template <class T>
void free_array(T*& p, uint64_t n) {
  if (p == nullptr) return;
  munmap(p, (n == 0 ? 1 : n) * sizeof(T));
  p = nullptr;
}

}  // namespace vardelix
