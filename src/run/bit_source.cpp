#include "run/bit_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run/diagnostics.h"
#include "run/process_state.h"

namespace vardelix {

int open_for_mapping(const char* name, struct stat& st, bool report_open_failure) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (report_open_failure) diagnostic("open(\"%s\",O_RDONLY): %s\n", name, strerror(errno));
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    diagnostic("fstat(\"%s\"): %s\n", name, strerror(err));
    return -1;
  }
  return fd;
}

bool map_read_only(int fd, uint32_t length, const char* name, BitSource& source) {
  void* base = length == 0 ? MAP_FAILED : mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) {
    int err = length == 0 ? EINVAL : errno;
    diagnostic("mmap(0,%lu,PROT_READ,MAP_PRIVATE,\"%s\",0): %s\n", static_cast<unsigned long>(length), name,
               strerror(err));
    return false;
  }
  source.map_base = static_cast<const uint8_t*>(base);
  source.map_end = source.map_base + length;
  source.length = length;
  return true;
}

void release_mapping(BitSource& source) {
  if (source.map_base != nullptr) {
    munmap(const_cast<uint8_t*>(source.map_base), source.length);
    source.map_base = nullptr;
    source.map_end = nullptr;
  }
}

void release_work_buffers() {
  if (f2.buffer != f1.buffer) free(f2.buffer);
  free(f1.buffer);
  f1.buffer = f2.buffer = nullptr;
  f1.last_word = f2.last_word = nullptr;
}

}  // namespace vardelix
