#pragma once
// Browsing the outside site's published situations: sb_browse_source_situations's work.
//
//   auto list = browse_source_situations(situations, /*refresh=*/true);   // on a blocking thread
//
// Holds the catalogue cache's lock (first come, first served) for the whole browse, across both
// downloads and the parse: browses run one after another, and one that waited behind a successful
// refresh answers the fresh list without a request when `refresh` is false. The export is fetched
// first; only its 404 leads to the soundboards page. A success replaces the cache whole; a failure
// leaves it as it was. Blocks on the network.

#include <vector>

#include "app/soundboard/situation_source/source_catalogue.h"
#include "kivo-base/error.h"

namespace kivo::app {

struct SituationState;

base::Result<std::vector<SourceSituation>> browse_source_situations(SituationState& situations, bool refresh);

}  // namespace kivo::app
