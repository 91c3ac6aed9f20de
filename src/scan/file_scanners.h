// The scanner of input files: reads one file (a regular file, a character
// device or a pipe) through f1's work buffer and emits one Observation per
// window of the window rule.
#pragma once
#include <cstdint>

#include "scan/chunk_scanner.h"

namespace vardelix {

// Scans the named file by `rule`: windows of m bits (none ending past eb
// when rule.to_end_bit) to the end of the file, or the one window [sb, eb)
// (only when the file holds it) or [sb, end of file).
void scan_file(const char* name, const ScanRule& rule);

// The bytes of a regular file of `size` bytes that hold bits in play: from
// the begin bit's byte to the end bit's (or the end of the file). The
// progress line counts these.
uint64_t bytes_in_play(uint64_t size);

}  // namespace vardelix
