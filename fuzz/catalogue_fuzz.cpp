// What the outside voice catalogue sends: a snapshot, its latest.json, the refresh state kept
// between runs, a page cursor, an import manifest, and the fast-voice catalogue, on arbitrary
// bytes (at most the snapshot read cap).
//
// Contracts checked:
//  - a refused document has a message;
//  - a validated import manifest's artifact address is on the hub.

#include <chrono>
#include <string_view>

#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/library/vocarium_catalog/catalog_documents.h"
#include "app/library/vocarium_import/import_manifest.h"
#include "fuzz_target.h"

namespace {

namespace vocarium = kivo::app::vocarium;
using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vocarium::kMaxSnapshotBytes) return 0;
  const std::string_view bytes = kivo::fuzz::as_text(data, size);
  // A fixed moment, so that an input's verdict does not depend on when it runs.
  const vocarium::CatalogCheckContext context{
      .site_host = "voices.example", .now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  if (const auto snapshot = vocarium::parse_catalog_snapshot(bytes, context); !snapshot) {
    check(!snapshot.error().empty(), "a refused snapshot has a message");
  }
  if (const auto latest = vocarium::parse_catalog_latest(bytes, context); !latest) {
    check(!latest.error().empty(), "a refused latest.json has a message");
  }
  vocarium::parse_refresh_state(bytes);
  if (const auto cursor = vocarium::decode_cursor(bytes.substr(0, vocarium::kMaxCursorBytes + 1)); !cursor) {
    check(!cursor.error().empty(), "a refused cursor has a message");
  }
  vocarium::normalize_catalog_text(bytes.substr(0, 4096));
  if (const auto manifest = vocarium::read_import_manifest(bytes)) {
    const vocarium::ImportHosts hosts{.site_host = "voices.example", .hub_host = "hub.example"};
    const vocarium::CatalogItemId expected{};
    if (vocarium::validate_import_manifest(*manifest, expected, hosts)) {
      check(vocarium::is_hub_artifact_url(*manifest, hosts.hub_host), "a valid manifest's artifact is on the hub");
    }
  }
  if (const auto catalogue = kivo::app::parse_beatrice_catalogue(bytes, "https://hub.example"); !catalogue) {
    check(!catalogue.error().empty(), "a refused fast-voice catalogue has a message");
  }
  return 0;
}
