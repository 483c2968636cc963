#pragma once
// The program's own listeners of the application's events: every `App::emit` of an event (not
// `App::emit_to`) reaches them on the main thread, after the pages' listeners, as it reaches a page.
//
//   kivo::platform::shell::listen_native("model-load-stage", [](const kivo::base::json::Value& stage) { ... });
//
// One table per process; listeners stay for the life of the process. Any thread may add one.

#include <functional>
#include <string>

#include "kivo-base/json.h"

namespace kivo::platform::shell {

using NativeEventListener = std::function<void(const base::json::Value& payload)>;

void listen_native(std::string event, NativeEventListener listener);
// Runs the listeners of `event` with `payload`, in the order they were added. Called by the
// application's emit; a listener that adds another during delivery does not run it this time.
void deliver_native_event(const std::string& event, const base::json::Value& payload);

}  // namespace kivo::platform::shell
