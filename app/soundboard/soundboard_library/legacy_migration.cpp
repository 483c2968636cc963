/*
 * Turns an older flat sound list, plus audio files found in a folder, into one new library
 * document in memory. Loose files become ordinary entries first, so a single loop handles both
 * kinds. Board names are collected before that loop, because each placement needs its board's id.
 * The loop settles whether an entry stands for a built-in sound, which id it ends up with and
 * where it is placed, then files it as an override, a community sound or a user sound. An unusable
 * entry leaves a warning, while a failed folder read, path lookup or closing check ends the whole
 * migration.
 */
#include "app/soundboard/soundboard_library/legacy_migration.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_validation.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The text after the last "."; none when the only "." is the first character, or there is none.
std::optional<std::string_view> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Cuts at the same dot as file_extension: "a.b.mp3" gives "a.b", and ".wav" stays whole because
// its only dot comes first.
std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Case is folded for ASCII letters only, so "kick.WAV" passes. "kick." has an empty extension and
// is refused.
bool is_loose_audio_name(std::string_view name) {
  const auto extension = file_extension(name);
  if (!extension) return false;
  const std::string lower = ascii_lower(*extension);
  return lower == "wav" || lower == "mp3" || lower == "ogg" || lower == "flac";
}

// The id is derived from the full file name and the shown name from the stem, so "boom.wav" and
// "boom.mp3" are both called "boom" but get ids from different texts. "air-horn_2.wav" is shown as
// "air horn 2".
SoundInfo loose_sound(const std::string& file_name) {
  std::string name(file_stem(file_name));
  std::replace(name.begin(), name.end(), '_', ' ');
  std::replace(name.begin(), name.end(), '-', ' ');
  return SoundInfo{
      .pool_only = false,
      .id = derive_stable_id("legacy-loose", file_name),
      .name = std::move(name),
      .path = file_name,
      .icon = "",
      .category = "general",
      .board = "default",
      .tags = {},
      .color = std::nullopt,
  };
}

// The top level of the user sounds folder: audio files, sorted by path.
base::Result<std::vector<std::string>> loose_audio_files(const fs::path& user_dir) {
  std::error_code error;
  static_cast<void>(fs::status(user_dir, error));
  // A folder whose status can't be read, a missing one included, counts as having no loose files.
  // Failures after this point are reported as errors.
  if (error) return std::vector<std::string>();
  fs::directory_iterator entries(user_dir, error);
  if (error) return base::fail("Failed to inspect legacy sound files");
  std::vector<fs::path> files;
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) return base::fail("Failed to inspect legacy sound files");
    std::error_code type_error;
    // An entry whose type can't be read is skipped alone. The separate error code keeps that
    // failure from ending the listing.
    if (!entry->is_regular_file(type_error) || type_error) continue;
    if (!is_loose_audio_name(entry->path().filename().native())) continue;
    files.push_back(entry->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can run. Without this test a partly read folder would pass as complete.
  if (error) return base::fail("Failed to inspect legacy sound files");
  // Directory order is unspecified. Sorting makes the placement order of loose files the same on
  // every run.
  std::sort(files.begin(), files.end());
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const fs::path& file : files) names.push_back(base::unicode::to_valid_utf8(file.filename().native()));
  return names;
}

// The last component of a stored path, split at "/" and "\".
std::optional<std::string> last_component(std::string_view path) {
  const auto components = relative_path_components(path);
  if (components.empty()) return std::nullopt;
  return std::string(components.back());
}

// Records just the fields that differ from the built-in sound, so untouched fields keep following
// the catalogue. The board is not compared here, since it becomes a placement.
SoundOverride override_from_legacy(const SoundInfo& legacy, const SoundInfo& builtin) {
  SoundOverride result;
  if (legacy.name != builtin.name) result.name = legacy.name;
  if (legacy.icon != builtin.icon) result.icon = legacy.icon;
  if (legacy.category != builtin.category) result.category = legacy.category;
  if (legacy.tags != builtin.tags) result.tags = legacy.tags;
  // Three outcomes for colour: an entry without one clears the built-in's colour, a different
  // colour replaces it, and equal values leave the override unset.
  if (!legacy.color && builtin.color) {
    result.color = std::optional<std::string>();  // cleared
  } else if (legacy.color && legacy.color != builtin.color) {
    result.color = legacy.color;
  }
  return result;
}

}  // namespace

std::optional<std::string> normalize_library_relative_path(std::string_view text) {
  if (!is_safe_relative_path(text)) return std::nullopt;
  std::string normal(text);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  return normal;
}

std::optional<CommunityPackSource> find_community_pack_source(std::span<const CommunityPackSource> sources,
                                                              const SoundInfo& sound) {
  const auto path = normalize_library_relative_path(sound.path);
  if (!path) return std::nullopt;
  for (const CommunityPackSource& source : sources) {
    // Both paths are normalised, so "pack\a.wav" matches "pack/a.wav". A source with an unsafe
    // path normalises to none and can't equal the sound's path, which is known to hold a value
    // here.
    if (source.canonical_id == sound.id && normalize_library_relative_path(source.relative_path) == path) return source;
  }
  return std::nullopt;
}

// The sound's board has no place in the record; the caller must keep it as a placement.
SoundRecord sound_record_from_sound_info(const SoundInfo& sound, SoundSource source) {
  return SoundRecord{
      .pool_only = sound.pool_only,
      .id = sound.id,
      .name = sound.name,
      .relative_path = sound.path,
      .icon = sound.icon,
      .category = sound.category,
      .tags = sound.tags,
      .color = sound.color,
      .source = std::move(source),
  };
}

base::Result<SoundboardOverlayV2> migrate_legacy_sound_library(const fs::path& user_dir, const SoundLibrary& catalogue,
                                                               const SoundLibrary& legacy_library,
                                                               std::span<const CommunityPackSource> community_pack_sources) {
  std::vector<SoundInfo> legacy_sounds = legacy_library.sounds;
  auto loose = loose_audio_files(user_dir);
  if (!loose) return std::unexpected(std::move(loose.error()));
  for (const std::string& file_name : *loose) {
    // The comparison is with the whole stored path, so an entry for "sub/boom.wav" does not stop a
    // loose "boom.wav" from being added.
    const bool listed = std::any_of(legacy_library.sounds.begin(), legacy_library.sounds.end(),
                                    [&](const SoundInfo& sound) { return sound.path == file_name; });
    if (!listed) legacy_sounds.push_back(loose_sound(file_name));
  }

  // The keys are views into the catalogue's strings and the values point at its sounds, so the
  // catalogue must stay unchanged while these maps are in use. If an id or path repeats, the later
  // sound is the one found.
  std::unordered_map<std::string_view, const SoundInfo*> builtin_by_id;
  std::unordered_map<std::string_view, const SoundInfo*> builtin_by_path;
  for (const SoundInfo& sound : catalogue.sounds) {
    builtin_by_id.insert_or_assign(sound.id, &sound);
    builtin_by_path.insert_or_assign(sound.path, &sound);
  }
  const std::unordered_set<std::string_view> builtin_boards(catalogue.boards.begin(), catalogue.boards.end());

  SoundboardOverlayV2 document;
  document.schema_version = kSoundboardSchemaVersion;
  document.situation_media_migrated = true;
  document.legacy_migration_completed = true;

  std::unordered_map<std::string, std::string> user_board_ids;
  // Gives a new board its id once and ignores repeats, "default" and built-in names. The order is
  // the count before the insertion, so the first user board gets 0 and the second 1.
  const auto take_board_name = [&](const std::string& name) {
    if (name == "default" || builtin_boards.contains(name) || user_board_ids.contains(name)) return;
    const std::string id = derive_stable_id("legacy-board", name);
    user_board_ids.emplace(name, id);
    document.user_boards.push_back(
        BoardRecord{.id = id, .name = name, .order = static_cast<std::uint32_t>(document.user_boards.size())});
  };
  // Listed boards go first and keep their order; boards named only by a sound follow. After both
  // loops each board name used by an entry is "default", built-in or in user_board_ids.
  for (const std::string& name : legacy_library.boards) take_board_name(name);
  for (const SoundInfo& sound : legacy_sounds) take_board_name(sound.board);

  std::unordered_set<std::string> taken_ids;
  std::unordered_map<std::string, std::uint32_t> placements_per_board;
  for (const SoundInfo& sound : legacy_sounds) {
    const SoundInfo* builtin = nullptr;
    if (const auto found = builtin_by_id.find(sound.id); found != builtin_by_id.end()) builtin = found->second;
    if (builtin == nullptr && !is_safe_relative_path(sound.path)) {
      document.migration_warnings.push_back({.sound_id = sound.id, .code = "unsafe_legacy_path"});
      continue;
    }
    auto file = resolve_library_sound_path(user_dir, sound.path);
    if (!file) return std::unexpected(std::move(file.error()));
    const bool file_found = file->has_value();
    if (builtin == nullptr) {
      // An unknown id may still carry a built-in sound's path. If the user folder has that file,
      // the entry stays the user's own sound and the built-in is hidden; if not, the entry stands
      // for the built-in and takes its id.
      if (const auto by_path = builtin_by_path.find(sound.path); by_path != builtin_by_path.end()) {
        if (file_found) {
          document.hidden_bundled_sound_ids.insert(by_path->second->id);
        } else {
          builtin = by_path->second;
        }
      }
    }

    const std::string resulting_id = builtin != nullptr ? builtin->id : sound.id;
    // The check uses the resulting id, so two entries with different ids that both resolve to one
    // built-in also count as duplicates. The first entry keeps the id and later ones are left out
    // with a warning.
    if (base::unicode::trim_white_space(resulting_id).empty() || !taken_ids.insert(resulting_id).second) {
      document.migration_warnings.push_back({.sound_id = resulting_id, .code = "duplicate_or_empty_sound_id"});
      continue;
    }

    std::string board_id = "board-default";
    if (sound.board != "default") {
      if (builtin_boards.contains(sound.board)) {
        board_id = derive_stable_id("bundled-board", sound.board);
      } else if (const auto user_board = user_board_ids.find(sound.board); user_board != user_board_ids.end()) {
        board_id = user_board->second;
      }
    }
    // Counted separately for each board and only for entries that got this far, so skipped entries
    // leave no gaps: three sounds on one board get 0, 1 and 2.
    std::uint32_t& board_count = placements_per_board[board_id];
    document.placements.push_back(SoundPlacement{
        .id = derive_stable_id("placement", resulting_id + std::string(1, '\0') + board_id),
        .sound_id = resulting_id,
        .board_id = board_id,
        .order = board_count++,
    });

    if (builtin != nullptr) {
      SoundOverride changes = override_from_legacy(sound, *builtin);
      // An entry identical to its built-in needs no override; its placement alone records it.
      if (!changes.is_empty()) document.bundled_overrides.insert_or_assign(resulting_id, std::move(changes));
      continue;
    }
    if (auto pack = find_community_pack_source(community_pack_sources, sound)) {
      document.community_sounds.push_back(sound_record_from_sound_info(sound, CommunityDownloadSource{
                                                                                  .provider = pack->provider,
                                                                                  .canonical_id = pack->canonical_id,
                                                                                  .revision = pack->revision,
                                                                                  .checksum_sha256 = std::nullopt,
                                                                              }));
      continue;
    }
    // A missing file does not drop the entry: it is kept and marked legacy_unverified.
    document.user_sounds.push_back(sound_record_from_sound_info(sound, UserImportSource{
                                                                           .original_filename = last_component(sound.path),
                                                                           .checksum_sha256 = std::nullopt,
                                                                           .legacy_unverified = !file_found,
                                                                       }));
  }

  // Reading and serializing a library document run this same check, so a result that fails it is
  // refused here and not at the first save.
  if (auto checked = validate_soundboard_library(document); !checked) return std::unexpected(std::move(checked.error()));
  return document;
}

}  // namespace kivo::app
