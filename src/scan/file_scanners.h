// The four scanners of input files: each maps one file into f1, emits one
// Observation per window of the window rule, and releases the mapping.
#pragma once

namespace vardelix {

using FileScanner = void (*)(const char* name);

void file_windows_to_eb(const char* name);  // windows of m bits, none ending past eb
void file_windows(const char* name);        // windows of m bits to the end of the file
void file_range_to_eb(const char* name);    // one window [sb, eb), only when the file holds it
void file_range(const char* name);          // one window [sb, end of file)

FileScanner choose_file_scanner(bool end_given, bool has_m);

}  // namespace vardelix
