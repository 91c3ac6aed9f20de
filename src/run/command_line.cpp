#include "run/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/process_state.h"

namespace vardelix {

uint32_t parse_integer(const char* text) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    value = value * 10 + (*p++ - '0');
    if (value > (int64_t{1} << 32)) value = int64_t{1} << 32;  // beyond clamping range either way
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

double parse_double(const char* text) { return strtod(text, nullptr); }

void print_usage() {
  fputs("vardelix v.1.122 - statistics of bits in binary data\n"
        "Usage: vardelix [-acdepsw] [-n threads ] [-b buffer_size_bytes]\n"
        "\t[-B begin_bit] [-E end_bit] [-m m_bits_len] [-l c_bits_len]\n"
        "\t[-F first_result_set] [-L last_result_set] [-i interval_bits]\n"
        "\t[-o offs_bits] [-j jump_bits] [-P probability]\n"
        "\t[-G factor] [file1] [file2]\n",
        stderr);
}

namespace {

bool apply_option(char letter, const char* value) {
  uint32_t number = parse_integer(value);
  switch (letter) {
    case 'b': {
      int32_t signed_value = static_cast<int32_t>(number);
      uint32_t size = signed_value < 0 ? 2147483647u : (number < 8192 ? 8192u : number);
      if (f1.m == 0) {
        f1.m = size;
      } else {
        f2.m = size;
      }
      return true;
    }
    case 'i': settings.i = number; return number != 0;
    case 'j': settings.j = number; return number != 0;
    case 'm': settings.m = number; return number != 0;
    case 'l': settings.l = number; return number != 0;
    case 'o': settings.o = number; return number != 0;
    case 'F': settings.F = number; return number != 0;
    case 'L': settings.L = number; return number != 0;
    case 'B': {
      BitSource& s = f1.begin_given ? f2 : f1;
      s.sb = number;
      s.i = number;
      s.begin_given = true;
      return true;
    }
    case 'E': {
      BitSource& s = f1.end_given ? f2 : f1;
      s.eb = number;
      s.end_given = true;
      return true;
    }
    case 'P': settings.P = parse_double(value); return settings.P > 0 && settings.P <= 1;
    case 'G': settings.G = number; return number == 1 || number == 2;
    case 'n': settings.n = number > 512 ? 512 : number; return number != 0;
    default: return false;
  }
}

bool validate() {
  if (f1.end_given) {
    if (f1.sb >= f1.eb) return false;
    if (!settings.c && static_cast<uint32_t>(f1.sb + settings.m) > f1.eb) return false;
  }
  if (settings.c && f2.end_given && f2.sb >= f2.eb) return false;
  if (settings.F > settings.L) return false;
  if (settings.c && file_names.size() > 2) return false;
  if (!settings.c) {
    if (settings.o != 0 || settings.l != 0 || settings.i != 0) return false;
    if ((settings.histogram_options() || settings.j != 0) && settings.m == 0) return false;
  }
  return true;
}

}  // namespace

bool parse_command_line(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    if (arg[0] != '-') {
      file_names.push_back(arg);
      continue;
    }
    for (const char* p = arg + 1; *p != '\0'; ++p) {
      switch (*p) {
        case 'a': settings.flags |= kFlagAppend; continue;
        case 'p': settings.flags |= kFlagPrint; continue;
        case 's': settings.flags |= kFlagSummary; continue;
        case 'e': settings.flags |= kFlagEnergy; continue;
        case 'c': settings.c = true; continue;
        case 'w': settings.w = true; continue;
        case 'd': settings.d = true; continue;
        default: break;
      }
      // Every other letter takes the next argument, whatever it looks like,
      // and the rest of the cluster is ignored.
      if (a + 1 >= argc) return false;
      if (!apply_option(*p, argv[++a])) return false;
      break;
    }
  }
  return validate();
}

void apply_defaults() {
  if (f1.m == 0) {
    f1.m = f2.m = 67108864;
  } else if (f2.m == 0) {
    f2.m = f1.m;
  }
  // 2147483647 rounds to 2147483648, which still fits 32 bits.
  f1.m = static_cast<uint32_t>((uint64_t{f1.m} + 7) / 8 * 8);
  f2.m = static_cast<uint32_t>((uint64_t{f2.m} + 7) / 8 * 8);
  sb_byte = f1.sb / 8;
  sb_bit = f1.sb % 8;
}

}  // namespace vardelix
