#include "hist/data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "run/diagnostics.h"
#include "run/settings.h"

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

}  // namespace

// Appends this run's set as one write under an exclusive lock, so that
// concurrent runs' sets land whole one after another. Returns false when the
// set is not stored; the file then holds what it held before.
//
// When the file held nothing at the copy, another run may have created it
// since, with another m: its first header is checked again under the lock,
// so that one file never mixes microstate sizes.
bool append_set(const char* name, const std::vector<uint8_t>& bytes, bool recheck_first_header) {
  int fd = lock_data_file(name, O_WRONLY | O_CREAT | O_APPEND, LOCK_EX);
  if (fd < 0) {
    diagnostic("open(%s,O_WRONLY|O_CREAT|O_APPEND): %s\n", name, strerror(errno));
    return false;
  }
  struct stat st;
  bool have_length = fstat(fd, &st) == 0;
  if (recheck_first_header && have_length && st.st_size > 0) {
    // The lock is held on fd; a second descriptor reads the header.
    uint8_t header[kDataRecordBytes];
    int reader = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool read_header = reader >= 0 && pread(reader, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    if (reader >= 0) close(reader);
    if (st.st_size % kDataRecordBytes != 0 || st.st_size <= static_cast<off_t>(kDataRecordBytes) || !read_header) {
      close(fd);
      diagnostic("invalid %s file\n", name);
      return false;
    }
    uint32_t file_m = load_le32(header + 4);
    if (file_m != settings.m) {
      close(fd);
      diagnostic("m=%lu value from %s does not match m=%lu\n", static_cast<unsigned long>(file_m), name,
                 static_cast<unsigned long>(settings.m));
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
  if (have_length) {
    int ignored = ftruncate(fd, st.st_size);
    (void)ignored;
  }
  close(fd);
  diagnostic("write(%s,%lu): %s\n", name, static_cast<unsigned long>(bytes.size()), strerror(err));
  return false;
}


int map_data_file(const char* name, BitSource& source) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kDataFileUnmapped;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    diagnostic("fstat(\"%s\"): %s\n", name, strerror(err));
    return kDataFileUnmapped;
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
  uint32_t length = static_cast<uint32_t>(st.st_size);
  // An empty file fails here: a mapping of length 0 is refused.
  void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) {
    int err = errno;
    close(fd);
    diagnostic("mmap(0,%lu,PROT_READ,MAP_PRIVATE,\"%s\",0): %s\n", static_cast<unsigned long>(length), name,
               strerror(err));
    return kDataFileUnmapped;
  }
  close(fd);
  source.map_base = static_cast<const uint8_t*>(base);
  source.map_end = source.map_base + length;
  source.length = length;
  return 0;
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

MergeOutcome merge_observation_sets() {
  const char* name = kDataFileName;
  Histogram& h = *histogram;
  const bool has_histogram = h.count() > 1;
  const MergeOutcome alone = has_histogram ? MergeOutcome{true, 1} : MergeOutcome{false, 0};
  if (has_histogram && (settings.flags & kFlagAppend) == 0) return alone;

  // Held while the file is copied, so that no append is seen half-done.
  int lock_fd = lock_data_file(name, O_RDONLY, LOCK_SH);
  auto unlock = [&lock_fd] {
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
  };
  int mapped = map_data_file(name, f1);
  uint32_t records = 0;
  bool append = has_histogram;
  if (mapped == kDataFileTooLong) {
    unlock();
    diagnostic("invalid %s file\n", name);
    return alone;
  }
  if (mapped != 0) {
    unlock();
    if (!has_histogram) return alone;
  } else {
    uint32_t length = f1.length;
    if (length % kDataRecordBytes != 0 || length <= kDataRecordBytes) {
      release_mapping(f1);
      unlock();
      diagnostic("invalid %s file\n", name);
      return alone;
    }
    uint8_t* copy = work_buffer_of_at_least(length);
    memcpy(copy, f1.map_base, length);
    release_mapping(f1);
    unlock();
    records = length / kDataRecordBytes;
  }
  FileCopy file(reinterpret_cast<const uint8_t*>(f1.buffer), records);
  if (records > 0) {
    if (!file.sets_are_whole()) {
      diagnostic("invalid %s file\n", name);
      return alone;
    }
    uint32_t file_m = file[0].value;
    if (settings.m == 0) {
      // Only a run that gathered nothing lacks m: it takes the file's.
      settings.m = file_m;
      append = false;
    } else if (file_m != settings.m) {
      diagnostic("m=%lu value from %s does not match m=%lu\n", static_cast<unsigned long>(file_m), name,
                 static_cast<unsigned long>(settings.m));
      return alone;
    }
  }

  // Kept wide, so that the running set number can never wrap.
  uint64_t set_number = 1;
  if (append) {
    std::vector<DataRecord> set = observation_set_records(h, settings.m);
    h.entries()[0] = HistEntry{set[0].count, set[0].value};
    // Once stored, this run's set is set 1 and the stored sets count from 2.
    if (append_set(name, encode_set(set), records == 0)) set_number = 2;
  }

  uint32_t pos = 0;
  while (pos < records && set_number < settings.F) {
    pos += file[pos].count;
    ++set_number;
  }
  while (pos < records && set_number <= settings.L) {
    DataRecord header = file[pos];
    if (header.value != settings.m) {
      h.discard();
      diagnostic("m=%lu value from %s does not match m=%lu\n", static_cast<unsigned long>(header.value), name,
                 static_cast<unsigned long>(settings.m));
      return {false, 0};
    }
    ++set_number;
    uint32_t end = pos + header.count;
    for (uint32_t r = pos + 1; r < end; ++r) {
      DataRecord record = file[r];
      // A count of 0 adds nothing; as a new entry it would claim a value
      // that was never observed.
      if (record.count != 0) h.merge(record.value, record.count);
    }
    pos = end;
  }
  // F beyond the last set merged leaves no set in the count.
  uint64_t sets = set_number > settings.F ? set_number - settings.F : 0;
  return {true, static_cast<uint32_t>(sets)};
}

}  // namespace vardelix
