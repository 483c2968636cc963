#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/registry_store.h"

extern char** environ;

namespace kivo::platform {

namespace {

// Owns a posix_spawn file-actions or attributes object for the length of one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  bool ok() const { return actions_ok_ && attributes_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

int exit_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

std::optional<int> ending_signal(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return std::nullopt;
  return info.si_status;
}

}  // namespace

base::Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& arguments) {
  return start(program, arguments, true);
}

base::Result<ChildProcess> ChildProcess::spawn_silent(const std::string& program,
                                                      const std::vector<std::string>& arguments) {
  return start(program, arguments, false);
}

base::Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                               bool piped) {
  base::UniqueFd input_read;
  base::UniqueFd input_write;
  base::UniqueFd output_read;
  base::UniqueFd output_write;
  if (piped) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return base::fail("failed to create pipe: " + system_error_text(errno));
    input_read = base::UniqueFd(input[0]);
    input_write = base::UniqueFd(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0) return base::fail("failed to create pipe: " + system_error_text(errno));
    output_read = base::UniqueFd(output[0]);
    output_write = base::UniqueFd(output[1]);
  }

  SpawnSetup setup;
  if (!setup.ok()) return base::fail("failed to start " + program + ": " + system_error_text(ENOMEM));
  auto* actions = setup.actions();
  int failed = 0;
  if (piped) {
    failed = ::posix_spawn_file_actions_adddup2(actions, input_read.get(), STDIN_FILENO);
    if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(actions, output_write.get(), STDOUT_FILENO);
  } else {
    failed = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (failed == 0) failed = ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (failed == 0) {
    failed = ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Whatever this process holds open, without close-on-exec included, stays out of the child.
  if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  if (failed == 0) failed = ::posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  if (failed == 0) failed = ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  if (failed == 0) {
    failed = ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (failed != 0) return base::fail("failed to start " + program + ": " + system_error_text(failed));

  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  failed = ::posix_spawn(&pid, program.c_str(), actions, setup.attributes(), argv.data(), environ);
  if (failed != 0) return base::fail("failed to start " + program + ": " + system_error_text(failed));

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = base::UniqueFd(::pidfd_open(pid, 0));
  if (!child.pidfd_.is_open()) {
    // Without a pidfd the child cannot be tracked safely; the pid is still ours (not yet reaped).
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    child.pid_ = -1;
    return base::fail("failed to open pidfd: " + system_error_text(error));
  }
  child.stdin_ = std::move(input_write);
  child.stdout_ = std::move(output_read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      status_(std::exchange(other.status_, std::nullopt)),
      signal_(std::exchange(other.signal_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    status_ = std::exchange(other.status_, std::nullopt);
    signal_ = std::exchange(other.signal_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stdin_ = {};
  stdout_ = {};
  if (!pidfd_.is_open() || status_) return;
  // A child still running is not left behind as an orphan or a zombie.
  [[maybe_unused]] auto killed = kill();
  [[maybe_unused]] auto waited = wait();
}

base::Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
    return base::fail("failed to wait for child process: " + system_error_text(errno));
  }
  if (info.si_pid == 0) return std::optional<int>{};
  status_ = exit_status(info);
  signal_ = ending_signal(info);
  return status_;
}

base::Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd watched{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
  if (::poll(&watched, 1, static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
    return base::fail("failed to wait for child process: " + system_error_text(errno));
  }
  return try_wait();
}

base::Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return base::fail("failed to wait for child process: " + system_error_text(errno));
  }
  status_ = exit_status(info);
  signal_ = ending_signal(info);
  return *status_;
}

base::Result<void> ChildProcess::kill() {
  if (status_ || !pidfd_.is_open()) return {};
  if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return base::fail("failed to kill child process: " + system_error_text(errno));
  }
  return {};
}

}  // namespace kivo::platform
