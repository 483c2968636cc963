/*
 * Lets the first launch become the running instance and turns later launches into messages to it.
 * The plugin claims the lock: the winner keeps a SingleInstanceServer whose GLib sources accept
 * connections, collect one JSON line each, answer one byte and pass the launch to the handler. A
 * loser gets no server, so it delivers its own launch over the socket, runs the time-out callback
 * and ends. If no acknowledgement came, that callback may offer to kill the running process and
 * start the program again. The server's state has no lock of its own, so its callbacks must all
 * run on one main context.
 */
#include "app/shell/application/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <utility>

#include <fmt/format.h>

#include "app/base/native_strings/native_strings.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/native_telemetry/launch_report.h"
#include "app/shell/application/start_steps.h"
#include "app/shell/startup_recovery/recovery_dialog.h"
#include "app/shell/startup_recovery/relaunch.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

constexpr std::string_view kLogTarget = "app_lib";
constexpr char kAcknowledgement = 'k';
constexpr std::size_t kDeepLinkMinimumLength = 10;

using Clock = std::chrono::steady_clock;

// Tests the length and the prefix, not whether the rest is a URL; handle_second_instance checks
// that separately before it passes a link on.
bool is_deep_link(std::string_view argument) {
  return argument.size() >= kDeepLinkMinimumLength && argument.starts_with(kDeepLinkPrefix);
}

// Gives none when the path and its final zero byte do not fit in sun_path. With Linux's 108-byte
// field, a path of 107 bytes is accepted and one of 108 is refused, where a shortened copy would
// name a different socket.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = file.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The kernel records these credentials, so the peer cannot choose them in its message. On the
// accepting side they are those of the process that connected, on the connecting side those of the
// process that listens.
std::optional<ucred> peer_credentials(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials;
}

// Reads the link's target as text and does not open the program. None when the process is gone or
// its link may not be read, which callers treat as not a match.
std::optional<std::string> executable_of(pid_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (error) return std::nullopt;
  return target.string();
}

// Raw system calls, so the C library needs no wrappers for them. Both return -1 with errno set on
// failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

// --- Messages ----------------------------------------------------------------------------------

std::string encode_second_launch(const SecondLaunch& launch) {
  base::json::Value message = base::json::Value::object();
  message["arguments"] = launch.arguments;
  message["cwd"] = launch.working_directory;
  return message.dump(-1, ' ', false, base::json::Value::error_handler_t::replace) + "\n";
}

// The arguments must be present as an array of texts, though it may be empty. One element of
// another type refuses the whole message, so no launch is handled in part.
std::expected<SecondLaunch, std::string> decode_second_launch(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected("the message is not an object");
  SecondLaunch launch;
  const auto arguments = parsed->find("arguments");
  if (arguments == parsed->end() || !arguments->is_array()) return std::unexpected("no arguments");
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return std::unexpected("an argument is not a text");
    launch.arguments.push_back(argument.get<std::string>());
  }
  const auto cwd = parsed->find("cwd");
  // A missing "cwd" leaves the directory empty; one of another type is an error. Other keys are
  // ignored.
  if (cwd != parsed->end()) {
    if (!cwd->is_string()) return std::unexpected("the working directory is not a text");
    launch.working_directory = cwd->get<std::string>();
  }
  return launch;
}

// Both sides derive the path here, so they meet without exchanging it: "/run/kivo/app.lock" gives
// "/run/kivo/app.sock".
std::filesystem::path single_instance_socket_path(const std::filesystem::path& lock_file) {
  auto socket = lock_file;
  socket.replace_extension(".sock");
  return socket;
}

// --- The running instance ----------------------------------------------------------------------

struct SingleInstanceServer::Impl {
  struct Connection {
    Impl* owner = nullptr;
    base::UniqueFd socket;
    std::string received;
    guint source = 0;
    guint idle_source = 0;  // ends a connection that has not sent its launch in time
  };

  // Declared first so that it is destroyed last: the lock is released after the listener and the
  // connections are closed.
  base::UniqueFd lock;
  base::UniqueFd listener;
  std::filesystem::path socket_file;
  guint listen_source = 0;
  guint resume_source = 0;  // brings the listener back after a moment without descriptors
  bool out_of_descriptors = false;
  SingleInstanceLimits limits;
  Handler handler;
  // A list, because its elements keep their address while others are added or removed; the sources
  // of each connection carry that address.
  std::list<Connection> connections;

  ~Impl() {
    if (listen_source != 0) g_source_remove(listen_source);
    if (resume_source != 0) g_source_remove(resume_source);
    for (auto& connection : connections) {
      if (connection.source != 0) g_source_remove(connection.source);
      if (connection.idle_source != 0) g_source_remove(connection.idle_source);
    }
    // An open listener means that this object made the socket. A claim that lost the lock has none
    // and so leaves the running instance's socket in place. The lock is still held here, so no
    // newer instance can have bound the path yet.
    if (listener.is_open()) ::unlink(socket_file.c_str());
  }

  // Ends `connection`; a callback of its own that returns G_SOURCE_REMOVE clears its id first.
  void drop(Connection* connection) {
    if (connection->source != 0) g_source_remove(connection->source);
    if (connection->idle_source != 0) g_source_remove(connection->idle_source);
    // Matches by address and destroys the element, which closes its socket. The pointer is
    // dangling afterwards, so callers must not touch the connection again.
    connections.remove_if([connection](const Connection& c) { return &c == connection; });
  }

  void listen() { listen_source = g_unix_fd_add(listener.get(), G_IO_IN, accept_ready, this); }

  static gboolean accept_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Non-blocking, so that neither a slow sender nor a full buffer can stall the main loop.
    base::UniqueFd socket(::accept4(self->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.is_open()) {
      const int cause = errno;
      // Other errors, such as a caller that gave up before being accepted, concern that one
      // attempt, so the watch stays.
      if (cause != EMFILE && cause != ENFILE && cause != ENOBUFS && cause != ENOMEM) return G_SOURCE_CONTINUE;
      // The waiting connection keeps the listener readable: rest instead of spinning the main loop.
      if (!self->out_of_descriptors) {
        base::logger(kLogTarget)->warn("Single instance: could not accept a connection: {}; retrying",
                                       std::strerror(cause));
      }
      self->out_of_descriptors = true;
      // Returning G_SOURCE_REMOVE destroys the watch, so its id is forgotten here; otherwise the
      // destructor would remove a source that no longer exists. At most one of the watch and the
      // resume timer is active.
      self->listen_source = 0;
      self->resume_source = g_timeout_add(static_cast<guint>(self->limits.accept_backoff.count()), resume_listening, self);
      return G_SOURCE_REMOVE;
    }
    self->out_of_descriptors = false;
    const auto peer = peer_credentials(socket.get());
    if (!peer || peer->uid != ::getuid()) {
      base::logger(kLogTarget)->warn("Single instance: refused a connection from another user");
      return G_SOURCE_CONTINUE;
    }
    // A second launch writes at once; connections that wait are dropped, the oldest first when
    // too many are open, so that idle ones cannot take every descriptor.
    if (self->connections.size() >= self->limits.max_connections) self->drop(&self->connections.front());
    // The element is put in the list before its sources are made, since they need its final
    // address.
    auto& connection = self->connections.emplace_back();
    connection.owner = self;
    connection.socket = std::move(socket);
    connection.source =
        g_unix_fd_add(connection.socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), read_ready,
                      &connection);
    // Runs once from the accept and is not renewed by arriving bytes, so sending slowly does not
    // extend the time.
    connection.idle_source = g_timeout_add(static_cast<guint>(self->limits.idle.count()), idle_expired, &connection);
    return G_SOURCE_CONTINUE;
  }

  static gboolean resume_listening(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->resume_source = 0;
    self->listen();
    return G_SOURCE_REMOVE;
  }

  static gboolean idle_expired(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    connection->idle_source = 0;
    connection->owner->drop(connection);
    return G_SOURCE_REMOVE;
  }

  // Collects bytes across calls until a line is complete, the sender closes, reading fails or the
  // size limit is passed; then it decodes, answers, drops the connection and runs the handler, in
  // that order.
  static gboolean read_ready(gint, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    Impl* self = connection->owner;
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(connection->socket.get(), buffer, sizeof buffer);
      if (count > 0) {
        connection->received.append(buffer, static_cast<std::size_t>(count));
        // Stops a sender that never ends its line. The excess is at most one buffer, and the size
        // test below then refuses the message without parsing it.
        if (connection->received.size() > kSecondLaunchMaxBytes) break;
        continue;
      }
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing more to read for now. Without a newline the partial message stays in `received`
        // for the next call; with one, control falls through to the break and the line is decoded.
        if (connection->received.find('\n') == std::string::npos) return G_SOURCE_CONTINUE;
      }
      if (count < 0 && errno == EINTR) continue;
      break;
    }
    std::optional<SecondLaunch> launch;
    if (connection->received.size() <= kSecondLaunchMaxBytes) {
      // Bytes after the first newline are ignored. If the sender closed without a newline, find
      // gives npos and the whole text is decoded.
      const auto line = std::string_view(connection->received).substr(0, connection->received.find('\n'));
      if (auto decoded = decode_second_launch(line)) launch = std::move(*decoded);
    }
    if (launch) {
      // Sent before the handler runs, so slow work there does not use up the sender's waiting
      // time. MSG_NOSIGNAL turns a vanished sender into an error instead of a SIGPIPE that would
      // end the program; the launch is handled even then.
      [[maybe_unused]] const ssize_t written = ::send(connection->socket.get(), &kAcknowledgement, 1, MSG_NOSIGNAL);
    } else {
      // No byte is sent, so the sender reads the end of the stream and counts the delivery as
      // failed.
      base::logger(kLogTarget)->warn("Single instance: ignored a malformed second launch");
    }
    connection->source = 0;
    self->drop(connection);
    // The launch was moved into a local value, so it outlives the connection dropped above.
    if (launch && self->handler) self->handler(std::move(*launch));
    return G_SOURCE_REMOVE;
  }
};

SingleInstanceServer::SingleInstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it; the header only declares
// that type.
SingleInstanceServer::~SingleInstanceServer() = default;

// Three results: an error, an empty optional when another process holds the lock, or a server that
// is already listening. The order is lock, then old socket, then new one, so a launch that loses
// the lock never touches the winner's socket.
base::Result<std::optional<std::unique_ptr<SingleInstanceServer>>> SingleInstanceServer::claim(
    const std::filesystem::path& lock_file, Handler handler, SingleInstanceLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  // The descriptor must stay open as long as the instance runs, because closing it frees the lock.
  // O_CLOEXEC keeps programs started from here from inheriting it and holding the lock on after
  // this process. O_NOFOLLOW refuses a symbolic link at the path.
  impl->lock = base::UniqueFd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock.is_open()) {
    return base::fail(fmt::format("could not open the instance lock {}: {}", lock_file.string(), std::strerror(errno)));
  }
  // The zeroed start and length cover the whole file, and an open-file-description lock requires
  // the zero l_pid. F_OFD_SETLK does not wait: a lock held elsewhere fails at once with EAGAIN or
  // EACCES.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  if (::fcntl(impl->lock.get(), F_OFD_SETLK, &request) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::optional<std::unique_ptr<SingleInstanceServer>>();
    return base::fail(fmt::format("could not lock {}: {}", lock_file.string(), std::strerror(errno)));
  }
  // Holding the lock, any socket left at the path is a dead instance's.
  impl->socket_file = single_instance_socket_path(lock_file);
  const auto address = socket_address(impl->socket_file);
  if (!address) return base::fail(fmt::format("the socket path {} is too long", impl->socket_file.string()));
  ::unlink(impl->socket_file.c_str());
  impl->listener = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listener.is_open() ||
      ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(impl->listener.get(), 8) != 0) {
    // Saved first, since closing the listener may change errno. The listener is emptied so that
    // the destructor does not unlink the path.
    const int error = errno;
    impl->listener = base::UniqueFd();
    return base::fail(fmt::format("could not listen on {}: {}", impl->socket_file.string(), std::strerror(error)));
  }
  ::chmod(impl->socket_file.c_str(), 0600);
  // Connections made before the main loop runs wait in the listen queue.
  impl->listen();
  // The constructor is private, so make_unique cannot reach it.
  return std::optional(std::unique_ptr<SingleInstanceServer>(new SingleInstanceServer(std::move(impl))));
}

// --- The second launch -------------------------------------------------------------------------

DeliveryOutcome deliver_second_launch(const std::filesystem::path& socket_file, const SecondLaunch& launch,
                                      std::chrono::milliseconds limit) {
  // Starts as failed with pid 0, so each early exit below reports a failure without setting
  // anything.
  DeliveryOutcome outcome;
  const auto address = socket_address(socket_file);
  if (!address) return outcome;
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open() ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return outcome;
  }
  // Read before anything is sent, so the pid is known even if the running instance never answers.
  if (const auto peer = peer_credentials(socket.get())) outcome.running_process_id = peer->pid;
  const std::string message = encode_second_launch(launch);
  // One steady deadline covers both sending and waiting. With a limit of 5000 ms, a send that
  // takes 1200 ms leaves 3800 ms for the answer.
  const auto deadline = Clock::now() + limit;
  std::size_t sent = 0;
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
  while (Clock::now() < deadline) {
    // Two phases share the loop: wait until the socket is writable while bytes are left, then
    // until the answer is readable. A partial send advances `sent` and goes round again.
    const bool sending = sent < message.size();
    pollfd wait{socket.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounding up makes a rest of 0.4 ms wait 1 ms instead of spinning with zero. The deadline may
    // pass after the loop's test, and a negative time-out would make poll wait forever, hence the
    // lower bound of 0.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (sending) {
      const ssize_t count = ::send(socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (count < 0 && errno != EAGAIN && errno != EINTR) break;
      if (count > 0) sent += static_cast<std::size_t>(count);
      continue;
    }
    char answer = 0;
    const ssize_t count = ::read(socket.get(), &answer, 1);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Success needs exactly the acknowledgement byte; a closed connection (count 0), a read error
    // or another byte leaves the delivery failed.
    outcome.delivery_failed = !(count == 1 && answer == kAcknowledgement);
    break;
  }
  return outcome;
}

platform::shell::Plugin single_instance_plugin(std::optional<std::filesystem::path> lock_file,
                                               SingleInstanceCallbacks callbacks) {
  return {"single-instance",
          [lock_file = std::move(lock_file), callbacks = std::move(callbacks)](platform::shell::App& app)
              -> base::Result<void> {
            if (!lock_file) return {};
            // The handler keeps a reference to the app, which must therefore outlive the server.
            auto claimed = SingleInstanceServer::claim(*lock_file, [&app, handle = callbacks.second_instance](
                                                                       SecondLaunch launch) {
              if (handle) handle(app, launch);
            });
            if (!claimed) {
              // Without the lock the program still runs; second launches then start on their own.
              base::logger(kLogTarget)->warn("Single instance: {}", claimed.error().text());
              return {};
            }
            // The outer result is a success here; the inner optional tells the running instance
            // from a second launch. The app keeps the server, and with it the lock and the socket.
            if (*claimed) {
              app.manage(std::shared_ptr<SingleInstanceServer>(std::move(**claimed)));
              return {};
            }
            const SecondLaunch launch = callbacks.this_launch ? callbacks.this_launch() : SecondLaunch{};
            const auto outcome =
                deliver_second_launch(single_instance_socket_path(*lock_file), launch, callbacks.delivery_limit);
            // Called after successful deliveries too, with false, so the callback must look at the
            // flag.
            if (callbacks.timeout) callbacks.timeout(outcome.delivery_failed, outcome.running_process_id);
            if (callbacks.end_process) callbacks.end_process(0);
            // Reached when end_process is empty or returns; the error keeps a second launch from
            // passing as a successful set-up.
            return base::fail("a second instance hands over to the running one");
          }};
}

// --- The program's callbacks -------------------------------------------------------------------

SecondInstanceActions second_instance_actions(platform::shell::App& app) {
  return {.show_window = [&app] { show_or_create_main_window(app); },
          .deep_link = [](const std::string& url) { handle_deep_link_url(url); }};
}

// The working directory is not used; the arguments alone decide what happens.
void handle_second_instance(platform::shell::App& app, const std::vector<std::string>& arguments,
                            const std::string&) {
  handle_second_instance(arguments, second_instance_actions(app));
}

void handle_second_instance(const std::vector<std::string>& arguments, const SecondInstanceActions& actions) {
  const auto log = base::logger(kLogTarget);
  // Used for the log line; the links themselves are found again in the loop below.
  const bool deep_link = std::ranges::any_of(arguments, is_deep_link);
  log->info("Single instance: received {} argument(s), deep_link={}", arguments.size(), deep_link);
  // An automatic start just skips the window; links in its arguments are still handed over below.
  if (classify_launch_arguments(arguments, false) == LaunchTrigger::kWindowsStartup) {
    log->info("[window] Ignoring a duplicate automatic start");
  } else if (actions.show_window) {
    actions.show_window();
  }
  for (const auto& argument : arguments) {
    if (!is_deep_link(argument)) continue;
    if (!g_uri_is_valid(argument.c_str(), G_URI_FLAGS_NONE, nullptr)) continue;
    if (actions.deep_link) actions.deep_link(argument);
  }
}

// The real dialog, relaunch and signal, kept apart from the decision logic, which takes them as
// parameters.
SecondInstanceTimeoutSeams default_second_instance_timeout_seams() {
  SecondInstanceTimeoutSeams seams;
  seams.ask = [] {
    RecoveryDialog dialog;
    dialog.title = native_text("hungTitle");
    dialog.body = native_text("hungBody");
    dialog.buttons = {{native_text("endAndRestart"), std::nullopt, kEndAndRestartId},
                      {native_text("cancel"), std::nullopt, kHangCancelId}};
    dialog.cancel_id = kHangCancelId;
    dialog.warning = true;
    return show_recovery_task_dialog(dialog);
  };
  seams.relaunch = [] { return relaunch_application(RelaunchMode::kRestart).has_value(); };
  // SIGKILL cannot be caught or blocked, so it also ends a process whose main loop no longer runs.
  seams.termination_signal = SIGKILL;
  return seams;
}

// Each check that fails returns the outcome as it stands, so the result shows how far the steps
// got: "not_offered" means the dialog was never shown.
SecondInstanceTimeoutOutcome handle_second_instance_timeout(bool delivery_failed, pid_t running_process_id,
                                                            const SecondInstanceTimeoutSeams& seams) {
  SecondInstanceTimeoutOutcome outcome;
  wait_for_launch_report(std::chrono::seconds(1));
  if (!delivery_failed) return outcome;
  // A pid of 0 means that the peer was unknown; the second test keeps this process from ending
  // itself.
  if (running_process_id <= 0 || running_process_id == ::getpid()) return outcome;
  const auto own = executable_of(::getpid());
  if (!own) return outcome;
  // One pidfd from the check to the end: the pid may be reused once the process ends, the pidfd
  // never is.
  base::UniqueFd process(pidfd_open(running_process_id));
  if (!process.is_open()) return outcome;
  const auto theirs = executable_of(running_process_id);
  // Still alive after the read: the path read was this process's.
  if (!theirs || *theirs != *own || pidfd_send_signal(process.get(), 0) != 0) return outcome;

  // Without a dialog the answer is cancel, and so is any id other than 201, so the process is
  // ended on an explicit choice alone.
  const std::uint32_t choice = seams.ask ? seams.ask() : kHangCancelId;
  if (choice != kEndAndRestartId) {
    outcome.user_choice = "cancel";
    return outcome;
  }
  // Set before the signal, so a signal that fails is reported as "end_and_restart" with terminated
  // false.
  outcome.user_choice = "end_and_restart";
  if (pidfd_send_signal(process.get(), seams.termination_signal) != 0) return outcome;
  // A pidfd becomes readable when its process ends, which works although that process is not a
  // child of this one.
  pollfd ended{process.get(), POLLIN, 0};
  int ready = 0;
  const auto deadline = Clock::now() + seams.termination_wait;
  do {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A signal handler may interrupt the wait; the loop then polls again with the time left, not
    // the full wait.
    ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  outcome.terminated = ready > 0;
  // The old instance holds the lock while it lives, so a program started earlier would find it
  // taken and become a second launch again. On a time-out (ready 0) nothing is started.
  if (outcome.terminated && seams.relaunch) outcome.restarted = seams.relaunch();
  return outcome;
}

void handle_second_instance_timeout(bool delivery_failed, pid_t running_process_id) {
  const auto outcome =
      handle_second_instance_timeout(delivery_failed, running_process_id, default_second_instance_timeout_seams());
  if (delivery_failed) {
    base::logger(kLogTarget)
        ->info("Single instance: the running instance did not answer; user_choice={} terminated={} restarted={}",
               outcome.user_choice, outcome.terminated, outcome.restarted);
  }
}

}  // namespace kivo::app
