#pragma once
// The one community sound pack: its constants and its fixed table of 15 sounds. Nothing is fetched
// to learn what the pack holds. Read-only data; any thread.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo::app {

inline constexpr std::string_view kCommunityPackId = "community_memes";  // also its folder in the user sounds folder
inline constexpr std::string_view kCommunityPackName = "Community Memes";
inline constexpr std::string_view kCommunityPackCategory = "community";
inline constexpr std::string_view kCommunityPackProvider = "kivo_community_pack";
inline constexpr std::string_view kCommunityPackRevision = "1";
inline constexpr std::uint64_t kCommunityPackTotalBytes = 817'821;  // the sum of the rows' sizes
// The last path segment of the content host's base address for the pack's files.
inline constexpr std::string_view kCommunityPackHostSegment = "community-memes";

struct CommunityPackSound {
  std::string_view id{};
  std::string_view name{};
  std::string_view file{};   // on the content host and on disk
  std::string_view image{};  // stored as the sound's icon
  std::array<std::string_view, 3> tags{};
  std::uint64_t size_bytes = 0;
};

inline constexpr std::size_t kCommunityPackSoundCount = 15;

// In download order, which is also the order of the installed records and their placements.
const std::array<CommunityPackSound, kCommunityPackSoundCount>& community_pack_sounds();

// Where a pack sound may come from, as the library locations carry it.
struct CommunityPackSource {
  std::string canonical_id{};   // the row's id
  std::string relative_path{};  // "community_memes/" + the row's file
  std::string provider{};
  std::string revision{};

  friend bool operator==(const CommunityPackSource&, const CommunityPackSource&) = default;
};

// One per row, in row order.
std::vector<CommunityPackSource> community_pack_sources();

}  // namespace kivo::app
