#pragma once
// Refreshing the outside catalogue's snapshot from the maker's catalogue host: the pointer
// `latest.json`, then the snapshot it names when that is newer than the one in use, checked and
// stored as "snapshot-<revision>.json" in the catalogue folder.
//
//   auto outcome = refresh_catalog_snapshot(settings, folder, in_use.revision, catalog_time_to_unix(in_use.generated_at));
//   write_refresh_state(folder, outcome.kind == RefreshOutcome::Kind::kFailed ? 21'600 : 86'400, clock);
//
// No redirect is followed (a 3xx counts as a failed request). With an empty catalogue host nothing
// is requested: the refresh fails with kCatalogUnavailable.
//
// Blocking (network and disk): call on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/library/vocarium_catalog/catalog_documents.h"
#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"

namespace kivo::app::vocarium {

inline constexpr std::uint64_t kLatestBodyLimit = 16'384;
inline constexpr std::uint64_t kRefreshIntervalAfterSuccess = 86'400;
inline constexpr std::uint64_t kRefreshIntervalAfterFailure = 21'600;

// The hosts and seams of the catalogue's requests (tests map `.test` names to 127.0.0.1).
struct CatalogNetwork {
  std::string catalog_host;  // the maker's catalogue host; empty: nothing is requested
  std::string site_host;     // the outside catalogue site (the page address rule)
  base::HttpClientOptions http{};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{30'000};
  const base::Clock* clock = nullptr;  // none: the real clock
};

// The build's hosts (KIVO_VOCARIUM_CATALOG_HOST, KIVO_VOCARIUM_SITE_HOST), both empty by default.
std::string_view vocarium_catalog_host_from_build();
std::string_view vocarium_site_host_from_build();

// "https://" + host + "/" when it parses to exactly that (https, no credentials, port, query or
// fragment, path "/"); none otherwise.
std::optional<std::string> catalog_base_address(std::string_view host);

struct RefreshOutcome {
  enum class Kind : std::uint8_t { kFailed, kNoChange, kReplaced };
  Kind kind = Kind::kFailed;
  std::string_view code{};             // for kFailed
  std::optional<CatalogSnapshot> snapshot{};  // for kReplaced
};

RefreshOutcome refresh_catalog_snapshot(const CatalogNetwork& network, const std::filesystem::path& folder,
                                        std::string_view revision_in_use, std::int64_t generated_in_use);

// GETs `url` and reads the whole body under `limit`: kCatalogOffline for a failed request, a
// status outside 200-299 or a broken body; kCatalogIncompatible for a body over the limit
// (announced or counted).
std::expected<std::string, std::string_view> fetch_catalog_body(const CatalogNetwork& network,
                                                                const base::HttpClient& client, const std::string& url,
                                                                std::uint64_t limit);

// Writes through kivo-base's atomic writer (a new temporary per write, renamed over the target),
// creating the folder first; kCatalogUnavailable on any failure, with no temporary left.
std::expected<void, std::string_view> write_catalog_file(const std::filesystem::path& path, std::string_view bytes);

// `refresh-state.json` with nextCheckAt = now + interval; a failure is ignored.
void write_refresh_state(const std::filesystem::path& folder, std::uint64_t interval_seconds, const base::Clock& clock);

// Whole Unix seconds of the clock's wall time, 0 before 1970.
std::uint64_t catalog_unix_now(const base::Clock& clock);

}  // namespace kivo::app::vocarium
