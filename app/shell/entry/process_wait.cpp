/*
 * Waits for a process by polling its pidfd, which becomes readable when the process ends, against
 * a fixed steady-clock deadline.
 */
#include "app/shell/entry/process_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kivo::app {

ProcessWait wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit) {
  // A larger pid would turn negative in the cast to pid_t.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return ProcessWait::kNotOpened;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return ProcessWait::kNotOpened;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessWait result = ProcessWait::kTimedOut;
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond from becoming a run of zero-length
    // polls: 0.4 ms left waits 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max())));
    if (n > 0) {
      result = ProcessWait::kEnded;
      break;
    }
    // A signal only restarts the wait, with the time left computed anew.
    if (n == 0 || errno != EINTR) break;
  }
  ::close(fd);
  return result;
}

}  // namespace kivo::app
