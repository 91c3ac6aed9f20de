// Where the chunk scanners get their bytes: standard input, read as it
// arrives, or a byte range of an open regular file, read with pread.
//
// Reading into one small buffer that is reused for every chunk keeps the data
// in the processor's caches and touches few pages; counting straight from a
// mapping touches every page of the file once more, which costs far more than
// the copy on machines whose page tables are managed by a hypervisor.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vardelix {

struct ChunkSource {
  int fd = 0;
  bool positioned = false;  // a file: bytes are read at `offset` and skipping is free
  uint64_t offset = 0;      // next byte to read (files)
  uint64_t end = 0;         // end of the readable range (files)
  uint64_t begin = 0;       // files: the progress line counts the bytes from here on
  uint64_t delivered = 0;   // bytes read or passed over so far
  // A file whose reads ended before `end` (it shrank since it was opened),
  // or the error of a read that failed: the caller reports it.
  bool shrank = false;
  int read_error = 0;
};

ChunkSource stdin_source();
// A file read like standard input, as it arrives: a character device.
ChunkSource stream_source(int fd);
// Bytes [0, end) of a regular file; the bytes in play begin at `begin`.
ChunkSource file_source(int fd, uint64_t begin, uint64_t end);

// The bytes of a file that remain unread, counted as done on the progress
// line: the scan ended before them.
void count_rest_done(const ChunkSource& source);

// Reads the next chunk into buffer, at most `max` bytes; 0 at the end of the
// input or on a read error (for a file: `shrank` or `read_error` set when
// that comes before its end). Waits on standard input so that a signal ends the
// wait.
uint64_t read_chunk(ChunkSource& source, uint8_t* buffer, size_t max);

// Skips q bytes of what is still to be read, then reads the chunk that begins
// with the next byte after them (files) or that holds byte q (standard input,
// where skipped bytes are read and discarded). Returns false when the input
// ends first; otherwise *chunk_bytes holds the chunk's size and *skipped_bytes
// the number of bytes passed over before it.
bool reach_byte(ChunkSource& source, uint64_t q, uint8_t* buffer, size_t max, uint64_t* chunk_bytes,
                uint64_t* skipped_bytes);

}  // namespace vardelix
