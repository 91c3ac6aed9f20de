// The helper process of a large transform: FFTW cannot be interrupted, so a
// transform above a size runs in a forked child while this process waits on
// a pipe, where a terminating signal still ends the run at once; a helper
// that runs out of memory or dies only sends the run to the fallback.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "corr/fft_result.h"

namespace vardelix {

// What a helper process sends first.
enum HelperCode : char { kInexact = 0, kExact = 1, kNoMemory = 2 };

struct Helper {
  pid_t pid;
  int fd;  // the read end of the pipe from the helper
};

// Forks a helper that runs `body` on the write end of a pipe, dies with its
// parent, has the terminating signals' default actions and ends by SIGABRT
// when memory runs out (never through the parent's exit path).
Helper start_helper(const std::function<void(int)>& body);

// Reads exactly `bytes` from the helper; false at an early end. While it
// waits, the progress line is kept and a signal ends the run.
bool read_from_helper(int fd, void* to, uint64_t bytes);

// Reads the helper's code; false, with the reason in `result`, unless it is
// kExact. `died`: nothing came.
bool read_helper_code(const Helper& helper, bool& died, FftResult& result);

// Waits for the helper; `failed`: it did not send all it should have, and
// the reason in `result` names how it ended.
void finish_helper(const Helper& helper, bool failed, FftResult& result);

}  // namespace vardelix
