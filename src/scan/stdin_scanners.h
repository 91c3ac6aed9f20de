// The scanner of standard input: chunks are read into f1's work buffer and
// counted where they were read; a window's count is carried across chunk
// boundaries and unwanted bytes are skipped by reading past them.
#pragma once

#include "scan/chunk_scanner.h"

namespace vardelix {

// Scans standard input by `rule` to its end (or the end bit): without an end
// bit the single range runs to the end of the input, however long, as
// positions are relative to the chunk; standard input may hold more than
// 2^32 bits.
void scan_stdin(const ScanRule& rule);

}  // namespace vardelix
