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
  ChunkSource source;
  source.fd = STDIN_FILENO;
  return source;
}

ChunkSource stream_source(int fd) {
  ChunkSource source;
  source.fd = fd;
  return source;
}

ChunkSource file_source(int fd, uint64_t begin, uint64_t end) {
  ChunkSource source;
  source.fd = fd;
  source.positioned = true;
  source.end = end;
  source.begin = begin;
  return source;
}

namespace {

// Counts bytes [from, to) of a file as done, those before its range excepted:
// the progress total holds only the bytes in play.
void count_done(const ChunkSource& source, uint64_t from, uint64_t to) {
  if (from < source.begin) from = source.begin;
  if (to > from) progress_add(to - from);
}

}  // namespace

void count_rest_done(const ChunkSource& source) { count_done(source, source.offset, source.end); }

uint64_t read_chunk(ChunkSource& source, uint8_t* buffer, size_t max) {
  for (;;) {
    ssize_t got;
    if (source.positioned) {
      at_safe_point();
      uint64_t left = source.end - source.offset;
      if (left == 0) return 0;
      size_t want = left < max ? static_cast<size_t>(left) : max;
      got = pread(source.fd, buffer, want, static_cast<off_t>(source.offset));
      if (got > 0) {
        count_done(source, source.offset, source.offset + static_cast<uint64_t>(got));
        source.offset += static_cast<uint64_t>(got);
      }
      // A file is read up to its length at the open, no further (what it
      // gains meanwhile is not part of the run); the end of the file before
      // that means it shrank.
      if (got == 0) source.shrank = true;
      if (got < 0 && errno != EINTR) source.read_error = errno;
    } else {
      wait_readable(source.fd);
      got = read(source.fd, buffer, max);
      if (got > 0) progress_add(static_cast<uint64_t>(got));
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    source.delivered += static_cast<uint64_t>(got);
    return static_cast<uint64_t>(got);
  }
}

bool reach_byte(ChunkSource& source, uint64_t q, uint8_t* buffer, size_t max, uint64_t* chunk_bytes,
                uint64_t* skipped_bytes) {
  uint64_t total = 0;
  if (source.positioned) {
    if (q >= source.end - source.offset) return false;
    count_done(source, source.offset, source.offset + q);
    source.offset += q;
    source.delivered += q;
    total = q;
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
