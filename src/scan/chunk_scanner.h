// Cuts a stream of chunks into windows by the window rule: whole windows
// inside a chunk are counted where they lie, a window's count is carried
// across chunk boundaries, and bytes before the begin bit and in jumps are
// passed over. Shared by the standard-input scanners and the file scanners.
// A chunk is at most the tuning's chunk_read_limit (by default 256 KiB, or the
// work buffer when that is smaller).
#pragma once
#include <cstdint>

#include "scan/chunk_source.h"

namespace vardelix {

// What a scan counts: its two variants of the window rule.
struct ScanRule {
  bool windows;     // windows of m bits from f1.sb; false: the one range from f1.sb
  bool to_end_bit;  // nothing past f1.eb; false: to the end of the input
};

// Counts the windows of `rule` in the chunks of source: windows of m bits,
// each ending at or before the end of the input (and the end bit); or one
// window from the begin bit to the end bit or the end of the input,
// whichever comes first, nothing when the input ends before the begin
// bit's byte.
void scan_chunks(ChunkSource& source, const ScanRule& rule);

}  // namespace vardelix
