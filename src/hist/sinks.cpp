#include "hist/sinks.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hist/histogram.h"
#include "hist/line_format.h"
#include "hist/line_relay.h"
#include "hist/worker_pipe.h"
#include "run/diagnostics.h"
#include "run/process_state.h"

namespace vardelix {

namespace {

// Print lines gather here and leave in large writes. A worker that relays
// through the parent heads each write with the length of the text (see
// hist/line_relay.h), in the bytes before the buffer.
constexpr size_t kPrintBufferSize = 1 << 20;
alignas(8) char print_area[kRelayHeader + kPrintBufferSize];
char* const print_buffer = print_area + kRelayHeader;
size_t print_used = 0;

}  // namespace

void flush_print_output() {
  // A worker's lines go to standard output or its own pipe, each buffer of
  // whole lines in one write.
  const int fd = is_worker ? worker_text_output() : STDOUT_FILENO;
  const bool headed = is_worker && worker_text_relayed() && print_used > 0;
  const char* text = print_buffer;
  size_t total = print_used;
  if (headed) {
    const uint64_t length = print_used;
    memcpy(print_area, &length, sizeof length);
    text = print_area;
    total += kRelayHeader;
  }
  size_t done = 0;
  while (done < total && fd >= 0) {
    if (pending_signal != 0 && !exit_begun()) {
      // Output blocked and a signal came (a write interrupted after some
      // bytes returns their count, not EINTR): the run ends here, and the
      // lines not yet written go out on the way (not from a relaying worker,
      // whose block is already begun).
      if (headed) {
        print_used = 0;
      } else {
        memmove(print_buffer, print_buffer + done, print_used - done);
        print_used -= done;
      }
      exit_run(pending_signal);
    }
    if (exit_begun() && pending_signal != 0) {
      // Ending on a signal: write what a reader takes now, but never wait
      // long for one that may not come.
      struct pollfd out = {fd, POLLOUT, 0};
      if (poll(&out, 1, 100) <= 0 || (out.revents & POLLOUT) == 0) break;
    }
    ssize_t w = write(fd, text + done, total - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Lines that cannot be written are dropped; a failure of standard
      // output (a full disk, /dev/full, the file size limit) is reported
      // once.
      if (w < 0 && !is_worker) report_output_failure(errno);
      // A worker's failure reaches the parent, which reports it.
      if (w < 0 && is_worker && errno != EPIPE) worker_output_failed(errno);
      break;
    }
    done += static_cast<size_t>(w);
  }
  print_used = 0;
}

void print_text(const char* text, size_t len) {
  while (len > 0) {
    if (print_used == kPrintBufferSize) flush_print_output();
    size_t piece = kPrintBufferSize - print_used < len ? kPrintBufferSize - print_used : len;
    memcpy(print_buffer + print_used, text, piece);
    print_used += piece;
    text += piece;
    len -= piece;
  }
}

void print_sink() {
  if (print_used > kPrintBufferSize - kLongestLine) flush_print_output();
  char* end = format_line(print_buffer + print_used, observation.index, observation.value);
  print_used = static_cast<size_t>(end - print_buffer);
}

void print_block(const uint8_t* values, size_t n) {
  constexpr size_t kLinesPerStep = 4096;
  for (size_t x = 0; x < n;) {
    size_t k = n - x < kLinesPerStep ? n - x : kLinesPerStep;
    if (print_used > kPrintBufferSize - k * kLongestLine - kFormatSlack) flush_print_output();
    char* end = format_lines(print_buffer + print_used, observation.index + static_cast<uint32_t>(x), values + x, k);
    print_used = static_cast<size_t>(end - print_buffer);
    x += k;
  }
  observation.index += static_cast<uint32_t>(n);
}

void histogram_sink() { histogram->observe(observation.value); }

}  // namespace vardelix
