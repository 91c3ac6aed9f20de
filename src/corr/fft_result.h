// What a correlation by FFT hands back: every value of the run, or the
// reason there are none.
#pragma once
#include <cstdint>

namespace vardelix {

// Owns the values (an array of the transforms' memory) and releases them
// when it goes. Moves, does not copy.
class FftResult {
 public:
  FftResult() = default;
  FftResult(FftResult&& other) noexcept;
  FftResult& operator=(FftResult&& other) noexcept;
  FftResult(const FftResult&) = delete;
  FftResult& operator=(const FftResult&) = delete;
  ~FftResult() { release(); }

  // Whether the values are there: every one exact.
  bool exact() const { return values_ != nullptr; }

  // Why there are no values ("" while there are, or before any run).
  const char* fallback_reason() const { return reason_; }

  // The value at shift s (a shift of the run: below l). Needs exact().
  uint32_t at(uint64_t s) const {
    uint64_t k = s % period_;
    if (halved_ && k > period_ / 2) k = period_ - k;
    return values_[k];
  }

  // Frees the values; exact() is false afterwards.
  void release();

  // For the transforms: takes `values` (count of them, from alloc_array),
  // repeating every `period` shifts and, when `halved`, symmetric about
  // period / 2 with the upper half left out.
  void keep(uint32_t* values, uint64_t count, uint64_t period, bool halved);

  // For the transforms: no values, for the reason given (printf format).
  void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  uint32_t* values_ = nullptr;
  uint64_t count_ = 0;
  uint64_t period_ = ~uint64_t{0};
  bool halved_ = false;
  char reason_[160] = "";
};

}  // namespace vardelix
