/*
 * Holds the fixed list of the pack's sounds and derives from it the source entries that installed
 * sounds are checked against. Downloading, the installed check and the installation all read the
 * same rows, so a change to a row reaches each of them.
 */
#include "app/soundboard/soundboard_library/community_pack_table.h"

#include <string>

namespace kivo::app {

// The table has static storage, so the reference and the text views in its rows stay valid for the
// whole run.
const std::array<CommunityPackSound, kCommunityPackSoundCount>& community_pack_sounds() {
  // Each row gives id, name, sound file, image, tags and size in bytes. The order matters: the
  // first file is the one probed for availability, and progress numbers follow the rows. The sizes
  // add up to 817821, the total in the status reply, and each also sets the smallest download
  // accepted for its file.
  static constexpr std::array<CommunityPackSound, kCommunityPackSoundCount> kRows{{
      {"community-windows-xp-shutdown", "Windows XP Shutdown", "windows-xp-shutdown.mp3", "windows-xp-shutdown.png",
       {"classic", "computer", "meme"}, 51840},
      {"community-windows-xp-error", "Windows XP Error", "windows-xp-critical-stop.mp3", "windows-xp-critical-stop.png",
       {"classic", "computer", "error"}, 4407},
      {"community-roblox-death", "Roblox Death", "roblox-death-sound-rap.mp3", "roblox-death.png",
       {"roblox", "death", "meme"}, 15744},
      {"community-airhorn", "MLG Airhorn", "mlg-airhorn-3.mp3", "mlg-airhorn.png", {"mlg", "loud", "reaction"}, 48065},
      {"community-mission-failed", "Mission Failed", "mission-failed.mp3", "mission-failed.png",
       {"fail", "reaction", "meme"}, 35712},
      {"community-spongebob-fail", "Sponge Fail", "spongebob_fail.mp3", "sponge-fail.png", {"fail", "cartoon", "meme"},
       54912},
      {"community-honk", "Honk", "honk.mp3", "honk.png", {"honk", "reaction", "funny"}, 8064},
      {"community-door-knock", "Door Knock", "door-knocking-sound-effect.mp3", "door-knock.png",
       {"knock", "prank", "reaction"}, 49536},
      {"community-glitch", "Glitch", "glitch.mp3", "glitch.png", {"glitch", "tech", "effect"}, 18808},
      {"community-discord-notification", "Discord Ping", "discord_notification.mp3", "discord-ping.png",
       {"discord", "notification", "chat"}, 8064},
      {"community-bruh", "Bruh", "bruh.mp3", "bruh.png", {"bruh", "reaction", "meme"}, 13824},
      {"community-metal-pipe", "Metal Pipe", "metal_pipe.mp3", "metal-pipe.png", {"loud", "impact", "meme"}, 51885},
      {"community-wasted", "Wasted", "gta-wasted.mp3", "wasted.png", {"fail", "game", "meme"}, 49536},
      {"community-velmora", "Directed By", "directed-by-velmora.mp3", "directed-by.png",
       {"credits", "awkward", "meme"}, 167424},
      {"community-illuminati", "Illuminati", "illuminati-confirmed-the-x-files-theme-sound-effect-hd.mp3",
       "illuminati.png", {"mystery", "meme", "classic"}, 240000},
  }};
  return kRows;
}

// Builds a new list of owned strings on each call.
std::vector<CommunityPackSource> community_pack_sources() {
  std::vector<CommunityPackSource> sources;
  sources.reserve(kCommunityPackSoundCount);
  for (const CommunityPackSound& row : community_pack_sounds()) {
    sources.push_back(CommunityPackSource{
        .canonical_id = std::string(row.id),
        .relative_path = std::string(kCommunityPackId) + "/" + std::string(row.file),
        .provider = std::string(kCommunityPackProvider),
        .revision = std::string(kCommunityPackRevision),
    });
  }
  return sources;
}

}  // namespace kivo::app
