/*
 * Holds the record of the current launch and mirrors it to disk as JSON. begin_startup_state
 * builds the first record, saves it and then shares it through set_startup_state. From then on
 * record_startup_stage and record_quick_exit change it under the lock and save it before letting
 * go, and startup_progress_level condenses it into a number. write_startup_state and
 * parse_startup_state are two halves of one format and must change together. The atomics beside
 * the record answer simple questions without the lock.
 */
#include "app/base/logging/startup_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "app/base/logging/launch_history.h"
#include "app/base/logging/launch_mode.h"
#include "app/base/logging/startup_diagnostic.h"
#include "app/base/logging/startup_records.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

namespace json = base::json;

// record_startup_stage refuses a name that is not listed here. Keep the array size equal to the
// number of names: with too few, the spare elements would be empty texts and the empty name would
// pass as known.
constexpr std::array<std::string_view, 30> kStageNames = {
    "primary_instance_confirmed",
    "process_started",
    kStageCrashReporterInitialized,
    kStageAppBuilderCreated,
    kStageAppSetupEntered,
    kStageAppSetupCompleted,
    "tray_ready",
    "webview_page_load_started",
    "webview_page_load_finished",
    "frontend_bootstrap_started",
    "frontend_module_loaded",
    "frontend_module_failed",
    "frontend_render_failed",
    "react_committed",
    "shell_visible",
    "splash_completed",
    "audio_init_started",
    "audio_ready",
    "audio_degraded",
    "ui_ready",
    "webview_runtime_missing",
    "webview_create_failed",
    "webview_browser_process_exited",
    "webview_render_process_exited",
    "webview_render_process_unresponsive",
    "webview_gpu_process_exited",
    "webview_process_failed_other",
    "webview_software_retry_requested",
    "webview_software_retry_failed",
    kStageAppRunFailed,
};

// The parser refuses a key outside this list, so a key added to write_startup_state must be added
// here too, or the program rejects its own file.
constexpr std::array<std::string_view, 13> kKeys = {
    "schemaVersion", "launchId",  "appVersion",        "stage",          "startedAtUnixMilliseconds",
    "updatedAtUnixMilliseconds", "stageElapsedMilliseconds", "outcome", "uiRenderingMode",
    "recoveryAttempted", "recoverySucceeded", "safeMode", "errorCode"};

// The order is that of the StartupOutcome enumerators, because the code converts by position in
// both directions: kQuickExit has the value 2 and "quick_exit" stands at index 2.
constexpr std::array<std::string_view, 4> kOutcomes = {"in_progress", "ui_ready", "quick_exit", "tray_ready"};

// `lock` guards the contents of `record`, and `once` lets it be filled a single time.
// `initialized` turns true after the record is filled and stays true, so code that has seen it may
// dereference the optional without testing it.
struct ProcessState {
  std::mutex lock;
  std::once_flag once;
  std::atomic<bool> initialized{false};
  std::optional<StartupStateRecord> record;
  std::atomic<bool> ui_ready{false};
  std::atomic<std::uint64_t> stage_changes{0};
  std::atomic<bool> main_window_failed{false};
};

ProcessState& process_state() {
  static ProcessState state;
  return state;
}

// `made` is separate from the once flag so that has_launch_id can ask whether an id exists without
// causing one to be made.
struct LaunchId {
  std::once_flag once;
  std::atomic<bool> made{false};
  std::string id;
};

LaunchId& launch_id_cell() {
  static LaunchId cell;
  return cell;
}

// The limit is checked on the full 64-bit number, before the caller narrows it: a schema version
// of 4294967296 is refused rather than wrapped to 0.
std::expected<std::uint64_t, std::string> unsigned_field(const json::Value& value, std::string_view key,
                                                         std::uint64_t max) {
  if (!value.is_number_unsigned()) return std::unexpected(json::invalid_type(value, "an unsigned integer"));
  const auto number = value.get<std::uint64_t>();
  if (number > max) return std::unexpected("`" + std::string(key) + "` out of range");
  return number;
}

std::expected<bool, std::string> bool_field(const json::Value& value) {
  if (!value.is_boolean()) return std::unexpected(json::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> text_field(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  return value.get<std::string>();
}

bool has_stage(const StartupStateRecord& record, std::string_view name) {
  return record.stage_elapsed_ms.contains(std::string(name));
}

}  // namespace

std::string_view serialized(StartupOutcome outcome) { return kOutcomes[static_cast<std::size_t>(outcome)]; }

std::string_view app_version() { return KIVO_APP_VERSION; }

// Rounds down to a whole millisecond: 1500.9 ms gives 1500. Half a millisecond before the epoch
// gives -1, which becomes 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_milliseconds(base::Clock::WallTime time) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Threads that race on the first call wait until one of them has made the id, so they all get the
// same text. The reference stays valid because the cell is a function-local static.
const std::string& launch_id() {
  auto& cell = launch_id_cell();
  std::call_once(cell.once, [&cell] {
    cell.id = base::uuid_v4();
    cell.made.store(true, std::memory_order_release);
  });
  return cell.id;
}

bool has_launch_id() { return launch_id_cell().made.load(std::memory_order_acquire); }

bool parse_startup_milestone(std::string_view name) {
  return std::find(kStageNames.begin(), kStageNames.end(), name) != kStageNames.end();
}

std::string write_startup_state(const StartupStateRecord& record) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(record.schema_version);
  out.key("launchId");
  out.string(record.launch_id);
  out.key("appVersion");
  out.string(record.app_version);
  out.key("stage");
  out.string(record.stage);
  out.key("startedAtUnixMilliseconds");
  out.unsigned_integer(record.started_at_unix_ms);
  out.key("updatedAtUnixMilliseconds");
  out.unsigned_integer(record.updated_at_unix_ms);
  out.key("stageElapsedMilliseconds");
  out.begin_object();
  // The map iterates in key order, not in the order the stages happened, so the same record always
  // gives the same bytes.
  for (const auto& [name, elapsed] : record.stage_elapsed_ms) {
    out.key(name);
    out.unsigned_integer(elapsed);
  }
  out.end_object();
  out.key("outcome");
  out.string(serialized(record.outcome));
  out.key("uiRenderingMode");
  out.string(record.software_rendering ? "software" : "hardware");
  out.key("recoveryAttempted");
  out.boolean(record.recovery_attempted);
  out.key("recoverySucceeded");
  out.boolean(record.recovery_succeeded);
  if (record.safe_mode) {
    out.key("safeMode");
    out.boolean(true);
  }
  if (record.error_code) {
    out.key("errorCode");
    out.string(*record.error_code);
  }
  out.end_object();
  return out.take();
}

std::expected<StartupStateRecord, std::string> parse_startup_state(std::string_view bytes) {
  auto doc = json::parse(bytes, json::ReadOptions(json::DuplicateKeys::kRefuseAtTopLevel));
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object()) return std::unexpected(json::invalid_type(*doc, "a startup state object"));
  for (const auto& [key, value] : doc->items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      return std::unexpected(json::unknown_field(key, kKeys));
    }
  }
  // This check must come before the fields are read: the code below indexes these keys without
  // testing for them. The optional keys are each tested with contains where they are read.
  for (auto key : {"schemaVersion", "launchId", "appVersion", "stage", "startedAtUnixMilliseconds",
                   "updatedAtUnixMilliseconds", "stageElapsedMilliseconds", "outcome"}) {
    if (!doc->contains(key)) return std::unexpected(json::missing_field(key));
  }
  const auto& object = *doc;
  StartupStateRecord record;
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };

  // The version only has to fit 32 bits. It is not compared with kStartupStateSchemaVersion, so a
  // record with another version parses as long as its fields fit, and a caller that cares must
  // look at schema_version.
  auto schema = unsigned_field(object["schemaVersion"], "schemaVersion", 0xFFFF'FFFFu);
  if (!schema) return fail(schema.error());
  record.schema_version = static_cast<std::uint32_t>(*schema);
  for (auto [key, target] : {std::pair{"launchId", &record.launch_id}, std::pair{"appVersion", &record.app_version},
                             std::pair{"stage", &record.stage}}) {
    auto text = text_field(object[key]);
    if (!text) return fail(text.error());
    *target = std::move(*text);
  }
  for (auto [key, target] : {std::pair{"startedAtUnixMilliseconds", &record.started_at_unix_ms},
                             std::pair{"updatedAtUnixMilliseconds", &record.updated_at_unix_ms}}) {
    auto number = unsigned_field(object[key], key, UINT64_MAX);
    if (!number) return fail(number.error());
    *target = *number;
  }
  const auto& stages = object["stageElapsedMilliseconds"];
  if (!stages.is_object()) return fail(json::invalid_type(stages, "a map"));
  // Stage names are not held against kStageNames here, so a file with a stage this program does
  // not know still parses. The elapsed times are not capped either.
  for (const auto& [name, elapsed] : stages.items()) {
    auto number = unsigned_field(elapsed, name, UINT64_MAX);
    if (!number) return fail(number.error());
    record.stage_elapsed_ms[name] = *number;
  }
  const auto& outcome = object["outcome"];
  auto outcome_text = text_field(outcome);
  if (!outcome_text) return fail(outcome_text.error());
  auto found = std::find(kOutcomes.begin(), kOutcomes.end(), *outcome_text);
  if (found == kOutcomes.end()) return fail(json::unknown_variant(*outcome_text, kOutcomes));
  // The position in kOutcomes is the enumerator's value: "tray_ready" is found at index 3 and
  // becomes kTrayReady.
  record.outcome = static_cast<StartupOutcome>(found - kOutcomes.begin());
  // A file without this key keeps the record's default, hardware rendering.
  if (object.contains("uiRenderingMode")) {
    auto mode = text_field(object["uiRenderingMode"]);
    if (!mode) return fail(mode.error());
    if (*mode != "hardware" && *mode != "software") {
      static constexpr std::string_view kModes[] = {"hardware", "software"};
      return fail(json::unknown_variant(*mode, kModes));
    }
    record.software_rendering = *mode == "software";
  }
  // A missing flag stays false, but a flag that is present must be a boolean: null fails the parse
  // here, unlike for errorCode below.
  for (auto [key, target] : {std::pair{"recoveryAttempted", &record.recovery_attempted},
                             std::pair{"recoverySucceeded", &record.recovery_succeeded},
                             std::pair{"safeMode", &record.safe_mode}}) {
    if (!object.contains(key)) continue;
    auto flag = bool_field(object[key]);
    if (!flag) return fail(flag.error());
    *target = *flag;
  }
  if (object.contains("errorCode") && !object["errorCode"].is_null()) {
    auto code = text_field(object["errorCode"]);
    if (!code) return fail(code.error());
    record.error_code = std::move(*code);
  }
  return record;
}

// The folder is taken from the diagnostic's path, so the two files stay side by side wherever the
// records are pointed.
std::optional<std::filesystem::path> startup_state_path() {
  auto diagnostic = startup_diagnostic_path();
  if (!diagnostic) return std::nullopt;
  return diagnostic->parent_path() / "startup-state.json";
}

void save_startup_state(const StartupStateRecord& record) {
  auto file = startup_state_path();
  if (!file) return;
  std::error_code failed;
  base::create_own_folders(file->parent_path(), failed);
  if (failed) return;
  const std::string text = write_startup_state(record);
  // An oversized record is dropped before the disk is touched, so the file keeps the last state
  // that fitted while the record in memory moves on.
  if (text.size() > kStartupStateMaxBytes) return;
  // A temporary beside the file renamed over it: a process killed mid-write leaves the previous
  // whole record instead of a truncated one that the next launch would drop. No sync: the failure
  // that matters is a crashing process, not a crashing machine.
  std::filesystem::path temporary = *file;
  // The temporary's name is fixed, so two saves at once would write into the same file. This is
  // why the callers must keep saves apart.
  temporary += ".tmp";
  replace_file_unsynced(*file, temporary, text);
}

std::mutex& startup_state_lock() { return process_state().lock; }

// The caller must hold startup_state_lock before calling this and for as long as it uses the
// pointer.
StartupStateRecord* startup_state_locked() {
  auto& state = process_state();
  return state.record ? &*state.record : nullptr;
}

// Takes the lock itself, so a caller must not hold it. The flag is stored last, with release
// order, so a thread that reads it as true also sees the finished record. A caller that loses a
// race waits for the winner and gets false.
bool set_startup_state(StartupStateRecord record) {
  auto& state = process_state();
  bool set_now = false;
  std::call_once(state.once, [&] {
    std::lock_guard guard(state.lock);
    state.record = std::move(record);
    state.initialized.store(true, std::memory_order_release);
    set_now = true;
  });
  return set_now;
}

bool is_startup_state_initialized() { return process_state().initialized.load(std::memory_order_acquire); }

bool is_ui_ready() { return process_state().ui_ready.load(std::memory_order_acquire); }
// Resets the atomic flag only; an outcome already in the record stays as it is.
void clear_ui_ready() { process_state().ui_ready.store(false, std::memory_order_release); }
std::uint64_t stage_change_count() { return process_state().stage_changes.load(std::memory_order_acquire); }
void set_main_window_failed() { process_state().main_window_failed.store(true, std::memory_order_release); }
bool main_window_failed() { return process_state().main_window_failed.load(std::memory_order_acquire); }

// Returns true when the stage entered the record, even if the save that follows was dropped. Must
// not be called with the lock held, for instance from a with_startup_state callback.
bool record_startup_stage(std::string_view name) {
  if (!parse_startup_milestone(name) || !is_startup_state_initialized()) return false;
  auto& state = process_state();
  std::lock_guard guard(state.lock);
  auto& record = *state.record;
  // The first recording of a stage wins, so its time is never overwritten. Once the outcome has
  // left kInProgress, later stages are refused.
  if (record.outcome != StartupOutcome::kInProgress || has_stage(record, name)) return false;
  const std::uint64_t now = unix_milliseconds(startup_clock().now_wall());
  // Guards the unsigned subtraction against a wall clock that was set back. With a start at
  // 1000000, a time of 1002500 gives 2500, a time of 999000 gives 0, and one fifteen minutes after
  // the start is capped at 600000.
  const std::uint64_t elapsed =
      std::min(now > record.started_at_unix_ms ? now - record.started_at_unix_ms : 0, kMaxStageElapsedMilliseconds);
  record.stage = name;
  record.updated_at_unix_ms = now;
  record.stage_elapsed_ms[std::string(name)] = elapsed;
  // This is the one stage that ends the start. "tray_ready" is stored like any other stage and
  // leaves the outcome in progress.
  if (name == "ui_ready") {
    record.outcome = StartupOutcome::kUiReady;
    state.ui_ready.store(true, std::memory_order_release);
  }
  state.stage_changes.fetch_add(1, std::memory_order_acq_rel);
  save_startup_state(record);
  return true;
}

// Checks the furthest group first, so the highest level reached wins whatever the order of
// recording. A record with "frontend_module_loaded" and "frontend_render_failed" gives 3, and
// adding "react_committed" gives 4. Level 5 means there is nothing further to wait for, not
// success: a failed main window and a quick exit give it too.
int startup_progress_level() {
  if (is_ui_ready() || main_window_failed()) return 5;
  if (!is_startup_state_initialized()) return 0;
  auto& state = process_state();
  std::lock_guard guard(state.lock);
  const auto& record = *state.record;
  auto any = [&record](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&record](std::string_view n) { return has_stage(record, n); });
  };
  if (record.outcome != StartupOutcome::kInProgress || any({"ui_ready", "tray_ready"})) return 5;
  if (any({"shell_visible", "splash_completed", "react_committed"})) return 4;
  if (any({"frontend_module_failed", "frontend_render_failed"})) return 3;
  if (any({"frontend_module_loaded", "frontend_bootstrap_started"})) return 2;
  if (any({"webview_page_load_finished", "webview_page_load_started"})) return 1;
  return 0;
}

// Leaves `stage` alone, so the saved record still tells how far the start had come when it ended.
void record_quick_exit() {
  if (!is_startup_state_initialized()) return;
  auto& state = process_state();
  std::lock_guard guard(state.lock);
  auto& record = *state.record;
  if (record.outcome != StartupOutcome::kInProgress) return;
  record.outcome = StartupOutcome::kQuickExit;
  record.updated_at_unix_ms = unix_milliseconds(startup_clock().now_wall());
  save_startup_state(record);
  // The lock is still held here and is not re-entrant, so append_startup_diagnostic must not take
  // it.
  append_startup_diagnostic(StartupDiagnosticStage::kQuickExit);
}

void begin_startup_state() {
  clear_ui_ready();
  // Must run before the save below, which replaces the previous launch's record in
  // startup-state.json.
  record_previous_launch();
  const std::uint64_t now = unix_milliseconds(startup_clock().now_wall());
  const LaunchMode mode = launch_mode();
  StartupStateRecord record;
  record.launch_id = launch_id();
  record.app_version = std::string(app_version());
  record.stage = "primary_instance_confirmed";
  record.started_at_unix_ms = now;
  record.updated_at_unix_ms = now;
  // The first stage is entered by hand at zero elapsed time, so a later record_startup_stage with
  // this name is refused as a repeat.
  record.stage_elapsed_ms["primary_instance_confirmed"] = 0;
  record.software_rendering = mode.software_rendering;
  // Software rendering chosen for another reason does not count as a recovery attempt.
  record.recovery_attempted = mode.rendering_reason == UiRenderingReason::kAutomaticRecovery;
  record.safe_mode = mode.safe_mode_reason.has_value();
  // Saving before sharing needs no lock: until set_startup_state runs, the other operations see no
  // record and return early. Call this once, since a second run would write a new record to disk
  // while the process kept the first.
  save_startup_state(record);
  set_startup_state(std::move(record));
  append_startup_diagnostic(StartupDiagnosticStage::kPrimaryInstanceConfirmed);
}

}  // namespace kivo::app
