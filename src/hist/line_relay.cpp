#include "hist/line_relay.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hist/line_format.h"
#include "hist/sinks.h"
#include "run/diagnostics.h"

namespace vardelix {

bool takes_whole_writes(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  struct stat null;
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev;
}

void relay_lines(const int* fds, uint32_t count) {
  // A worker's text after its last newline so far: less than one line.
  struct Pending {
    char text[kLongestLine];
    size_t used;
  };
  auto* pending = static_cast<Pending*>(calloc(count, sizeof(Pending)));
  auto* polls = static_cast<struct pollfd*>(calloc(count, sizeof(struct pollfd)));
  if (pending == nullptr || polls == nullptr) exit_on_error(ENOMEM);
  for (uint32_t w = 0; w < count; ++w) polls[w] = {fds[w], POLLIN, 0};
  // Each piece is read behind room for the pending text, which is put
  // right before it.
  constexpr size_t kPiece = 1 << 20;
  static char buffer[kLongestLine + kPiece];
  char* const piece = buffer + kLongestLine;
  uint32_t open = count;
  while (open > 0) {
    at_safe_point();
    // The time-out bounds the wait for a signal that slips in before poll.
    int ready = poll(polls, count, 100);
    at_safe_point();
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (uint32_t w = 0; w < count; ++w) {
      if (polls[w].fd < 0 || polls[w].revents == 0) continue;
      ssize_t got = read(polls[w].fd, piece, kPiece);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The end (or a read error, treated alike): a worker that died
        // mid-line leaves that line unprinted.
        close(polls[w].fd);
        polls[w].fd = -1;
        --open;
        continue;
      }
      char* start = piece - pending[w].used;
      memcpy(start, pending[w].text, pending[w].used);
      char* end = piece + got;
      const void* last = memrchr(start, '\n', static_cast<size_t>(end - start));
      char* cut = last == nullptr ? start : static_cast<char*>(const_cast<void*>(last)) + 1;
      if (end - cut > static_cast<ptrdiff_t>(kLongestLine)) cut = end;  // not print lines: passed on as they are
      print_text(start, static_cast<size_t>(cut - start));
      pending[w].used = static_cast<size_t>(end - cut);
      memcpy(pending[w].text, cut, pending[w].used);
    }
  }
  free(pending);
  free(polls);
}

}  // namespace vardelix
