// The print sink's lines "index value\n" for a block of consecutive windows,
// formatted in bulk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vardelix {

// The most a line takes: two 10-digit numbers, a blank and a newline.
constexpr size_t kLongestLine = 22;
// Bytes past the last line that format_lines may overwrite with scratch.
constexpr size_t kFormatSlack = 64;

// Writes the decimal digits of v ending just before `end`; returns the start.
inline char* format_decimal(uint32_t v, char* end) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes the one line "index value\n" to out (room for kLongestLine bytes)
// and returns its end.
inline char* format_line(char* out, uint32_t index, uint32_t value) {
  char line[kLongestLine];
  char* end = line + sizeof line;
  *--end = '\n';
  end = format_decimal(value, end);
  *--end = ' ';
  char* start = format_decimal(index, end);
  const size_t len = static_cast<size_t>(line + sizeof line - start);
  memcpy(out, start, len);
  return out + len;
}

// Writes the lines of windows index, index + 1, ..., index + n - 1 with the
// values values[0..n) to out and returns the end of the text. out must have
// room for n * kLongestLine + kFormatSlack bytes; index + n - 1 must not pass
// 4294967295. Lines of ten consecutive indexes that share all but their last
// digit and whose values have one width are assembled in wide registers:
// byte permutes where the processor has them (AVX-512 VBMI, when the
// tuning's kernel level runs at avx512), byte shuffles at the avx2 level
// (and at avx512 without VBMI).
char* format_lines(char* out, uint32_t index, const uint8_t* values, size_t n);

// The same for values of any size (32 bits each).
char* format_lines_wide(char* out, uint32_t index, const uint32_t* values, size_t n);

// The same with plain digit arithmetic only; tests compare against it.
char* format_lines_plain(char* out, uint32_t index, const uint8_t* values, size_t n);

}  // namespace vardelix
