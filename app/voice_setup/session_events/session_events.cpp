/*
 * Chooses the destination of a command's events and returns it as a callable. A managed sink comes
 * first, then the application's windows behind a gate, then the windows directly. An empty
 * function means there is nowhere to send.
 */
#include "app/voice_setup/session_events/session_events.h"

#include <utility>

#include "app/base/commands/command_binding.h"
#include "platform/shell.h"
#include "platform/webview.h"

namespace kivo::app {

EventSink gated_window_events(const WindowEventGate& open, platform::shell::App* app) {
  if (app == nullptr) return {};
  // The lambda shares ownership of the flag but holds `app` as a plain pointer, which is used only
  // after the flag reads true.
  return [open, app](std::string event, base::json::Value payload) {
    if (!open->load()) return;
    platform::webview::run_on_main(
        [open, app, event = std::move(event), payload = std::move(payload)]() mutable {
          // Checked again because the gate may close between queueing and this run on the main
          // thread.
          if (open->load()) app->emit(std::move(event), std::move(payload));
        },
        platform::webview::MainWait::kReturnAtOnce);
  };
}

EventSink session_events(const commands::AppHandle& handle) {
  if (auto* sink = handle.try_state<SessionEventSink>()) return sink->emit;
  if (auto* windows = handle.try_state<WindowEvents>(); windows != nullptr && windows->gate != nullptr &&
                                                        handle.app() != nullptr) {
    return gated_window_events(windows->gate, handle.app());
  }
  if (platform::shell::App* app = handle.app()) {
    return [app](std::string event, base::json::Value payload) { app->emit(std::move(event), std::move(payload)); };
  }
  return {};
}

}  // namespace kivo::app
