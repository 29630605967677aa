// The file-change watch on inotify; see kqueue.h.
#include "native/platform/kqueue.h"

#include <cerrno>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace omb::platform::kqueue {

// Watches an open file for writes through a non-blocking inotify descriptor, which watch_file
// creates and poll_events checks and empties.
int watch_file(int fd) {
  const int queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (queue < 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::inotify_add_watch(queue, path.c_str(), IN_MODIFY) < 0) {
    // close() may overwrite errno, and the caller is to see why the watch failed.
    const int error = errno;
    ::close(queue);
    errno = error;
    return -1;
  }
  return queue;
}

int poll_events(int queue) {
  pollfd p{queue, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return -1;
  if (ready == 0) return 0;
  alignas(inotify_event) char buffer[4096];
  // Reads until the queue is empty (EAGAIN); an event left behind would make the next poll report
  // the same change again.
  for (;;) {
    const ssize_t n = ::read(queue, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    break;
  }
  return 1;
}

}  // namespace omb::platform::kqueue
