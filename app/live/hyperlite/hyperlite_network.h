#pragma once
// Fast voices from the maker's download host: the daily catalogue refresh with its artwork, and
// the installs of catalogue voices, of the onboarding voices and of the native pack.
//
//   HyperliteNetwork network{.request_origin = download_sources_from_build().cdn_origin(), .downloads = services};
//   auto refreshed = refresh_catalogue_from_network(paths, origin, network);   // true, false (throttled) or text
//   auto installed = download_hyperlite_voice(paths, origin, network, "goth_mommy");
//
// With no download host configured nothing is requested and nothing is written: the refresh and
// the downloads answer "[DOWNLOAD_NOT_SET_UP] ..." (download_not_set_up_text).
// One refresh at a time and one fast-voice download at a time (ticket locks, served in order);
// everything blocks on disk and network, so it runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/inference/model_downloader/model_downloader.h"
#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/library/beatrice_catalogue/native_pack.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

struct HyperliteNetwork {
  std::optional<std::string> request_origin{};  // "https://<host>"; none: no host configured
  DownloadServices downloads{};                 // HTTP seams, clock, progress events, free space
  std::span<const NativeGraphPin> pins = native_graph_pins();
};

inline constexpr std::string_view kCatalogueRemotePath = "/hyperlite/beatrice/v1/manifest.json";
inline constexpr std::string_view kCatalogueRefreshTimedOutText = "Beatrice catalogue refresh timed out";
inline constexpr std::string_view kCatalogueResponseTooLargeText = "Catalogue response too large";
inline constexpr std::uint64_t kRefreshIntervalSeconds = 86'400;
inline constexpr std::string_view kCatalogueRefreshNotSetUpText =
    "[DOWNLOAD_NOT_SET_UP] New fast voices can't be downloaded: downloads are not set up in this build. The fast "
    "voices already on this computer stay available.";

// Writes through a temporary named after the target with its extension replaced by a v4 UUID and
// ".tmp", synced, then renamed over the target; the I/O error's text on failure.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// True: a new document was fetched and stored; false: skipped by the daily throttle.
std::expected<bool, std::string> refresh_catalogue_from_network(const platform::Paths& paths,
                                                                std::string_view download_origin,
                                                                const HyperliteNetwork& network);

// Puts the voice's files, manifest and marker into its install folder unless it is installed.
std::expected<void, std::string> install_catalogue_voice(const platform::Paths& paths, const HyperliteNetwork& network,
                                                         const Voice& voice);

// Held by each fast voice download, the onboarding voices' download and the native models'
// download for its whole file work, so that one finds what another installed.
extern TicketLock FAST_VOICE_DOWNLOAD_LOCK;

// The commands' bodies: null on success.
std::expected<void, std::string> download_hyperlite_voice(const platform::Paths& paths, std::string_view download_origin,
                                                          const HyperliteNetwork& network, std::string_view voice_id);
std::expected<void, std::string> prepare_onboarding_voice_models(const platform::Paths& paths,
                                                                 std::string_view download_origin,
                                                                 const HyperliteNetwork& network);
std::expected<void, std::string> download_hyperlite_models(const platform::Paths& paths,
                                                           const HyperliteNetwork& network);

// The native pack's state: {ready, artifactSet, modelsDir, totalDownloadSize, downloadCapacity}.
std::expected<base::json::Value, std::string> check_hyperlite_models_status(const platform::Paths& paths,
                                                                            const HyperliteNetwork& network);

}  // namespace kivo::app
