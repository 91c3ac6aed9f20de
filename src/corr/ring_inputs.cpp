#include "corr/ring_inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/diagnostics.h"
#include "base/input_mapping.h"
#include "base/process_state.h"
#include "corr/correlate.h"
#include "corr/ring_lengths.h"

namespace vardelix {

namespace {

// The largest number of bytes mapped for a window length m: 8 x length + m
// stays within 32 bits. Correlation rings end there.
constexpr unsigned long long mapping_cap(unsigned m) { return (4294967295ull - m) / 8; }

// Opens, checks and maps a ring's input read-only into a stream: the
// mapping, the input length, the position i = sb, and eb = 8 x length when
// not given. A regular file's descriptor stays open for the size check.
// False after the diagnostic, with nothing open or mapped.
bool map_ring(const char* name, BitSource& source) {
  struct stat st;
  int fd = open_for_mapping(name, st, true);
  if (fd < 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    close(fd);
    diagnostic("\"%s\" not a regular file or character device\n", name);
    return false;
  }
  // The cap keeps 8 x length + m within 32 bits. It applies without m too,
  // so that the end bit 8 x length and a whole-ring count both fit.
  long long size = static_cast<long long>(st.st_size);
  long long cap = static_cast<long long>(mapping_cap(settings.m));
  if (size > cap) size = cap;
  if (size < 0) size = 0;
  if (!map_read_only(fd, static_cast<uint32_t>(size), name, source)) {
    close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    keep_for_size_check(source, fd);
  } else {
    close(fd);
  }
  source.i = static_cast<uint32_t>(source.sb);
  if (!source.end_given) source.eb = uint64_t{source.length} * 8;
  return true;
}

// A ring ends where its input ends: an end bit beyond the input is cut to
// 8 x the input length, so that the ring length the defaults and the
// loader's closing step use agrees with the bits the loader actually finds.
// Returns false, after the mapping diagnostic, when nothing of the ring is
// left.
bool cut_ring_to_input(BitSource& s, const char* name) {
  const uint64_t input_bits = uint64_t{s.length} * 8;
  if (s.eb > input_bits) s.eb = input_bits;
  if (s.eb <= s.sb) {
    diagnostic("eb=%llu <= sb=%llu for %s\n", static_cast<unsigned long long>(s.eb),
               static_cast<unsigned long long>(s.sb), name);
    return false;
  }
  s.ring = static_cast<uint32_t>(s.eb - s.sb);
  return true;
}

// Stream 2 of a single input: a ring of stream 1's mapping, from its own
// begin and end bits or stream 1's.
RingInputs second_ring_of_first_input(const char* name) {
  if (!f2.begin_given) {
    f2.sb = f1.sb;
    f2.i = f1.i;
  }
  if (!f2.end_given) f2.eb = f1.eb;
  if (f2.eb <= f2.sb) {
    diagnostic("the second ring's end bit %llu is not above its begin bit %llu\n",
               static_cast<unsigned long long>(f2.eb), static_cast<unsigned long long>(f2.sb));
    return RingInputs::kUsage;
  }
  f2.map_base = f1.map_base;
  f2.map_end = f1.map_end;
  f2.length = f1.length;
  return cut_ring_to_input(f2, name) ? RingInputs::kRan : RingInputs::kUnmappable;
}

// Stream 2 starts o bits into its ring; an o not below the ring length is
// taken around the ring (and the report then sees the reduced offset).
void apply_offset() {
  settings.o %= f2.ring;
  f2.i = static_cast<uint32_t>(f2.sb + settings.o);
}

// Without -m the bits compared are the rings' least common multiple, which
// must fit the 32-bit m.
bool ring_lcm_fits() {
  if (settings.m != 0 || lcm(f1.ring, f2.ring) <= UINT32_MAX) return true;
  diagnostic("rings of %lu and %lu bits: their least common multiple exceeds 4294967295 bits; give -m\n",
             static_cast<unsigned long>(f1.ring), static_cast<unsigned long>(f2.ring));
  return false;
}

}  // namespace

RingInputs correlate_inputs(const std::vector<const char*>& names) {
  if (settings.i == 0) settings.i = 1;
  if (names.empty()) return RingInputs::kRan;
  const bool one_input = names.size() == 1;
  if (!map_ring(names[0], f1)) return RingInputs::kUnmappable;
  RingInputs outcome = cut_ring_to_input(f1, names[0]) ? RingInputs::kRan : RingInputs::kUnmappable;
  if (outcome == RingInputs::kRan && one_input) {
    outcome = second_ring_of_first_input(names[0]);
  } else if (outcome == RingInputs::kRan && !(map_ring(names[1], f2) && cut_ring_to_input(f2, names[1]))) {
    outcome = RingInputs::kUnmappable;
  }
  if (outcome == RingInputs::kRan) {
    apply_offset();
    if (ring_lcm_fits()) {
      correlate();
    } else {
      outcome = RingInputs::kUnmappable;
    }
  }
  // A single input's mapping is shared: released once, through f1.
  if (one_input) f2.map_base = f2.map_end = nullptr;
  release_mapping(f1);
  release_mapping(f2);
  return outcome;
}

}  // namespace vardelix
