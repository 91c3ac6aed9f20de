#include "scan/stdin_scanners.h"

#include "scan/input_extent.h"

namespace vardelix {

void scan_stdin(const ScanRule& rule) {
  ChunkSource source = stdin_source();
  scan_chunks(source, rule);
  note_input("standard input", source.delivered);
}

}  // namespace vardelix
