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

// Windows of m bits from f1.sb, each ending at or before the end of the input
// and, when end_bit is given (not UINT64_MAX), at or before it.
void scan_chunk_windows(ChunkSource& source, uint64_t end_bit);

// One window from f1.sb to end_bit or to the end of the input, whichever
// comes first; nothing when the input ends before the begin bit's byte.
void scan_chunk_range(ChunkSource& source, uint64_t end_bit);

}  // namespace vardelix
