#pragma once
// The start-up diagnostic log: a plain text file to which every notable start-up event appends a
// 12-line block repeating the facts that matter for start-up problems (version, system,
// processor features, rendering mode), so each block reads on its own. It needs no set-up and is
// never shortened.
//
//   kivo::app::append_startup_diagnostic(kivo::app::StartupDiagnosticStage::kPrimaryInstanceConfirmed);
//
// Any thread may append at any time; each call opens, appends one whole block with one write and
// closes; every failure is dropped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-base/clock.h"

namespace kivo::app {

// The event indices; their texts are fixed (startup_diagnostic_text).
enum class StartupDiagnosticStage : std::uint8_t {
  kProcessStarted = 0,
  kPrimaryInstanceConfirmed = 5,
  kUiReady = 24,
  kQuickExit = 33,
};
inline constexpr int kStartupDiagnosticStages = 41;

// The text of stage `index` (0 to 40).
std::string_view startup_diagnostic_text(int index);

// "<logs folder>/startup-diagnostic.txt", or none.
std::optional<std::filesystem::path> startup_diagnostic_path();

// "YYYY-MM-DD HH:MM:SS.mmm" in local time.
std::string format_local_time(base::Clock::WallTime time);

// The block for stage `index` at `time` with the current rendering facts.
std::string startup_diagnostic_block(int index, base::Clock::WallTime time);

void append_startup_diagnostic(int index);
inline void append_startup_diagnostic(StartupDiagnosticStage stage) {
  append_startup_diagnostic(static_cast<int>(stage));
}

}  // namespace kivo::app
