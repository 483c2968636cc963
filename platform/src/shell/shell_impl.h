#pragma once
// The application's inside, shared by the shell's files: hooks, windows, listeners, resources.

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/page_calls.h"
#include "platform/shell.h"
#include "platform/webview.h"

namespace kivo::platform::shell {

// One listener the page registered through "plugin:event|listen".
struct EventListener {
  std::string label;  // the window whose page listens
  std::string event;
  std::uint32_t event_id = 0;
  std::uint32_t handler = 0;  // the page's callback number
};

// What the builder collects and the application keeps.
struct Hooks {
  WindowEventHook window_event;
  PageLoadHook page_load;
  CommandHandler commands;
  SignalHook signal;
  PagePermission permission;
  ShellSettings settings;
  std::map<std::string, ShellOperation, std::less<>> operations;
};

struct App::Impl {
  StateRegistry states;
  Hooks hooks;
  std::vector<guint> signal_sources;
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> restart_requested{false};
  std::atomic<int> exit_code{0};
  // Shared with queued quit requests, which may outlive the application.
  std::shared_ptr<bool> loop_running = std::make_shared<bool>(false);  // main thread only
  // False once the application is gone: work queued on the main loop that names it checks this.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // main thread only

  // Main thread only.
  std::map<std::string, std::unique_ptr<webview::Window>, std::less<>> windows;
  bool had_window = false;
  std::vector<EventListener> listeners;
  std::uint32_t next_event_id = 1;

  mutable std::mutex resources_mutex;
  std::map<std::uint32_t, std::shared_ptr<void>> resources;
  std::uint32_t next_rid = 1;
};

// The operations of the shell's own plugins that this platform provides.
std::map<std::string, ShellOperation, std::less<>> built_in_operations();

// Executes the program again in place (same process) with the relaunch environment; returns only
// when that fails, after logging why.
void execute_again(const ShellSettings& settings);

}  // namespace kivo::platform::shell
