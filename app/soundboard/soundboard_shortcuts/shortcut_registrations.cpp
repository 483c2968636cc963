/*
 * Turns saved bindings into hotkeys registered with the system and into routes that lead from a
 * hotkey id to its binding. sync_registrations empties the routes, collects the bindings, lets
 * apply_shortcut_registrations compare them with the registered hotkeys, and publishes the new
 * routes last. A command that adds a binding calls reserve_binding_shortcut before saving and
 * synchronises afterwards. The shared ShortcutRegistration carries the pause flag, the registered
 * hotkeys and the errors from one call to the next.
 */
#include "app/soundboard/soundboard_shortcuts/shortcut_registrations.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

using platform::shortcuts::Hotkey;
using platform::shortcuts::ShortcutFacility;

constexpr std::string_view kChooseAnother = ": choose a different soundboard shortcut.";
constexpr std::string_view kReleaseFailed = "Could not release a soundboard shortcut. Restart Kivo and try again.";

std::shared_ptr<ShortcutFacility> facility_of(SoundboardShortcuts& shortcuts) { return *hold(shortcuts.facility); }

}  // namespace

// The length is checked before parsing: 64 bytes are still parsed, 65 are refused. Both failures
// give the same text.
base::Result<Hotkey> parse_global_shortcut(std::string_view combination) {
  if (combination.size() > kShortcutTextMaxBytes) return base::fail(std::string(kShortcutNotSupported));
  auto hotkey = platform::shortcuts::parse_hotkey(combination);
  if (!hotkey) return base::fail(std::string(kShortcutNotSupported));
  return *hotkey;
}

base::Result<std::map<std::string, std::string>> load_soundboard_bindings(const platform::Paths& paths) {
  return read_library(paths, [](LibraryTransaction& t) -> base::Result<std::map<std::string, std::string>> {
    std::vector<SoundboardBinding> sorted = t.loaded.document.bindings;
    // Sorts a copy, leaving the transaction's document as it is. Equal ids keep their order, so
    // the loop below ends with the later entry.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SoundboardBinding& a, const SoundboardBinding& b) { return a.sound_id < b.sound_id; });
    std::map<std::string, std::string> bindings;
    for (const SoundboardBinding& binding : sorted) bindings[binding.sound_id] = binding.combination;
    return bindings;
  });
}

base::Result<ShortcutBindings> collect_shortcut_bindings(const platform::Paths& paths, SoundboardShortcuts& shortcuts) {
  auto sounds = load_soundboard_bindings(paths);
  if (!sounds) return std::unexpected(std::move(sounds.error()));
  ShortcutBindings bindings;
  for (const auto& [sound_id, combination] : *sounds) bindings.emplace("sound:" + sound_id, combination);
  // Copied out so that the controls' lock is not held while their bindings are read. Without a
  // source, the sound bindings alone are the result.
  const ControlShortcutSource controls = *hold(shortcuts.controls);
  if (controls.bindings) {
    auto members = controls.bindings();
    if (!members) return std::unexpected(std::move(members.error()));
    for (const auto& [member, combination] : *members) bindings.emplace("voice:" + member, combination);
  }
  return bindings;
}

std::map<std::uint32_t, std::string> apply_shortcut_registrations(ShortcutFacility& facility, ShortcutRegistration& registration,
                                                                  const ShortcutBindings& bindings) {
  registration.errors.clear();
  // Keyed by hotkey id, so two spellings of one hotkey collide. If "sound:a" and "voice:b" want
  // the same one, "sound:a" comes first and keeps it, and the other becomes an error.
  std::map<std::uint32_t, std::pair<Hotkey, std::string>> wanted;
  for (const auto& [key, combination] : bindings) {
    auto hotkey = parse_global_shortcut(combination);
    if (!hotkey || wanted.contains(hotkey->id)) {
      registration.errors.push_back(combination + std::string(kChooseAnother));
      continue;
    }
    wanted.emplace(hotkey->id, std::make_pair(*hotkey, key));
  }
  // Collected first because erasing inside the loop would invalidate its iterator. With 1 and 2
  // registered and 2 and 3 wanted, 1 is released, 2 is left alone and 3 is registered below.
  std::vector<Hotkey> going;
  for (const auto& [id, hotkey] : registration.registered) {
    if (registration.paused || wanted.empty() || !wanted.contains(id)) going.push_back(hotkey);
  }
  for (const Hotkey& hotkey : going) {
    // A hotkey that could not be released stays recorded, so the next synchronisation that does
    // not want it tries again.
    if (facility.unregister_hotkey(hotkey)) {
      registration.registered.erase(hotkey.id);
    } else {
      registration.errors.emplace_back(kReleaseFailed);
    }
  }
  std::map<std::uint32_t, std::string> routes;
  if (registration.paused) return routes;
  for (const auto& [id, entry] : wanted) {
    const auto& [hotkey, key] = entry;
    // The recorded hotkeys are tested first, so one that is already held is not registered a
    // second time; the emplace then changes nothing.
    if (registration.registered.contains(id) || facility.register_hotkey(hotkey)) {
      registration.registered.emplace(id, hotkey);
      routes.emplace(id, key);
    } else {
      registration.errors.push_back(bindings.at(key) + ": " + std::string(kShortcutUnavailable));
    }
  }
  return routes;
}

base::Result<Hotkey> reserve_binding_shortcut(ShortcutFacility& facility, ShortcutRegistration& registration,
                                              std::string_view binding_key, std::string_view combination,
                                              const ShortcutBindings& bindings) {
  auto hotkey = parse_global_shortcut(combination);
  if (!hotkey) return std::unexpected(std::move(hotkey.error()));
  for (const auto& [key, other] : bindings) {
    // Skips the binding being changed, so it may keep its own hotkey. Bindings that do not parse
    // cannot conflict.
    if (key == binding_key) continue;
    auto taken = parse_global_shortcut(other);
    if (taken && taken->id == hotkey->id) return base::fail("That shortcut is already assigned to another control");
  }
  if (registration.registered.contains(hotkey->id)) return *hotkey;
  if (!facility.register_hotkey(*hotkey)) return base::fail(std::string(kShortcutUnavailable));
  // Recorded without a route: the next synchronisation adds the route if the binding was saved, or
  // releases the hotkey if it was not or shortcuts are paused.
  registration.registered.emplace(hotkey->id, *hotkey);
  return *hotkey;
}

void unregister_every_shortcut(SoundboardShortcuts& shortcuts) {
  auto registration = hold(shortcuts.registration);
  // Routes go first, so a press during the release leads nowhere.
  hold(shortcuts.routing)->replace_routes({});
  const std::shared_ptr<ShortcutFacility> facility = facility_of(shortcuts);
  if (!facility) return;
  for (auto it = registration->registered.begin(); it != registration->registered.end();) {
    it = facility->unregister_hotkey(it->second) ? registration->registered.erase(it) : std::next(it);
  }
}

void SoundboardShortcuts::sync_registrations(const platform::Paths& paths, ShortcutRegistration& held_registration) {
  // Clears the old routes before any hotkey changes, so a press in between cannot reach a binding
  // that is being replaced.
  hold(routing)->replace_routes({});
  const std::shared_ptr<ShortcutFacility> session_facility = facility_of(*this);
  if (!session_facility) {
    held_registration.errors = {std::string(kGlobalShortcutsUnavailable)};
    return;
  }
  std::map<std::uint32_t, std::string> routes;
  auto bindings = collect_shortcut_bindings(paths, *this);
  if (bindings) {
    routes = apply_shortcut_registrations(*session_facility, held_registration, *bindings);
  } else {
    // A failure in the controls' bindings must not cost the sounds theirs, so these are loaded
    // alone. If the library fails too, the empty map releases everything.
    ShortcutBindings sounds;
    if (auto loaded = load_soundboard_bindings(paths)) {
      for (const auto& [sound_id, combination] : *loaded) sounds.emplace("sound:" + sound_id, combination);
    }
    routes = apply_shortcut_registrations(*session_facility, held_registration, sounds);
    // Added after applying, which clears the error list at its start.
    held_registration.errors.push_back(bindings.error().text());
  }
  hold(routing)->replace_routes(std::move(routes));
}

}  // namespace kivo::app
