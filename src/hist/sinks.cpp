#include "hist/sinks.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hist/histogram.h"
#include "hist/worker_pipe.h"
#include "run/diagnostics.h"
#include "run/process_state.h"

namespace vardelix {

namespace {

// Print lines gather here and leave in large writes.
constexpr size_t kPrintBufferSize = 1 << 20;
constexpr size_t kLongestLine = 22;  // two 10-digit numbers, a blank and a newline
char print_buffer[kPrintBufferSize];
size_t print_used = 0;

// Writes the decimal digits of v ending just before `end`; returns the start.
inline char* format_decimal(uint32_t v, char* end) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace

void flush_print_output() {
  // A worker's lines go to the worker pipe in atomic writes of whole lines.
  const int fd = is_worker ? worker_pipe_write : STDOUT_FILENO;
  size_t done = 0;
  while (done < print_used && fd >= 0) {
    if (pending_signal != 0 && !exit_begun()) {
      // Output blocked and a signal came (a write interrupted after some
      // bytes returns their count, not EINTR): the run ends here, and the
      // lines not yet written go out on the way.
      memmove(print_buffer, print_buffer + done, print_used - done);
      print_used -= done;
      exit_run(pending_signal);
    }
    if (exit_begun() && pending_signal != 0) {
      // Ending on a signal: write what a reader takes now, but never wait
      // long for one that may not come.
      struct pollfd out = {fd, POLLOUT, 0};
      if (poll(&out, 1, 100) <= 0 || (out.revents & POLLOUT) == 0) break;
    }
    size_t len = print_used - done;
    if (is_worker && len > PIPE_BUF) {
      const void* line_end = memrchr(print_buffer + done, '\n', PIPE_BUF);
      len = line_end == nullptr ? PIPE_BUF
                                : static_cast<size_t>(static_cast<const char*>(line_end) - (print_buffer + done)) + 1;
    }
    ssize_t w = write(fd, print_buffer + done, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Lines that cannot be written are dropped; a failure of standard
      // output (a full disk, /dev/full) is reported once.
      if (w < 0 && !is_worker) report_output_failure(errno);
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
  char digits[24];
  char* end = digits + sizeof digits;
  *--end = '\n';
  end = format_decimal(observation.value, end);
  *--end = ' ';
  char* start = format_decimal(observation.index, end);
  size_t len = static_cast<size_t>(digits + sizeof digits - start);
  memcpy(print_buffer + print_used, start, len);
  print_used += len;
}

void print_block(const uint8_t* values, size_t n) {
  // The index is kept as decimal digits and counted up in place; each line
  // copies a fixed 16 bytes of them (the buffers leave room for that) and
  // moves on by the digits' length. The last digit lives in a register and is
  // patched into the line, so the digits in memory change only every tenth
  // line (a wide load right after a byte store to the same place stalls).
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char index[32] = {};
  char* const end = index + 16;
  char* first = format_decimal(observation.index, end);
  unsigned last = static_cast<unsigned>(end[-1] - '0');
  size_t x = 0;
  while (x < n) {
    if (print_used > kPrintBufferSize - kLongestLine * 64 - 16) flush_print_output();
    size_t stop = n - x < 64 ? n : x + 64;
    char* out = print_buffer + print_used;
    for (; x < stop; ++x) {
      memcpy(out, first, 16);
      out += end - first;
      out[-1] = static_cast<char>('0' + last);
      *out++ = ' ';
      unsigned v = values[x];
      if (v < 10) {
        *out++ = static_cast<char>('0' + v);
      } else if (v < 100) {
        memcpy(out, kPairs + 2 * v, 2);
        out += 2;
      } else {
        *out++ = static_cast<char>('0' + v / 100);
        memcpy(out, kPairs + 2 * (v % 100), 2);
        out += 2;
      }
      *out++ = '\n';
      if (++last == 10) {
        last = 0;
        end[-1] = '0';
        char* digit = end - 2;
        while (digit >= first && *digit == '9') *digit-- = '0';
        if (digit < first) {
          *digit = '1';
          first = digit;
        } else {
          ++*digit;
        }
      }
    }
    print_used = static_cast<size_t>(out - print_buffer);
  }
  observation.index += static_cast<uint32_t>(n);
}

void histogram_sink() { histogram->observe(observation.value); }

}  // namespace vardelix
