/*
 * Turns the state record an earlier launch left on disk into a short summary and keeps the newest
 * summaries in a JSON file beside it. load_startup_state checks that record, and
 * upsert_launch_summary merges it by launch id into the list that load_startup_history has read.
 * record_previous_launch also writes the merged list back, while load_launch_history only returns
 * it. Text from the file goes through parse_startup_history and then sanitize_startup_history,
 * which bounds the list. The load and save functions take no lock themselves, so the two merging
 * functions hold startup_history_lock around them.
 */
#include "app/base/logging/launch_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {
namespace {

namespace json = base::json;

// A summary read from the file; nullopt when a key is missing or of the wrong type.
std::optional<LaunchSummary> read_summary(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  LaunchSummary summary;
  auto text = [&object](const char* key, std::string& target) {
    if (!object.contains(key) || !object[key].is_string()) return false;
    target = object[key].get<std::string>();
    return true;
  };
  // An absent optional number passes and leaves the field's default, so a missing
  // endedAtUnixMilliseconds reads as 0. A key that is present with the wrong type fails whether or
  // not it is required.
  auto number = [&object](const char* key, std::uint64_t& target, bool required) {
    if (!object.contains(key)) return !required;
    if (!object[key].is_number_unsigned()) return false;
    target = object[key].get<std::uint64_t>();
    return true;
  };
  auto flag = [&object](const char* key, bool& target) {
    if (!object.contains(key)) return true;
    if (!object[key].is_boolean()) return false;
    target = object[key].get<bool>();
    return true;
  };
  if (!text("launchId", summary.launch_id) || !text("appVersion", summary.app_version) ||
      !text("stage", summary.stage) || !text("outcome", summary.outcome) ||
      !number("elapsedMilliseconds", summary.elapsed_ms, true) ||
      !text("uiRenderingMode", summary.ui_rendering_mode) || !flag("recoveryAttempted", summary.recovery_attempted) ||
      !flag("recoverySucceeded", summary.recovery_succeeded) || !flag("safeMode", summary.safe_mode) ||
      !number("endedAtUnixMilliseconds", summary.ended_at_unix_ms, false) || !flag("reported", summary.reported)) {
    return std::nullopt;
  }
  // A null errorCode reads like an absent one; any other value that is not a string rejects the
  // entry.
  if (object.contains("errorCode") && !object["errorCode"].is_null()) {
    if (!object["errorCode"].is_string()) return std::nullopt;
    summary.error_code = object["errorCode"].get<std::string>();
  }
  return summary;
}

// ASCII ranges keep the test independent of the locale: "1.4.0-beta+7" passes, "1.4 beta" fails on
// its space, and an empty text fails.
bool is_version_text(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-';
  });
}

// Visible ASCII without the space. An empty code passes, since all_of is true for an empty range.
bool is_error_code(std::string_view code) {
  return code.size() <= 48 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

// The mutex is not recursive: a caller that holds it must not call load_launch_history or
// record_previous_launch, which lock it themselves.
std::mutex& startup_history_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::filesystem::path> startup_history_path() {
  auto state = startup_state_path();
  if (!state) return std::nullopt;
  return state->parent_path() / "startup-history.json";
}

// The key names must stay equal to those read_summary looks up: if a required one differs,
// parse_startup_history drops the whole history, not just one entry.
std::string write_startup_history(const StartupHistory& history) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(history.schema_version);
  out.key("launches");
  out.begin_array();
  for (const auto& s : history.launches) {
    out.begin_object();
    out.key("launchId");
    out.string(s.launch_id);
    out.key("appVersion");
    out.string(s.app_version);
    out.key("stage");
    out.string(s.stage);
    out.key("outcome");
    out.string(s.outcome);
    out.key("elapsedMilliseconds");
    out.unsigned_integer(s.elapsed_ms);
    out.key("uiRenderingMode");
    out.string(s.ui_rendering_mode);
    out.key("recoveryAttempted");
    out.boolean(s.recovery_attempted);
    out.key("recoverySucceeded");
    out.boolean(s.recovery_succeeded);
    out.key("safeMode");
    out.boolean(s.safe_mode);
    if (s.error_code) {
      out.key("errorCode");
      out.string(*s.error_code);
    }
    out.key("endedAtUnixMilliseconds");
    out.unsigned_integer(s.ended_at_unix_ms);
    out.key("reported");
    out.boolean(s.reported);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

StartupHistory parse_startup_history(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // With duplicate keys refused, a file that names a key twice gives the empty history instead of
  // one of the two values.
  auto doc = json::parse(bytes, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!doc || !doc->is_object()) return {};
  StartupHistory history;
  if (doc->contains("schemaVersion")) {
    const auto& version = (*doc)["schemaVersion"];
    // The range is checked before the cast to 32 bits, which would turn 0x100000000 into 0. An
    // accepted number is not kept: sanitize_startup_history overwrites it with 1.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 0xFFFF'FFFFu) return {};
    history.schema_version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
  }
  if (doc->contains("launches")) {
    const auto& launches = (*doc)["launches"];
    if (!launches.is_array()) return {};
    for (const auto& entry : launches) {
      auto summary = read_summary(entry);
      // One unreadable entry discards the whole list, whereas sanitize_startup_history drops just
      // the entries that are too long or have no id.
      if (!summary) return {};
      history.launches.push_back(std::move(*summary));
    }
  }
  return sanitize_startup_history(std::move(history));
}

StartupHistory load_startup_history(const std::filesystem::path& file) {
  auto bytes = base::read_file_capped(file, kStartupHistoryMaxBytes);
  if (!bytes) return {};
  return parse_startup_history(*bytes);
}

StartupHistory sanitize_startup_history(StartupHistory history) {
  history.schema_version = 1;
  // Oversized entries are removed rather than cut short. This runs before the count is trimmed, so
  // that a removed entry does not use up one of the places kept for the newest.
  std::erase_if(history.launches, [](const LaunchSummary& s) {
    return s.launch_id.empty() || s.launch_id.size() > 64 || s.stage.size() > 64 || s.app_version.size() > 32 ||
           s.outcome.size() > 16;
  });
  // Erases from the front, where the oldest are: with 7 entries and a limit of 5, end - 5 is index
  // 2, so entries 0 and 1 go.
  if (history.launches.size() > kMaxLaunchSummaries) {
    history.launches.erase(history.launches.begin(),
                           history.launches.end() - static_cast<std::ptrdiff_t>(kMaxLaunchSummaries));
  }
  return history;
}

void save_startup_history(const std::filesystem::path& file, const StartupHistory& history) {
  std::error_code ignored;
  base::create_own_folders(file.parent_path(), ignored);
  const std::string text = write_startup_history(history);
  // Text over the reading limit is not written, and the file already there stays as it was.
  if (text.size() > kStartupHistoryMaxBytes) return;
  std::filesystem::path temporary = file;
  // "startup-history.json" becomes "startup-history.json.tmp" in the same folder. The name is
  // fixed, so threads of this process need startup_history_lock to keep from writing the same
  // temporary.
  temporary.replace_extension("json.tmp");
  replace_file_unsynced(file, temporary, text);
}

LaunchSummary launch_summary_from_state(const StartupStateRecord& record) {
  LaunchSummary summary;
  summary.launch_id = record.launch_id;
  summary.app_version = record.app_version;
  summary.stage = record.stage;
  summary.outcome = std::string(serialized(record.outcome));
  summary.ui_rendering_mode = record.software_rendering ? "software" : "hardware";
  // The subtraction is unsigned, so a clock that was set back must give 0 and not wrap: 1000 to
  // 4500 gives 3500, 1000 to 900 gives 0. Longer spans are capped.
  summary.elapsed_ms = std::min(record.updated_at_unix_ms > record.started_at_unix_ms
                                    ? record.updated_at_unix_ms - record.started_at_unix_ms
                                    : 0,
                                kMaxStageElapsedMilliseconds);
  summary.ended_at_unix_ms = record.updated_at_unix_ms;
  summary.recovery_attempted = record.recovery_attempted;
  summary.recovery_succeeded = record.recovery_succeeded;
  summary.safe_mode = record.safe_mode;
  // An ill-formed error code is left out, but the summary is still made.
  if (record.error_code && is_error_code(*record.error_code)) summary.error_code = record.error_code;
  return summary;
}

std::optional<LaunchSummary> load_startup_state() {
  auto file = startup_state_path();
  if (!file) return std::nullopt;
  auto bytes = base::read_file_capped(*file, kStartupStateMaxBytes);
  if (!bytes) return std::nullopt;
  auto record = parse_startup_state(*bytes);
  if (!record) return std::nullopt;
  // The id and version limits match those in sanitize_startup_history, so neither field can get
  // the summary dropped there later.
  if ((record->schema_version != 2 && record->schema_version != 3) || !parse_startup_milestone(record->stage) ||
      !is_version_text(record->app_version) || record->launch_id.empty() || record->launch_id.size() > 64) {
    return std::nullopt;
  }
  // A record with this launch's own id is not a previous launch. While no launch id is set the
  // comparison is skipped and any valid record is returned.
  if (has_launch_id() && launch_id() == record->launch_id) return std::nullopt;
  return launch_summary_from_state(*record);
}

void upsert_launch_summary(std::vector<LaunchSummary>& launches, LaunchSummary summary) {
  auto same = std::find_if(launches.begin(), launches.end(),
                           [&summary](const LaunchSummary& s) { return s.launch_id == summary.launch_id; });
  if (same != launches.end()) {
    // Once reported, a launch stays reported: the fresh summary comes from
    // launch_summary_from_state, which leaves the flag false. This must precede the move that
    // overwrites the old entry in its place.
    summary.reported = summary.reported || same->reported;
    *same = std::move(summary);
  } else {
    launches.push_back(std::move(summary));
  }
  if (launches.size() > kMaxLaunchSummaries) {
    launches.erase(launches.begin(), launches.end() - static_cast<std::ptrdiff_t>(kMaxLaunchSummaries));
  }
}

StartupHistory load_launch_history() {
  StartupHistory history;
  if (auto file = startup_history_path()) {
    std::lock_guard guard(startup_history_lock());
    history = load_startup_history(*file);
  }
  if (auto previous = load_startup_state()) upsert_launch_summary(history.launches, std::move(*previous));
  return history;
}

// Merging by id makes a repeated call replace the same entry instead of adding another. Call it
// while startup-state.json still holds the earlier launch's record; once this launch's id is in
// it, there is nothing to merge.
std::vector<LaunchSummary> record_previous_launch() {
  auto previous = load_startup_state();
  auto file = startup_history_path();
  if (!file) {
    std::vector<LaunchSummary> only;
    if (previous) only.push_back(std::move(*previous));
    return only;
  }
  std::lock_guard guard(startup_history_lock());
  StartupHistory history = load_startup_history(*file);
  if (previous) upsert_launch_summary(history.launches, std::move(*previous));
  save_startup_history(*file, sanitize_startup_history(history));
  return history.launches;
}

std::size_t consecutive_failed_starts(const std::vector<LaunchSummary>& launches) {
  std::size_t count = 0;
  // Outcomes in_progress, other, in_progress, in_progress give 2: the walk stops at the first
  // different outcome, so older failures do not count.
  for (auto it = launches.rbegin(); it != launches.rend() && it->outcome == "in_progress"; ++it) ++count;
  return count;
}

}  // namespace kivo::app
