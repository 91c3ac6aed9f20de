// A stream that arrives in pieces, read as whole words of 1 to 8 bytes: the
// bytes of a word cut by a piece's end are held until the next piece
// completes it, so that the words are the same wherever the cuts fall.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vardelix {

class WordCarry {
 public:
  explicit WordCarry(unsigned bytes) : bytes_(bytes) {}

  // Hands the words that the piece p[0 .. n) completes to words(q, count),
  // in order (a held word completed first, alone), and holds the bytes
  // after the last whole one.
  template <class Words>
  void feed(const uint8_t* p, size_t n, Words&& words) {
    if (held_ != 0) {
      const size_t take = n < bytes_ - held_ ? n : bytes_ - held_;
      std::memcpy(held_bytes_ + held_, p, take);
      held_ += static_cast<unsigned>(take);
      p += take;
      n -= take;
      if (held_ < bytes_) return;
      held_ = 0;
      words(static_cast<const uint8_t*>(held_bytes_), size_t{1});
    }
    const size_t whole = n / bytes_;
    if (whole != 0) words(p, whole);
    held_ = static_cast<unsigned>(n - whole * bytes_);
    std::memcpy(held_bytes_, p + whole * bytes_, held_);
  }

  // The bytes held: the stream's last bytes, fewer than a word.
  const uint8_t* held_bytes() const { return held_bytes_; }
  unsigned held() const { return held_; }

 private:
  unsigned bytes_;
  uint8_t held_bytes_[8] = {};
  unsigned held_ = 0;
};

}  // namespace vardelix
