/*
 * Carries out the page's shortcut commands by changing the saved bindings and then bringing the
 * system hotkeys in line with them. A command's arguments are decoded, a job runs on the blocking
 * pool with the paths and the shared SoundboardShortcuts, and its value or error becomes the
 * reply. A job that changes bindings takes the registration lock first, then works on the library
 * document, and calls sync_registrations last, because that call reads the saved document again.
 * Pausing takes the same route but changes a flag in the registration record instead of the
 * document.
 */
#include "app/soundboard/soundboard_shortcuts/shortcut_commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/base/window_labels/window_labels.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_validation.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "app/soundboard/soundboard_shortcuts/shortcut_registrations.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/poison_mutex.h"
#include "platform/webview.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::OptionalArg;
using BindingsMap = std::map<std::string, std::string>;

// A later entry for the same sound overwrites an earlier one: entries (a, Ctrl+1) and (a, Ctrl+2)
// give a -> Ctrl+2. load_soundboard_bindings follows the same rule, so replies and registrations
// agree.
BindingsMap map_of(const std::vector<SoundboardBinding>& bindings) {
  BindingsMap map;
  for (const SoundboardBinding& binding : bindings) map[binding.sound_id] = binding.combination;
  return map;
}

// The sort is stable so that two entries of one sound keep their order, which decides the one
// map_of lets win.
void sort_bindings(std::vector<SoundboardBinding>& bindings) {
  if (bindings.size() < 2) return;
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const SoundboardBinding& a, const SoundboardBinding& b) { return a.sound_id < b.sound_id; });
}

// Looks in the view built from the catalogue and the document of the open transaction, so the
// answer fits the very document the caller is about to change.
bool has_sound(const LibraryTransaction& t, std::string_view sound_id) {
  const SoundLibrary resolved = build_soundboard_view(t.catalogue, t.loaded.document);
  return std::any_of(resolved.sounds.begin(), resolved.sounds.end(), [&](const SoundInfo& s) { return s.id == sound_id; });
}

// Returns a copy, so a job on the pool owns its paths. Without registered paths they are worked
// out from the process.
platform::Paths paths_of(const commands::AppHandle& handle) {
  const platform::Paths* paths = handle.try_state<platform::Paths>();
  return paths != nullptr ? *paths : platform::Paths::from_process();
}

// Runs `job(paths, shortcuts)` on the blocking pool and replies with `reply_of` of its value, its
// error text, or `stopped_text` when the job ends without a result.
template <class Job, class ReplyOf>
void run_shortcut_job(commands::TaskReply reply, const commands::AppHandle& handle, std::string_view stopped_text, Job job,
                      ReplyOf reply_of) {
  // The job keeps this bare pointer while it runs on another thread, so the state has to outlive
  // the job.
  SoundboardShortcuts* shortcuts = handle.try_state<SoundboardShortcuts>();
  if (shortcuts == nullptr) return reply(commands::fail(std::string(stopped_text)));
  reply.runtime().spawn_blocking([paths = paths_of(handle), shortcuts, job = std::move(job)] { return job(paths, *shortcuts); },
                                 [reply, stopped = std::string(stopped_text), reply_of = std::move(reply_of)](auto outcome) {
                                   // The outcome has two layers: the outer one is empty when the
                                   // job gave no result, the inner one holds the job's own error.
                                   // The outer layer has to be tested first, since the next line
                                   // dereferences it.
                                   if (!outcome) return reply(commands::fail(stopped));
                                   if (!*outcome) return reply(commands::fail(outcome->error().text()));
                                   reply(reply_of(**outcome));
                                 });
}

}  // namespace

// The map's own order makes the text the same for the same bindings; an empty map gives {}.
std::string bindings_map_json(const BindingsMap& bindings) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  for (const auto& [sound_id, combination] : bindings) {
    out.key(sound_id);
    out.string(combination);
  }
  out.end_object();
  return out.take();
}

// Works out the pause that should really apply, stores it and lets sync_registrations release or
// register the hotkeys to match. Lifting a pause needs no focus, so `focus` may be empty then.
base::Result<void> update_shortcut_pause(const platform::Paths& paths, SoundboardShortcuts& shortcuts, bool paused,
                                         const MainWindowFocus& focus) {
  // The lock stays held while focus() may wait for the main thread. Taking this lock on the main
  // thread could therefore leave both sides waiting for each other.
  auto registration = hold(shortcuts.registration);
  bool effective = false;
  // An unknown focus counts as not focused. A pause asked for without the focus therefore ends as
  // paused = false, which also lifts a pause that is already in force.
  if (paused && focus) effective = focus().value_or(false);
  // With errors pending, the same state is synchronised again, so a repeated call retries the
  // hotkeys that failed before.
  if (effective == registration->paused && registration->errors.empty()) return {};
  // Has to be set before the synchronisation, which reads the flag to choose between releasing
  // everything and registering.
  registration->paused = effective;
  shortcuts.sync_registrations(paths, *registration);
  if (effective) {
    // Pausing tries to release each recorded hotkey, so an entry still here is one that was not
    // released. Other errors do not fail the pause; they stay in the record for
    // sb_get_shortcut_errors.
    if (!registration->registered.empty()) {
      return base::fail("Could not pause soundboard shortcuts. Restart Kivo before changing them.");
    }
    return {};
  }
  if (registration->errors.empty()) return {};
  std::string joined;
  for (const std::string& error : registration->errors) joined += (joined.empty() ? "" : " ") + error;
  return base::fail(std::move(joined));
}

// Claims the hotkey from the system, saves the binding, then synchronises. No combination means
// that the sound's binding is removed, which needs no claim.
base::Result<BindingsMap> set_soundboard_binding(const platform::Paths& paths, SoundboardShortcuts& shortcuts,
                                                 std::string_view sound_id, std::optional<std::string> combination) {
  auto registration = hold(shortcuts.registration);
  // The controls' bindings are needed here too, so that a sound cannot take a hotkey one of them
  // uses. If either document fails to load, the command ends before anything is changed.
  auto bindings = collect_shortcut_bindings(paths, shortcuts);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  if (combination) {
    // Copies the shared pointer, which keeps the facility alive without holding its lock during
    // the calls below.
    const std::shared_ptr<platform::shortcuts::ShortcutFacility> facility = *hold(shortcuts.facility);
    if (!facility) return base::fail(std::string(kGlobalShortcutsUnavailable));
    // Claiming before saving keeps a combination the system refuses out of the document. If the
    // save then fails, the synchronisation below finds that no saved binding wants the new hotkey
    // and releases it.
    auto reserved = reserve_binding_shortcut(*facility, *registration, "sound:" + std::string(sound_id), *combination, *bindings);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
  }
  auto saved = change_library(
      paths, "saving shortcuts",
      [&](LibraryTransaction& t) -> base::Result<void> {
        // Comes before the removal as well, so clearing the binding of a sound that is gone is
        // refused too.
        if (!has_sound(t, sound_id)) return base::fail("The selected sound no longer exists");
        auto& list = t.loaded.document.bindings;
        std::optional<std::string> normal;
        if (combination) {
          // What is compared and stored is the text the parser returns, not the text as it was
          // typed.
          auto parsed = parse_shortcut_combination(*combination);
          if (!parsed) return std::unexpected(std::move(parsed.error()));
          normal = std::move(*parsed);
          // The sound's own entry is left out, so giving a sound the combination it already has
          // succeeds.
          const bool taken = std::any_of(list.begin(), list.end(), [&](const SoundboardBinding& b) {
            return b.sound_id != sound_id && b.combination == *normal;
          });
          if (taken) return base::fail("That shortcut is already assigned to another sound");
        }
        // Removes each entry of this sound before adding at most one, so a duplicate left in the
        // document disappears here.
        std::erase_if(list, [&](const SoundboardBinding& b) { return b.sound_id == sound_id; });
        if (normal) list.push_back(SoundboardBinding{std::string(sound_id), std::move(*normal)});
        sort_bindings(list);
        return {};
      },
      [](LibraryTransaction& t) -> base::Result<BindingsMap> { return map_of(t.loaded.document.bindings); });
  // Runs after a failed save as well. After a successful one it releases the replaced hotkey:
  // going from Ctrl+1 to Ctrl+2 drops Ctrl+1 here. Registration errors stay in the record and do
  // not change the reply.
  shortcuts.sync_registrations(paths, *registration);
  return saved;
}

// Fills gaps from an older set of bindings without replacing saved ones, and replies with the
// whole resulting map. Entries that do not fit are skipped without an error.
base::Result<BindingsMap> import_legacy_soundboard_bindings(const platform::Paths& paths, SoundboardShortcuts& shortcuts,
                                                            const BindingsMap& legacy) {
  auto registration = hold(shortcuts.registration);
  auto imported = read_library(paths, [&](LibraryTransaction& t) -> base::Result<BindingsMap> {
    // Refused before the list is touched, so a document recovered from a backup is not written
    // over by an import.
    if (t.loaded.recovered_from_backup) return base::fail(recovered_refusal("saving shortcuts"));
    const SoundLibrary resolved = build_soundboard_view(t.catalogue, t.loaded.document);
    std::set<std::string> known;
    for (const SoundInfo& sound : resolved.sounds) known.insert(sound.id);
    auto& list = t.loaded.document.bindings;
    std::set<std::string> bound;
    std::set<std::string> used;
    for (const SoundboardBinding& binding : list) {
      bound.insert(binding.sound_id);
      used.insert(binding.combination);
    }
    bool changed = false;
    // Entries come in sound id order, and both sets grow along the way. With a and b both asking
    // for a free Ctrl+1, a gets it and b is skipped; a sound that is already bound keeps its saved
    // combination.
    for (const auto& [sound_id, text] : legacy) {
      auto normal = parse_shortcut_combination(text);
      if (!normal || !known.contains(sound_id) || bound.contains(sound_id) || used.contains(*normal)) continue;
      bound.insert(sound_id);
      used.insert(*normal);
      list.push_back(SoundboardBinding{sound_id, *normal});
      changed = true;
    }
    sort_bindings(list);
    // Sorting alone is no reason to write: the file is saved only when an entry was added, so
    // repeating an import leaves it alone.
    if (changed) {
      if (auto saved = save_soundboard_library(t.locations, t.loaded.document); !saved) return std::unexpected(std::move(saved.error()));
    }
    return map_of(list);
  });
  shortcuts.sync_registrations(paths, *registration);
  return imported;
}

// Without an app the returned function is empty, and update_shortcut_pause then treats the window
// as not focused.
MainWindowFocus main_window_focus(platform::shell::App* app) {
  if (app == nullptr) return {};
  return [app]() -> std::optional<bool> {
    // The closure writes to this local from the main thread, so the call has to wait until it is
    // done; returning earlier would leave a dangling reference.
    std::optional<bool> focused;
    platform::webview::run_on_main(
        [&] {
          if (auto* window = get_main_window(*app)) focused = window->is_focused();
        },
        platform::webview::MainWait::kUntilDone);
    return focused;
  };
}

void lift_shortcut_pause(platform::shell::App& app) {
  auto* shortcuts = app.try_state<SoundboardShortcuts>();
  auto* soundboard = app.try_state<SoundboardState>();
  auto* paths = app.try_state<platform::Paths>();
  // The thread gets its own copy of the paths but a bare pointer to the shortcuts, which must
  // outlive it. The result is dropped, as nobody waits for it; errors stay in the registration
  // record.
  if (shortcuts == nullptr || soundboard == nullptr || paths == nullptr) return;
  (void)soundboard->threads.start([shortcuts, paths = *paths](std::stop_token) {
    (void)update_shortcut_pause(paths, *shortcuts, false, {});
  });
}

// Each handler receives the reply first and then the values described after it, in the same order,
// so a new parameter needs its descriptor in the matching place.
void register_soundboard_shortcut_commands(commands::CommandRegistry& registry) {
  registry.bind("sb_get_shortcut_errors", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_get_shortcut_errors", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle) {
          run_shortcut_job(
              std::move(reply), handle, "Could not check soundboard shortcuts",
              [](const platform::Paths&, SoundboardShortcuts& shortcuts) -> base::Result<std::vector<std::string>> {
                // Copies the list under the lock, so building the JSON later does not hold up a
                // running synchronisation.
                return hold(shortcuts.registration)->errors;
              },
              [](const std::vector<std::string>& errors) {
                base::json::TextWriter out(base::json::Layout::kCompact);
                out.begin_array();
                for (const std::string& error : errors) out.string(error);
                out.end_array();
                return commands::Reply::text(out.take());
              });
        },
        commands::Handle{});
  });
  registry.bind("sb_set_shortcuts_paused", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_set_shortcuts_paused", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, bool paused) {
          run_shortcut_job(
              std::move(reply), handle, "Could not update soundboard shortcuts",
              [paused, focus = main_window_focus(handle.app())](const platform::Paths& paths, SoundboardShortcuts& shortcuts)
                  -> base::Result<bool> {
                if (auto done = update_shortcut_pause(paths, shortcuts, paused, focus); !done) {
                  return std::unexpected(std::move(done.error()));
                }
                // run_shortcut_job passes the job's value to the reply function, so a job with
                // nothing to tell still returns one; the reply itself is empty.
                return true;
              },
              [](bool) { return commands::Reply(); });
        },
        commands::Handle{}, Arg<bool>{"paused"});
  });
  registry.bind("sb_set_binding", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_set_binding", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, std::string sound_id,
           std::optional<std::string> combination) {
          run_shortcut_job(
              std::move(reply), handle, "Could not update soundboard shortcuts",
              [sound_id = std::move(sound_id), combination = std::move(combination)](const platform::Paths& paths,
                                                                                   SoundboardShortcuts& shortcuts) {
                return set_soundboard_binding(paths, shortcuts, sound_id, combination);
              },
              [](const BindingsMap& map) { return commands::Reply::text(bindings_map_json(map)); });
        },
        commands::Handle{}, Arg<std::string>{"soundId"}, OptionalArg<std::string>{"combination"});
  });
  registry.bind("sb_import_legacy_bindings", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_import_legacy_bindings", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, base::json::Value given) {
          BindingsMap legacy;
          // Checked before a job starts, since get<std::string> below relies on string values. An
          // array is refused even if it holds only strings; an empty object passes and imports
          // nothing.
          const bool readable = given.is_object() && std::all_of(given.begin(), given.end(), [](const base::json::Value& v) {
                                  return v.is_string();
                                });
          if (!readable) {
            return reply(commands::fail("invalid args `bindings` for command `sb_import_legacy_bindings`: " +
                                        base::json::invalid_type(given, "a map of strings")));
          }
          for (auto it = given.begin(); it != given.end(); ++it) legacy.emplace(it.key(), it.value().get<std::string>());
          run_shortcut_job(
              std::move(reply), handle, "Could not update the soundboard",
              [legacy = std::move(legacy)](const platform::Paths& paths, SoundboardShortcuts& shortcuts) {
                return import_legacy_soundboard_bindings(paths, shortcuts, legacy);
              },
              [](const BindingsMap& map) { return commands::Reply::text(bindings_map_json(map)); });
        },
        commands::Handle{}, Arg<base::json::Value>{"bindings"});
  });
  registry.bind("sb_get_bindings", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_get_bindings", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle) {
          run_shortcut_job(
              std::move(reply), handle, "Could not update the soundboard",
              [](const platform::Paths& paths, SoundboardShortcuts& shortcuts) {
                // Taken before loading, so no other command holding this lock can change the
                // bindings between the load and the synchronisation. The synchronisation runs even
                // if the load fails.
                auto registration = hold(shortcuts.registration);
                auto bindings = load_soundboard_bindings(paths);
                shortcuts.sync_registrations(paths, *registration);
                return bindings;
              },
              [](const BindingsMap& map) { return commands::Reply::text(bindings_map_json(map)); });
        },
        commands::Handle{});
  });
}

}  // namespace kivo::app
