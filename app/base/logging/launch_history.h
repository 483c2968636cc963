#pragma once
// The launch history: summaries of the last five launches in startup-history.json, next to
// startup-state.json. A launch's summary is made from the startup-state.json it left behind, at
// the start of the next launch; the crash-loop rule counts the failed starts at its end.
//
//   auto history = kivo::app::load_launch_history();
//   if (kivo::app::consecutive_failed_starts(history.launches) >= 2) enter_safe_mode();
//
// Reading never fails (every problem gives the empty history); saving never reports. Every
// read-modify-write of the file holds the startup history lock from load to save; the file is
// replaced by a temporary renamed over it, so readers in other processes see a whole file.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app {

struct StartupStateRecord;

inline constexpr std::size_t kMaxLaunchSummaries = 5;
inline constexpr std::uint64_t kStartupHistoryMaxBytes = 16384;

struct LaunchSummary {
  std::string launch_id;
  std::string app_version;
  std::string stage;
  std::string outcome;
  std::uint64_t elapsed_ms = 0;
  std::string ui_rendering_mode;
  bool recovery_attempted = false;
  bool recovery_succeeded = false;
  bool safe_mode = false;
  std::optional<std::string> error_code;
  std::uint64_t ended_at_unix_ms = 0;
  bool reported = false;
  friend bool operator==(const LaunchSummary&, const LaunchSummary&) = default;
};

struct StartupHistory {
  std::uint32_t schema_version = 0;
  std::vector<LaunchSummary> launches;  // oldest first
  friend bool operator==(const StartupHistory&, const StartupHistory&) = default;
};

std::mutex& startup_history_lock();

std::optional<std::filesystem::path> startup_history_path();
// Compact JSON in the file's key order.
std::string write_startup_history(const StartupHistory& history);
// The parsed and sanitized history; a byte-order mark is skipped; any error gives the empty one.
StartupHistory parse_startup_history(std::string_view bytes);
StartupHistory load_startup_history(const std::filesystem::path& file);
StartupHistory sanitize_startup_history(StartupHistory history);
void save_startup_history(const std::filesystem::path& file, const StartupHistory& history);

LaunchSummary launch_summary_from_state(const StartupStateRecord& record);
// The summary of the launch that wrote startup-state.json, when it is another launch's and valid.
std::optional<LaunchSummary> load_startup_state();
void upsert_launch_summary(std::vector<LaunchSummary>& launches, LaunchSummary summary);
// The history with the previous launch merged in; nothing is saved.
StartupHistory load_launch_history();
// Merges the previous launch into the file; returns the merged list.
std::vector<LaunchSummary> record_previous_launch();
// Summaries counted from the newest back while their outcome is exactly "in_progress".
std::size_t consecutive_failed_starts(const std::vector<LaunchSummary>& launches);

}  // namespace kivo::app
