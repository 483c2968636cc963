#pragma once
// The start-up state of this launch: one record per process of how far the start has come,
// written to startup-state.json after every change so that a start that hangs or crashes leaves
// its last state on disk for the next launch.
//
//   kivo::app::begin_startup_state();                     // the launch start, once
//   kivo::app::record_startup_stage("frontend_module_loaded");
//   if (kivo::app::startup_progress_level() >= 4) ...
//
// The process-wide record is empty until the launch start sets it (once); until then every
// operation does nothing and reports false. Its fields are read, changed and saved only under
// its lock (startup_state_lock), which is held across the file write so saves never interleave.
// The lock is not re-entrant. The UI-ready flag and the stage-change count are atomics read
// without it. Saves write a temporary beside the file and rename it over, so a process killed
// mid-save leaves the previous whole record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-base/clock.h"

namespace kivo::app {

enum class StartupOutcome : std::uint8_t { kInProgress, kUiReady, kQuickExit, kTrayReady };
std::string_view serialized(StartupOutcome outcome);  // "in_progress", "ui_ready", ...

// Stage names the program records that are named by their role rather than fixed.
inline constexpr std::string_view kStageCrashReporterInitialized = "crash_reporter_initialized";
inline constexpr std::string_view kStageAppBuilderCreated = "app_builder_created";
inline constexpr std::string_view kStageAppSetupEntered = "app_setup_entered";
inline constexpr std::string_view kStageAppSetupCompleted = "app_setup_completed";
inline constexpr std::string_view kStageAppRunFailed = "app_run_failed";

inline constexpr std::uint32_t kStartupStateSchemaVersion = 3;
inline constexpr std::uint64_t kMaxStageElapsedMilliseconds = 600'000;
inline constexpr std::size_t kStartupStateMaxBytes = 8192;

struct StartupStateRecord {
  std::uint32_t schema_version = kStartupStateSchemaVersion;
  std::string launch_id;
  std::string app_version;
  std::string stage;
  std::uint64_t started_at_unix_ms = 0;
  std::uint64_t updated_at_unix_ms = 0;
  std::map<std::string, std::uint64_t> stage_elapsed_ms;  // ascending byte order
  StartupOutcome outcome = StartupOutcome::kInProgress;
  bool software_rendering = false;  // "uiRenderingMode"
  bool recovery_attempted = false;
  bool recovery_succeeded = false;
  bool safe_mode = false;
  std::optional<std::string> error_code;
  friend bool operator==(const StartupStateRecord&, const StartupStateRecord&) = default;
};

// The application's version text, "1.4.0".
std::string_view app_version();

// Milliseconds since 1970-01-01 UTC, 0 for a time before it.
std::uint64_t unix_milliseconds(base::Clock::WallTime time);

// This process's launch id: a version-4 UUID made on first use, then fixed.
const std::string& launch_id();
// Whether launch_id() has been made yet.
bool has_launch_id();

// True exactly for the 30 known stage names.
bool parse_startup_milestone(std::string_view name);

// Compact JSON in the file's key order; safeMode only when true, errorCode only when present.
std::string write_startup_state(const StartupStateRecord& record);
// Strict: one object, only the 13 keys, each once, required ones present, known enum texts.
std::expected<StartupStateRecord, std::string> parse_startup_state(std::string_view bytes);

// "<logs folder>/startup-state.json", or none.
std::optional<std::filesystem::path> startup_state_path();
// Writes the record; every failure is dropped. Callers hold the lock for the process record.
void save_startup_state(const StartupStateRecord& record);

// The process-wide record. The callback runs under the lock with the record, when it is set;
// returns whether it ran.
template <class Change>
bool with_startup_state(Change&& change);

std::mutex& startup_state_lock();
// The record while held under the lock, none before the launch start.
StartupStateRecord* startup_state_locked();
// Sets the record once; a second setting is ignored. Returns whether it was set now.
bool set_startup_state(StartupStateRecord record);
bool is_startup_state_initialized();

bool is_ui_ready();
void clear_ui_ready();
std::uint64_t stage_change_count();
// Set by the main-window failure handling; read here by the progress level.
void set_main_window_failed();
bool main_window_failed();

bool record_startup_stage(std::string_view name);
int startup_progress_level();
// Marks a start still in progress as ended by the program itself ("quick_exit").
void record_quick_exit();
// The launch start: moves the previous launch into the history, then makes, saves and shares
// this launch's record. The "startup-state" plugin's setup step; always succeeds.
void begin_startup_state();

template <class Change>
bool with_startup_state(Change&& change) {
  if (!is_startup_state_initialized()) return false;
  std::lock_guard guard(startup_state_lock());
  change(*startup_state_locked());
  return true;
}

}  // namespace kivo::app
