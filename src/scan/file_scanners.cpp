// A regular file is read in chunks with pread, to its end however long, and
// cut into windows by the same chunk scanner as standard input. A character
// device (/dev/zero, /dev/urandom, a terminal) or a pipe (a named one, or
// one given as <(command)) cannot be mapped or read at a position: it is
// read as it arrives, exactly like standard input, until it ends or the end
// bit is passed; so is a file that reports no size. Nothing is mapped in
// plain mode.
#include "scan/file_scanners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/diagnostics.h"
#include "base/input_mapping.h"
#include "base/process_state.h"
#include "scan/chunk_scanner.h"
#include "scan/input_extent.h"

namespace vardelix {

namespace {

// A character device or a pipe: read as it arrives.
bool is_stream(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

// The byte that holds the end bit, plus one: the bytes an end bit needs.
uint64_t bytes_to_end_bit() { return f1.eb / 8 + (f1.eb % 8 != 0 ? 1 : 0); }

// Opens the named input into source: a regular file with its size, or,
// read as it arrives, a character device, a pipe or a file that reports no
// size (those of /proc). False after the diagnostic when it cannot be used.
bool open_input(const char* name, ChunkSource& source, uint64_t& size) {
  struct stat st;
  int fd = open_for_mapping(name, st, true);
  if (fd < 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    close(fd);
    diagnostic("\"%s\" not a regular file, character device or pipe\n", name);
    return false;
  }
  size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size == 0) {
    // Read with waits, as standard input is: a device that has nothing yet
    // is waited for, not taken for ended. A named pipe opened before its
    // writer keeps waiting for one: its first writer's end is its end.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    source = stream_source(fd);
    return true;
  }
  if (!f1.end_given && size <= f1.sb / 8) {
    // Without an end bit the stream ends with the file, at or before its begin bit.
    close(fd);
    diagnostic("eb=%llu <= sb=%llu for %s\n", static_cast<unsigned long long>(size) * 8,
               static_cast<unsigned long long>(f1.sb), name);
    return false;
  }
  // Nothing past the end bit is read; the progress line counts the bytes
  // from the begin bit's on.
  uint64_t end = f1.end_given && bytes_to_end_bit() < size ? bytes_to_end_bit() : size;
  source = file_source(fd, sb_byte, end);
  return true;
}

}  // namespace

void scan_file(const char* name, const ScanRule& rule) {
  ChunkSource source;
  uint64_t size = 0;
  if (!open_input(name, source, size)) return;
  // A range to the end bit is counted in a file only when the file holds
  // every byte of it; otherwise the file yields nothing, silently.
  const bool range_cut_short = source.positioned && !rule.windows && rule.to_end_bit && size < bytes_to_end_bit();
  if (!range_cut_short) scan_chunks(source, rule);
  if (!source.positioned && source.delivered == 0 && !is_stream(source.fd)) {
    // An empty regular file fails as its mapping of 0 bytes would.
    BitSource none;
    map_read_only(source.fd, 0, name, none);
  } else {
    note_input(name, source.positioned ? size : source.delivered);
  }
  // What the scan left unread (a cut-off window, bytes past the end bit) is
  // done too, as far as the progress line goes.
  if (source.positioned) count_rest_done(source);
  close(source.fd);
  if (source.read_error != 0) {
    diagnostic("read(\"%s\"): %s\n", name, strerror(source.read_error));
    mark_set_incomplete();
  } else if (source.shrank) {
    report_shrunk_input(name);
  }
}

uint64_t bytes_in_play(uint64_t size) {
  uint64_t end = f1.end_given && bytes_to_end_bit() < size ? bytes_to_end_bit() : size;
  return end > sb_byte ? end - sb_byte : 0;
}

}  // namespace vardelix
