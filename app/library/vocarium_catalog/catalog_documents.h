#pragma once
// The outside voice catalogue's documents: the snapshot of every importable model, the pointer
// `latest.json` naming the newest snapshot, the local `refresh-state.json` and the search cursor,
// with the text normalisation the search and the snapshot checks share.
//
//   auto snapshot = parse_catalog_snapshot(bytes, {.site_host = "voices.example", .now = now});
//   if (!snapshot) return snapshot.error();     // always kCatalogIncompatible
//   std::string q = normalize_catalog_text(" Deep--Voice!! 2 ");   // "deep voice 2"
//
// Every reader is strict: an undeclared, repeated or missing key refuses the whole document at
// any depth; an array of the field values in declared order stands for an object. Checking is all
// or nothing and reports one code, never which rule failed.
//
// Pure functions; any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app::vocarium {

inline constexpr std::string_view kCatalogIncompatible = "VOCARIUM_CATALOG_INCOMPATIBLE";
inline constexpr std::string_view kCatalogInvalidRequest = "VOCARIUM_CATALOG_INVALID_REQUEST";
inline constexpr std::string_view kCatalogUnavailable = "VOCARIUM_CATALOG_UNAVAILABLE";
inline constexpr std::string_view kCatalogOffline = "VOCARIUM_CATALOG_OFFLINE";

// The client version the pointer's minimum is compared with, and the User-Agent of every request
// to the maker's catalogue host and the model hub.
inline constexpr std::string_view kCatalogClientVersion = "1.4.0";
inline constexpr std::string_view kCatalogUserAgent = "Kivo-Daze/1.4.0";

inline constexpr std::uint64_t kMaxSnapshotBytes = 33'554'432;
inline constexpr std::uint64_t kMaxSnapshotItems = 50'000;
inline constexpr std::int64_t kFutureSkewSeconds = 300;
inline constexpr std::size_t kMaxCursorBytes = 2'048;

struct CatalogCreator {
  std::string name;
  std::string slug;
};
struct CatalogFramework {
  std::string family;
  std::string version;
};
struct CatalogLicense {
  std::string label;
  std::optional<std::string> url;
};
struct CatalogImportStatus {
  std::string state;
  std::optional<std::string> reason_code;
};

struct CatalogSnapshotItem {
  std::string catalog_id;
  std::string slug;
  std::string suggested_name;
  CatalogCreator creator;
  CatalogFramework framework;
  std::vector<std::string> languages;
  CatalogLicense license;
  std::string page_url;
  CatalogImportStatus import_status;
  std::string search_text;
};

struct CatalogSnapshot {
  std::uint8_t schema_version = 0;
  std::string revision;
  std::string generated_at;
  std::uint64_t item_count = 0;
  std::vector<CatalogSnapshotItem> items;
};

struct CatalogLatestSnapshot {
  std::string revision;
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t item_count = 0;
};

struct CatalogLatest {
  std::uint8_t schema_version = 0;
  std::string generated_at;
  std::string min_client_version;
  CatalogLatestSnapshot snapshot;
};

struct RefreshState {
  std::uint64_t next_check_at = 0;
};

struct LocalCursor {
  std::uint8_t v = 0;
  std::string revision;
  std::string query;
  std::uint64_t offset = 0;
};

// What the checks need from outside the document: the outside catalogue site's host (empty: no
// page address passes) and the time "not in the future" is measured from.
struct CatalogCheckContext {
  std::string_view site_host;
  std::chrono::system_clock::time_point now;
};

// Reads and checks a snapshot document (size, strict form, time, count, every item, revision).
std::expected<CatalogSnapshot, std::string_view> parse_catalog_snapshot(std::string_view bytes,
                                                                        const CatalogCheckContext& context);
// Reads `latest.json` strictly, then check_catalog_latest.
std::expected<CatalogLatest, std::string_view> parse_catalog_latest(std::string_view bytes,
                                                                    const CatalogCheckContext& context);
std::expected<void, std::string_view> check_catalog_latest(const CatalogLatest& latest,
                                                           const CatalogCheckContext& context);
// "1.4.0" and "01.4.0" give (1, 4, 0); anything but three unsigned decimal parts gives none.
std::optional<std::array<std::uint64_t, 3>> parse_catalog_version(std::string_view text);
// The compact array whose SHA-256 is the snapshot's revision: keys in declared order, absent
// optionals as null, minimal escaping.
std::string catalog_items_digest_text(const std::vector<CatalogSnapshotItem>& items);
// Whole Unix seconds of an RFC 3339 text, the fraction dropped; 0 when it does not parse.
std::int64_t catalog_time_to_unix(std::string_view text);

// The page rule: https, no credentials, no port left after parsing, the site's host or "www." + it.
bool is_catalogue_page_url(std::string_view text, std::string_view site_host);
// 64 characters of 0-9 and a-f.
bool is_hex64(std::string_view text);

// `refresh-state.json`: none when the text is not exactly that document.
std::optional<RefreshState> parse_refresh_state(std::string_view bytes);
std::string write_refresh_state_text(const RefreshState& state);

// The cursor's text form: compact JSON in base64url without padding, and back (kCatalogInvalidRequest).
std::string encode_cursor(const LocalCursor& cursor);
std::expected<LocalCursor, std::string_view> decode_cursor(std::string_view text);

// Lower-cased (full mapping), alphanumeric runs kept, every other run one space, trimmed.
std::string normalize_catalog_text(std::string_view text);
// The whole-string lower case (a final capital sigma becomes final sigma), punctuation kept.
std::string catalog_sort_lower(std::string_view text);

}  // namespace kivo::app::vocarium
