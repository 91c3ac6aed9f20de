#include "scan/input_extent.h"

namespace vardelix {

namespace {
InputExtent extent;
}  // namespace

void note_input(const char* name, uint64_t bytes) {
  ++extent.inputs;
  extent.bytes += bytes;
  extent.name = name;
}

const InputExtent& input_extent() { return extent; }

}  // namespace vardelix
