// What the inputs scanned in this process held: how many were read and how
// many bytes they gave. A run that counted no window at all says why with it.
#pragma once
#include <cstdint>

namespace vardelix {

struct InputExtent {
  uint32_t inputs = 0;         // inputs read (a file that could not be used is not one)
  uint64_t bytes = 0;          // their bytes, in all
  const char* name = nullptr;  // the last one's name
};

// Adds one input that was read: a file's size, or what standard input or a
// device delivered.
void note_input(const char* name, uint64_t bytes);

const InputExtent& input_extent();

}  // namespace vardelix
