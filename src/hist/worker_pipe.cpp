#include "hist/worker_pipe.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hist/histogram.h"
#include "hist/observation.h"
#include "run/diagnostics.h"

namespace vardelix {

int worker_pipe_read = -1;
int worker_pipe_write = -1;

namespace {

// A write of at most PIPE_BUF bytes is atomic: records of different workers
// interleave only at record boundaries.
constexpr size_t kBatchRecords = PIPE_BUF / sizeof(Observation);
Observation batch[kBatchRecords];
size_t batch_used = 0;

void write_batch() {
  const char* p = reinterpret_cast<const char*>(batch);
  size_t left = batch_used * sizeof(Observation);
  while (left > 0) {
    ssize_t w = write(worker_pipe_write, p, left);
    if (w < 0 && errno == EINTR) {
      at_safe_point();
      continue;
    }
    if (w <= 0) break;  // the reader is gone; the records are lost
    p += w;
    left -= static_cast<size_t>(w);
  }
  batch_used = 0;
}

}  // namespace

void open_worker_pipe() {
  int fds[2];
  if (pipe(fds) != 0) exit_run(-errno);
  worker_pipe_read = fds[0];
  worker_pipe_write = fds[1];
}

void worker_pipe_put() {
  batch[batch_used++] = observation;
  if (batch_used == kBatchRecords) write_batch();
}

void close_worker_pipe_writer() {
  if (batch_used > 0) write_batch();
  close(worker_pipe_write);
  worker_pipe_write = -1;
}

int fork_worker(unsigned w) {
  // Nothing buffered may be inherited, or it would be written twice.
  flush_print_output();
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) exit_run(-errno);
  if (pid == 0) {
    is_worker = true;
    close(worker_pipe_read);
    worker_pipe_read = -1;
    free(worker_ids);
    worker_ids = nullptr;
    delete histogram;
    histogram = nullptr;
    batch_used = 0;
    return 0;
  }
  worker_ids[w] = pid;
  return pid;
}

void drain_worker_pipe() {
  close(worker_pipe_write);
  worker_pipe_write = -1;
  // Read in large pieces; a record split across two reads is joined.
  constexpr size_t kReadSize = 1 << 16;
  alignas(8) static char buffer[kReadSize + sizeof(Observation)];
  size_t carried = 0;
  for (;;) {
    wait_readable(worker_pipe_read);
    ssize_t got = read(worker_pipe_read, buffer + carried, kReadSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // a read error ends the draining like end of file
    }
    if (got == 0) break;
    size_t have = carried + static_cast<size_t>(got);
    size_t whole = have / sizeof(Observation);
    for (size_t r = 0; r < whole; ++r) {
      memcpy(&observation, buffer + r * sizeof(Observation), sizeof(Observation));
      current_sink();
      at_safe_point();
    }
    carried = have - whole * sizeof(Observation);
    if (carried > 0) memmove(buffer, buffer + whole * sizeof(Observation), carried);
  }
  close(worker_pipe_read);
  worker_pipe_read = -1;
}

}  // namespace vardelix
