// The threads of a transform's helper process: how many it may run, FFTW's
// own threads for its plans, and a loop cut among threads.
#pragma once
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace vardelix {

// The processors a helper process may run on, at most 8 (1 under a limit on
// address space: each thread's stack takes some).
unsigned helper_threads();

// In the blocked transform's helper process, before its first plan: FFTW's
// plans run on the helper's processors (measured on two: blocked rings of
// 2^28 and 2^30 bits 1.3 and 1.6 times faster; a direct transform of 2^27
// points no faster, and 0.5 GiB larger, so it keeps one). Only a helper's
// plans are threaded: the parent never starts FFTW's threads, so none is
// lost in a fork.
void plan_with_threads();

// body(begin, end) over [0, count), cut into one part a thread (this one
// runs the last) when count reaches `threads_from` (loops over spectra of
// millions of points); in this thread alone below it.
template <class Body>
void parallel_for(uint64_t count, unsigned threads, uint64_t threads_from, Body body) {
  if (threads <= 1 || count < threads_from) {
    body(uint64_t{0}, count);
    return;
  }
  std::vector<std::thread> others;
  const uint64_t part = (count + threads - 1) / threads;
  for (unsigned t = 0; t + 1 < threads; ++t) {
    const uint64_t begin = t * part, end = begin + part < count ? begin + part : count;
    if (begin >= end) continue;
    try {
      others.emplace_back(body, begin, end);
    } catch (const std::system_error&) {
      body(begin, end);  // no thread to be had: this one does the part
    }
  }
  const uint64_t last = (threads - 1) * part;
  if (last < count) body(last, count);
  for (std::thread& other : others) other.join();
}

}  // namespace vardelix
