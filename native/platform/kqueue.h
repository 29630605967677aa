// Stand-in for a kernel event queue watching one open file for writes (a vnode filter with write,
// extend and revoke events, added with clear). Here it is an inotify instance watching the file the
// descriptor refers to (through /proc/self/fd/N, so a rename or a removed name does not matter) for
// IN_MODIFY only: attribute events would also fire when one of the file's hard links is removed.
// Polled without blocking; a poll consumes every pending event. Thread-safe (plain system calls).
#pragma once

namespace omb::platform::kqueue {

// A non-blocking queue watching the file behind `fd`, or -1 when it cannot be created (errno set).
// The caller owns the returned descriptor and closes it with close().
int watch_file(int fd);

// Polls `queue` with a zero timeout, retrying while interrupted by a signal, and drains it: 1 when
// at least one event was pending, 0 when none, -1 on an error.
int poll_events(int queue);

}  // namespace omb::platform::kqueue
