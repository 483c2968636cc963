/*
 * Turns panics and captured events into JSON reports and posts them to a crash-report ingest from
 * one background thread. init_crash_reports parses the address, starts the client and then hooks
 * panic and terminate handling; from there an event passes through a bounded queue to the sender,
 * which posts one at a time. The shared client pointer is read and replaced under g_client_mutex.
 * The active guard's destructor removes the hooks, flushes for a limited time and stops the
 * thread.
 */
#include "app/base/crash_reports/crash_reports.h"

#include <execinfo.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "app/base/logging/startup_state.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"

#ifndef KIVO_CRASH_REPORT_DSN
#define KIVO_CRASH_REPORT_DSN ""
#endif

namespace kivo::app {
namespace {

constexpr std::size_t kMaxPanicFileCharacters = 128;
constexpr int kMaxStackFrames = 64;
constexpr std::chrono::milliseconds kTerminateFlushLimit{2'000};

class Client {
 public:
  // http_ is built from options_, so options_ has to stay declared before it.
  Client(CrashReportOptions options, CrashReportDsn dsn)
      : options_(std::move(options)), dsn_(std::move(dsn)), http_(options_.http) {}

  std::chrono::milliseconds shutdown_timeout() const { return options_.shutdown_timeout; }
  const base::Clock& clock() const { return options_.clock ? *options_.clock : base::real_clock(); }

  void start() {
    auto thread = base::NamedThread::start("crash-reports", 0, [this](std::stop_token stop) { send_loop(stop); });
    if (!thread) base::panic("could not start the crash-report client: " + thread.error().message);
    sender_ = std::move(*thread);
  }

  bool capture(CrashEvent event) {
    {
      std::lock_guard lock(mutex_);
      // A full queue refuses the new event and keeps the older ones. The event being sent has
      // already left the queue and does not count towards the limit.
      if (queue_.size() >= options_.max_queued_events) return false;
      queue_.push_back(std::move(event));
    }
    queued_.notify_all();
    return true;
  }

  // Waits on the client's clock until nothing is queued and nothing is in flight. An empty queue
  // alone is not enough, since the sender removes an event before posting it.
  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = clock().now_monotonic() + timeout;
    return base::wait_until(clock(), lock, drained_, deadline, {}, [&] { return queue_.empty() && !sending_; });
  }

  // Stops the thread; queued events that were not sent are dropped.
  void stop() {
    if (sender_.joinable()) {
      sender_.request_stop();
      sender_.join();
    }
  }

 private:
  void send_loop(std::stop_token stop) {
    for (;;) {
      CrashEvent event;
      {
        std::unique_lock lock(mutex_);
        // After a stop request this returns the predicate's value without waiting. Events still
        // queued are then taken one by one with a stopped token, and the thread leaves once the
        // queue is empty.
        if (!queued_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        event = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the removal, so flush cannot see an empty queue while this
        // event is still unsent.
        sending_ = true;
      }
      // An exception must not skip the reset of sending_ below, or a flush would wait for an event
      // that is no longer there.
      try {
        post(event, stop);
      } catch (...) {
        // A report that cannot be built or sent is dropped; the client keeps running.
      }
      {
        std::lock_guard lock(mutex_);
        sending_ = false;
      }
      drained_.notify_all();
    }
  }

  void post(const CrashEvent& event, std::stop_token stop) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = dsn_.store_url;
    request.headers = {
        {"Content-Type", "application/json"},
        {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=kivo-daze/" + std::string(app_version()) +
                              ", sentry_key=" + dsn_.public_key},
    };
    request.body = crash_event_json(event, options_.release);
    request.connect_timeout = std::chrono::seconds(5);
    request.timeout = std::chrono::seconds(10);
    // Caps the response at 65,536 bytes. The outcome of the request is ignored, so a report that
    // fails is not tried again.
    request.max_response_bytes = 64 * 1024;
    request.cancel = std::move(stop);  // stopping the client never waits out a slow ingest
    (void)http_.send(request);
  }

  CrashReportOptions options_;
  CrashReportDsn dsn_;
  base::HttpClient http_;
  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::condition_variable_any drained_;
  std::deque<CrashEvent> queue_;
  bool sending_ = false;
  // Declared last and so destroyed first, ahead of the mutex, conditions and queue that its thread
  // uses.
  base::NamedThread sender_;
};

std::mutex g_client_mutex;
std::shared_ptr<Client> g_client;
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating{false};

// Returns a shared copy, so the client stays alive for the caller even if the guard clears the
// global meanwhile. The lock is not held during capture or flush.
std::shared_ptr<Client> current_client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

void report_panic_event(const base::PanicInfo& panic) noexcept {
  try {
    auto client = current_client();
    if (!client) return;
    client->capture(extract_panic_event(panic));
    // An ordinary panic just queues its event. During termination the process is about to end, so
    // this thread gives the sender up to two seconds to deliver it.
    if (g_terminating.load(std::memory_order_acquire)) client->flush(kTerminateFlushLimit);
  } catch (...) {
    // The reporter runs inside panic handling and must not throw.
  }
}

[[noreturn]] void on_terminate() noexcept {
  // Raised before the previous handler runs, so that a panic reported from that handler is flushed
  // and not merely queued. The abort below covers a missing handler and one that returns.
  g_terminating.store(true, std::memory_order_release);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

std::string hex_address(std::uintptr_t address) {
  // Room for "0x", two hex digits per byte and the terminator: 2 + 16 + 1 = 19 characters with
  // 8-byte addresses.
  char text[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(text, sizeof text, "0x%zx", static_cast<std::size_t>(address));
  return text;
}

bool is_clean_dsn_part(std::string_view text) {
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up above the space character; as signed values they would be
    // negative and be refused with the control characters. Empty text passes, so the caller tests
    // for that itself.
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '@' || c == '\\' || c == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::string& release_id() {
  static const std::string id = "kivo-daze@" + std::string(app_version());
  return id;
}

std::string_view crash_report_dsn() { return KIVO_CRASH_REPORT_DSN; }

std::optional<CrashReportDsn> parse_crash_report_dsn(std::string_view text) {
  std::string_view scheme;
  if (text.starts_with("https://")) {
    scheme = "https";
  } else if (text.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  // The 3 skips "://" after the scheme.
  std::string_view rest = text.substr(scheme.size() + 3);
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = rest.substr(path_start);  // "/.../<project>"
  const auto at = authority.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = authority.substr(0, at);
  const std::string_view host = authority.substr(at + 1);
  if (const auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);  // drops a secret
  // The path starts with a slash, so this finds one. "/base/7" splits into prefix "/base" and
  // project "7" and gives the store path "/base/api/7/store/"; "/7" has an empty prefix and gives
  // "/api/7/store/".
  const auto last_slash = path.rfind('/');
  const std::string_view prefix = path.substr(0, last_slash);
  const std::string_view project = path.substr(last_slash + 1);
  // A host that starts with a colon is a port without a name. A path that ends in a slash leaves
  // the project empty and is refused too.
  if (key.empty() || host.empty() || host.starts_with(':') || project.empty() || !is_clean_dsn_part(key) ||
      !is_clean_dsn_part(host) || !is_clean_dsn_part(path)) {
    return std::nullopt;
  }
  return CrashReportDsn{.public_key = std::string(key),
                        .store_url = std::string(scheme) + "://" + std::string(host) + std::string(prefix) + "/api/" +
                                     std::string(project) + "/store/"};
}

// Has to run on the panicking thread, because backtrace records the stack of its caller. Frames
// come innermost first and stop at 64.
CrashEvent standard_panic_event(const base::PanicInfo& panic) {
  CrashEvent event;
  event.event_id = base::uuid_v4();
  // Removing the four dashes leaves 32 hex digits of the UUID's 36 characters.
  std::erase(event.event_id, '-');
  event.timestamp = std::chrono::system_clock::now();
  event.message = panic.message;
  event.thread_name = panic.thread_name;
  event.main_thread = panic.on_main_thread;
  void* frames[kMaxStackFrames];
  const int count = ::backtrace(frames, kMaxStackFrames);
  for (int i = 0; i < count; ++i) event.stack.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return event;
}

// The main-thread flag matters just for a thread without a name. A main thread named something
// other than "main" is therefore reported by that name's kind, for instance "background".
std::string_view panic_thread_kind(const base::PanicInfo& panic) {
  if (panic.thread_name.empty()) return panic.on_main_thread ? "main" : "unnamed";
  if (panic.thread_name == "main") return "main";
  if (panic.thread_name == base::kAsyncWorkerThreadName) return "async_worker";
  return "background";
}

// Drops the folders, so "src/audio/mix.cpp" becomes "mix.cpp", with either kind of slash. The cut
// counts Unicode scalars and not bytes, so a multi-byte character is not split.
std::string panic_file_name(std::string_view file) {
  const auto separator = file.find_last_of("/\\");
  if (separator != std::string_view::npos) file.remove_prefix(separator + 1);
  return std::string(base::unicode::first_scalars(file, kMaxPanicFileCharacters));
}

// The extra keys are present even without a source location; the file is then empty and line and
// column are 0.
CrashEvent extract_panic_event(const base::PanicInfo& panic) {
  CrashEvent event = standard_panic_event(panic);
  const auto& where = panic.location;
  event.extra.emplace_back("panic_file", where ? panic_file_name(where->file_name()) : std::string());
  event.extra.emplace_back("panic_line", std::uint64_t{where ? where->line() : 0});
  event.extra.emplace_back("panic_column", std::uint64_t{where ? where->column() : 0});
  event.extra.emplace_back("panic_thread_kind", std::string(panic_thread_kind(panic)));
  return event;
}

std::string crash_event_json(const CrashEvent& event, std::string_view release) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("event_id");
  out.string(event.event_id);
  out.key("timestamp");
  out.string(base::format_rfc3339(event.timestamp, base::Rfc3339Fraction::kMillis));
  out.key("platform");
  out.string("native");
  out.key("level");
  out.string(event.level);
  out.key("release");
  out.string(release);
  out.key("exception");
  out.begin_object();
  out.key("values");
  out.begin_array();
  out.begin_object();
  out.key("type");
  out.string("panic");
  out.key("value");
  out.string(event.message);
  out.key("thread_id");
  out.string(event.thread_name);
  out.key("stacktrace");
  out.begin_object();
  out.key("frames");
  out.begin_array();
  // Outermost frame first, as crash-report stack traces are ordered.
  for (auto it = event.stack.rbegin(); it != event.stack.rend(); ++it) {
    out.begin_object();
    out.key("instruction_addr");
    out.string(hex_address(*it));
    out.end_object();
  }
  out.end_array();
  out.end_object();
  out.end_object();
  out.end_array();
  out.end_object();
  out.key("tags");
  out.begin_object();
  out.key("thread");
  // The tag falls back to "main" or "unnamed", while thread_id above keeps the name as it is, even
  // when empty.
  out.string(event.thread_name.empty() ? (event.main_thread ? "main" : "unnamed") : event.thread_name);
  out.end_object();
  out.key("extra");
  out.begin_object();
  for (const auto& [key, value] : event.extra) {
    out.key(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.string(*text);
    } else {
      out.unsigned_integer(std::get<std::uint64_t>(value));
    }
  }
  out.end_object();
  out.end_object();
  return out.take();
}

// The hooks go first, so new panics stop coming in. The client is then moved out under the lock
// but flushed outside it, so other threads need not wait out the shutdown timeout to learn that it
// is gone. An inactive guard leaves everything in place.
CrashReportGuard::~CrashReportGuard() {
  if (!active_) return;
  base::set_panic_reporter(nullptr);
  std::set_terminate(g_previous_terminate);
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(g_client_mutex);
    client = std::move(g_client);
  }
  if (client) {
    client->flush(client->shutdown_timeout());
    client->stop();
  }
}

CrashReportGuard init_crash_reports(CrashReportOptions options) {
  // An empty address turns reporting off and is no error, whereas one that is present but does not
  // parse panics.
  if (options.dsn.empty()) return CrashReportGuard(false);
  auto dsn = parse_crash_report_dsn(options.dsn);
  if (!dsn) base::panic("the crash-report address does not parse: " + options.dsn);
  {
    std::lock_guard lock(g_client_mutex);
    // A second call while a client is running gets an inactive guard, so its destruction cannot
    // shut down the first client.
    if (g_client) return CrashReportGuard(false);
    auto client = std::make_shared<Client>(std::move(options), std::move(*dsn));
    client->start();
    g_client = std::move(client);
  }
  // The panic integration comes last, once the client can take events.
  base::install_terminate_reporter();
  // Read after the terminate reporter is installed, so on_terminate passes control to the handler
  // in force at that point.
  g_previous_terminate = std::get_terminate();
  std::set_terminate(&on_terminate);
  base::set_panic_reporter(&report_panic_event);
  return CrashReportGuard(true);
}

CrashReportGuard init_crash_reports_from_build() {
  return init_crash_reports({.dsn = std::string(crash_report_dsn()), .release = release_id()});
}

// False means either that no client is running or that its queue is full.
bool capture_crash_event(CrashEvent event) {
  auto client = current_client();
  return client && client->capture(std::move(event));
}

// Without a client there is nothing to wait for, which counts as success.
bool flush_crash_reports(std::chrono::milliseconds timeout) {
  auto client = current_client();
  return !client || client->flush(timeout);
}

}  // namespace kivo::app
