// Where workers' print lines go. Into a regular file or /dev/null each worker
// writes its own blocks of whole lines, each block in one write, so lines
// never mix; into a pipe or a terminal, where a large write may be cut and
// mixed with another's, each worker writes to a pipe of its own and the
// parent relays whole lines from all of them.
#pragma once
#include <cstdint>

namespace vardelix {

// Whether a write of whole lines to this descriptor lands whole, so that
// several writers sharing it need no relay: a regular file (each write takes
// its own range at the shared offset) or /dev/null.
bool takes_whole_writes(int fd);

// Copies the text that workers write into the pipes fds[0..count) to standard
// output through the print buffer, whole lines only: a worker's piece is cut
// after its last newline, and the rest waits for that worker's next piece.
// Returns when every pipe has reached its end; closes them. A safe point for
// signals at least every tenth of a second.
void relay_lines(const int* fds, uint32_t count);

}  // namespace vardelix
