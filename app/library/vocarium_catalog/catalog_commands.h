#pragma once
// The outside catalogue's command, `search_vocarium_catalog`: one page of the snapshot in use.
//
// The body runs on the blocking pool: it waits for the store's lock, which a refresh may hold for
// as long as its requests take. Where a `VocariumCatalogServices` is managed (tests), its values
// replace the build's hosts, the process's store and the built-in snapshot.

#include <memory>
#include <optional>
#include <string>

#include "app/base/commands/command_table.h"
#include "app/library/vocarium_catalog/catalog_store.h"

namespace kivo::app::vocarium {

struct VocariumCatalogServices {
  std::optional<CatalogNetwork> network{};
  std::optional<std::string> builtin_snapshot{};
  std::shared_ptr<CatalogStore> store{};
};

// The build's network settings: its hosts, the default seams and time-outs.
CatalogNetwork catalog_network_from_build();

void register_vocarium_catalog_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app::vocarium
