#include "scan/map_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/bit_source.h"
#include "run/diagnostics.h"
#include "run/settings.h"

namespace vardelix {

void release_mapping(BitSource& source) {
  if (source.map_base != nullptr) {
    munmap(const_cast<uint8_t*>(source.map_base), source.length);
    source.map_base = nullptr;
    source.map_end = nullptr;
  }
}

int map_input(const char* name, BitSource& source, int* keep_fd) {
  // Opened without blocking: a named pipe would otherwise wait for a writer
  // before its kind could be checked.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    diagnostic("open(\"%s\",O_RDONLY): %s\n", name, strerror(errno));
    return 1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    diagnostic("fstat(\"%s\"): %s\n", name, strerror(err));
    return 1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    close(fd);
    diagnostic("\"%s\" not a regular file or character device\n", name);
    return 1;
  }
  // The cap keeps 8 x length + m within 32 bits. It applies without m too,
  // so that the end bit 8 x length and a whole-file count both fit.
  long long size = static_cast<long long>(st.st_size);
  long long cap = static_cast<long long>(mapping_cap(settings.m));
  if (size > cap) size = cap;
  if (size < 0) size = 0;
  uint32_t length = static_cast<uint32_t>(size);
  void* base = length == 0 ? MAP_FAILED
                           : mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) {
    int err = length == 0 ? EINVAL : errno;
    close(fd);
    diagnostic("mmap(0,%lu,PROT_READ,MAP_PRIVATE,\"%s\",0): %s\n", static_cast<unsigned long>(length), name,
               strerror(err));
    return 1;
  }
  if (keep_fd != nullptr && S_ISREG(st.st_mode)) {
    *keep_fd = fd;
  } else {
    close(fd);
    if (keep_fd != nullptr) *keep_fd = -1;
  }
  source.map_base = static_cast<const uint8_t*>(base);
  source.length = length;
  source.map_end = source.map_base + length;
  source.ring = source.eb - source.sb;
  source.i = source.sb;
  if (source.end_given) return 0;
  source.eb = 8 * length;
  if (source.eb <= source.sb) {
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
