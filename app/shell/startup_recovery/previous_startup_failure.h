#pragma once
// The answer of the front-end command "get_previous_startup_failure": the newest launch of the
// launch history that did not reach a ready window or tray and is not reported yet, as compact
// JSON, or "null".
//
//   std::string answer = kivo::app::previous_startup_failure();   // blocks: run it off the event loop
//
// It first gives a pending launch report up to 2 seconds, because the report marks the launches
// it includes as reported. Never fails: every problem with the history reads as no failure.
// Any thread; several calls may run at once.

#include <optional>
#include <string>
#include <vector>

#include "app/base/logging/launch_history.h"
#include "kivo-base/clock.h"

namespace kivo::app {

// {"launchId","appVersion","stage","outcome","elapsedMilliseconds","uiRenderingMode",
//  "recoveryAttempted","recoverySucceeded"} in that order, of the newest unreported failed
// launch; "null" when there is none. Pure.
std::string previous_startup_failure_json(const std::vector<LaunchSummary>& launches);

std::string previous_startup_failure(const base::Clock& clock = base::real_clock());

}  // namespace kivo::app
