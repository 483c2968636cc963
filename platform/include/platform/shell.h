#pragma once
// The application shell over GTK 3: an application is built from plugins, managed states and
// hooks, then runs GTK's loop on the main thread until something asks it to exit.
//
//   kivo::platform::shell::AppBuilder builder;
//   builder.plugin({"startup-state", [](App&) -> base::Result<void> { begin(); return {}; }});
//   builder.manage(std::make_shared<Settings>(...));
//   builder.setup([](App& app) { run_setup(app); return base::Result<void>{}; });
//   auto app = std::move(builder).build();          // gtk_init_check, plugin set-ups, setup hook
//   if (!app) report(app.error());
//   const int code = (*app)->run();                  // until request_exit(code)
//
// Build: initialises GTK on the calling thread, which becomes the main thread (no display fails
// the build), installs the SIGINT, SIGTERM and SIGHUP sources, runs each plugin's set-up in
// registration order, then the setup hook; the first failure fails the build. States are managed
// by type, each type once: a second registration is a programming error and panics, and so is a
// lookup of a type nobody manages (`try_state` asks without panicking).
//
// Windows are registered by label (`open_window`, `window`); their window and page-load events
// reach the hooks. When the last open window has closed, the loop ends with 0; a process that
// never opened one keeps running until something asks it to exit.
//
// The command bridge: a window opened with a call origin gets the page bridge (page_bridge.js,
// injected at document start into pages of that origin) and accepts calls only while its page is
// on that origin. A call named "plugin:<plugin>|<operation>" runs the shell's operation of that
// key when the page permission grants it to the window's label, and is refused with
// `permission_error` otherwise; every other name goes to the command handler, and a name it does
// not take is rejected with "Command <name> not found". Events go back to the page's listeners
// with `emit`.
//
// Threads: build, run and everything GTK runs on the main thread; `request_exit`, `emit`,
// `emit_to`, replies, channels, resources and the state lookups may be called from any thread.
// States live until the process ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/json.h"
#include "platform/page_calls.h"
#include "platform/webview.h"

namespace kivo::platform::shell {

class App;

// A named unit of set-up work run during the build, in registration order.
struct Plugin {
  std::string name;
  std::function<base::Result<void>(App&)> setup;
};

enum class WindowEventKind { kCloseRequested, kDestroyed, kFocused, kUnfocused, kMinimized, kRestored };

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::kCloseRequested;
  // A close request's hook keeps the window open by calling prevent_close.
  void prevent_close() const { close_prevented = true; }
  mutable bool close_prevented = false;
};

enum class PageLoadPhase { kStarted, kFinished };

struct PageLoad {
  std::string label;
  std::string url;
  PageLoadPhase phase = PageLoadPhase::kStarted;
};

// What the shell's own operations report and how a restart runs.
struct ShellSettings {
  std::string app_name;
  std::string app_version;
  std::string identifier;
  // Development builds may open the web inspector from the page.
  bool developer_tools = false;
  // The environment a restart executes the program with ("NAME=value" entries); empty keeps the
  // process's own.
  std::function<std::vector<std::string>()> relaunch_environment;
};

using SetupHook = std::function<base::Result<void>(App&)>;
using WindowEventHook = std::function<void(App&, const WindowEvent&)>;
using PageLoadHook = std::function<void(App&, const PageLoad&)>;
// Called on the main thread with the signal number (SIGINT, SIGTERM or SIGHUP).
using SignalHook = std::function<void(App&, int)>;

// States by type, each managed once.
class StateRegistry {
 public:
  StateRegistry();
  StateRegistry(StateRegistry&&) noexcept;
  StateRegistry& operator=(StateRegistry&&) noexcept;
  ~StateRegistry();

  // Panics when `type` is managed already.
  void add(std::type_index type, std::string_view type_name, std::shared_ptr<void> state);
  // None when `type` is not managed.
  void* find(std::type_index type) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class AppBuilder {
 public:
  AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;
  ~AppBuilder();

  // Panics when a plugin of this name is registered already or the name is empty.
  AppBuilder& plugin(Plugin plugin);

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states().add(typeid(T), typeid(T).name(), std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  template <class T>
  AppBuilder& manage(T state) {
    return manage(std::make_shared<T>(std::move(state)));
  }

  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& invoke_handler(CommandHandler handler);
  // Without one, every shell operation is refused.
  AppBuilder& page_permission(PagePermission permission);
  AppBuilder& shell_settings(ShellSettings settings);
  // Replaces the default answer to the three signals, request_exit(0).
  AppBuilder& on_signal(SignalHook hook);

  // Fails with "could not open a display for GTK", or with the text of the plugin set-up or the
  // setup hook that failed ("plugin <name>: <text>" for a plugin).
  base::Result<std::unique_ptr<App>> build() &&;

 private:
  StateRegistry& states();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  template <class T>
  T& state() const {
    return *static_cast<T*>(require_state(typeid(T), typeid(T).name()));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(states().find(typeid(T)));
  }
  // For states that come to exist after the build (set-up steps); panics when managed already.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    states().add(typeid(T), typeid(T).name(), std::static_pointer_cast<void>(std::move(state)));
  }

  // Runs GTK's loop until request_exit; returns the exit code. Main thread, once.
  int run();
  // Ends the loop with `code` as soon as the main thread gets to it (at once when the loop has
  // not started yet: run then returns without running it). Any thread; the first request wins.
  void request_exit(int code);
  bool exit_requested() const;

  // Opens a window and registers it under its entry's label, which must be free. A non-empty
  // `call_origin` ("kivo://localhost") gives it the page bridge; a script already in
  // `options.bridge` is kept and runs just before the bridge's own. Main thread.
  // The window's own `events` run first, then the hooks.
  base::Result<webview::Window*> open_window(webview::WindowOptions options, webview::WindowEvents events = {},
                                             std::string call_origin = {});
  // The open window of `label`, or null. Main thread.
  webview::Window* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Sends an event to every listener of `event` in every window, or in the window `label`: the
  // page's handler gets {event, id, payload}. Any thread; delivered from the main loop.
  void emit(std::string event, base::json::Value payload);
  void emit_to(std::string label, std::string event, base::json::Value payload);

  // The listener table of the event plugin: the page of window `label` listens to `event` with its
  // callback `handler`; the answer is the event id. Main thread.
  std::uint32_t listen(std::string label, std::string event, std::uint32_t handler);
  void unlisten(std::string_view label, std::string_view event, std::uint32_t event_id);

  // Native objects held for the page under a numeric handle; "plugin:resources|close" drops them.
  std::uint32_t add_resource(std::shared_ptr<void> resource);
  std::shared_ptr<void> resource(std::uint32_t rid) const;
  bool close_resource(std::uint32_t rid);

  // Runs one page call as the bridge does (shell operation or command handler). Main thread.
  void invoke(Invocation call);

  // Ends the loop; once it has ended, `run` executes the program again in place (same process)
  // with the relaunch environment. Any thread.
  void request_restart();

  const ShellSettings& settings() const;
  // Runs `script` in the page of window `label` when it exists. Main thread.
  void evaluate_in(std::string_view label, const std::string& script);

  // Entry points for the windows: each runs the matching hook on the main thread.
  void window_event(const WindowEvent& event);
  void page_load(const PageLoad& load);

 private:
  friend class AppBuilder;
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  StateRegistry& states() const;
  void deliver_event(const std::optional<std::string>& label, const std::string& event,
                     const base::json::Value& payload);
  void* require_state(std::type_index type, const char* type_name) const;
  // GLib's callback of the signal sources; `source` names the application and the signal.
  static int dispatch_signal(void* source);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::platform::shell
