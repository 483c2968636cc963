#pragma once
// Situation pools stored back into the boards document, the playable sounds, and the situations
// view the front end receives.
//
//   std::lock_guard hold(situations.boards_lock);
//   set_situation_pool(boards, "sit_…", {"user-a", "user-b"});   // then validate and write
//   auto view = build_situations_view(paths, situations.site);    // reads the document itself
//   std::string reply = situations_view_to_json(*view);           // compact, keys in fixed order
//
// The playable set is every sound of the resolved soundboard whose file resolves to an existing
// regular file (links followed). An imported situation's artwork is shown as a data URL when its
// name is 64 hexadecimal digits + ".png" or ".webp" and the file in "situation-art" is at most
// 512 KiB; anything else shows no image and never fails the view.
//
// The view and the playable set block on the disk and take the soundboard library lock inside:
// callers hold the boards lock (never the library lock). set_situation_pool is pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_source/situation_site.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kSituationArtFolder = "situation-art";
inline constexpr std::uint64_t kSituationArtMaxBytes = 524'288;

using PlayableSounds = std::unordered_set<std::string>;

struct SituationView {
  std::string id{};
  std::string slug{};
  std::string name{};
  std::string description{};
  std::vector<std::string> local_sound_ids{};     // the effective pool, whole
  std::vector<std::string> playable_sound_ids{};  // playable among its first maxSounds entries
  std::vector<std::string> source_sound_ids{};    // an imported situation's sourceIds, excluded ones too
  std::optional<std::uint64_t> imported_at{};
  std::optional<std::uint64_t> source_pool_size{};
  bool custom = false;
  bool basic = false;
  std::uint64_t max_sounds = kSituationPoolLimit;
  std::optional<std::string> icon{};
  std::optional<std::string> image{};  // "data:image/png;base64,…"

  friend bool operator==(const SituationView&, const SituationView&) = default;
};

struct SituationsView {
  bool source_connected = false;
  std::vector<SituationView> situations{};
};

// Stores the requested pool: the Basic situation's as sent; any other situation's imported sounds
// that were left out become exclusions (and those taken back stop being ones), the rest is stored.
void set_situation_pool(SituationBoards& boards, std::string_view situation_id, const std::vector<std::string>& requested);

// Error: the resolved soundboard's text.
base::Result<PlayableSounds> playable_sound_ids(const platform::Paths& paths);

// The pool's entries among its first `limit` that are playable, in pool order.
std::vector<std::string> playable_pool_ids(const std::vector<std::string>& pool, std::size_t limit,
                                           const PlayableSounds& playable);

// Errors: the built-in list's, the document's and the resolved soundboard's texts.
base::Result<SituationsView> build_situations_view(const platform::Paths& paths, const SoundboardSite& site);

std::string situations_view_to_json(const SituationsView& view);

}  // namespace kivo::app
