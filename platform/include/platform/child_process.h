#pragma once
// Child processes with piped standard input and output.
//
//   auto child = kivo::platform::ChildProcess::spawn("/proc/self/exe", {"--kivo-inference-worker"});
//   if (!child) return fail(child.error().text());
//   ::write(child->stdin_fd(), ...);  ::read(child->stdout_fd(), ...);
//   child->close_stdin();
//   auto status = child->wait();      // exit code, or 128 + signal
//
// The child is started with posix_spawn: its standard input and output are the write and read
// ends of two pipes held here, its standard error is /dev/null, and every other descriptor of
// this process is closed in the child (inherited or not). SIGPIPE and the signal mask are reset
// to their defaults there. The process is then tracked through a pidfd taken right after the
// spawn, so wait, try_wait and kill can never reach another process that reuses the pid.
//
// Destroying a ChildProcess whose process still runs kills it (SIGKILL) and reaps it; one that
// has been waited for is only closed. Not thread-safe: one owner, like the descriptors.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/unique_fd.h"

namespace kivo::platform {

class ChildProcess {
 public:
  // Starts `program` (a path, not searched) with `arguments` after argv[0], which is `program`
  // itself. Fails with "failed to create pipe: ...", "failed to start <program>: ..." or
  // "failed to open pidfd: ..." (system texts).
  static base::Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& arguments);
  // The same with standard input, output and error all on /dev/null and no pipes held.
  static base::Result<ChildProcess> spawn_silent(const std::string& program, const std::vector<std::string>& arguments);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // The write end of the child's standard input; -1 once closed.
  int stdin_fd() const noexcept { return stdin_.get(); }
  // The read end of the child's standard output; -1 once closed.
  int stdout_fd() const noexcept { return stdout_.get(); }
  void close_stdin() noexcept { stdin_ = {}; }
  void close_stdout() noexcept { stdout_ = {}; }

  // The exit status when the child has ended (exit code, or 128 + signal number), none while it
  // runs. Reaps the child once it has ended.
  base::Result<std::optional<int>> try_wait();
  // As try_wait, after waiting on the pidfd up to `timeout` for the child to end.
  base::Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout);
  // Blocks until the child ends; its exit status as above.
  base::Result<int> wait();
  // Sends SIGKILL; does nothing once the child has been reaped.
  base::Result<void> kill();
  // The signal that ended the child, once reaped; none while it runs or when it exited by itself.
  std::optional<int> termination_signal() const noexcept { return signal_; }

 private:
  ChildProcess() = default;
  static base::Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                          bool piped);

  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  std::optional<int> status_;
  std::optional<int> signal_;
};

}  // namespace kivo::platform
