#pragma once
// Bringing a hidden built-in sound back, with its parked shortcut when that is still free.
//
//   auto sound = unhide_bundled_sound(paths, "horn");   // the resolved SoundInfo
//
// One library transaction (library_loading.h): callers do not hold the library lock; the command
// holds the shortcut registrations lock around it. Blocks on the disk.

#include <string_view>

#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

// Errors: the recovery refusal ("… restoring sounds"), "That bundled sound no longer exists",
// "That bundled sound is not hidden", the save's texts, "The restored bundled sound is missing".
base::Result<SoundInfo> unhide_bundled_sound(const platform::Paths& paths, std::string_view sound_id);

}  // namespace kivo::app
