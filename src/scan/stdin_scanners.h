// The four scanners of standard input: chunks are read into f1's work buffer
// and counted where they were read; a window's count is carried across chunk
// boundaries and unwanted bytes are skipped by reading past them.
#pragma once
#include <cstddef>

namespace vardelix {

using StdinScanner = void (*)();

void stdin_windows_to_eb();
void stdin_windows();
void stdin_range_to_eb();
void stdin_range();

StdinScanner choose_stdin_scanner(bool end_given, bool has_m);

}  // namespace vardelix
