// Memory that read() copies into, starting on a page. A destination a few
// bytes past a page boundary (where malloc puts a large block: just past its
// own header) was measured to make the kernel's copy of each read three to
// four times slower on this kind of processor than a page-aligned one, which
// doubled the time of a whole run on a cached file.
#pragma once
#include <cstddef>
#include <cstdlib>

namespace vardelix {

constexpr size_t kPageAlignment = 4096;

// A block of at least one byte, released with free(); nullptr when there is no memory.
inline void* allocate_page_aligned(size_t bytes) {
  void* p = nullptr;
  return posix_memalign(&p, kPageAlignment, bytes == 0 ? 1 : bytes) == 0 ? p : nullptr;
}

}  // namespace vardelix
