#pragma once
// The outside catalogue's snapshot in use and the search over it.
//
//   CatalogStore& store = vocarium_catalog_store();
//   auto page = search_vocarium_catalog(store, settings, folder, {.query = "alto"});
//   if (!page) return page.error();     // a bare code such as "VOCARIUM_CATALOG_INVALID_REQUEST"
//   reply(*page);                        // {"schemaVersion":1,"items":[...],"nextCursor":...,...}
//
// The store is loaded by the first search (the built-in snapshot and every stored one, the latest
// by generatedAt wins) and refreshed inside a search when `refresh-state.json` says so. Searches
// are served one at a time, in the order they came (a ticket lock): wait for it on the blocking
// pool. The store's times come from the injected clock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/inference/model_downloader/model_downloader.h"
#include "app/library/vocarium_catalog/catalog_documents.h"
#include "app/library/vocarium_catalog/catalog_refresh.h"
#include "platform/paths.h"

namespace kivo::app::vocarium {

inline constexpr std::uint64_t kStaleAfterSeconds = 2'592'000;
inline constexpr std::size_t kMaxQueryScalars = 80;
inline constexpr std::uint64_t kMaxCursorOffset = 50'000;
inline constexpr std::uint8_t kDefaultPageSize = 30;

class CatalogStore {
 public:
  TicketLock lock;
  std::optional<CatalogSnapshot> snapshot;  // empty until the first search loads it
};

// The process's store.
CatalogStore& vocarium_catalog_store();

// The snapshot this build embeds (the CMake setting KIVO_VOCARIUM_BUILTIN_SNAPSHOT).
std::string_view builtin_catalog_snapshot();

// The app data folder + "vocarium-catalog/v1"; none when the app data folder is unknown.
std::optional<std::filesystem::path> vocarium_catalog_dir(const platform::Paths& paths);

struct CatalogSearchSettings {
  CatalogNetwork network;
  std::string_view builtin_snapshot = builtin_catalog_snapshot();
};

struct CatalogSearchRequest {
  std::optional<std::string> query{};
  std::optional<std::string> cursor{};
  std::optional<std::uint8_t> limit{};
};

// A stored file the load may use: the right name, at most 32 MiB, a valid snapshot whose revision
// is the name's.
std::optional<CatalogSnapshot> load_stored_snapshot(const std::filesystem::directory_entry& entry,
                                                    const CatalogCheckContext& context);

// Tier 0 to 4 of an item for a normalised query (0 for the empty query), or none.
std::optional<int> match_catalog_item(const CatalogSnapshotItem& item, std::string_view q);

// The response's JSON text, or a bare code. `folder` none: kCatalogUnavailable.
std::expected<std::string, std::string_view> search_vocarium_catalog(
    CatalogStore& store, const CatalogSearchSettings& settings,
    const std::optional<std::filesystem::path>& folder, const CatalogSearchRequest& request);

}  // namespace kivo::app::vocarium
