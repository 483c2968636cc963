#pragma once
// The install receipt and the install event. An installer writes PendingInstallKind and
// PendingInstallChannel into the registry store and runs the program with
// "--record-install-completed"; that run turns them into a receipt (a new id, this version, the
// kind, the channel, the time) and, for a fresh install, sends "install_completed" at once. The
// running program reads the receipt for the page and sends the event later while it is not
// accepted.
//
//   int code = record_install_completed(paths, AnalyticsEndpoints::from_build());   // 0 or 1
//   auto receipt = install_launch_receipt_json(paths);          // JSON text or none
//   auto outcome = submit_install_telemetry(paths, endpoints, receipt_id);   // "accepted", ...
//
// Without the build's analytics values the event is never sent and counts as not accepted. A
// recorded receipt ends the install run with 0 whether or not its event was accepted: the event
// stays due for submit_install_telemetry.
//
// Blocking (registry store, network); any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/native_telemetry/native_telemetry.h"
#include "platform/paths.h"

namespace kivo::app {

// "fresh", "reinstall", "update", after trimming, exactly.
bool is_install_kind(std::string_view text);
// "direct", "microsoft_store", "steam", "linux_deb", after trimming, exactly.
bool is_install_channel(std::string_view text);

int record_install_completed(const platform::Paths& paths, const AnalyticsEndpoints& endpoints);

struct InstallEvent {
  std::string token;
  std::string receipt_id;
  std::string version;
  std::string kind;
  std::string channel;
  std::string recorded_at;
};
// POST "/i/v0/e/" with {"api_key","event","distinct_id","properties","timestamp"}; 2xx accepted.
bool send_install_completed_event(const AnalyticsEndpoints& endpoints, const platform::Paths& paths,
                                  const InstallEvent& event);

// {"receiptId","appVersion","installKind","installChannel","recordedAt","firstOpen",
// "telemetryAccepted"}; none when the store or a value is missing or damaged. Never creates the
// store.
std::optional<std::string> install_launch_receipt_json(const platform::Paths& paths);

// "accepted", "already_accepted", "retry_later", "stale_receipt", or an error text.
std::expected<std::string, std::string> submit_install_telemetry(const platform::Paths& paths,
                                                                 const AnalyticsEndpoints& endpoints,
                                                                 std::string_view receipt_id);

}  // namespace kivo::app
