#pragma once
// The situation boards document `situation-boards-v1.json` in the user's sounds folder: the edited
// Basic situation, custom and imported situations, the pools the user stored and the imported
// sounds the user took out again; and what every user of it derives from it (the known situations,
// a situation's effective pool).
//
//   std::lock_guard hold(situations.boards_lock);               // every reader and writer
//   auto builtins = parse_bundled_situations();
//   auto boards = load_situation_boards(paths, *builtins, site);  // the empty document when no file
//   ... change ...
//   if (auto ok = validate_situation_boards(*boards, *builtins, site); !ok) return ok.error();
//   write_soundboard_file_atomically(*situation_boards_path(paths), *serialize_situation_boards(*boards));
//
// A document that does not read or validate is never repaired or overwritten: writers load first
// and stop on the error, so the user's file stays as it is. Maps are ordered by the bytes of their
// keys; in the file a repeated map key keeps its later value, while every record refuses unknown,
// repeated and missing keys (records may also be written as arrays of their field values).
//
// Blocks on the disk; callers hold SituationState's boards lock (situation_state.h) from before the
// load until their last use of the document, and never take it while holding the library lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/soundboard/situation_pool/situations.h"
#include "app/soundboard/situation_source/situation_site.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kSituationBoardsFileName = "situation-boards-v1.json";
inline constexpr std::uint32_t kSituationBoardsVersion = 1;
// Every situation's pool limit: what the save commands accept and what a play looks at.
inline constexpr std::size_t kSituationPoolLimit = 50;
// The largest effective pool and the largest stored list of any situation.
inline constexpr std::size_t kStoredPoolLimit = 500;
// What the reader reads at most; far above what the commands write.
inline constexpr std::uint64_t kSituationBoardsReadCapBytes = 64ull * 1024 * 1024;

inline constexpr std::string_view kBoardsUnopenable = "Could not read your situation boards.";
inline constexpr std::string_view kBoardsUnreadable =
    "Could not read your situation boards. Your saved file has been preserved.";
inline constexpr std::string_view kPoolEmpty = "Choose at least one sound for your situation.";
inline constexpr std::string_view kPoolInvalid = "The situation sound pool is invalid.";

inline constexpr std::array<std::string_view, 10> kStarterPool{
    "starter-emotional-damage", "starter-played-yourself", "starter-mission-failed", "starter-roblox-oof",
    "starter-sad-violin",       "starter-pathetic",        "starter-skill-issue",    "starter-be-right-back",
    "starter-undertale-death",  "starter-loser-horn"};

struct ImportedSound {
  std::string source_id{};       // "sourceId": the outside site's id, "snd_…"
  std::string href{};            // the audio's address on the site's media host
  std::string local_sound_id{};  // "localSoundId": the library sound made from it

  friend bool operator==(const ImportedSound&, const ImportedSound&) = default;
};

struct ImportedSituation {
  Situation situation{};
  std::vector<ImportedSound> sounds{};
  std::uint64_t pool_size = 0;    // "poolSize": 10, 20 or 50
  std::uint64_t imported_at = 0;  // "importedAt": Unix seconds
  std::optional<std::string> image_file{};  // "imageFile": a bare name in "situation-art"

  friend bool operator==(const ImportedSituation&, const ImportedSituation&) = default;
};

using SoundIdLists = std::map<std::string, std::vector<std::string>>;

struct SituationBoards {
  std::uint32_t version = kSituationBoardsVersion;
  SoundIdLists local_sound_ids{};                      // "localSoundIds"
  std::map<std::string, ImportedSituation> imported{};
  SoundIdLists excluded_source_ids{};                  // "excludedSourceIds"
  std::map<std::string, CustomSituation> custom{};
  std::optional<CustomSituation> basic{};              // none: default_basic_situation()

  friend bool operator==(const SituationBoards&, const SituationBoards&) = default;
};

// The user sounds folder joined with kSituationBoardsFileName. Error: user_sounds_dir's text.
base::Result<std::filesystem::path> situation_boards_path(const platform::Paths& paths);

// The document, validated against the built-in list; the empty document when there is no file.
// Errors: the path's, kBoardsUnopenable, kBoardsUnreadable, the validator's.
base::Result<SituationBoards> load_situation_boards(const platform::Paths& paths, const std::vector<Situation>& builtins,
                                                    const SoundboardSite& site);

// Reads the bytes of a document (no validation). Error: kBoardsUnreadable.
base::Result<SituationBoards> parse_situation_boards(std::string_view bytes);

// The rules every stored document obeys; the first failing rule's text.
// Imported sounds' addresses are checked against the site's media host.
base::Result<void> validate_situation_boards(const SituationBoards& boards, const std::vector<Situation>& builtins,
                                            const SoundboardSite& site);

// A pool the user asks to store: not empty, at most `limit` ids, each 1 to 256 bytes, no repeats.
base::Result<void> validate_situation_pool(const std::vector<std::string>& sound_ids, std::size_t limit);

// The built-in situations (an imported one with the same id in its place), then the other imported
// ones, the custom ones and the Basic situation last.
std::vector<Situation> collect_all_situations(const SituationBoards& boards, std::vector<Situation> builtins);

// The sounds a situation plays: for the Basic situation its stored list as stored (the starter pool
// without one); for any other the imported sounds not excluded, then its stored list, each id once.
std::vector<std::string> situation_sound_pool(const SituationBoards& boards, std::string_view situation_id);

// The file's bytes: two-space indented JSON, members in declaration order, maps in key order.
base::Result<std::string> serialize_situation_boards(const SituationBoards& boards);

}  // namespace kivo::app

template <>
struct kivo::base::json::RecordTraits<kivo::app::ImportedSound> {
  static constexpr std::string_view kName = "ImportedSound";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<kivo::app::ImportedSound>& fields();
};

template <>
struct kivo::base::json::RecordTraits<kivo::app::ImportedSituation> {
  static constexpr std::string_view kName = "ImportedSituation";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<kivo::app::ImportedSituation>& fields();
};
