// Writes a whole buffer to a descriptor, going on after partial writes and
// interruptions: the pipes between this tool's own processes, and the private
// file a new data file is first written to.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vardelix {

// False when a write fails or writes nothing (the reader is gone) before the
// end; what was written stays written.
inline bool write_all(int fd, const void* from, uint64_t bytes) {
  const char* p = static_cast<const char*>(from);
  while (bytes > 0) {
    ssize_t put = write(fd, p, bytes);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    bytes -= static_cast<uint64_t>(put);
  }
  return true;
}

}  // namespace vardelix
