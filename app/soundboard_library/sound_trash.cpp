/*
 * Puts a trashed sound back into the library document and supplies the order numbers and ids that
 * placements need. restore_trash_entry does its fallible checks first, then edits the trash,
 * bindings, placements and user sounds in memory, calling the two helpers only when no old board
 * is left.
 */
#include "app/soundboard_library/sound_trash.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "app/soundboard_library/library_paths.h"
#include "app/soundboard_library/soundboard_view.h"

namespace kivo::app {

std::uint32_t next_placement_order(const SoundboardOverlayV2& document, std::string_view board_id) {
  // Empty until a placement matches, which tells an empty board (result 0) from one whose highest
  // order is 0 (result 1). Orders 0 and 4 give 5; gaps are not filled.
  std::optional<std::uint32_t> highest;
  for (const SoundPlacement& placement : document.placements) {
    if (placement.board_id == board_id) highest = std::max(highest.value_or(0), placement.order);
  }
  if (!highest) return 0;
  return *highest == std::numeric_limits<std::uint32_t>::max() ? *highest : *highest + 1;
}

std::string placement_id(std::string_view sound_id, std::string_view board_id) {
  std::string text(sound_id);
  // The NUL keeps the pairs "ab", "c" and "a", "bc" from joining into the same text and so the
  // same id.
  text.push_back('\0');
  text.append(board_id);
  return derive_stable_id("placement", text);
}

base::Result<std::string> restore_trash_entry(const std::filesystem::path& user_dir, const SoundLibrary& catalogue,
                                              SoundboardOverlayV2& document, std::size_t index) {
  if (index >= document.trash.size()) return base::fail("That sound is no longer in the trash");
  auto file = resolve_library_sound_path(user_dir, document.trash[index].sound.relative_path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return base::fail("The sound file is missing, so this item cannot be restored");

  // Nothing below returns an error, so the document may be changed from here on. The erase shifts
  // later entries down by one, so an index the caller still holds may then name another sound.
  TrashedSoundRecord entry = std::move(document.trash[index]);
  document.trash.erase(document.trash.begin() + static_cast<std::ptrdiff_t>(index));
  const std::set<std::string> known = board_map_ids(catalogue, document);
  std::vector<SoundPlacement> placements;
  for (SoundPlacement& placement : entry.placements) {
    if (known.contains(placement.board_id)) placements.push_back(std::move(placement));
  }
  // Copied now because entry.sound is moved away before the return.
  const std::string sound_id = entry.sound.id;
  if (placements.empty()) {
    placements.push_back(SoundPlacement{placement_id(sound_id, kDefaultBoardId), sound_id, std::string(kDefaultBoardId),
                                        next_placement_order(document, kDefaultBoardId)});
  }
  if (entry.binding) {
    // Only the combination is compared. A binding that loses to an existing one is dropped with
    // the entry, as the trash no longer holds it.
    const bool taken = std::any_of(document.bindings.begin(), document.bindings.end(), [&](const SoundboardBinding& binding) {
      return binding.combination == entry.binding->combination;
    });
    if (!taken) document.bindings.push_back(std::move(*entry.binding));
  }
  for (SoundPlacement& placement : placements) document.placements.push_back(std::move(placement));
  document.user_sounds.push_back(std::move(entry.sound));
  return sound_id;
}

}  // namespace kivo::app
