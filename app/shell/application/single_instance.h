#pragma once
// One user-interface instance per user. The running instance holds an open-file-description write
// lock on the instance lock file (the one probe_instance_role reads) and listens on a Unix socket
// beside it. A second launch finds the lock taken, sends its command line and working directory
// over the socket and waits at most 5 seconds for the running instance's acknowledgement; then it
// runs the time-out callback with the running instance's pid (from SO_PEERCRED) and ends. The
// running instance accepts only its own user's connections and hands each launch to its callback
// on the main thread.
//
//   builder.plugin(kivo::app::single_instance_plugin(lock_file, callbacks));   // first plugin
//
// The plugin's set-up runs on the main thread during the build; the listening socket is served
// from the main context.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/unique_fd.h"
#include "platform/shell.h"

namespace kivo::app {

inline constexpr auto kSecondInstanceDeliveryLimit = std::chrono::milliseconds(5000);
// A second launch's message is refused past this size.
inline constexpr std::size_t kSecondLaunchMaxBytes = 256 * 1024;

struct SecondLaunch {
  std::vector<std::string> arguments;  // the program path first
  std::string working_directory;
  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

// {"arguments":[...],"cwd":"..."} on one line.
std::string encode_second_launch(const SecondLaunch& launch);
std::expected<SecondLaunch, std::string> decode_second_launch(std::string_view text);

// "<lock file without its extension>.sock" beside the lock file.
std::filesystem::path single_instance_socket_path(const std::filesystem::path& lock_file);

// What the running instance allows its callers; tests shorten the waits.
struct SingleInstanceLimits {
  // A connection that has not sent its whole launch by then is closed (a second launch writes at
  // once and waits kSecondInstanceDeliveryLimit for the answer).
  std::chrono::milliseconds idle{kSecondInstanceDeliveryLimit};
  // Connections open at once; a newcomer closes the oldest.
  std::size_t max_connections = 16;
  // How long the listener rests when the process has no free file descriptor.
  std::chrono::milliseconds accept_backoff{250};
};

// The running instance's side: the lock and the listening socket, served from the main context.
class SingleInstanceServer {
 public:
  using Handler = std::function<void(SecondLaunch)>;
  // The lock is taken by another process: none (the caller is the second launch). Fails when the
  // lock file or the socket cannot be made.
  static base::Result<std::optional<std::unique_ptr<SingleInstanceServer>>> claim(
      const std::filesystem::path& lock_file, Handler handler, SingleInstanceLimits limits = {});
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

  struct Impl;

 private:
  explicit SingleInstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct DeliveryOutcome {
  bool delivery_failed = true;
  pid_t running_process_id = 0;  // 0 when unknown
};
// The second launch's side: sends `launch` and waits up to `limit` for the acknowledgement.
DeliveryOutcome deliver_second_launch(const std::filesystem::path& socket_file, const SecondLaunch& launch,
                                      std::chrono::milliseconds limit);

struct SingleInstanceCallbacks {
  // In the running instance, on the main thread, for each second launch.
  std::function<void(platform::shell::App&, const SecondLaunch&)> second_instance;
  // In the second launch after the delivery.
  std::function<void(bool delivery_failed, pid_t running_process_id)> timeout;
  // Ends the second launch with the code.
  std::function<void(int)> end_process;
  // The second launch's own command line and working directory.
  std::function<SecondLaunch()> this_launch;
  std::chrono::milliseconds delivery_limit = kSecondInstanceDeliveryLimit;
};

// Named "single-instance". Without a lock file every launch runs as the only one.
platform::shell::Plugin single_instance_plugin(std::optional<std::filesystem::path> lock_file,
                                               SingleInstanceCallbacks callbacks);

// --- The program's callbacks -------------------------------------------------------------------

// What a second launch changes in the running instance.
struct SecondInstanceActions {
  std::function<void()> show_window;
  // A deep link of the second launch that parsed as a URL.
  std::function<void(const std::string& url)> deep_link;
};
SecondInstanceActions second_instance_actions(platform::shell::App& app);

// Logs the launch, shows the window unless the launch is a duplicate automatic start, then hands
// over each "kivorvc://" argument that parses as a URL, in order.
void handle_second_instance(platform::shell::App& app, const std::vector<std::string>& arguments,
                            const std::string& working_directory);
void handle_second_instance(const std::vector<std::string>& arguments, const SecondInstanceActions& actions);

// What the time-out callback reports: "not_offered", "end_and_restart" or "cancel".
struct SecondInstanceTimeoutOutcome {
  std::string user_choice = "not_offered";
  bool terminated = false;
  bool restarted = false;
  friend bool operator==(const SecondInstanceTimeoutOutcome&, const SecondInstanceTimeoutOutcome&) = default;
};

struct SecondInstanceTimeoutSeams {
  // The hang dialog; the pressed id (201 end and restart, 202 cancel).
  std::function<std::uint32_t()> ask;
  // Starts the program again; whether it started.
  std::function<bool()> relaunch;
  std::chrono::milliseconds termination_wait = std::chrono::milliseconds(5000);
  // The signal that ends the hung instance.
  int termination_signal = 9;
};
SecondInstanceTimeoutSeams default_second_instance_timeout_seams();

inline constexpr std::uint32_t kEndAndRestartId = 201;
inline constexpr std::uint32_t kHangCancelId = 202;

// The dialog is offered only for an instance of this very executable (the paths of
// /proc/<pid>/exe equal exactly) that is not this process. The process is held through one pidfd
// from the check to the end, so a pid reused in between is never signalled.
SecondInstanceTimeoutOutcome handle_second_instance_timeout(bool delivery_failed, pid_t running_process_id,
                                                            const SecondInstanceTimeoutSeams& seams);
void handle_second_instance_timeout(bool delivery_failed, pid_t running_process_id);

}  // namespace kivo::app
