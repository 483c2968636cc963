#pragma once
// Fetching the optional NVIDIA runtime from the maker's download host: the two pinned addresses
// (the signed manifest and the package archive), the checks on every response, the manifest into
// memory and the archive streamed into a file while it is hashed, with time limits, size limits
// and cancellation. Nothing retries or resumes by itself: every failure ends the attempt with a
// code and whether repeating it may help.
//
//   auto urls = runtime_distribution_urls(trusted_runtime_manifest_keys().size(), runtime_download_host());
//   auto manifest = fetch_runtime_manifest(client, urls->manifest_url, guard.cancellation());
//   auto done = download_runtime_archive(client, urls->archive_url, guard, target, size, sha256, progress);
//
// Blocking: each call runs on the install command's task and returns when the transfer ends.
// Cancellation comes through the operation's stop token, seen at the checkpoints and while a
// transfer waits (libcurl looks at it about once a second).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/gpu_runtime/runtime_setup/runtime_operations.h"
#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"
#include "kivo-base/url.h"

namespace kivo::app {

inline constexpr std::string_view kRuntimeDistributionVersion = "1.24.4-cu12-cudnn9.1";
inline constexpr std::string_view kRuntimeUserAgent = "ZadeRave/1.4.0";
inline constexpr std::uint64_t kRuntimeManifestDownloadMaxBytes = 1'048'576;
inline constexpr std::string_view kRuntimeDownloadProgressEvent = "optional-runtime-download-progress";

// The download host this build names (a build setting, empty by default: nothing is fetched).
std::string_view runtime_download_host();

struct RuntimeDistributionUrls {
  std::string package_version;
  base::Url manifest_url;
  base::Url archive_url;
};

// UNAVAILABLE without a trusted key or a host; INVALID_CATALOG for an address that breaks the
// rules or two equal addresses.
std::expected<RuntimeDistributionUrls, RuntimeDistributionError> runtime_distribution_urls(std::size_t trusted_keys,
                                                                                          std::string_view host);

// https, a domain-name host, no user or password, no query or fragment, the path ending in
// `suffix` (ASCII case ignored).
std::expected<base::Url, RuntimeDistributionError> validate_distribution_url(std::string_view text,
                                                                            std::string_view suffix);

// The address as requested: scheme, host, port when not the default, path.
std::string distribution_url_text(const base::Url& url);

// The time limits of a download (tests pass short ones).
struct RuntimeDownloadLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds manifest_total{300'000};
  std::chrono::milliseconds archive_total{21'600'000};
  std::chrono::milliseconds read_stall{60'000};
  std::size_t max_redirects = 3;
};

// The transport of one attempt: the client (with its test seam) and the clock the limits run on.
struct RuntimeDownloadTransport {
  base::HttpClientOptions client{};
  RuntimeDownloadLimits limits{};
  const base::Clock* clock = &base::real_clock();
};

// Sets the operation's stage for the event's stage, then emits the event (outside every lock).
using RuntimeEventSink = std::function<void(std::string_view event, base::json::Value payload)>;
void emit_runtime_download_progress(const RuntimeOperationGuard& guard, const RuntimeEventSink& emit,
                                    std::string_view stage, std::uint64_t downloaded, std::uint64_t total);
// min(100, downloaded * 100 / total), the product saturating; 0 when total is 0.
std::uint64_t runtime_download_percent(std::uint64_t downloaded, std::uint64_t total);

// Header checks on a response's headers as received.
std::expected<void, RuntimeDistributionError> check_identity_content_encoding(
    const std::vector<std::pair<std::string, std::string>>& headers);
std::expected<std::optional<std::uint64_t>, RuntimeDistributionError> parse_content_length(
    const std::vector<std::pair<std::string, std::string>>& headers);

std::expected<std::string, RuntimeDistributionError> fetch_runtime_manifest(const RuntimeDownloadTransport& transport,
                                                                            const base::Url& url,
                                                                            std::stop_token cancel);

std::expected<void, RuntimeDistributionError> download_runtime_archive(
    const RuntimeDownloadTransport& transport, const base::Url& url, const RuntimeOperationGuard& guard,
    const std::filesystem::path& target, std::uint64_t expected_size, std::string_view expected_sha256,
    const RuntimeEventSink& emit);

}  // namespace kivo::app
