#include "app/shell/install_receipt/install_event.h"

#include <cerrno>
#include <filesystem>
#include <utility>
#include <variant>

#include "app/base/logging/startup_state.h"
#include "app/inference/diagnostics/install_token.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/semver.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr std::chrono::milliseconds kEventTimeout{30'000};
constexpr std::string_view kOpenFailure = "failed to open install registry state: ";

std::shared_ptr<spdlog::logger> receipt_log() { return base::logger("app.install"); }

using platform::RegistryValue;
using platform::RegistryValues;

std::optional<std::string> text_value(const RegistryValues& values, std::string_view name) {
  const auto found = values.find(std::string(name));
  if (found == values.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&found->second.data);
  if (text == nullptr) return std::nullopt;
  std::string_view stored = *text;
  while (!stored.empty() && stored.back() == '\0') stored.remove_suffix(1);
  return std::string(stored);
}

bool number_is_one(const RegistryValues& values, std::string_view name) {
  const auto found = values.find(std::string(name));
  if (found == values.end()) return false;
  if (const auto* dword = std::get_if<std::uint32_t>(&found->second.data)) return *dword == 1;
  if (const auto* qword = std::get_if<std::uint64_t>(&found->second.data)) return *qword == 1;
  return false;
}

std::string trimmed(std::string_view text) { return std::string(base::unicode::trim_white_space(text)); }

bool settled(const RegistryValues& values) {
  return number_is_one(values, "InstallReceiptTelemetryAccepted") ||
         number_is_one(values, "InstallReceiptTelemetryDelivered");
}

// The store's file when it exists; the store is never created by a reader.
std::optional<std::filesystem::path> existing_store(const platform::Paths& paths) {
  const auto file = platform::app_registry_path(paths);
  std::error_code error;
  if (!file || !std::filesystem::is_regular_file(*file, error)) return std::nullopt;
  return file;
}

std::expected<void, std::string> mark_accepted(const std::filesystem::path& file) {
  auto saved = platform::update_registry(file, [](RegistryValues& values) {
    values["InstallReceiptTelemetryAccepted"] = RegistryValue{std::uint32_t{1}};
  });
  if (!saved) return std::unexpected(saved.error().system_text());
  return {};
}

}  // namespace

bool is_install_kind(std::string_view text) {
  const std::string_view kind = base::unicode::trim_white_space(text);
  return kind == "fresh" || kind == "reinstall" || kind == "update";
}

bool is_install_channel(std::string_view text) {
  const std::string_view channel = base::unicode::trim_white_space(text);
  return channel == "direct" || channel == "microsoft_store" || channel == "steam" || channel == "linux_deb";
}

int record_install_completed(const platform::Paths& paths, const AnalyticsEndpoints& endpoints) {
  const auto file = platform::app_registry_path(paths);
  if (!file) return kExitFailed;
  const RegistryValues values = platform::read_registry(*file);
  const auto kind = text_value(values, "PendingInstallKind");
  const auto channel = text_value(values, "PendingInstallChannel");
  if (!kind || !is_install_kind(*kind) || !channel || !is_install_channel(*channel)) return kExitFailed;
  auto token = install_correlation_token(paths);
  if (!token) return kExitFailed;

  const InstallEvent event{.token = std::move(*token),
                           .receipt_id = base::uuid_v4(),
                           .version = std::string(app_version()),
                           .kind = trimmed(*kind),
                           .channel = trimmed(*channel),
                           .recorded_at = base::format_rfc3339(endpoints.time().now_wall(),
                                                               base::Rfc3339Fraction::kFewestExact,
                                                               base::Rfc3339Zone::kPlusZero)};
  auto saved = platform::update_registry(*file, [&](RegistryValues& stored) {
    stored.erase("PendingInstallKind");
    stored.erase("PendingInstallChannel");
    stored["InstallReceiptId"] = RegistryValue{event.receipt_id};
    stored["InstallReceiptVersion"] = RegistryValue{event.version};
    stored["InstallReceiptKind"] = RegistryValue{event.kind};
    stored["InstallReceiptChannel"] = RegistryValue{event.channel};
    stored["InstallReceiptRecordedAt"] = RegistryValue{event.recorded_at};
    stored["InstallReceiptTelemetryAccepted"] = RegistryValue{std::uint32_t{0}};
  });
  if (!saved) return kExitFailed;
  if (event.kind != "fresh") return kExitOk;
  if (!send_install_completed_event(endpoints, paths, event)) return kExitOk;
  return mark_accepted(*file) ? kExitOk : kExitFailed;
}

bool send_install_completed_event(const AnalyticsEndpoints& endpoints, const platform::Paths& paths,
                                  const InstallEvent& event) {
  if (!endpoints.configured()) return false;
  base::json::TextWriter body(base::json::Layout::kCompact);
  body.begin_object();
  body.key("api_key");
  body.string(endpoints.project_key);
  body.key("event");
  body.string("install_completed");
  body.key("distinct_id");
  body.string(event.token);
  body.key("properties");
  body.begin_object();
  body.key("$insert_id");
  body.string(event.receipt_id);
  body.key("$process_person_profile");
  body.boolean(false);
  body.key("app");
  body.string("kivo_daze");
  body.key("app_version");
  body.string(event.version);
  body.key("os");
  body.string(kTelemetryOs);
  body.key("install_kind");
  body.string(event.kind);
  body.key("install_channel");
  body.string(event.channel);
  body.key("telemetry_contract_version");
  body.unsigned_integer(1);
  if (auto download = read_download_token(paths)) {
    body.key("download_token");
    body.string(*download);
  }
  body.end_object();
  body.key("timestamp");
  body.string(event.recorded_at);
  body.end_object();
  const base::HttpClient client(endpoints.client_options);
  const auto response = client.send({.method = "POST",
                                     .url = endpoints.capture_origin + "/i/v0/e/",
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = body.take(),
                                     .timeout = kEventTimeout});
  const bool accepted = response && response->status >= 200 && response->status <= 299;
  if (!accepted) receipt_log()->info("Install event not accepted; it stays due");
  return accepted;
}

std::optional<std::string> install_launch_receipt_json(const platform::Paths& paths) {
  const auto file = existing_store(paths);
  if (!file) return std::nullopt;
  const RegistryValues values = platform::read_registry(*file);
  const auto id = text_value(values, "InstallReceiptId");
  const auto version = text_value(values, "InstallReceiptVersion");
  const auto kind = text_value(values, "InstallReceiptKind");
  const auto channel = text_value(values, "InstallReceiptChannel");
  const auto recorded_at = text_value(values, "InstallReceiptRecordedAt");
  if (!id || !version || !kind || !channel || !recorded_at) return std::nullopt;
  if (!base::is_uuid_text(trimmed(*id)) || !base::parse_semantic_version(trimmed(*version)) ||
      !is_install_kind(*kind) || !is_install_channel(*channel) || !base::parse_rfc3339(trimmed(*recorded_at))) {
    return std::nullopt;
  }
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("receiptId");
  out.string(*id);
  out.key("appVersion");
  out.string(*version);
  out.key("installKind");
  out.string(*kind);
  out.key("installChannel");
  out.string(*channel);
  out.key("recordedAt");
  out.string(*recorded_at);
  out.key("firstOpen");
  out.boolean(text_value(values, "FirstOpenObservedReceiptId") != id);
  out.key("telemetryAccepted");
  out.boolean(settled(values));
  out.end_object();
  return out.take();
}

std::expected<std::string, std::string> submit_install_telemetry(const platform::Paths& paths,
                                                                 const AnalyticsEndpoints& endpoints,
                                                                 std::string_view receipt_id) {
  if (!base::is_uuid_text(base::unicode::trim_white_space(receipt_id))) {
    return std::unexpected(std::string("invalid install receipt identifier"));
  }
  const auto file = existing_store(paths);
  if (!file) return std::unexpected(std::string(kOpenFailure) + platform::system_error_text(ENOENT));
  const RegistryValues values = platform::read_registry(*file);
  const auto id = text_value(values, "InstallReceiptId");
  if (!id) return std::unexpected(std::string("install receipt is unavailable"));
  if (*id != receipt_id) return std::string("stale_receipt");
  if (settled(values)) return std::string("already_accepted");

  const auto version = text_value(values, "InstallReceiptVersion");
  if (!version) return std::unexpected(std::string("install receipt version is unavailable"));
  if (!base::parse_semantic_version(trimmed(*version))) {
    return std::unexpected(std::string("install receipt version is invalid"));
  }
  const auto kind = text_value(values, "InstallReceiptKind");
  if (!kind || !is_install_kind(*kind)) return std::unexpected(std::string("install receipt kind is invalid"));
  const auto channel = text_value(values, "InstallReceiptChannel");
  if (!channel || !is_install_channel(*channel)) {
    return std::unexpected(std::string("install receipt channel is invalid"));
  }
  const auto recorded_at = text_value(values, "InstallReceiptRecordedAt");
  if (!recorded_at) return std::unexpected(std::string("install receipt timestamp is unavailable"));
  if (!base::parse_rfc3339(trimmed(*recorded_at))) {
    return std::unexpected(std::string("install receipt timestamp is invalid"));
  }
  auto token = install_correlation_token(paths);
  if (!token) return std::unexpected(token.error().text());

  const InstallEvent event{.token = std::move(*token),
                           .receipt_id = std::string(receipt_id),
                           .version = *version,
                           .kind = trimmed(*kind),
                           .channel = trimmed(*channel),
                           .recorded_at = *recorded_at};
  if (!send_install_completed_event(endpoints, paths, event)) return std::string("retry_later");
  if (auto marked = mark_accepted(*file); !marked) {
    return std::unexpected("failed to mark install telemetry accepted: " + marked.error());
  }
  return std::string("accepted");
}

}  // namespace kivo::app
