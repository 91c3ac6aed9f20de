#include "scan/chunk_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/diagnostics.h"
#include "base/progress.h"

namespace vardelix {

ChunkSource stdin_source() {
  // A larger pipe lets the writer run further ahead between two reads.
  fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  return ChunkSource{STDIN_FILENO, false, 0, 0};
}

ChunkSource file_source(int fd, uint64_t length) { return ChunkSource{fd, true, 0, length}; }

uint64_t read_chunk(ChunkSource& source, uint8_t* buffer, size_t max) {
  for (;;) {
    ssize_t got;
    if (source.positioned) {
      at_safe_point();
      uint64_t left = source.end - source.offset;
      if (left == 0) return 0;
      size_t want = left < max ? static_cast<size_t>(left) : max;
      got = pread(source.fd, buffer, want, static_cast<off_t>(source.offset));
      if (got > 0) source.offset += static_cast<uint64_t>(got);
    } else {
      wait_readable(source.fd);
      got = read(source.fd, buffer, max);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    progress_add(static_cast<uint64_t>(got));
    return static_cast<uint64_t>(got);
  }
}

bool reach_byte(ChunkSource& source, uint64_t q, uint8_t* buffer, size_t max, uint64_t* chunk_bytes,
                uint64_t* skipped_bytes) {
  uint64_t total = 0;
  if (source.positioned) {
    if (q >= source.end - source.offset) return false;
    source.offset += q;
    total = q;
    progress_add(q);
  }
  for (;;) {
    uint64_t got = read_chunk(source, buffer, max);
    if (got == 0) return false;
    if (source.positioned || total + got > q) {
      *skipped_bytes = total;
      *chunk_bytes = got;
      return true;
    }
    total += got;
  }
}

}  // namespace vardelix
