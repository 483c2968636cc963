#pragma once
// Removing sounds: user sounds go to the trash, community sounds are uninstalled (their file staged
// for deletion unless another sound uses it), built-in sounds are hidden; sounds whose file is
// missing are dropped or uninstalled without a trash entry.
//
//   auto removed = remove_sound(paths, "user-…");   // {"trashed", mediaRemoved false, ...}
//   std::string reply = sound_removal_json(*removed);
//
// One library transaction each (library_loading.h): callers do not hold the library lock; the
// commands hold the shortcut registrations lock around them. Blocks on the disk.

#include <string>
#include <string_view>

#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

struct SoundRemovalResult {
  std::string sound_id{};
  std::string action{};  // "trashed", "uninstalled", "hidden" or "removed_missing"
  bool media_removed = false;
  bool cleanup_pending = false;
};

// {"soundId":…,"action":…,"mediaRemoved":…,"cleanupPending":…}
std::string sound_removal_json(const SoundRemovalResult& result);

base::Result<SoundRemovalResult> remove_sound(const platform::Paths& paths, std::string_view sound_id);
base::Result<SoundRemovalResult> remove_missing_sound(const platform::Paths& paths, std::string_view sound_id);

}  // namespace kivo::app
