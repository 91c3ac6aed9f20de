#include "scan/stdin_scanners.h"

#include <cstdint>

#include "base/process_state.h"
#include "scan/chunk_scanner.h"

namespace vardelix {

namespace {

// Without an end bit the single range runs to the end of the input, however
// long: positions are relative to the chunk, so standard input may hold more
// than 2^32 bits.
constexpr uint64_t kRangeEnd = UINT64_MAX;

}  // namespace

void stdin_windows_to_eb() {
  ChunkSource source = stdin_source();
  scan_chunk_windows(source, f1.eb);
}

void stdin_windows() {
  ChunkSource source = stdin_source();
  scan_chunk_windows(source, UINT64_MAX);
}

void stdin_range_to_eb() {
  ChunkSource source = stdin_source();
  scan_chunk_range(source, f1.eb);
}

void stdin_range() {
  ChunkSource source = stdin_source();
  scan_chunk_range(source, kRangeEnd);
}

StdinScanner choose_stdin_scanner(bool end_given, bool has_m) {
  if (has_m) return end_given ? stdin_windows_to_eb : stdin_windows;
  return end_given ? stdin_range_to_eb : stdin_range;
}

}  // namespace vardelix
