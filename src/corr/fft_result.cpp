/*
 * Owns one mapped value array at a time: keeping, failing and move assignment each release the old
 * one before changing state.
 */
#include "corr/fft_result.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "corr/fft_memory.h"

namespace vardelix {

// The member defaults apply first, so the assignment's release finds a null pointer.
FftResult::FftResult(FftResult&& other) noexcept { *this = std::move(other); }

FftResult& FftResult::operator=(FftResult&& other) noexcept {
  if (this == &other) return *this;
  release();
  values_ = std::exchange(other.values_, nullptr);
  count_ = std::exchange(other.count_, 0);
  period_ = other.period_;
  halved_ = other.halved_;
  memcpy(reason_, other.reason_, sizeof reason_);
  return *this;
}

// Unmapping takes its length from count_, so this must run before count_ changes; the pointer is
// nulled, making repeat calls harmless.
void FftResult::release() { free_array(values_, count_); }

void FftResult::keep(uint32_t* values, uint64_t count, uint64_t period, bool halved) {
  release();
  values_ = values;
  count_ = count;
  period_ = period;
  halved_ = halved;
  reason_[0] = '\0';
}

void FftResult::fail(const char* format, ...) {
  release();
  va_list args;
  va_start(args, format);
  // Longer reasons are cut to 159 characters.
  vsnprintf(reason_, sizeof reason_, format, args);
  va_end(args);
}

}  // namespace vardelix
