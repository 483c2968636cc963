/*
 * Downloads the newest catalogue snapshot and stores it once everything about it agrees. A small
 * pointer document is fetched and checked first; its revision decides whether the large one is
 * requested at all. The snapshot's bytes are then held against the pointer, its contents against
 * their own rules, and its age against the one in use, before the file is written. Failures come
 * back as one of the catalogue codes, and nothing here alters the snapshot in use: the caller acts
 * on the outcome.
 */
#include "app/library/vocarium_catalog/catalog_refresh.h"

#include <system_error>

#include "kivo-base/files.h"
#include "kivo-base/sha256.h"
#include "kivo-base/url.h"

#ifndef KIVO_VOCARIUM_CATALOG_HOST
#define KIVO_VOCARIUM_CATALOG_HOST ""
#endif
#ifndef KIVO_VOCARIUM_SITE_HOST
#define KIVO_VOCARIUM_SITE_HOST ""
#endif

namespace kivo::app::vocarium {
namespace {

namespace fs = std::filesystem;

// Has no leading slash and ends with one, so a snapshot path appended to it gives
// "catalog/kivo-daze/v1/snapshots/" and the file name.
inline constexpr std::string_view kCatalogPrefix = "catalog/kivo-daze/v1/";

const base::Clock& clock_of(const CatalogNetwork& network) {
  return network.clock != nullptr ? *network.clock : base::real_clock();
}

}  // namespace

std::string_view vocarium_catalog_host_from_build() { return KIVO_VOCARIUM_CATALOG_HOST; }
std::string_view vocarium_site_host_from_build() { return KIVO_VOCARIUM_SITE_HOST; }

std::optional<std::string> catalog_base_address(std::string_view host) {
  if (host.empty()) return std::nullopt;
  const std::string text = "https://" + std::string(host) + "/";
  auto url = base::parse_url(text);
  if (!url || url->scheme != "https" || !url->username.empty() || url->password || url->port || url->query ||
      url->fragment || url->path != "/" || url->host.empty()) {
    return std::nullopt;
  }
  return url->serialize();
}

std::uint64_t catalog_unix_now(const base::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::expected<std::string, std::string_view> fetch_catalog_body(const CatalogNetwork& network,
                                                                const base::HttpClient& client, const std::string& url,
                                                                std::uint64_t limit) {
  enum class Stop : std::uint8_t { kNone, kStatus, kTooLarge };
  Stop stop = Stop::kNone;
  std::string body;
  base::HttpRequest request{.url = url, .connect_timeout = network.connect_timeout, .timeout = network.request_timeout};
  auto done = client.stream(
      request,
      {.on_head =
           [&](const base::HttpStreamHead& head) {
             if (head.status < 200 || head.status > 299) {
               stop = Stop::kStatus;
               return base::StreamStep::kEnd;
             }
             // A declared length over the limit ends the transfer before any body is kept. A
             // missing or understated length is caught by the chunk test.
             if (head.content_length && *head.content_length > limit) {
               stop = Stop::kTooLarge;
               return base::StreamStep::kEnd;
             }
             return base::StreamStep::kGoOn;
           },
       .on_chunk =
           [&](std::string_view chunk) {
             // Written as a subtraction, which cannot wrap because `body` never grows past
             // `limit`. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3
             // stops the transfer.
             if (chunk.size() > limit - body.size()) {
               stop = Stop::kTooLarge;
               return base::StreamStep::kEnd;
             }
             body.append(chunk);
             return base::StreamStep::kGoOn;
           },
       .clock = network.clock});
  // The stop reason is read before `done`, so an oversized body is reported as incompatible
  // whatever the stream returns after being ended early.
  if (stop == Stop::kTooLarge) return std::unexpected(kCatalogIncompatible);
  if (!done || stop == Stop::kStatus) return std::unexpected(kCatalogOffline);
  return body;
}

std::expected<void, std::string_view> write_catalog_file(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected(kCatalogUnavailable);
  std::error_code error;
  base::create_own_folders(path.parent_path(), error);
  if (error) return std::unexpected(kCatalogUnavailable);
  if (!base::is_valid_utf8(path.filename().string())) return std::unexpected(kCatalogUnavailable);
  // The atomic write leaves either the former file or the complete new one, never a partial
  // snapshot.
  if (!base::write_file_atomic(path, bytes, 0644)) return std::unexpected(kCatalogUnavailable);
  return {};
}

// Best effort: a failed write is ignored, and the next check time is then simply not recorded. The
// refresh below does not call this itself.
void write_refresh_state(const fs::path& folder, std::uint64_t interval_seconds, const base::Clock& clock) {
  const std::uint64_t now = catalog_unix_now(clock);
  (void)write_catalog_file(folder / "refresh-state.json",
                           write_refresh_state_text(RefreshState{.next_check_at = now + interval_seconds}));
}

RefreshOutcome refresh_catalog_snapshot(const CatalogNetwork& network, const fs::path& folder,
                                        std::string_view revision_in_use, std::int64_t generated_in_use) {
  const auto failed = [](std::string_view code) { return RefreshOutcome{.kind = RefreshOutcome::Kind::kFailed, .code = code}; };
  auto base_text = catalog_base_address(network.catalog_host);
  if (!base_text) return failed(kCatalogUnavailable);
  auto base_url = base::parse_url(*base_text);
  if (!base_url) return failed(kCatalogUnavailable);
  auto latest_url = base::join_url(*base_url, std::string(kCatalogPrefix) + "latest.json");
  if (!latest_url) return failed(kCatalogUnavailable);

  base::HttpClientOptions options = network.http;
  options.user_agent = std::string(kCatalogUserAgent);
  const base::HttpClient client(options);
  auto latest_body = fetch_catalog_body(network, client, latest_url->serialize(), kLatestBodyLimit);
  if (!latest_body) return failed(latest_body.error());
  // One reading of the clock serves both documents, so pointer and snapshot are judged against the
  // same moment.
  const CatalogCheckContext context{.site_host = network.site_host, .now = clock_of(network).now_wall()};
  auto latest = parse_catalog_latest(*latest_body, context);
  if (!latest) return failed(kCatalogIncompatible);
  if (latest->snapshot.revision == revision_in_use) return RefreshOutcome{.kind = RefreshOutcome::Kind::kNoChange};

  auto snapshot_url = base::join_url(*base_url, std::string(kCatalogPrefix) + latest->snapshot.path);
  if (!snapshot_url) return failed(kCatalogIncompatible);
  auto body = fetch_catalog_body(network, client, snapshot_url->serialize(), kMaxSnapshotBytes);
  if (!body) return failed(body.error());
  // Size and SHA-256 are checked on the raw bytes before parsing. This hash covers the file as
  // sent, while the revision covers only its items, so neither check replaces the other.
  if (body->size() != latest->snapshot.size_bytes) return failed(kCatalogIncompatible);
  if (base::sha256_hex(base::sha256(*body)) != latest->snapshot.sha256) return failed(kCatalogIncompatible);
  auto snapshot = parse_catalog_snapshot(*body, context);
  if (!snapshot) return failed(snapshot.error());
  // Times are compared as text: the same instant written with another offset or fraction is
  // refused.
  if (snapshot->revision != latest->snapshot.revision || snapshot->generated_at != latest->generated_at ||
      snapshot->item_count != latest->snapshot.item_count) {
    return failed(kCatalogIncompatible);
  }
  // Only a strictly newer second replaces the snapshot in use, so a pointer that falls back to an
  // older revision cannot undo an update. This comes before the write, which keeps such a snapshot
  // off the disk.
  if (catalog_time_to_unix(snapshot->generated_at) <= generated_in_use) {
    return RefreshOutcome{.kind = RefreshOutcome::Kind::kNoChange};
  }
  // The received bytes are stored, not the parsed record, so the file still matches its hash and
  // keeps page addresses that parsing may have cleared. kReplaced is returned only once the file
  // is in place.
  if (!write_catalog_file(folder / ("snapshot-" + snapshot->revision + ".json"), *body)) {
    return failed(kCatalogUnavailable);
  }
  return RefreshOutcome{.kind = RefreshOutcome::Kind::kReplaced, .snapshot = std::move(*snapshot)};
}

}  // namespace kivo::app::vocarium
