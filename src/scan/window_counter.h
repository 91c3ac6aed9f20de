// Counts and emits the windows of m bits that lie wholly inside a run of
// bytes: windows [s, s + m) for s = start, start + m + j, ..., while
// s + m <= limit. Shared by the file scanners (on the mapping) and the
// standard-input scanners (on each chunk).
#pragma once
#include <cstdint>

namespace vardelix {

// Reads only bytes start / 8 up to ceil(limit / 8) - 1. Returns the start of
// the first window not emitted (it ends beyond limit).
uint64_t count_windows(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                       bool reversed);

// The plain form: one window at a time with the general range count. Tests
// compare count_windows against it.
uint64_t count_windows_plain(const uint8_t* bytes, uint64_t start, uint64_t limit, uint32_t m, uint32_t j,
                             bool reversed);

}  // namespace vardelix
