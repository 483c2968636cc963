#pragma once
// Where the events of a command's work go: every window of the application, or, where a
// `SessionEventSink` is managed (tests), that sink.
//
//   EventSink events = session_events(handle);   // in a command's body
//   if (events) events("status-changed", payload);
//
// While the live audio's owner (voice_session/live_audio_owner.h) ties the live audio to the
// application, the application's events pass its gate: they reach the windows on the main thread,
// and only while the owner keeps the gate open. The owner closes it first when the application
// goes, so an event queued just before is dropped when the main loop reaches it.
//
// Threads: a sink may be called from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kivo-base/json.h"

namespace kivo::platform::shell {
class App;
}

namespace kivo::app {

namespace commands {
class AppHandle;
}

// Sends one event to every window; the payload is JSON (null for the re-read events).
using EventSink = std::function<void(std::string event, base::json::Value payload)>;

// Where the session's events go when managed; otherwise the application's windows.
struct SessionEventSink {
  EventSink emit;
};

// The gate the live audio's owner holds open while the application lives.
using WindowEventGate = std::shared_ptr<std::atomic<bool>>;

// The live audio owner's gate, managed beside the owner by the application builder: the
// application's events pass it.
struct WindowEvents {
  WindowEventGate gate;
};

// `app`'s emit on the main thread, for as long as `open` holds true; nothing afterwards. None
// without an application.
EventSink gated_window_events(const WindowEventGate& open, platform::shell::App* app);

// The sink of `handle`: the managed SessionEventSink, else the application's `emit` through the
// managed WindowEvents' gate when the live audio has an owner, else the application's `emit`,
// else none.
EventSink session_events(const commands::AppHandle& handle);

}  // namespace kivo::app
