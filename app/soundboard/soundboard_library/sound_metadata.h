#pragma once
// Renaming and retagging one soundboard sound.
//
//   auto view = update_sound_metadata(paths, "user-…", "  Door knock ", {"tts"});
//
// User and community sounds change in their records; built-in sounds through their override in
// the library document, which keeps only what differs from the catalogue (and disappears when
// nothing does). One library transaction (library_loading.h): callers do not hold the lock.
// Blocks on the disk.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::size_t kSoundNameMaxScalars = 100;
inline constexpr std::size_t kSoundTagsMax = 20;

// The library view after the change. Errors: the recovery refusal ("… editing sounds"), "Sound
// name must be between 1 and 100 characters", "The selected sound no longer exists", and the
// texts of the locations, loading, saving and view.
base::Result<LibraryView> update_sound_metadata(const platform::Paths& paths, std::string_view sound_id,
                                                std::string_view name, const std::vector<std::string>& tags);

}  // namespace kivo::app
