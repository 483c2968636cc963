/*
 * Answers a browse from the cached catalogue, or downloads a new one and keeps a copy.
 * browse_source_situations holds the cache lock and decides; fetch_catalogue does the network work
 * with one client, and both the export and the page end in parse_source_catalogue.
 */
#include "app/soundboard/soundboard_situations/source_browse.h"

#include <atomic>
#include <string>
#include <utility>

#include "app/soundboard/situation_source/situation_state.h"
#include "kivo-base/json.h"

namespace kivo::app {
namespace {

base::Result<std::vector<SourceSituation>> fetch_catalogue(const SituationState& situations) {
  const SoundboardSite& site = situations.site;
  auto client = build_source_client(site, situations.client_options);
  if (!client) return std::unexpected(std::move(client.error()));
  // limits keeps a pointer to this flag, so it must outlive both downloads; it stays false, so
  // nothing here cancels them.
  const std::atomic<bool> never_cancelled{false};
  const FetchLimits limits{.limit_bytes = kSourceCatalogueLimitBytes, .cancel = &never_cancelled, .clock = situations.clock};
  auto exported = fetch_source_file(**client, site, site.origin + "/exports/situations.v1.json", limits);
  if (!exported) {
    // The 404 is recognised by its exact text; any other failure is returned without trying the
    // page.
    if (exported.error().text() != kExportNotFound) return std::unexpected(std::move(exported.error()));
    auto page = fetch_source_file(**client, site, site.origin + "/soundboards/", limits);
    if (!page) return std::unexpected(std::move(page.error()));
    return parse_source_catalogue(*page, site);
  }
  auto value = base::json::parse(*exported);
  if (!value) return base::fail("Invalid situation export.");
  // An array or bare number has no keys to look up, so it takes end() and is refused below like a
  // missing version.
  const auto version = value->is_object() ? value->find("schemaVersion") : value->end();
  if (!value->is_object() || version == value->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
    return base::fail("Update Kivo to read this situation catalogue version.");
  }
  return parse_source_catalogue(*exported, site);
}

}  // namespace

base::Result<std::vector<SourceSituation>> browse_source_situations(SituationState& situations, bool refresh) {
  auto cache = situations.source_catalogue.lock();
  if (!refresh && cache->has_value()) return **cache;
  auto fetched = fetch_catalogue(situations);
  if (!fetched) return fetched;
  *cache = *fetched;
  return fetched;
}

}  // namespace kivo::app
