// Windows are counted straight from the mapping; only the bytes that hold a
// window's bits are read, never a byte beyond the mapping. (Copying each
// window into the work buffer first, as a plain form would, gives the same
// counts.)
#include "scan/file_scanners.h"

#include "hist/observation.h"
#include "run/bit_source.h"
#include "run/settings.h"
#include "scan/bits.h"
#include "scan/map_input.h"
#include "scan/window_counter.h"

namespace vardelix {

namespace {

void count_and_emit(uint64_t s, uint64_t e) {
  observation.value += static_cast<uint32_t>(count_bits_in_bytes(f1.map_base, s, e, settings.w));
  emit_observation();
}

void scan_windows(const char* name, bool to_eb) {
  if (map_input(name, f1) != 0) return;
  uint64_t limit = 8ull * f1.length;
  if (to_eb && f1.eb < limit) limit = f1.eb;
  // Positions are 64-bit, so a jump can never wrap a window start back into
  // the input: a start beyond the limit ends the scan.
  count_windows(f1.map_base, f1.sb, limit, settings.m, settings.j, settings.w);
  release_mapping(f1);
}

}  // namespace

void file_windows_to_eb(const char* name) { scan_windows(name, true); }

void file_windows(const char* name) { scan_windows(name, false); }

void file_range_to_eb(const char* name) {
  if (map_input(name, f1) != 0) return;
  if (f1.length >= (static_cast<uint64_t>(f1.eb) + 7) / 8) count_and_emit(f1.sb, f1.eb);
  release_mapping(f1);
}

void file_range(const char* name) {
  if (map_input(name, f1) != 0) return;
  count_and_emit(f1.sb, 8ull * f1.length);
  release_mapping(f1);
}

FileScanner choose_file_scanner(bool end_given, bool has_m) {
  if (has_m) return end_given ? file_windows_to_eb : file_windows;
  return end_given ? file_range_to_eb : file_range;
}

}  // namespace vardelix
