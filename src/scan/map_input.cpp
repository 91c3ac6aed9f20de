#include "scan/map_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/bit_source.h"
#include "base/diagnostics.h"
#include "base/process_state.h"

namespace vardelix {

int map_input(const char* name, BitSource& source, int* keep_fd, uint64_t* whole_bytes) {
  struct stat st;
  int fd = open_for_mapping(name, st, true);
  if (fd < 0) return 1;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    close(fd);
    diagnostic("\"%s\" not a regular file or character device\n", name);
    return 1;
  }
  // The cap keeps 8 x length + m within 32 bits. It applies without m too,
  // so that the end bit 8 x length and a whole-file count both fit: it bounds
  // the mapping, and the stream of a file that is not read to its end.
  long long size = static_cast<long long>(st.st_size);
  const bool read_whole = keep_fd != nullptr && whole_bytes != nullptr && S_ISREG(st.st_mode);
  const uint64_t whole = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  long long cap = static_cast<long long>(mapping_cap(settings.m));
  if (size > cap) size = cap;
  if (size < 0) size = 0;
  if (!map_read_only(fd, static_cast<uint32_t>(size), name, source)) {
    close(fd);
    return 1;
  }
  if (keep_fd != nullptr && S_ISREG(st.st_mode)) {
    *keep_fd = fd;
  } else {
    close(fd);
    if (keep_fd != nullptr) *keep_fd = -1;
  }
  source.ring = source.eb - source.sb;
  source.i = source.sb;
  if (whole_bytes != nullptr) *whole_bytes = read_whole ? whole : source.length;
  if (source.end_given) return 0;
  // Without an end bit the stream ends with the input: 8 x its bytes, which
  // for a file read to its end may pass 32 bits (nothing reads eb then).
  const uint64_t end_bits = 8 * (read_whole ? whole : uint64_t{source.length});
  source.eb = end_bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end_bits);
  if (end_bits <= source.sb) {
    release_mapping(source);
    if (keep_fd != nullptr && *keep_fd >= 0) {
      close(*keep_fd);
      *keep_fd = -1;
    }
    diagnostic("eb=%lu <= sb=%lu for %s\n", static_cast<unsigned long>(source.eb),
               static_cast<unsigned long>(source.sb), name);
    return 1;
  }
  source.ring = source.eb - source.sb;
  return 0;
}

}  // namespace vardelix
