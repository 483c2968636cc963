#pragma once
// The application shell over GTK 3: an application is built from plugins, managed states and
// hooks, then runs GTK's loop on the main thread until something asks it to exit.
//
//   kivo::platform::shell::AppBuilder builder;
//   builder.plugin({"startup-state", [](App&) -> base::Result<void> { begin(); return {}; }});
//   builder.manage(std::make_shared<AppState>(...));
//   builder.setup([](App& app) { run_setup(app); return base::Result<void>{}; });
//   auto app = std::move(builder).build();          // gtk_init_check, plugin set-ups, setup hook
//   if (!app) report(app.error());
//   const int code = (*app)->run();                  // until request_exit(code)
//
// Build: initialises GTK on the calling thread, which becomes the main thread (no display fails
// the build), installs the SIGINT, SIGTERM and SIGHUP sources, runs each plugin's set-up in
// registration order, then the setup hook; the first failure fails the build. States are managed
// by type, each type once: a second registration is a programming error and panics, and so is a
// lookup of a type nobody manages (`try_state` asks without panicking). The window issues add
// windows, trays and the rest; the hooks for window events, page loads and commands are kept here
// for them to call.
//
// Threads: build, run and everything GTK runs on the main thread; `request_exit` and the state
// lookups may be called from any thread. States live until the process ends.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kivo-base/error.h"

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
};

enum class PageLoadPhase { kStarted, kFinished };

struct PageLoad {
  std::string label;
  std::string url;
  PageLoadPhase phase = PageLoadPhase::kStarted;
};

// One front-end command: its name and its arguments as JSON text.
struct CommandRequest {
  std::string label;
  std::string name;
  std::string arguments_json;
};

// A command's JSON answer or its error text; none when no handler knows the command.
struct CommandReply {
  bool handled = false;
  base::Result<std::string> answer;
};

using SetupHook = std::function<base::Result<void>(App&)>;
using WindowEventHook = std::function<void(App&, const WindowEvent&)>;
using PageLoadHook = std::function<void(App&, const PageLoad&)>;
using CommandHandler = std::function<CommandReply(App&, const CommandRequest&)>;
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

  // Entry points for the windows: each runs the matching hook on the main thread.
  void window_event(const WindowEvent& event);
  void page_load(const PageLoad& load);
  CommandReply command(const CommandRequest& request);

 private:
  friend class AppBuilder;
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  StateRegistry& states() const;
  void* require_state(std::type_index type, const char* type_name) const;
  // GLib's callback of the signal sources; `source` names the application and the signal.
  static int dispatch_signal(void* source);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::platform::shell
