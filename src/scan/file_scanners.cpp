// A regular file is read in chunks with pread and cut into windows by the
// same chunk scanner as standard input; its mapping only serves the checks
// (and the diagnostics) of map_input. A character device, which pread may not
// serve, is counted straight from its mapping. Both read only the bytes that
// hold windows, never beyond the mapped length.
#include "scan/file_scanners.h"

#include <unistd.h>

#include "hist/observation.h"
#include "base/bit_source.h"
#include "base/process_state.h"
#include "base/progress.h"
#include "kernels/bits.h"
#include "scan/chunk_scanner.h"
#include "scan/map_input.h"
#include "scan/window_counter.h"

namespace vardelix {

namespace {

enum class Kind { kWindowsToEb, kWindows, kRangeToEb, kRange };

void count_and_emit(uint64_t s, uint64_t e) {
  observation.value += static_cast<uint32_t>(count_bits_in_bytes(tuning.kernel_level, f1.map_base, s, e, settings.w));
  emit_observation();
}

// The mapped form, for inputs that cannot be read with pread.
void scan_mapping(Kind kind) {
  const uint64_t file_bits = 8ull * f1.length;
  switch (kind) {
    case Kind::kWindowsToEb:
    case Kind::kWindows: {
      uint64_t limit = kind == Kind::kWindowsToEb && f1.eb < file_bits ? f1.eb : file_bits;
      count_windows(f1.map_base, f1.sb, limit, settings.m, settings.j, settings.w);
      break;
    }
    case Kind::kRangeToEb: count_and_emit(f1.sb, f1.eb); break;
    case Kind::kRange: count_and_emit(f1.sb, file_bits); break;
  }
}

void scan_file(const char* name, Kind kind) {
  int fd = -1;
  // A regular file is read to its end, however long: the chunk scanner keeps
  // its positions in 64 bits, as for standard input. Only the mapping, which
  // serves the checks, stays within the cap.
  uint64_t whole = 0;
  if (map_input(name, f1, &fd, &whole) != 0) return;
  // A range to the end bit is counted only when the file holds every byte of
  // it; otherwise the file yields nothing, silently.
  if (kind == Kind::kRangeToEb && whole < (uint64_t{f1.eb} + 7) / 8) {
    release_mapping(f1);
    if (fd >= 0) close(fd);
    return;
  }
  if (fd < 0) {
    scan_mapping(kind);
    release_mapping(f1);
    return;
  }
  release_mapping(f1);
  ChunkSource source = file_source(fd, whole);
  const uint64_t file_bits = 8 * whole;
  switch (kind) {
    case Kind::kWindowsToEb: scan_chunk_windows(source, f1.eb); break;
    case Kind::kWindows: scan_chunk_windows(source, UINT64_MAX); break;
    case Kind::kRangeToEb: scan_chunk_range(source, f1.eb); break;
    case Kind::kRange: scan_chunk_range(source, file_bits); break;
  }
  // What the scan left unread (a cut-off window, bytes past the end bit) is
  // done too, as far as the progress line goes.
  progress_add(source.end - source.offset);
  close(fd);
}

}  // namespace

void file_windows_to_eb(const char* name) { scan_file(name, Kind::kWindowsToEb); }

void file_windows(const char* name) { scan_file(name, Kind::kWindows); }

void file_range_to_eb(const char* name) { scan_file(name, Kind::kRangeToEb); }

void file_range(const char* name) { scan_file(name, Kind::kRange); }

FileScanner choose_file_scanner(bool end_given, bool has_m) {
  if (has_m) return end_given ? file_windows_to_eb : file_windows;
  return end_given ? file_range_to_eb : file_range;
}

}  // namespace vardelix
