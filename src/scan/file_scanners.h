// The four scanners of input files: each reads one file (a regular file or a
// character device) through f1's work buffer and emits one Observation per
// window of the window rule.
#pragma once
#include <cstdint>

namespace vardelix {

using FileScanner = void (*)(const char* name);

void file_windows_to_eb(const char* name);  // windows of m bits, none ending past eb
void file_windows(const char* name);        // windows of m bits to the end of the file
void file_range_to_eb(const char* name);    // one window [sb, eb), only when the file holds it
void file_range(const char* name);          // one window [sb, end of file)

// The bytes of a regular file of `size` bytes that hold bits in play: from
// the begin bit's byte to the end bit's (or the end of the file). The
// progress line counts these.
uint64_t bytes_in_play(uint64_t size);

FileScanner choose_file_scanner(bool end_given, bool has_m);

}  // namespace vardelix
