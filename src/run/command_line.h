// Turns the command line into the Settings, f1, f2 and the file-name list
// (base/process_state.h), and checks it.
#pragma once
#include <cstdint>

namespace vardelix {

// Reads like C's atoi, clamped to the signed 32-bit range and stored unsigned
// (minus one becomes 4294967295).
uint32_t parse_integer(const char* text);
// Reads like strtod.
double parse_double(const char* text);

// Parses and validates; false when the usage text is due.
bool parse_command_line(int argc, char** argv);

// The usage text on standard error.
void print_usage();

// Fills in the buffer sizes and sb_byte / sb_bit.
void apply_defaults();

}  // namespace vardelix
