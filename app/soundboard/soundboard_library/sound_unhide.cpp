/*
 * Brings a hidden bundled sound back in one library transaction built from two callbacks. The
 * first edits the loaded document: it clears the hidden mark and returns the sound's parked
 * shortcut to the live bindings if nothing conflicts. The second resolves catalogue and document
 * again and returns the sound as the soundboard now lists it.
 */
#include "app/soundboard/soundboard_library/sound_unhide.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"

namespace kivo::app {

base::Result<SoundInfo> unhide_bundled_sound(const platform::Paths& paths, std::string_view sound_id) {
  const std::string id(sound_id);
  return change_library(
      paths, "restoring sounds",
      [&](LibraryTransaction& t) -> base::Result<void> {
        const auto& builtins = t.catalogue.sounds;
        if (std::none_of(builtins.begin(), builtins.end(), [&](const SoundInfo& s) { return s.id == id; })) {
          return base::fail("That bundled sound no longer exists");
        }
        SoundboardOverlayV2& document = t.loaded.document;
        // erase reports how many entries went, so one call both clears the mark and detects a
        // sound that was not hidden.
        if (document.hidden_bundled_sound_ids.erase(id) == 0) return base::fail("That bundled sound is not hidden");
        auto& parked = document.removed_bindings;
        const auto found = std::find_if(parked.begin(), parked.end(), [&](const SoundboardBinding& b) { return b.sound_id == id; });
        if (found != parked.end()) {
          // Moved out before the erase, which invalidates found; the parked entry goes even when
          // the shortcut cannot be reinstated.
          SoundboardBinding binding = std::move(*found);
          parked.erase(found);
          auto& bindings = document.bindings;
          const bool taken = std::any_of(bindings.begin(), bindings.end(), [&](const SoundboardBinding& b) {
            return b.sound_id == id || b.combination == binding.combination;
          });
          // If another sound now holds "Ctrl+1", a parked "Ctrl+1" is dropped and the sound
          // returns without a shortcut.
          if (!taken) {
            bindings.push_back(std::move(binding));
            std::stable_sort(bindings.begin(), bindings.end(),
                             [](const SoundboardBinding& a, const SoundboardBinding& b) { return a.sound_id < b.sound_id; });
          }
        }
        return {};
      },
      [&](LibraryTransaction& t) -> base::Result<SoundInfo> {
        const SoundLibrary resolved = build_soundboard_view(t.catalogue, t.loaded.document);
        for (const SoundInfo& sound : resolved.sounds) {
          if (sound.id == id) return sound;
        }
        return base::fail("The restored bundled sound is missing");
      });
}

}  // namespace kivo::app
