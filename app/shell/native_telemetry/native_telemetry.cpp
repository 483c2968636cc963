/*
 * Decides whether native telemetry may be sent, turns a launch context and machine facts into
 * events, and posts them as one JSON batch. send_launch_started_telemetry drives the path: it
 * gathers facts, has build_launch_telemetry_batch fetch the install token and send, then marks the
 * launches named in the accepted batch as reported in the history on disk. A batch that is not
 * accepted leaves the history untouched, so those launches stay eligible for a later report. The
 * consent rule is not checked on this path; callers ask it beforehand.
 */
#include "app/shell/native_telemetry/native_telemetry.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/base/context/front_end_settings.h"
#include "app/base/logging/launch_history.h"
#include "app/base/logging/startup_state.h"
#include "app/inference/diagnostics/install_token.h"
#include "app/inference/gpu/system_facts.h"
#include "app/shell/entry/program_entry.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

using base::json::Value;

constexpr std::chrono::milliseconds kBatchTimeout{30'000};
constexpr std::size_t kMinDownloadToken = 8;
constexpr std::size_t kMaxDownloadToken = 64;

std::shared_ptr<spdlog::logger> telemetry_log() { return base::logger("app.telemetry"); }

std::optional<std::string> registry_text(const platform::RegistryValues& values, std::string_view name) {
  const auto found = values.find(std::string(name));
  if (found == values.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&found->second.data);
  if (text == nullptr) return std::nullopt;
  // Trailing NULs are cut off because stored text may include its terminator. A value of "fresh"
  // plus one NUL comes back as the five letters, so later comparisons and length checks see only
  // the text.
  std::string_view stored = *text;
  while (!stored.empty() && stored.back() == '\0') stored.remove_suffix(1);
  return std::string(stored);
}

std::optional<std::uint32_t> registry_number(const platform::RegistryValues& values, std::string_view name) {
  const auto found = values.find(std::string(name));
  if (found == values.end()) return std::nullopt;
  if (const auto* dword = std::get_if<std::uint32_t>(&found->second.data)) return *dword;
  // A 64-bit value counts only if it fits in 32 bits: 4294967295 is returned, while 4294967296
  // gives no number instead of being truncated to 0, which the opt-out check would read as
  // permission.
  if (const auto* qword = std::get_if<std::uint64_t>(&found->second.data); qword != nullptr && *qword < (1ULL << 32)) {
    return static_cast<std::uint32_t>(*qword);
  }
  return std::nullopt;
}

platform::RegistryValues read_app_registry(const platform::Paths& paths) {
  const auto file = platform::app_registry_path(paths);
  // Without a store path the result is an empty set of values. Each lookup then finds nothing, so
  // the consent rule answers no and there is no download token.
  return file ? platform::read_registry(*file) : platform::RegistryValues{};
}

// Each key has the "previous_" prefix, so merging this object into the launch-started event cannot
// overwrite what that event says about the current launch. The error code key is left out when
// there is none.
Value summary_previous_properties(const LaunchSummary& launch) {
  Value properties = Value::object();
  properties["previous_launch_id"] = launch.launch_id;
  properties["previous_app_version"] = launch.app_version;
  properties["previous_stage"] = launch.stage;
  properties["previous_outcome"] = launch.outcome;
  properties["previous_elapsed_ms"] = launch.elapsed_ms;
  properties["previous_ui_rendering_mode"] = launch.ui_rendering_mode;
  properties["previous_recovery_attempted"] = launch.recovery_attempted;
  properties["previous_recovery_succeeded"] = launch.recovery_succeeded;
  properties["previous_safe_mode"] = launch.safe_mode;
  if (launch.error_code) properties["previous_error_code"] = *launch.error_code;
  return properties;
}

}  // namespace

AnalyticsEndpoints AnalyticsEndpoints::from_build() {
  // The same capture host and key the page's own analytics client is built with.
  const context::FrontEndSettings settings = context::front_end_settings_of_build();
  // The client options and the clock keep their defaults, so time() falls back to the real clock.
  return AnalyticsEndpoints{.capture_origin = settings.analytics_host, .project_key = settings.analytics_key};
}

std::string derive_event_uuid(std::string_view key) {
  base::Sha256Digest digest = base::sha256(key);
  // Byte 6 keeps its low four bits and takes 8 as its high digit; byte 8 keeps its low six bits
  // and takes binary 10 on top. If both were 0xE3, they would become 0x83 and 0xA3.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x80);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  // 32 hex digits are the first 16 digest bytes, cut below into groups of 8, 4, 4, 4 and 12. The
  // same key gives the same uuid in any process, so a repeated event can be recognised.
  const std::string hex = base::sha256_hex(digest).substr(0, 32);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

std::optional<std::string> read_download_token(const platform::Paths& paths) {
  auto token = registry_text(read_app_registry(paths), "DownloadToken");
  // The length is measured after trailing NULs are gone, and both limits are inclusive: 7
  // characters are refused, 8 and 64 pass, 65 are refused.
  if (!token || token->size() < kMinDownloadToken || token->size() > kMaxDownloadToken) return std::nullopt;
  // Spelled-out ASCII ranges keep the result independent of the locale and avoid passing a
  // negative char to the character functions of the C library.
  const bool valid = std::ranges::all_of(*token, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) return std::nullopt;
  return token;
}

bool native_telemetry_enabled(const platform::Paths& paths) {
  const platform::RegistryValues values = read_app_registry(paths);
  // A readable opt-out number settles the question by itself, whatever the receipts say: 0 allows,
  // 1 or any other number forbids. A value that is missing or not a usable number falls through to
  // the receipt rule.
  if (const auto opt_out = registry_number(values, "TelemetryOptOut")) return *opt_out == 0;
  const auto receipt = registry_text(values, "InstallReceiptId");
  const auto kind = registry_text(values, "InstallReceiptKind");
  if (!receipt || !kind || base::unicode::trim_white_space(*kind) != "fresh") return false;
  // Compares two optionals, with the receipt known to be present here. No observed id differs from
  // it and allows sending; the same id means the first open was already observed and forbids it;
  // an id from another receipt allows it.
  return registry_text(values, "FirstOpenObservedReceiptId") != receipt;
}

bool send_analytics_batch(const AnalyticsEndpoints& endpoints, std::string_view distinct_id,
                          const std::vector<AnalyticsEvent>& events) {
  // Tested before the endpoints, so an empty list succeeds even when no capture service is
  // configured.
  if (events.empty()) return true;
  if (!endpoints.configured()) return false;
  // Taken once for the whole batch. It is the time of sending, so an event about an earlier launch
  // does not carry the time at which that launch failed.
  const std::string timestamp = base::format_rfc3339(endpoints.time().now_wall(), base::Rfc3339Fraction::kFewestExact,
                                                     base::Rfc3339Zone::kPlusZero);
  Value batch = Value::array();
  for (const AnalyticsEvent& event : events) {
    // Works on a copy because the caller's events are const. A "distinct_id" already among the
    // properties is replaced, which keeps it equal to the one beside it in the event.
    Value properties = event.properties;
    properties["distinct_id"] = distinct_id;
    batch.push_back(Value{{"event", event.name},
                          {"distinct_id", distinct_id},
                          {"uuid", event.uuid},
                          {"timestamp", timestamp},
                          {"properties", std::move(properties)}});
  }
  base::json::TextWriter body(base::json::Layout::kCompact);
  body.value(Value{{"api_key", endpoints.project_key}, {"batch", std::move(batch)}});
  const base::HttpClient client(endpoints.client_options);
  const auto response = client.send({.method = "POST",
                                     .url = endpoints.capture_origin + "/batch/",
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = body.take(),
                                     .timeout = kBatchTimeout});
  // A request that got no response counts as not accepted, just like a status outside 200 to 299.
  // A redirect status such as 302 that reaches this line is a failure too.
  return response && response->status >= 200 && response->status <= 299;
}

LaunchFacts gather_launch_facts(const platform::Paths& paths) {
  LaunchFacts facts;
  facts.os_build = read_windows_version();
  facts.cpu_features = cpu_feature_mask();
  facts.disk_type = std::string(detect_app_data_drive_kind());
  // A version that is only white space is treated as absent, so the launch event then says the web
  // view is not available. A usable version is stored as read, without trimming.
  if (auto version = webkit_version(); version && !base::unicode::trim_white_space(*version).empty()) {
    facts.webview_version = std::move(*version);
  }
  facts.download_token = read_download_token(paths);
  return facts;
}

std::vector<AnalyticsEvent> launch_telemetry_events(const LaunchContext& context, const LaunchFacts& facts,
                                                    std::string_view install_token) {
  Value started = Value::object();
  started["$insert_id"] = context.launch_id;
  started["$process_person_profile"] = false;
  started["app"] = "kivo_daze";
  started["app_version"] = std::string(app_version());
  started["os"] = kTelemetryOs;
  started["telemetry_contract_version"] = 1;
  started["launch_id"] = context.launch_id;
  started["instance_role"] = context.role;
  started["launch_trigger"] = context.launch_trigger;
  started["ui_rendering_mode"] = context.ui_rendering_mode;
  started["ui_rendering_reason"] = context.ui_rendering_reason;
  // Safe mode is derived from the presence of a reason, so the flag and the optional reason key
  // cannot disagree.
  started["safe_mode"] = context.safe_mode_reason.has_value();
  if (context.safe_mode_reason) started["safe_mode_reason"] = *context.safe_mode_reason;
  if (context.safe_mode_entry) started["safe_mode_entry_path"] = *context.safe_mode_entry;
  started["install_channel"] = kInstallChannel;
  started["consecutive_failed_starts"] = context.consecutive_failed_starts;
  if (facts.os_build) started["os_build"] = *facts.os_build;
  started["cpu_features"] = facts.cpu_features;
  started["disk_type"] = facts.disk_type;
  started["webview2_available"] = facts.webview_version.has_value();
  if (facts.webview_version) started["webview2_version"] = *facts.webview_version;
  if (facts.download_token) started["download_token"] = *facts.download_token;
  // Only the latest earlier launch is merged in here. Failed launches, possibly including this
  // same one, get events of their own below.
  if (context.previous_launch) started.update(summary_previous_properties(*context.previous_launch));

  std::vector<AnalyticsEvent> events;
  events.push_back({derive_event_uuid("desktop_launch_started:" + context.launch_id), "desktop_launch_started",
                    std::move(started)});
  for (const LaunchSummary& launch : context.unreported_failed_launches) {
    Value incomplete = Value::object();
    incomplete["app"] = "kivo_daze";
    incomplete["app_version"] = std::string(app_version());
    incomplete["os"] = kTelemetryOs;
    incomplete["install_correlation_token"] = install_token;
    incomplete["previous_launch_id"] = launch.launch_id;
    incomplete["previous_app_version"] = launch.app_version;
    incomplete["failure_stage"] = launch.stage;
    incomplete["outcome"] = launch.outcome;
    incomplete["time_to_stage_ms"] = launch.elapsed_ms;
    incomplete["ui_rendering_mode"] = launch.ui_rendering_mode;
    incomplete["recovery_attempted"] = launch.recovery_attempted;
    incomplete["recovery_succeeded"] = launch.recovery_succeeded;
    incomplete["safe_mode"] = launch.safe_mode;
    if (launch.error_code) incomplete["error_code"] = *launch.error_code;
    incomplete["reported_by"] = "native";
    // The uuid depends on the failed launch's id, not on the launch that reports it. If the batch
    // is accepted but the history is not saved, the next report repeats the event under the same
    // uuid.
    events.push_back({derive_event_uuid("previous_startup_incomplete:" + launch.launch_id),
                      "previous_startup_incomplete", std::move(incomplete)});
  }
  return events;
}

std::optional<std::vector<std::string>> build_launch_telemetry_batch(const LaunchContext& context,
                                                                     const platform::Paths& paths,
                                                                     const AnalyticsEndpoints& endpoints,
                                                                     const LaunchFacts& facts) {
  auto token = install_correlation_token(paths);
  if (!token) {
    telemetry_log()->warn("Launch telemetry skipped: {}", token.error().text());
    return std::nullopt;
  }
  // No value means nothing may be marked as reported. An accepted batch without failed launches
  // returns an empty list instead, so the two cases stay distinct.
  if (!send_analytics_batch(endpoints, *token, launch_telemetry_events(context, facts, *token))) return std::nullopt;
  std::vector<std::string> reported;
  for (const LaunchSummary& launch : context.unreported_failed_launches) reported.push_back(launch.launch_id);
  return reported;
}

void send_launch_started_telemetry(const LaunchContext& context, const platform::Paths& paths,
                                   const AnalyticsEndpoints& endpoints) {
  // Declared first and therefore destroyed last, after the history lock is released. Each return
  // below passes through it, so waiters are let go on early exits as well, and on the full path
  // only once the history has been saved. It sets the process-wide state, not a state object
  // passed to start_launch_report.
  struct FinishReport {
    ~FinishReport() { set_launch_report_state(LaunchReportStatus::kFinished); }
  } finish;
  const auto reported = build_launch_telemetry_batch(context, paths, endpoints, gather_launch_facts(paths));
  if (!reported || reported->empty() || !context.history_path) return;
  std::lock_guard lock(startup_history_lock());
  // Loaded again under the lock instead of being rebuilt from the context, which holds only a
  // selection of launches taken earlier. Load, change and save stay under one lock, so another
  // holder of it cannot write in between and have its change overwritten.
  StartupHistory history = load_startup_history(*context.history_path);
  for (LaunchSummary& launch : history.launches) {
    // Matches by launch id, so entries that were not in the accepted batch keep their flag.
    if (!launch.reported && std::ranges::find(*reported, launch.launch_id) != reported->end()) launch.reported = true;
  }
  save_startup_history(*context.history_path, sanitize_startup_history(std::move(history)));
}

}  // namespace kivo::app
