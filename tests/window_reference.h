// A direct, bit-by-bit statement of the window rule, against which the
// scanners' results are checked. Deliberately slow and simple: it shares no
// code with the program.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vardelix::testing {

// Input bit p of a byte string; with reversed (-w) the most significant bit of
// each byte comes first.
inline bool input_bit(const std::string& bytes, uint64_t p, bool reversed) {
  unsigned byte = static_cast<unsigned char>(bytes[p / 8]);
  unsigned shift = reversed ? 7 - p % 8 : p % 8;
  return (byte >> shift) & 1;
}

inline uint32_t ones_in(const std::string& bytes, uint64_t a, uint64_t b, bool reversed) {
  uint32_t n = 0;
  for (uint64_t p = a; p < b; ++p) n += input_bit(bytes, p, reversed);
  return n;
}

enum class InputKind { kStdin, kFile };

constexpr uint64_t kNoEnd = ~0ull;  // no -E

struct WindowRule {
  uint64_t sb = 0;
  uint32_t m = 0;                 // 0: one range
  uint64_t j = 0;
  uint64_t eb = kNoEnd;           // -E
  bool reversed = false;          // -w
};

// The values of the Observations one input yields, in order.
inline std::vector<uint32_t> reference_values(const std::string& bytes, const WindowRule& r, InputKind kind) {
  const uint64_t total = 8 * uint64_t{bytes.size()};
  std::vector<uint32_t> values;
  if (r.m != 0) {
    for (uint64_t s = r.sb;; s += r.m + r.j) {
      uint64_t e = s + r.m;
      if (e > total || e > r.eb) break;
      values.push_back(ones_in(bytes, s, e, r.reversed));
    }
    return values;
  }
  if (kind == InputKind::kStdin) {
    // Emitted when the input reaches the begin bit's byte; cut at the end of input.
    if (bytes.size() <= r.sb / 8) return values;
    uint64_t end = std::min(r.eb, total);
    values.push_back(ones_in(bytes, r.sb, end, r.reversed));
    return values;
  }
  // Files: with an end bit, only when the file holds every byte of the range.
  if (r.eb != kNoEnd) {
    if (bytes.size() >= (r.eb + 7) / 8) values.push_back(ones_in(bytes, r.sb, r.eb, r.reversed));
  } else if (total > r.sb) {
    values.push_back(ones_in(bytes, r.sb, total, r.reversed));
  }
  return values;
}

// Print-sink lines for these values, numbered from first_index.
inline std::string print_lines(const std::vector<uint32_t>& values, uint32_t first_index = 0) {
  std::string out;
  for (uint32_t v : values) out += std::to_string(first_index++) + " " + std::to_string(v) + "\n";
  return out;
}

// The command-line arguments that select a rule.
inline std::vector<std::string> rule_args(const WindowRule& r) {
  std::vector<std::string> args;
  if (r.sb != 0) args.insert(args.end(), {"-B", std::to_string(static_cast<int32_t>(r.sb))});
  if (r.m != 0) args.insert(args.end(), {"-m", std::to_string(r.m)});
  if (r.j != 0) args.insert(args.end(), {"-j", std::to_string(static_cast<int32_t>(r.j))});
  if (r.eb != kNoEnd) args.insert(args.end(), {"-E", std::to_string(static_cast<int32_t>(r.eb))});
  if (r.reversed) args.push_back("-w");
  return args;
}

}  // namespace vardelix::testing
