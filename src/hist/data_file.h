// The data file of observation sets, "vardelix.dat" in the working directory.
//
// A flat sequence of 8-byte records (count, then value, each an unsigned
// 32-bit little-endian number) without a file header. Records form sets, oldest
// first: a set header (count = records of the set, header included; value =
// m of the run that wrote it), then one record per value with its count, in
// the writer's Histogram order. The file is only ever appended to, one whole
// set per write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hist/histogram.h"
#include "base/bit_source.h"

namespace vardelix {

inline constexpr const char* kDataFileName = "vardelix.dat";

struct DataRecord {
  uint32_t count;
  uint32_t value;
};
inline constexpr size_t kDataRecordBytes = 8;

// The largest count one record holds; a larger in-memory count is stored as
// several records of the same value.
inline constexpr uint32_t kMaxRecordCount = 4294967295u;

// Results of map_data_file besides 0 (mapped).
inline constexpr int kDataFileUnmapped = 1;  // missing, not regular, or unmappable
inline constexpr int kDataFileTooLong = 2;   // longer than a 32-bit length can say
inline constexpr int kDataFileUnreadable = 3; // exists (or may) but cannot be opened for reading

// Opens the named file read-only, checks that it is a regular file (removing
// the name when it is not), maps its whole length read-only and private into
// source (map_base, map_end, length) and closes the descriptor. Returns 0, or
// one of the codes above after writing its own diagnostic (a missing file is
// silent; any other failed open, such as no read permission or no free
// descriptor, is kDataFileUnreadable with the open diagnostic).
int map_data_file(const char* name, BitSource& source);

// The records this run stores for the Histogram: the set header, then entries
// 1..count()-1 in Histogram order, counts above kMaxRecordCount split into
// several records of the same value.
std::vector<DataRecord> observation_set_records(const Histogram& histogram, uint32_t m);

// Appends one encoded set (bytes of whole records) as one write under an
// exclusive lock. With file_held_nothing (the file was missing or empty when
// this run copied it), a missing file is created holding the set whole, and a
// file that another run has created since must be valid and have this run's
// m, or nothing is appended. A short or failed write (file
// size limit, full disk, I/O error) is cut back to the length before the
// append, under the same lock. Returns whether the set was stored; writes its
// own diagnostic when not.
bool append_set(const char* name, const std::vector<uint8_t>& bytes, bool file_held_nothing);

// The outcome of merging: whether to report, and on how many observation sets.
struct MergeOutcome {
  bool report;
  uint32_t observation_sets;
};

// Reads the data file into f1's work buffer (when -a is given or this run
// gathered nothing), appends this run's set under -a, and merges the stored
// sets F..L into the process-wide Histogram. May fill in settings.m from the
// file when it is 0.
MergeOutcome merge_observation_sets();

}  // namespace vardelix
