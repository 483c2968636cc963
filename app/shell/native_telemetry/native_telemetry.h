#pragma once
// Native analytics: the launch report (this launch's start and every earlier launch that never
// finished starting and is not reported yet), sent as one batch from the "launch-heartbeat" thread,
// and the pieces other senders share: the consent rule, the download token, event uuids and the
// batch sender of the capture service.
//
//   if (launch_telemetry_allowed()) start_launch_report(context, true, [](const LaunchContext& c) {
//     send_launch_started_telemetry(c, Paths::from_process(), AnalyticsEndpoints::from_build());
//   });
//
// The capture host and the project key are the build values the page's analytics also uses
// (KIVO_ANALYTICS_HOST, KIVO_ANALYTICS_KEY), empty by default: then nothing is ever sent and the
// consent rule is never asked. Every native event carries the install correlation
// token as its distinct id, never anything about the person.
//
// Blocking (registry store, startup history, network); run on the heartbeat or a blocking thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/native_telemetry/launch_report.h"
#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

// The analytics capture service; a managed state.
struct AnalyticsEndpoints {
  std::string capture_origin{};  // "https://host[:port]"
  std::string project_key{};
  base::HttpClientOptions client_options{};
  const base::Clock* clock = nullptr;  // null: the real clock

  bool configured() const { return !capture_origin.empty() && !project_key.empty(); }
  const base::Clock& time() const { return clock != nullptr ? *clock : base::real_clock(); }
  static AnalyticsEndpoints from_build();
};

inline constexpr std::string_view kInstallChannel = "linux_deb";
inline constexpr std::string_view kTelemetryOs = "linux";

struct AnalyticsEvent {
  std::string uuid;
  std::string name;
  base::json::Value properties;  // an object
};

// SHA-256 of the key, first 16 bytes, version 8 and the RFC 4122 variant, lower-case hyphenated.
std::string derive_event_uuid(std::string_view key);

// The registry store's DownloadToken when it is 8 to 64 ASCII letters, digits, "-" or "_".
std::optional<std::string> read_download_token(const platform::Paths& paths);

// TelemetryOptOut stored as a 32-bit number: allowed exactly when 0. Otherwise allowed only before
// the first open of a fresh install has been observed. Never creates the store.
bool native_telemetry_enabled(const platform::Paths& paths);

// One batch to "/batch/": every event stamped with one RFC 3339 time ("+00:00"), properties with
// "distinct_id" added; accepted on 2xx. An empty list is accepted unsent; without endpoints
// nothing is sent and the batch is not accepted.
bool send_analytics_batch(const AnalyticsEndpoints& endpoints, std::string_view distinct_id,
                          const std::vector<AnalyticsEvent>& events);

// The facts of this machine a launch event carries.
struct LaunchFacts {
  std::optional<std::string> os_build{};
  std::uint32_t cpu_features = 0;
  std::string disk_type{};  // "SSD", "HDD", "Unknown"
  std::optional<std::string> webview_version{};
  std::optional<std::string> download_token{};
};
LaunchFacts gather_launch_facts(const platform::Paths& paths);

// desktop_launch_started, then one previous_startup_incomplete per unreported failed launch.
std::vector<AnalyticsEvent> launch_telemetry_events(const LaunchContext& context, const LaunchFacts& facts,
                                                    std::string_view install_token);

// Sends the launch's batch; the launch ids of the reported earlier launches when it was accepted.
std::optional<std::vector<std::string>> build_launch_telemetry_batch(const LaunchContext& context,
                                                                     const platform::Paths& paths,
                                                                     const AnalyticsEndpoints& endpoints,
                                                                     const LaunchFacts& facts);

// The heartbeat's body: the batch, the reported launches marked in the startup history under its
// lock, and the process's launch report state set to finished at the end whatever happened.
void send_launch_started_telemetry(const LaunchContext& context, const platform::Paths& paths,
                                   const AnalyticsEndpoints& endpoints);

}  // namespace kivo::app
