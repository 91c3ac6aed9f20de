#include "hist/data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/process_state.h"
#include "base/write_all.h"
#include "hist/observation.h"

namespace vardelix {

namespace {

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The diagnostics of a data file that cannot be used, each formatted here only.
void report_invalid_file(const char* name) { diagnostic("invalid %s file\n", name); }

void report_other_m(const char* name, uint32_t file_m) {
  diagnostic("m=%lu value from %s does not match m=%lu\n", static_cast<unsigned long>(file_m), name,
             static_cast<unsigned long>(settings.m));
}

// A file of whole records that holds more than one set header's worth.
bool plausible_length(uint64_t bytes) { return bytes % kDataRecordBytes == 0 && bytes > kDataRecordBytes; }

// The file copy in f1's work buffer, read record by record.
class FileCopy {
 public:
  FileCopy(const uint8_t* bytes, uint32_t records) : bytes_(bytes), records_(records) {}
  uint32_t records() const { return records_; }
  DataRecord operator[](uint32_t i) const {
    const uint8_t* p = bytes_ + size_t{i} * kDataRecordBytes;
    return {load_le32(p), load_le32(p + 4)};
  }
  // Every set header counts at least itself and every set ends within the
  // file. Without this a header of count 0 would stall the walk over the sets
  // and a set running past the end would be read out of bounds.
  bool sets_are_whole() const {
    uint32_t pos = 0;
    while (pos < records_) {
      uint32_t c = (*this)[pos].count;
      if (c == 0 || c > records_ - pos) return false;
      pos += c;
    }
    return true;
  }

 private:
  const uint8_t* bytes_;
  uint32_t records_;
};

// flock() on a descriptor of its own: the lock belongs to that open file and
// stays held although map_data_file opens and closes the file again.
int lock_data_file(const char* name, int flags, int operation) {
  int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  while (flock(fd, operation) != 0 && errno == EINTR) {
  }
  return fd;
}

// f1's work buffer, large enough for bytes; reused when it already is.
uint8_t* work_buffer_of_at_least(uint32_t bytes) {
  if (f1.buffer == nullptr || f1.m < bytes) {
    // The buffer is f1's; a stream that shares it must not keep the old one.
    if (f2.buffer == f1.buffer) f2.buffer = nullptr;
    free(f1.buffer);
    uint32_t size = static_cast<uint32_t>((uint64_t{bytes} + 7) / 8 * 8);
    f1.buffer = static_cast<uint64_t*>(malloc(size));
    if (f1.buffer == nullptr) exit_on_error(ENOMEM);
    f1.m = size;
  }
  return reinterpret_cast<uint8_t*>(f1.buffer);
}

std::vector<uint8_t> encode_set(const std::vector<DataRecord>& records) {
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(records.size() * kDataRecordBytes);
  } catch (const std::bad_alloc&) {
    exit_on_error(ENOMEM);
  }
  uint8_t* p = bytes.data();
  for (const DataRecord& r : records) {
    store_le32(p, r.count);
    store_le32(p + 4, r.value);
    p += kDataRecordBytes;
  }
  return bytes;
}

// A data file that is not there yet appears with its first set whole: the set
// is written to a private file beside it, which is then linked under the
// name. A run reading the file meanwhile finds it either missing or holding
// that set, never empty (an empty file it would have to report). False when
// another run created the file first, or when no private file, hard link or
// write is possible here: the plain creating append then takes over and
// reports what fails under the data file's own name.
bool publish_new_file(const char* name, const std::vector<uint8_t>& bytes) {
  std::string draft = std::string(name) + ".XXXXXX";
  int fd = mkostemp(draft.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write_all(fd, bytes.data(), bytes.size());
  close(fd);
  bool published = written && link(draft.c_str(), name) == 0;
  unlink(draft.c_str());
  return published;
}

}  // namespace

// Appends this run's set as one write under an exclusive lock, so that
// concurrent runs' sets land whole one after another. Returns false when the
// set is not stored; the file then holds what it held before.
//
// When the file held nothing at the copy, a missing file is published with
// the set (publish_new_file). Another run may have created it since, with
// another m: its first header is checked again under the lock, so that one
// file never mixes microstate sizes.
bool append_set(const char* name, const std::vector<uint8_t>& bytes, bool file_held_nothing) {
  if (file_held_nothing && publish_new_file(name, bytes)) return true;
  int fd = lock_data_file(name, O_WRONLY | O_CREAT | O_APPEND, LOCK_EX);
  if (fd < 0) {
    diagnostic("open(%s,O_WRONLY|O_CREAT|O_APPEND): %s\n", name, strerror(errno));
    return false;
  }
  // The length before the append, taken under the lock: a torn append is
  // cut back to it. Without it nothing is written.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    diagnostic("fstat(\"%s\"): %s\n", name, strerror(err));
    return false;
  }
  if (file_held_nothing && st.st_size > 0) {
    // The lock is held on fd; a second descriptor reads the header.
    uint8_t header[kDataRecordBytes];
    int reader = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool read_header = reader >= 0 && pread(reader, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    if (reader >= 0) close(reader);
    if (!plausible_length(static_cast<uint64_t>(st.st_size)) || !read_header) {
      close(fd);
      report_invalid_file(name);
      return false;
    }
    uint32_t file_m = load_le32(header + 4);
    if (file_m != settings.m) {
      close(fd);
      report_other_m(name, file_m);
      return false;
    }
  }
  ssize_t written;
  do {
    written = write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return true;
  }
  int err = errno;
  if (written >= 0) {
    // A short write sets no error number; the rest, tried once, fails with
    // the reason (full disk, file size limit). The set is dropped either way.
    ssize_t rest = write(fd, bytes.data() + written, bytes.size() - static_cast<size_t>(written));
    err = rest < 0 ? errno : ENOSPC;
  }
  // Cut a torn set off again: the file must stay a sequence of whole sets.
  // The lock is still held, so no other run has appended after it.
  int cut;
  do {
    cut = ftruncate(fd, st.st_size);
  } while (cut != 0 && errno == EINTR);
  int cut_err = errno;
  close(fd);
  diagnostic("write(%s,%lu): %s\n", name, static_cast<unsigned long>(bytes.size()), strerror(err));
  if (cut != 0) {
    diagnostic("ftruncate(%s,%lu): %s\n", name, static_cast<unsigned long>(st.st_size), strerror(cut_err));
  }
  return false;
}


int map_data_file(const char* name, BitSource& source) {
  // Only a missing file is the normal case that the append creates: a file
  // that is there but cannot be opened or examined (no read permission, no
  // free descriptor) cannot be checked, and nothing may be appended to it.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return kDataFileUnmapped;
    diagnostic("open(\"%s\",O_RDONLY): %s\n", name, strerror(errno));
    return kDataFileUnreadable;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    diagnostic("fstat(\"%s\"): %s\n", name, strerror(err));
    return kDataFileUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    diagnostic("\"%s\" not a regular file, deleting\n", name);
    unlink(name);
    return kDataFileUnmapped;
  }
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    close(fd);
    return kDataFileTooLong;
  }
  // An empty file fails here: a mapping of length 0 is refused.
  bool mapped = map_read_only(fd, static_cast<uint32_t>(st.st_size), name, source);
  close(fd);
  return mapped ? 0 : kDataFileUnmapped;
}

std::vector<DataRecord> observation_set_records(const Histogram& histogram, uint32_t m) {
  std::vector<DataRecord> records;
  try {
    records.reserve(histogram.count());
    records.push_back({0, m});
    const HistEntry* entries = histogram.entries();
    for (uint32_t e = 1; e < histogram.count(); ++e) {
      uint64_t left = entries[e].count;
      while (left > kMaxRecordCount) {
        records.push_back({kMaxRecordCount, entries[e].value});
        left -= kMaxRecordCount;
      }
      records.push_back({static_cast<uint32_t>(left), entries[e].value});
    }
  } catch (const std::bad_alloc&) {
    exit_on_error(ENOMEM);
  }
  // Only a set of more than 2^32 - 1 records, which no Histogram reaches,
  // could not say its length; it is cut rather than wrapped.
  if (records.size() > kMaxRecordCount) records.resize(kMaxRecordCount);
  records[0].count = static_cast<uint32_t>(records.size());
  return records;
}

namespace {

// Step 1 of the merge: the data file's records, copied into f1's work buffer
// under a shared lock (held while the file is copied, so that no append is
// seen half-done). No file is an empty copy, unless this run has nothing of
// its own: then, as after a diagnostic, there is nothing to merge (nullopt).
std::optional<FileCopy> read_data_file(const char* name, bool has_histogram) {
  int lock_fd = lock_data_file(name, O_RDONLY, LOCK_SH);
  auto unlock = [&lock_fd] {
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
  };
  int mapped = map_data_file(name, f1);
  if (mapped == kDataFileTooLong) {
    unlock();
    report_invalid_file(name);
    return std::nullopt;
  }
  if (mapped == kDataFileUnreadable) {
    unlock();
    return std::nullopt;
  }
  if (mapped != 0) {
    unlock();
    if (!has_histogram) return std::nullopt;
    return FileCopy(reinterpret_cast<const uint8_t*>(f1.buffer), 0);
  }
  const uint32_t length = f1.length;
  if (!plausible_length(length)) {
    release_mapping(f1);
    unlock();
    report_invalid_file(name);
    return std::nullopt;
  }
  uint8_t* copy = work_buffer_of_at_least(length);
  memcpy(copy, f1.map_base, length);
  release_mapping(f1);
  unlock();
  return FileCopy(copy, length / kDataRecordBytes);
}

// Step 1, continued: the copied sets are whole and share this run's m. A run
// that gathered nothing has no m yet and takes the file's (takes_file_m).
// False, after the diagnostic, when the file cannot be merged.
bool sets_fit_this_run(const FileCopy& file, const char* name, bool& takes_file_m) {
  takes_file_m = false;
  if (file.records() == 0) return true;
  if (!file.sets_are_whole()) {
    report_invalid_file(name);
    return false;
  }
  const uint32_t file_m = file[0].value;
  if (settings.m == 0) {
    settings.m = file_m;
    takes_file_m = true;
  } else if (file_m != settings.m) {
    report_other_m(name, file_m);
    return false;
  }
  return true;
}

// Step 2: appends this run's set, its header also entry 0 of the Histogram.
// Returns the number of the first stored set: once this run's set is stored
// it is set 1 and the stored sets count from 2.
uint64_t append_this_run(Histogram& h, const char* name, bool file_was_empty) {
  std::vector<DataRecord> set = observation_set_records(h, settings.m);
  h.entries()[0] = HistEntry{set[0].count, set[0].value};
  return append_set(name, encode_set(set), file_was_empty) ? 2 : 1;
}

// Step 3: passes over the stored sets before F; returns the record where the
// next set begins. set_number follows along (kept wide so that it never wraps).
uint32_t skip_to_first_set(const FileCopy& file, uint64_t& set_number) {
  uint32_t pos = 0;
  while (pos < file.records() && set_number < settings.F) {
    pos += file[pos].count;
    ++set_number;
  }
  return pos;
}

// Step 4: merges the sets from pos up to L into the Histogram. False, with the
// Histogram discarded, when a set has another m.
bool merge_sets_up_to_last(const FileCopy& file, uint32_t pos, uint64_t& set_number, Histogram& h,
                           const char* name) {
  while (pos < file.records() && set_number <= settings.L) {
    const DataRecord header = file[pos];
    if (header.value != settings.m) {
      h.discard();
      report_other_m(name, header.value);
      return false;
    }
    ++set_number;
    const uint32_t end = pos + header.count;
    for (uint32_t r = pos + 1; r < end; ++r) {
      const DataRecord record = file[r];
      // A count of 0 adds nothing; as a new entry it would claim a value
      // that was never observed.
      if (record.count != 0) h.merge(record.value, record.count);
    }
    pos = end;
  }
  return true;
}

}  // namespace

MergeOutcome merge_observation_sets() {
  const char* name = kDataFileName;
  Histogram& h = *histogram;
  const bool has_histogram = h.count() > 1;
  const MergeOutcome alone = has_histogram ? MergeOutcome{true, 1} : MergeOutcome{false, 0};
  if (has_histogram && (settings.flags & kFlagAppend) == 0) return alone;

  const std::optional<FileCopy> file = read_data_file(name, has_histogram);
  bool takes_file_m = false;
  if (!file || !sets_fit_this_run(*file, name, takes_file_m)) return alone;

  uint64_t set_number = 1;
  if (has_histogram && !takes_file_m) set_number = append_this_run(h, name, file->records() == 0);
  const uint32_t pos = skip_to_first_set(*file, set_number);
  if (!merge_sets_up_to_last(*file, pos, set_number, h, name)) return {false, 0};
  // F beyond the last set merged leaves no set in the count.
  const uint64_t sets = set_number > settings.F ? set_number - settings.F : 0;
  return {true, static_cast<uint32_t>(sets)};
}

}  // namespace vardelix
