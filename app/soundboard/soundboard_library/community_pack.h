#pragma once
// The community sound pack's two commands: whether its files can be reached and are installed, and
// its import (download every missing file with progress, then install the 15 sounds).
//
//   CommunityPackDownloads downloads{.origin = community_sounds_origin()};
//   auto status = community_pack_status(paths, downloads);          // HEADs the first file
//   auto added = import_community_pack(paths, downloads, shortcuts, [&](const SoundPackDownloadProgress& p) {...});
//
// The files live on the maker's content host under "<origin>/community-memes/<file>". The origin is
// the build's KIVO_COMMUNITY_SOUNDS_ORIGIN, empty by default: then nothing is requested, the pack
// is not available and an import stops at the first missing file with the pack's "not available
// yet" text. Files are written chunk by chunk to "<name>.downloading" beside their final name and
// renamed when complete; a final file, once present, is never fetched again, so a failed import
// resumes at the first missing file. Each body is capped at 8 MiB.
//
// Both block on the network and the disk; run them on the blocking pool. Imports run one at a time
// in the process: a second waits for the first, then finds its files in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/soundboard/soundboard_library/community_pack_table.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "kivo-base/clock.h"
#include "kivo-base/error.h"
#include "kivo-base/http_client.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kCommunityPackUnavailable = "Community meme pack is not available yet. Please try again later.";
inline constexpr std::uint64_t kCommunityPackFileCapBytes = 8 * 1024 * 1024;

// This build's content host origin ("https://host[:port]"); empty when none is configured.
std::string_view community_sounds_origin();

struct CommunityPackDownloads {
  std::string origin{};  // without the "/community-memes" segment
  base::HttpClient http{};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_limit{60'000};  // no byte for this long ends a file's download
  const base::Clock* clock = nullptr;             // of the stall limit; none: the real clock
};

struct CommunityPackStatus {
  bool available = false;  // the first file answered a HEAD with 2xx
  bool installed = false;  // every row is matched by a sound of the resolved soundboard
};

// {"packId":"community_memes","available":..,"installed":..,"totalSounds":15,"totalSizeBytes":817821}
std::string community_pack_status_json(const CommunityPackStatus& status);

struct SoundPackDownloadProgress {
  std::string sound_name{};
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  float percent = 0.0F;
  std::uint64_t sound_index = 0;  // the row's position from 1
};

// The payload of "sound-pack-download-progress", keys in the event's order.
std::string sound_pack_progress_json(const SoundPackDownloadProgress& progress);

using SoundPackProgressSink = std::function<void(const SoundPackDownloadProgress&)>;

// The resolved soundboard's error text is the only failure; an unreachable host is `available` false.
base::Result<CommunityPackStatus> community_pack_status(const platform::Paths& paths, const CommunityPackDownloads& downloads);

// Makes sure the final file of one row exists under user_dir/community_memes.
base::Result<void> download_community_pack_file(const CommunityPackDownloads& downloads, const CommunityPackSound& row,
                                                std::uint64_t index, const std::filesystem::path& user_dir,
                                                const SoundPackProgressSink& progress);

// Downloads the missing files, then installs the pack under the shortcut registrations lock (when
// `shortcuts` is given), synchronising the registrations whatever the installation's outcome.
// Returns the number of sounds new to the library.
base::Result<std::uint64_t> import_community_pack(const platform::Paths& paths, const CommunityPackDownloads& downloads,
                                                  SoundboardShortcuts* shortcuts, const SoundPackProgressSink& progress);

// "404 Not Found": the code and its standard reason phrase (the code alone for one not listed).
std::string http_status_text(long status);

}  // namespace kivo::app
