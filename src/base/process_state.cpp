#include "base/process_state.h"

namespace vardelix {

Settings settings;
uint32_t sb_byte = 0;
uint32_t sb_bit = 0;

BitSource f1;
BitSource f2;

std::vector<const char*> file_names;

Tuning tuning;

void reset_process_state() {
  settings = Settings{};
  sb_byte = 0;
  sb_bit = 0;
  f1 = BitSource{};
  f2 = BitSource{};
  file_names.clear();
}

}  // namespace vardelix
