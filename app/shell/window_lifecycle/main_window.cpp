/*
 * Builds, finds and presents the main window for callers on different threads, and connects its
 * web process failures to a reload. ensure_main_window works under the lifecycle's lock and sends
 * its window calls to the main thread through on_main, so a main thread waiting for that lock has
 * to keep its loop running. Each window built here gets its own FailureHandlerSlot, shared by its
 * signal callbacks and current_slot, and failures are ignored until
 * install_process_failure_handler marks that slot. open_main_window presents the result or passes
 * the error to handle_main_window_failure.
 */
#include "app/shell/window_lifecycle/main_window.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/base/context/application_context.h"
#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/entry/program_entry.h"
#include "app/shell/startup_recovery/main_window_failure.h"
#include "app/shell/startup_recovery/process_failure.h"
#include "app/shell/window_lifecycle/ui_startup_watchdog.h"
#include "app/shell/window_lifecycle/webview_data_folder.h"
#include "app/shell/window_lifecycle/window_lifecycle.h"
#include "kivo-base/log.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/panic.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

namespace webview = platform::webview;
constexpr std::string_view kLogTarget = "app.window_lifecycle";

// Whether the process-failure handler is installed on the window these events belong to; set on
// the main thread by install_process_failure_handler, read there by the window's signals.
struct FailureHandlerSlot {
  bool installed = false;
  // Not owned. It is null until the window has been built and again once it is destroyed.
  webview::Window* window = nullptr;
};

// The slot of the current main window; main thread only.
std::shared_ptr<FailureHandlerSlot>& current_slot() {
  // Opening a new window replaces this pointer, while the callbacks of the earlier window keep
  // their own slot alive and cannot act on the new window.
  static std::shared_ptr<FailureHandlerSlot> slot;
  return slot;
}

void process_failed(FailureHandlerSlot& slot, int kind) {
  // Drops failures that arrive before the handler is installed or after the window is gone.
  if (!slot.installed || slot.window == nullptr) return;
  // on_webview_process_failed chooses the response; a reload is the one response carried out here.
  if (on_webview_process_failed(kind) != ProcessFailureResponse::kReload) return;
  // A hung web process never answers a reload (WebKitGTK 2.50 keeps the frozen page); ending it
  // first lets the reload start a new one.
  if (kind == kWebviewRenderProcessUnresponsive) slot.window->terminate_web_process();
  slot.window->reload();
}

webview::WindowEvents failure_events(const std::shared_ptr<FailureHandlerSlot>& slot) {
  webview::WindowEvents events;
  events.web_process_terminated = [slot](std::string_view reason) {
    // "api" is this program's own termination of a hung process, counted as that failure already.
    if (reason != "api") process_failed(*slot, kWebviewRenderProcessExited);
  };
  events.web_process_unresponsive = [slot] { process_failed(*slot, kWebviewRenderProcessUnresponsive); };
  // Clearing the pointer keeps a late failure signal from reaching a destroyed window, and makes
  // install_process_failure_handler refuse this slot.
  events.destroyed = [slot] { slot->window = nullptr; };
  return events;
}

// Runs `work` on the main thread and waits for it (inline there).
template <class Work>
auto on_main(Work work) {
  using Result = decltype(work());
  std::optional<Result> result;
  // kUntilDone is what makes the captures by reference valid and guarantees that the result is
  // filled before it is read.
  webview::run_on_main([&] { result.emplace(work()); }, webview::MainWait::kUntilDone);
  return std::move(*result);
}

// Takes the lock; the main thread keeps its main context running while another opener holds it.
std::unique_lock<std::mutex> take_main_window_lock(std::mutex& lock) {
  // Another thread can block on the mutex. The main thread must not: the holder may be inside
  // on_main, waiting for work that only the main loop can run, and both would wait forever.
  if (!webview::is_main_thread()) return std::unique_lock(lock);
  std::unique_lock held(lock, std::try_to_lock);
  while (!held.owns_lock()) {
    webview::iterate_main_loop(false);
    held.try_lock();
    // The pause applies only after a missed attempt, and keeps the loop from using a whole core
    // while the other opener works.
    if (!held.owns_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return held;
}

// Makes the start-up record look like a fresh launch. Without this, a new watchdog would judge the
// new window by the start time, readiness and stage times of the previous one.
void rearm_startup_state() {
  with_startup_state([](StartupStateRecord& record) {
    const std::uint64_t now = unix_milliseconds(startup_clock().now_wall());
    record.started_at_unix_ms = now;
    record.updated_at_unix_ms = now;
    record.outcome = StartupOutcome::kInProgress;
    clear_ui_ready();
    // The current stage is not entered again, so the new watchdog watches the new window.
    record.stage_elapsed_ms.clear();
    save_startup_state(record);
  });
}

// Reads a number and removes it from the front of the text: "2.50.1" gives 2 and leaves ".50.1".
// Text without a leading number, or a value too large for int, gives none and leaves the text
// unchanged.
std::optional<int> number_at(std::string_view& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

MainWindowError main_window_error_code(std::string_view text) {
  const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // A code is "0x" and eight hex digits, ten characters in all, hence the bound. "failed:
  // 0x8007000e" gives "hresult_0x8007000E".
  for (std::size_t at = 0; at + 10 <= text.size(); ++at) {
    if (text[at] != '0' || (text[at + 1] != 'x' && text[at + 1] != 'X')) continue;
    bool digits = true;
    for (std::size_t i = at + 2; i < at + 10; ++i) digits = digits && is_hex(text[i]);
    // A ninth hex digit means a longer number, so "0x123456789" is passed over instead of being
    // cut to its first eight digits.
    if (!digits || (at + 10 < text.size() && is_hex(text[at + 10]))) continue;
    std::string code = "hresult_0x";
    for (std::size_t i = at + 2; i < at + 10; ++i)
      code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))));
    return {std::move(code), false};
  }
  return {std::string(kWindowCreateFailedCode), false};
}

bool webkit_version_supported(std::string_view version) {
  const auto major = number_at(version);
  if (!major || version.empty() || version.front() != '.') return false;
  version.remove_prefix(1);
  const auto minor = number_at(version);
  if (!minor) return false;
  // The minor number counts only when the major ones are equal: with a minimum of 2.40, "2.39.9"
  // fails while "2.40.0" and "3.0" pass. The part after the minor number is not looked at.
  return *major > kMinimumWebkitMajor || (*major == kMinimumWebkitMajor && *minor >= kMinimumWebkitMinor);
}

MainWindowSetup process_main_window_setup() {
  const auto paths = platform::Paths::from_process();
  return MainWindowSetup{.local_data_dir = paths.local_state_dir(),
                         .roaming_data_dir = paths.roaming_data_dir(),
                         .webkit_version = [] { return std::optional<std::string>(webview::runtime_version()); },
                         .start_watchdog = spawn_ui_startup_watchdog};
}

void present_main_window(platform::shell::App& app) {
  webview::run_on_main(
      [&app] {
        // The window is looked up on the main thread at the moment of use, since it may have
        // closed after the caller last saw it.
        auto* window = get_main_window(app);
        if (window == nullptr) return;
        window->unminimize();
        window->show();
        if (!window->is_visible()) base::logger(kLogTarget)->warn("[window] Could not show the main window: not shown");
        window->focus();
      },
      webview::MainWait::kUntilDone);
}

void show_or_create_main_window(platform::shell::App& app) {
  if (on_main([&app] { return get_main_window(app) != nullptr; })) {
    present_main_window(app);
    return;
  }
  (void)base::process_job_threads().start(
      "main-window-open", 0, [&app] { (void)base::catch_panic([&app] { open_main_window(app); }); });
}

void open_main_window(platform::shell::App& app) {
  auto window = ensure_main_window(app, true);
  if (window) {
    present_main_window(app);
    return;
  }
  base::logger(kLogTarget)->warn("[window] Could not open the main window: {}", window.error().display_text());
  handle_main_window_failure(window.error(), true);
}

void install_process_failure_handler(platform::shell::App& app) {
  const bool installed = on_main([&app] {
    auto* window = get_main_window(app);
    auto& slot = current_slot();
    // A slot that belongs to another or a destroyed window is not marked, since its callbacks
    // would not report failures of the present one.
    if (window == nullptr || !slot || slot->window != window) return false;
    slot->installed = true;
    return true;
  });
  if (!installed) {
    base::logger(kLogTarget)->warn("WebView2 process-failure handler was not installed: main webview unavailable");
  }
}

std::expected<webview::Window*, MainWindowError> ensure_main_window(platform::shell::App& app, bool arm) {
  auto* lifecycle = find_window_lifecycle(app);
  // This check comes first because the lock itself lives in the lifecycle.
  if (lifecycle == nullptr) return std::unexpected(main_window_error_code(kWindowLifecycleStarting));
  auto held = take_main_window_lock(lifecycle->main_window_lock);
  // Looked up after taking the lock, so an opener that waited gets the window the other one built.
  // Returning here skips the arming even when arm is true, so the start-up record of an existing
  // window is not reset.
  if (auto* existing = on_main([&app] { return get_main_window(app); })) return existing;

  const auto* context = app.try_state<context::ApplicationContext>();
  if (context == nullptr || context->window(kMainWindowLabel) == nullptr) {
    return std::unexpected(main_window_error_code("no window entry labelled main"));
  }
  // A setup managed by the app takes precedence over the process's own.
  const MainWindowSetup setup =
      app.try_state<MainWindowSetup>() != nullptr ? *app.try_state<MainWindowSetup>() : process_main_window_setup();
  const auto version = setup.webkit_version ? setup.webkit_version() : std::nullopt;
  // A missing callback, an unknown version and a version that is too old all end in the same
  // runtime error, before any folder is chosen or window built.
  if (!version || !webkit_version_supported(*version)) {
    return std::unexpected(MainWindowError{std::string(kRuntimeMissingCode), true});
  }

  const LaunchMode mode = launch_mode();
  ContextWindow builder{
      .label = std::string(kMainWindowLabel),
      .app_data_dir = setup.roaming_data_dir.value_or(std::filesystem::temp_directory_path()),
      .user_data_dir = std::filesystem::temp_directory_path() / "daze.marlquist.app-webview",
      // WebKit reads the switch when it builds the view: a retry requested in this
      // process renders the next window in software, as the browser would.
      .software_rendering = mode.software_rendering ||
                            holds_disable_gpu_token(rendering_variable(kBrowserArgumentsVariable).value_or(""))};
  // The temporary folder set above remains in use when no folder can be chosen.
  if (auto folder = choose_webview_data_folder(setup.local_data_dir, mode)) builder.user_data_dir = *folder;

  // The slot must exist before the window because the event callbacks capture it. Its window
  // pointer is still null while the window opens, so a failure in that time is ignored.
  auto slot = std::make_shared<FailureHandlerSlot>();
  auto built = on_main([&]() -> base::Result<webview::Window*> {
    auto window = open_context_window(app, *context, builder, failure_events(slot));
    if (window) {
      slot->window = *window;
      current_slot() = slot;
    }
    return window;
  });
  if (!built) return std::unexpected(main_window_error_code(built.error().text()));

  if (arm) {
    // The order matters: the record is reset and the failure handler installed before the watchdog
    // starts, so it does not begin with the old state.
    rearm_startup_state();
    install_process_failure_handler(app);
    if (setup.start_watchdog) setup.start_watchdog();
  } else {
    install_process_failure_handler(app);
  }
  return *built;
}

}  // namespace kivo::app
