#pragma once
// The built-in catalogue and the library document merged into the two resolved forms.
//
//   auto board = load_soundboard_view(paths);   // SoundLibrary: what playback and situations read
//   auto view = load_library_view(paths);       // LibraryView: what the front end shows and edits
//   std::string reply = library_view_json(*view);
//
// The resolved soundboard lists every built-in sound that is not hidden (pool-only ones always) with
// its override applied, then the user's and the community sounds, each with the board name of its
// first placement. The library view also lists boards with ids and kinds, the placements of listed
// sounds on listed boards, and whether each sound's file is missing; a stored path that leaves its
// folder fails the whole view.
//
// The loaders take the library lock (library_loading.h) and must not be called by its holder; the
// build functions work on the caller's values under the caller's lock. Nothing is cached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kDefaultBoardId = "board-default";
inline constexpr std::string_view kDefaultBoardName = "default";

struct LibrarySoundView {
  bool pool_only = false;
  std::string id{};
  std::string name{};
  std::string path{};  // the stored relative path
  std::string icon{};
  std::string category{};
  std::vector<std::string> tags{};
  std::optional<std::string> color{};
  std::string source{};  // "bundled", "user_import" or "community_download"
  bool missing = false;

  friend bool operator==(const LibrarySoundView&, const LibrarySoundView&) = default;
};

struct LibraryBoardView {
  std::string id{};
  std::string name{};
  std::string kind{};  // "system", "bundled" or "user"
  std::uint32_t order = 0;
  bool is_mutable = false;  // "mutable"

  friend bool operator==(const LibraryBoardView&, const LibraryBoardView&) = default;
};

struct LibraryPlacementView {
  std::string id{};
  std::string sound_id{};
  std::string board_id{};
  std::uint32_t order = 0;

  friend bool operator==(const LibraryPlacementView&, const LibraryPlacementView&) = default;
};

struct LibraryView {
  std::vector<LibrarySoundView> sounds{};
  std::vector<LibraryBoardView> boards{};
  std::vector<LibraryPlacementView> placements{};
};

// The resolved soundboard of the library files; recovered documents are used as they are.
base::Result<SoundLibrary> load_soundboard_view(const platform::Paths& paths);
SoundLibrary build_soundboard_view(const SoundLibrary& catalogue, const SoundboardOverlayV2& document);

// The file a stored path names: under the user sounds folder first, then the built-in one.
// Errors: the locations' and the path check's texts; "Sound file is missing from the local library".
base::Result<std::filesystem::path> resolve_sound_file(const platform::Paths& paths, std::string_view relative_path);

// The library view, with built-in placements added in memory only.
base::Result<LibraryView> load_library_view(const platform::Paths& paths);
base::Result<LibraryView> build_library_view(const SoundboardLibraryPaths& locations, const SoundLibrary& catalogue,
                                             const SoundboardOverlayV2& document);

// Places every built-in sound that has no placement (pool-only ones excepted) on its catalogue board.
void ensure_builtin_placements(const std::vector<SoundInfo>& catalogue_sounds, SoundboardOverlayV2& document);

// Renumbers user boards from 0 in order, and the placements of each board from 0 in order.
void normalize_orders(SoundboardOverlayV2& document);

SoundInfo apply_sound_override(const SoundInfo& builtin, const SoundOverride* override_entry);

// The id of a catalogue board name: "board-default" for "default", else derived from the name.
std::string catalogue_board_id(std::string_view name);

// The board name map by id: "board-default", the catalogue boards and the user boards that the map
// takes in (the first board of each name), each with its name.
std::map<std::string, std::string> board_name_map(const SoundLibrary& catalogue, const SoundboardOverlayV2& document);

// The reply a board command sends on success: {"sounds":[...],"boards":[...],"placements":[...]}.
std::string library_view_json(const LibraryView& view);

// A board command's outcome: the view's JSON text, or the failure's text to reject the call with.
commands::Outcome reply_with_library_view(const base::Result<LibraryView>& view);

}  // namespace kivo::app
