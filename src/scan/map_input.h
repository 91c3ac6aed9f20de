// Opens, checks and maps one input file read-only into a stream descriptor.
#pragma once
#include <cstdint>

namespace vardelix {

struct BitSource;

// Returns 0 on success with the mapping, input length, eb (when not given),
// ring length and position i = sb set. On failure writes one diagnostic line,
// leaves nothing open or mapped, and returns nonzero.
// With keep_fd, a regular file's descriptor stays open and is stored there
// (-1 for a character device), for callers that read the file as well; they
// read the whole file, whose size (beyond the mapping cap) goes to
// *whole_bytes, and the begin bit is checked against that size. The mapped
// length stays capped.
int map_input(const char* name, BitSource& source, int* keep_fd = nullptr, uint64_t* whole_bytes = nullptr);

// The largest number of bytes mapped for a window length m: 8 x length + m
// stays within 32 bits. Correlation rings and inputs that cannot be read
// with pread end there; regular files in plain mode are read to their end.
constexpr unsigned long long mapping_cap(unsigned m) {
  return (4294967295ull - m) / 8;
}

}  // namespace vardelix
