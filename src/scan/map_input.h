// Opens, checks and maps one input file read-only into a stream descriptor.
#pragma once
#include <cstdint>

namespace vardelix {

struct BitSource;

// Returns 0 on success with the mapping, input length, eb (when not given),
// ring length and position i = sb set. On failure writes one diagnostic line,
// leaves nothing open or mapped, and returns nonzero. The rings of the
// correlation mode are mapped so; plain mode reads its files instead
// (scan/file_scanners.h). With keep_fd, a regular file's descriptor stays
// open and is stored there (-1 for a character device), so that the caller
// can check the file's size once the ring is read.
int map_input(const char* name, BitSource& source, int* keep_fd = nullptr);

// The largest number of bytes mapped for a window length m: 8 x length + m
// stays within 32 bits. Correlation rings end there; plain mode reads its
// files to their end.
constexpr unsigned long long mapping_cap(unsigned m) {
  return (4294967295ull - m) / 8;
}

}  // namespace vardelix
