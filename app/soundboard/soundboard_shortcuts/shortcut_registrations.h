#pragma once
// Keeping the soundboard's and the controls' shortcut bindings registered with the system.
//
//   auto locked = shortcuts.registration.lock();              // held throughout
//   shortcuts.sync_registrations(paths, **locked);            // errors, registered, routes updated
//   auto hotkey = reserve_binding_shortcut(shortcuts, **locked, "sound:user-…", "Ctrl+K", bindings);
//
// Binding keys name one binding everywhere: "sound:" + a sound id, "voice:" + a member name of the
// controls document's bindings; ordered by bytes, so sound bindings come first and keep a hotkey
// that a control binding also wants. A hotkey that stays wanted stays registered across
// synchronisations. Registering and releasing go through the facility, which waits for the GTK
// main thread: callers hold the registration lock but never the routing lock while they do.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "kivo-base/error.h"
#include "platform/paths.h"
#include "platform/shortcuts.h"

namespace kivo::app {

inline constexpr std::string_view kShortcutNotSupported = "That shortcut is not supported. Try another combination.";
inline constexpr std::string_view kShortcutUnavailable =
    "That shortcut is unavailable or used by another app. Try another combination.";
inline constexpr std::size_t kShortcutTextMaxBytes = 64;

using ShortcutBindings = std::map<std::string, std::string>;  // binding key -> combination text

// The hotkey of a combination, or kShortcutNotSupported (longer than 64 bytes, or not parsable).
base::Result<platform::shortcuts::Hotkey> parse_global_shortcut(std::string_view combination);

// Sound id -> combination from the library document (for a sound bound twice, the later entry).
base::Result<std::map<std::string, std::string>> load_soundboard_bindings(const platform::Paths& paths);

// Every sound binding and every control binding by binding key; a failure of either document is
// its text (the sound bindings are then discarded too).
base::Result<ShortcutBindings> collect_shortcut_bindings(const platform::Paths& paths, SoundboardShortcuts& shortcuts);

// Registers the wanted hotkeys, releases the rest (everything while paused), rewrites `errors`
// and returns the routes (hotkey id -> binding key).
std::map<std::uint32_t, std::string> apply_shortcut_registrations(platform::shortcuts::ShortcutFacility& facility,
                                                                  ShortcutRegistration& registration,
                                                                  const ShortcutBindings& bindings);

// Claims the hotkey of one binding before its command saves it. Errors: kShortcutNotSupported,
// "That shortcut is already assigned to another control", kShortcutUnavailable.
base::Result<platform::shortcuts::Hotkey> reserve_binding_shortcut(platform::shortcuts::ShortcutFacility& facility,
                                                                   ShortcutRegistration& registration,
                                                                   std::string_view binding_key,
                                                                   std::string_view combination,
                                                                   const ShortcutBindings& bindings);

// Releases every registered hotkey and routes nothing more (the quit sequence); a hotkey the
// facility cannot release stays recorded.
void unregister_every_shortcut(SoundboardShortcuts& shortcuts);

}  // namespace kivo::app
