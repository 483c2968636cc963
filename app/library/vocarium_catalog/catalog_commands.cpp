/*
 * Answers the catalogue search command by handing the work to the blocking pool and turning the
 * outcome into a reply. The bound handler gathers its arguments, the managed test services where
 * there are any, and the build's hosts, and packs them into a job that owns its data. The job's
 * completion sends either the result text or a bracketed failure code with its sentence.
 * Registration must run before the command can be dispatched.
 */
#include "app/library/vocarium_catalog/catalog_commands.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/base/commands/command_binding.h"
#include "kivo-base/async_runtime.h"

namespace kivo::app::vocarium {
namespace {

using base::json::Value;

// A search failure as the command answers it: the code in brackets (the screen decides by it),
// then the sentence a companion or the control API shows.
std::string catalog_failure_text(std::string_view code) {
  // This sentence stays for any code not tested below, kCatalogOffline among them, while the
  // brackets still carry the code as it was passed.
  std::string_view sentence = "Kivo Daze couldn’t reach Vocarium. Check your connection and try again.";
  if (code == kCatalogUnavailable) sentence = "Voice search is not enabled in this build.";
  if (code == kCatalogInvalidRequest) sentence = "Use between 2 and 80 characters, or clear the search to browse.";
  if (code == kCatalogIncompatible) sentence = "This catalog response is not compatible with your version of Kivo Daze.";
  return fmt::format("[{}] {}", code, sentence);
}

void bind_search_vocarium_catalog(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "search_vocarium_catalog", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths,
         std::optional<std::string> query, std::optional<std::string> cursor, std::optional<std::uint8_t> limit) {
        const auto* services = handle.try_state<VocariumCatalogServices>();
        std::shared_ptr<CatalogStore> store = services != nullptr ? services->store : nullptr;
        CatalogSearchSettings settings{.network = services != nullptr && services->network ? *services->network
                                                                                              : catalog_network_from_build()};
        std::optional<std::string> builtin =
            services != nullptr ? services->builtin_snapshot : std::optional<std::string>();
        CatalogSearchRequest request{.query = std::move(query), .cursor = std::move(cursor), .limit = limit};
        // The job can outlive this lambda's references, so it captures values: the folder is
        // worked out from `paths` here, and a null `store` is carried along and resolved inside
        // the job.
        reply.runtime().spawn_blocking(
            [store, settings = std::move(settings), builtin = std::move(builtin), folder = vocarium_catalog_dir(paths),
             request = std::move(request)]() mutable {
              // Read from the job's own copy, which lives through the search call; with no
              // override the settings keep their default.
              if (builtin) settings.builtin_snapshot = *builtin;
              return search_vocarium_catalog(store ? *store : vocarium_catalog_store(), settings, folder, request);
            },
            [reply](std::expected<std::expected<std::string, std::string_view>, base::JobEnded> ended) {
              // Two layers can fail: the outer one means the job ended without a result, the inner
              // one carries the search's own code.
              if (!ended) return reply(commands::fail(catalog_failure_text(kCatalogUnavailable)));
              if (!*ended) return reply(commands::fail(catalog_failure_text(ended->error())));
              reply(commands::Reply::text(std::move(**ended)));
            });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::OptionalArg<std::string>{"query"},
      commands::OptionalArg<std::string>{"cursor"}, commands::OptionalArg<std::uint8_t>{"limit"});
}

}  // namespace

CatalogNetwork catalog_network_from_build() {
  return CatalogNetwork{.catalog_host = std::string(vocarium_catalog_host_from_build()),
                        .site_host = std::string(vocarium_site_host_from_build())};
}

void register_vocarium_catalog_commands(commands::CommandRegistry& registry) {
  registry.bind("search_vocarium_catalog", &bind_search_vocarium_catalog);
}

}  // namespace kivo::app::vocarium
