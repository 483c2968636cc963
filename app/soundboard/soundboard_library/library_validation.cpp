/*
 * Checks a whole library document in one pass, list by list, and stops at the first broken rule.
 * Sets filled along the way find duplicates, and the set of active sound ids is carried on into
 * the checks of uninstalled and trashed sounds, so the active lists must come first. Shortcut
 * texts and board names are put into their normal form and compared with the stored value: a
 * document that merely could be normalised is refused, not repaired. Most sets hold views into the
 * document, which therefore has to stay unchanged during the check.
 */
#include "app/soundboard/soundboard_library/library_validation.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

// Counted in UTF-8 bytes, not characters: 30 two-byte letters just fit, 31 make 62 bytes and are
// refused.
constexpr std::size_t kMaxBoardNameBytes = 60;
constexpr std::size_t kMaxCombinationBytes = 64;
constexpr std::size_t kMaxCombinationParts = 4;

bool is_blank(std::string_view text) { return base::unicode::trim_white_space(text).empty(); }

bool is_user_import(const SoundRecord& sound) { return std::holds_alternative<UserImportSource>(sound.source); }

// Both hash sets of a pair key: the sound id, one NUL byte, the board id.
std::string pair_key(const SoundPlacement& placement) {
  std::string key = placement.sound_id;
  // Keeps different pairs apart: without a separator "ab" + "c" and "a" + "bc" would both give
  // "abc".
  key += '\0';
  key += placement.board_id;
  return key;
}

}  // namespace

std::string normalize_board_name(std::string_view name) {
  std::string normal;
  for (const std::string_view piece : base::unicode::split_white_space(name)) {
    // The space goes before every piece but the first, so none is left at either end: "  My
    // Board " gives "My Board", and white space alone gives an empty string.
    if (!normal.empty()) normal += ' ';
    normal += piece;
  }
  return normal;
}

base::Result<std::string> parse_shortcut_combination(std::string_view text) {
  const std::string_view trimmed = base::unicode::trim_white_space(text);
  const auto invalid = [] { return base::fail("Soundboard shortcut is invalid"); };
  if (trimmed.empty() || trimmed.size() > kMaxCombinationBytes) return invalid();
  for (const char c : trimmed) {
    // Refuses inner spaces and control characters. Bytes of non-ASCII letters fail too, whether
    // char is signed (below '!') or unsigned (above '~').
    if (c < '!' || c > '~') return invalid();
  }
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = trimmed.find('+', start);
    const std::size_t end = plus == std::string_view::npos ? trimmed.size() : plus;
    // An empty part means a leading, trailing or doubled plus. In "Ctrl+" the plus is at 4, so the
    // next part starts at 5, which is also the end of the text.
    if (end == start) return invalid();
    ++parts;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts > kMaxCombinationParts) return invalid();
  return std::string(trimmed);
}

base::Result<void> validate_soundboard_library(const SoundboardOverlayV2& document) {
  if (document.schema_version != kSoundboardSchemaVersion) {
    return base::fail("Unsupported soundboard library version " + std::to_string(document.schema_version));
  }

  // One set for both lists: a user sound and a community sound may not share an id.
  std::unordered_set<std::string_view> active_ids;
  for (const auto* list : {&document.user_sounds, &document.community_sounds}) {
    for (const SoundRecord& sound : *list) {
      if (is_blank(sound.id) || !active_ids.insert(sound.id).second) {
        return base::fail("Soundboard library contains an invalid or duplicate sound ID");
      }
      if (!is_safe_relative_path(sound.relative_path)) return base::fail("Soundboard library contains an unsafe sound path");
    }
  }

  std::unordered_set<std::string_view> uninstalled_ids;
  for (const SoundRecord& sound : document.uninstalled_community_sounds) {
    // An uninstalled sound may not be active as well, and a user import cannot be in this list;
    // removed imports go to the trash, which takes nothing else.
    if (is_blank(sound.id) || active_ids.contains(sound.id) || is_user_import(sound) ||
        !uninstalled_ids.insert(sound.id).second) {
      return base::fail("Soundboard library contains an invalid uninstalled community sound");
    }
    if (!is_safe_relative_path(sound.relative_path)) {
      return base::fail("Soundboard library contains an unsafe uninstalled sound path");
    }
  }

  std::unordered_set<std::string_view> trashed_ids;
  for (const TrashedSoundRecord& entry : document.trash) {
    const SoundRecord& sound = entry.sound;
    if (is_blank(sound.id) || active_ids.contains(sound.id) || !is_user_import(sound) ||
        !trashed_ids.insert(sound.id).second) {
      return base::fail("Soundboard trash contains an invalid or duplicate sound");
    }
    if (!is_safe_relative_path(sound.relative_path)) return base::fail("Soundboard trash contains an unsafe sound path");
    // The shortcut kept with a trashed sound must name that sound, but it is not compared with the
    // active bindings or other trash entries, so the same combination may be in use elsewhere.
    if (entry.binding) {
      auto combination = parse_shortcut_combination(entry.binding->combination);
      if (!combination) return std::unexpected(std::move(combination.error()));
      // The parser returns trimmed text, so this comparison refuses a stored " Ctrl+K" although it
      // parses.
      if (entry.binding->sound_id != sound.id || *combination != entry.binding->combination) {
        return base::fail("Soundboard trash contains an invalid shortcut binding");
      }
    }
  }

  // Seeded with the built-in board, so no user board can take its id or, in any letter case, its
  // name.
  std::unordered_set<std::string_view> board_ids{"board-default"};
  std::unordered_set<std::string> board_names{"default"};
  for (const BoardRecord& board : document.user_boards) {
    const std::string normal = normalize_board_name(board.name);
    // Names are unique regardless of case: after "Games", a board called "games" fails at the
    // insert.
    const bool valid = !is_blank(board.id) && !normal.empty() && normal.size() <= kMaxBoardNameBytes &&
                       board.name == normal && board_names.insert(base::unicode::to_lower_full(board.name)).second &&
                       board_ids.insert(board.id).second;
    if (!valid) return base::fail("Soundboard library contains an invalid or duplicate board");
  }

  std::unordered_set<std::string_view> placement_ids;
  std::unordered_set<std::string> placement_pairs;
  for (const SoundPlacement& placement : document.placements) {
    // A sound may be on many boards but only once on each. Whether the sound and the board exist
    // is not looked up here.
    const bool valid = !is_blank(placement.id) && !is_blank(placement.sound_id) && !is_blank(placement.board_id) &&
                       placement_ids.insert(placement.id).second && placement_pairs.insert(pair_key(placement)).second;
    if (!valid) return base::fail("Soundboard library contains a duplicate placement");
  }

  std::unordered_set<std::string_view> bound_sounds;
  std::unordered_set<std::string_view> bound_combinations;
  for (const SoundboardBinding& binding : document.bindings) {
    auto combination = parse_shortcut_combination(binding.combination);
    if (!combination) return std::unexpected(std::move(combination.error()));
    // One combination per sound and one sound per combination; the two sets enforce one direction
    // each.
    const bool valid = !is_blank(binding.sound_id) && *combination == binding.combination &&
                       bound_sounds.insert(binding.sound_id).second &&
                       bound_combinations.insert(binding.combination).second;
    if (!valid) return base::fail("Soundboard library contains an invalid shortcut binding");
  }

  std::unordered_set<std::string_view> removed_sounds;
  for (const SoundboardBinding& binding : document.removed_bindings) {
    auto combination = parse_shortcut_combination(binding.combination);
    if (!combination) return std::unexpected(std::move(combination.error()));
    // Only the sound has to be unique here: two removed shortcuts may share a combination, which
    // may also be bound again to another sound.
    const bool valid = !is_blank(binding.sound_id) && *combination == binding.combination &&
                       removed_sounds.insert(binding.sound_id).second;
    if (!valid) return base::fail("Soundboard library contains an invalid removed shortcut");
  }
  return {};
}

}  // namespace kivo::app
