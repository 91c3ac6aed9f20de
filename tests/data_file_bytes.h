// The bytes of the data file vardelix.dat, written out independently of the
// program: 8-byte records of two little-endian 32-bit words, count then
// value, grouped in observation sets, each headed by a record of the set's
// record count (header included) and m.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vardelix::testing {

struct SetEntry {
  uint32_t count;
  uint32_t value;
  bool operator==(const SetEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SetEntry& e) {
  return os << "(" << e.count << ", " << e.value << ")";
}

inline void append_word(std::string& bytes, uint32_t word) {
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(word >> (8 * b) & 0xFF));
}

// Records as they stand, no header added: any sequence of elements with the
// fields count and value.
template <class Records>
std::string encode_records(const Records& records) {
  std::string bytes;
  for (const auto& r : records) {
    append_word(bytes, r.count);
    append_word(bytes, r.value);
  }
  return bytes;
}

// One observation set: its header, then the (count, value) entries.
inline std::string observation_set(uint32_t m, const std::vector<SetEntry>& entries) {
  std::vector<SetEntry> all{{static_cast<uint32_t>(entries.size() + 1), m}};
  all.insert(all.end(), entries.begin(), entries.end());
  return encode_records(all);
}

// The records of a file's bytes, headers included; a partial record at the
// end is left out.
inline std::vector<SetEntry> decode_records(const std::string& bytes) {
  auto word = [&bytes](size_t at) {
    uint32_t w = 0;
    for (int b = 3; b >= 0; --b) w = w << 8 | static_cast<uint8_t>(bytes[at + b]);
    return w;
  };
  std::vector<SetEntry> records;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) records.push_back({word(at), word(at + 4)});
  return records;
}

// The number of whole observation sets of m that the bytes hold, or -1 when
// they are not a sequence of whole sets of m (a torn or foreign file).
inline int whole_sets(const std::string& bytes, uint32_t m) {
  if (bytes.size() % 8 != 0) return -1;
  std::vector<SetEntry> records = decode_records(bytes);
  int sets = 0;
  for (size_t at = 0; at < records.size(); ++sets) {
    if (records[at].count == 0 || records[at].value != m || records[at].count > records.size() - at) return -1;
    at += records[at].count;
  }
  return sets;
}

}  // namespace vardelix::testing
