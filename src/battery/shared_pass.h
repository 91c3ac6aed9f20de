// The counters of one piece of the stream shared between this thread and one
// helper thread: each takes the next counter not yet taken until none is
// left, so the two cores stay busy whatever each counter costs. The counters
// are independent (each keeps its own state), so which thread runs one does
// not change what it counts.
//
// A piece is begun and ended apart, so that the caller reads the next piece
// while the helper counts this one; and any other work cut into numbered
// parts can be spread over the same threads.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vardelix {

// Runs part(0) .. part(count - 1), each once, in any order and on any of the
// threads at hand, and returns when all have ended.
using SpreadParts = std::function<void(size_t count, const std::function<void(size_t)>& part)>;

// Every part in turn in the calling thread.
void run_parts_in_turn(size_t count, const std::function<void(size_t)>& part);

class SharedPass {
 public:
  using Task = std::function<void(const uint8_t*, size_t)>;
  // helpers: 0 runs every task in the calling thread.
  SharedPass(std::vector<Task> tasks, unsigned helpers);
  ~SharedPass();
  SharedPass(const SharedPass&) = delete;
  SharedPass& operator=(const SharedPass&) = delete;
  // Starts the tasks on p[0..n) in the helpers and returns at once; p must
  // stay as it is until end().
  void begin(const uint8_t* p, size_t n);
  // Takes the tasks of the piece begun that no helper has taken, and
  // returns when all have finished.
  void end();
  // The SpreadParts of these threads; only between pieces.
  void spread(size_t count, const std::function<void(size_t)>& part);

 private:
  void start_round(size_t count, const std::function<void(size_t)>* part);
  void take_parts();
  void wait_round();
  void helper_loop();

  std::vector<Task> tasks_;
  std::function<void(size_t)> piece_part_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable start_, finished_;
  const uint8_t* piece_ = nullptr;
  size_t size_ = 0;
  const std::function<void(size_t)>* part_ = nullptr;
  size_t count_ = 0, next_ = 0, done_ = 0;
  uint64_t round_ = 0;
  bool quit_ = false;
};

}  // namespace vardelix
