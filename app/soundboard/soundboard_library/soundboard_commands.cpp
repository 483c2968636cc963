/*
 * Connects the front end's soundboard commands to the library functions and turns their results
 * into replies. Listing, board, placement, renaming and trash-emptying commands run immediately
 * and answer from the function's return value. Importing, restoring, unhiding and removing a sound
 * go through run_sound_change, which runs the job on the blocking pool and then brings the
 * system's shortcut registrations into line with the stored bindings. The community pack commands
 * also use the blocking pool, but without that wrapper. Library errors reach the front end as
 * their own text; a blocking job that yields no result gets one general message.
 */
#include "app/soundboard/soundboard_library/soundboard_commands.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/soundboard/soundboard_library/board_commands.h"
#include "app/soundboard/soundboard_library/community_pack.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/soundboard/soundboard_library/sound_metadata.h"
#include "app/soundboard/soundboard_library/sound_removal.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/soundboard/soundboard_library/sound_unhide.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "platform/paths.h"
#include "platform/picked_files.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::State;

constexpr std::string_view kCouldNotUpdate = "Could not update the soundboard";

// Returns a copy, so that a blocking job can own its paths and does not depend on the handle that
// started it. Without managed paths in the application state, they are worked out from the running
// process.
platform::Paths paths_of(const commands::AppHandle& handle) {
  const platform::Paths* paths = handle.try_state<platform::Paths>();
  return paths != nullptr ? *paths : platform::Paths::from_process();
}

// Runs `job` on the blocking pool under the shortcut registrations lock, which is taken before the
// library lock and released after it, synchronises the registrations whatever the job's outcome,
// and answers with `reply_of` of its result. A job that ends
// without a result answers "Could not update the soundboard".
template <class Job, class ReplyOf>
void run_sound_change(commands::TaskReply reply, const commands::AppHandle& handle, Job job, ReplyOf reply_of) {
  // A plain pointer into the application's managed state, null when no shortcuts are managed. The
  // job uses it on another thread, so that state has to outlive the job.
  SoundboardShortcuts* shortcuts = handle.try_state<SoundboardShortcuts>();
  reply.runtime().spawn_blocking(
      [paths = paths_of(handle), shortcuts, job = std::move(job)] {
        // With no shortcut state there is nothing to lock or synchronise, so the job runs alone.
        if (shortcuts == nullptr) return job(paths);
        auto locked = shortcuts->registration.lock();
        // A poisoned lock still hands over its guard through the error, so one earlier failure
        // under the lock does not block every later sound change. Either way, registrations holds
        // the lock until this lambda returns.
        auto registrations = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
        // The result is kept rather than returned at once, because the synchronisation has to
        // follow the job while the registrations lock is still held. The job takes and releases
        // the library lock itself, which matters since sync_registrations must not be called with
        // that lock held.
        auto result = job(paths);
        shortcuts->sync_registrations(paths, *registrations);  // whatever the outcome
        return result;
      },
      [reply, reply_of = std::move(reply_of)](auto outcome) {
        // The outcome has two layers: the outer one is empty when the job gave no result, the
        // inner one is the library's own success or error. The outer test must come first, since
        // *outcome may only be read once it has passed; **outcome is then the plain value given to
        // reply_of.
        if (!outcome) return reply(commands::fail(kCouldNotUpdate));
        if (!*outcome) return reply(commands::fail(outcome->error().text()));
        reply(reply_of(**outcome));
      });
}

// The managed pack downloads when the run gives them (tests: a local server), else this build's.
std::shared_ptr<const CommunityPackDownloads> pack_downloads_of(const commands::AppHandle& handle) {
  if (const auto* given = handle.try_state<CommunityPackDownloads>()) {
    // Built on an empty owner, this pointer refers to the managed object without ever deleting it.
    // The application state remains the owner and must outlive any job holding the pointer.
    return std::shared_ptr<const CommunityPackDownloads>(std::shared_ptr<void>(), given);
  }
  // Here the pointer does own its object, so the copy captured by a job keeps the downloads alive
  // until that job is finished. Callers treat both cases alike.
  auto built = std::make_shared<CommunityPackDownloads>();
  built->origin = std::string(community_sounds_origin());
  return built;
}

}  // namespace

// In each binding, the descriptors after the lambda supply its parameters by position, while the
// string in an Arg is the key the front end sends: "boardId" fills board_id. Reordering one list
// without the other would swap values silently where the types match, as with two strings.
// Commands bound with run_immediate receive the managed paths directly; those bound with run_task
// receive a handle and answer through reply.
void register_soundboard_library_commands(commands::CommandRegistry& registry) {
  registry.bind("sb_get_soundboard_view", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate("sb_get_soundboard_view", context, std::move(call),
                            [](platform::Paths& paths) { return reply_with_library_view(load_library_view(paths)); },
                            State<platform::Paths>{"app"});
  });
  // Like the other board, placement and renaming commands, this answers with a library view
  // instead of a bare success, so the page can redraw from the reply without a second request.
  registry.bind("sb_create_board_v2", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_create_board_v2", context, std::move(call),
        [](platform::Paths& paths, std::string name) { return reply_with_library_view(create_board(paths, name)); },
        State<platform::Paths>{"app"}, Arg<std::string>{"name"});
  });
  registry.bind("sb_rename_board", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_rename_board", context, std::move(call),
        [](platform::Paths& paths, std::string board_id, std::string name) {
          return reply_with_library_view(rename_board(paths, board_id, name));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"boardId"}, Arg<std::string>{"name"});
  });
  // The index arrives as an unsigned 64-bit number and is passed on unchanged; no range check
  // happens at this level.
  registry.bind("sb_reorder_board", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_reorder_board", context, std::move(call),
        [](platform::Paths& paths, std::string board_id, std::uint64_t target_index) {
          return reply_with_library_view(reorder_board(paths, board_id, target_index));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"boardId"}, Arg<std::uint64_t>{"targetIndex"});
  });
  registry.bind("sb_delete_board_v2", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_delete_board_v2", context, std::move(call),
        [](platform::Paths& paths, std::string board_id, std::string destination) {
          return reply_with_library_view(delete_board(paths, board_id, destination));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"boardId"}, Arg<std::string>{"destinationBoardId"});
  });
  registry.bind("sb_add_sound_to_board", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_add_sound_to_board", context, std::move(call),
        [](platform::Paths& paths, std::string sound_id, std::string board_id) {
          return reply_with_library_view(add_sound_to_board(paths, sound_id, board_id));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"soundId"}, Arg<std::string>{"boardId"});
  });
  // Takes the sound off one board, whereas sb_remove_sound acts on the sound itself. Only the
  // latter goes through run_sound_change and synchronises shortcuts.
  registry.bind("sb_remove_sound_from_board", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_remove_sound_from_board", context, std::move(call),
        [](platform::Paths& paths, std::string sound_id, std::string board_id) {
          return reply_with_library_view(remove_sound_from_board(paths, sound_id, board_id));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"soundId"}, Arg<std::string>{"boardId"});
  });
  registry.bind("sb_reorder_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_reorder_sound", context, std::move(call),
        [](platform::Paths& paths, std::string sound_id, std::string board_id, std::uint64_t target_index) {
          return reply_with_library_view(reorder_sound(paths, sound_id, board_id, target_index));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"soundId"}, Arg<std::string>{"boardId"},
        Arg<std::uint64_t>{"targetIndex"});
  });
  registry.bind("sb_update_sound_v2", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_update_sound_v2", context, std::move(call),
        [](platform::Paths& paths, std::string sound_id, std::string name, std::vector<std::string> tags) {
          return reply_with_library_view(update_sound_metadata(paths, sound_id, name, tags));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"soundId"}, Arg<std::string>{"name"},
        Arg<std::vector<std::string>>{"tags"});
  });
  // A task rather than an immediate command, because the job works on files and may have to wait
  // for the registrations lock, neither of which should hold up the dispatching thread.
  registry.bind("sb_import_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_import_sound", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, std::string file_path) {
          // Only a file the user chose in the file dialog: the page must not pick what is read.
          if (!platform::was_picked(file_path, platform::PickedFor::kReading)) {
            // Refused before anything is queued, so an unchosen path takes no lock and touches no
            // library data.
            return reply(commands::fail(std::string(kSoundNotChosenText)));
          }
          // The path is moved into the job only after the check above has read it; the job then
          // owns the string on its worker thread.
          run_sound_change(
              std::move(reply), handle,
              [file_path = std::move(file_path)](const platform::Paths& paths) { return add_sound_file_to_library(paths, file_path); },
              [](const SoundImportReply& imported) {
                // Logs the outcome and the sound's id, but not the path of the chosen file.
                base::logger("app.soundboard")->info("[Soundboard] Import outcome {} for sound {}", imported.outcome, imported.sound.id);
                return commands::Reply::text(sound_import_reply_json(imported));
              });
        },
        commands::Handle{}, Arg<std::string>{"filePath"});
  });
  registry.bind("sb_get_removed_sounds", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_get_removed_sounds", context, std::move(call),
        [](platform::Paths& paths) -> commands::Outcome {
          auto listed = list_removed_sounds(paths);
          if (!listed) return commands::fail(listed.error().text());
          // list_removed_sounds already returns finished JSON, so the text is moved into the reply
          // without another conversion.
          return commands::Reply::text(std::move(*listed));
        },
        State<platform::Paths>{"app"});
  });
  // Runs without the registrations lock and without a synchronisation afterwards. Files that could
  // not be deleted yet are not an error: three removed sounds with a folder left behind answer
  // {"removedCount":3,"cleanupPending":true}, and the next load of the library finishes the
  // deletion.
  registry.bind("sb_empty_trash", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_empty_trash", context, std::move(call),
        [](platform::Paths& paths) -> commands::Outcome {
          auto emptied = empty_trash(paths);
          if (!emptied) return commands::fail(emptied.error().text());
          return commands::Reply::text(empty_trash_json(*emptied));
        },
        State<platform::Paths>{"app"});
  });
  // A restored sound can bring its shortcut back from the trash, so this goes through
  // run_sound_change: the synchronisation registers that binding with the system as part of the
  // same command.
  registry.bind("sb_restore_trashed_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_restore_trashed_sound", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, std::string sound_id) {
          run_sound_change(
              std::move(reply), handle,
              [sound_id = std::move(sound_id)](const platform::Paths& paths) { return restore_trashed_sound(paths, sound_id); },
              [](const SoundInfo& sound) { return commands::Reply::text(sound_info_json(sound)); });
        },
        commands::Handle{}, Arg<std::string>{"soundId"});
  });
  // Unhiding can likewise reinstate a parked shortcut. unhide_bundled_sound takes only the library
  // lock and relies on this wrapper for the registrations lock around it.
  registry.bind("sb_unhide_bundled_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_unhide_bundled_sound", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, std::string sound_id) {
          run_sound_change(
              std::move(reply), handle,
              [sound_id = std::move(sound_id)](const platform::Paths& paths) { return unhide_bundled_sound(paths, sound_id); },
              [](const SoundInfo& sound) { return commands::Reply::text(sound_info_json(sound)); });
        },
        commands::Handle{}, Arg<std::string>{"soundId"});
  });
  // Synchronising after the job replaces the previous registrations with the stored bindings, so a
  // shortcut that left the document with its sound no longer stays registered.
  registry.bind("sb_remove_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_remove_sound", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, std::string sound_id) {
          run_sound_change(
              std::move(reply), handle,
              [sound_id = std::move(sound_id)](const platform::Paths& paths) { return remove_sound(paths, sound_id); },
              [](const SoundRemovalResult& removed) { return commands::Reply::text(sound_removal_json(removed)); });
        },
        commands::Handle{}, Arg<std::string>{"soundId"});
  });
  // Differs from sb_remove_sound only in the library function called; the locking, the
  // synchronisation and the reply's shape are the same.
  registry.bind("sb_remove_missing_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_remove_missing_sound", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, std::string sound_id) {
          run_sound_change(
              std::move(reply), handle,
              [sound_id = std::move(sound_id)](const platform::Paths& paths) { return remove_missing_sound(paths, sound_id); },
              [](const SoundRemovalResult& removed) { return commands::Reply::text(sound_removal_json(removed)); });
        },
        commands::Handle{}, Arg<std::string>{"soundId"});
  });
  // Uses the blocking pool directly, as it has no shortcut change to synchronise. The paths and
  // downloads are captured by value, so the job does not need the handle once it has been queued.
  registry.bind("sb_get_community_pack_status", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_get_community_pack_status", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle) {
          reply.runtime().spawn_blocking(
              [paths = paths_of(handle), downloads = pack_downloads_of(handle)] { return community_pack_status(paths, *downloads); },
              [reply](auto outcome) {
                if (!outcome) return reply(commands::fail(kCouldNotUpdate));
                if (!*outcome) return reply(commands::fail(outcome->error().text()));
                reply(commands::Reply::text(community_pack_status_json(**outcome)));
              });
        },
        commands::Handle{});
  });
  // Does not use run_sound_change: no registrations lock is taken here, and the shortcut state is
  // handed to import_community_pack instead. Wrapping this job as well would hold that lock for
  // the whole download.
  registry.bind("sb_import_community_pack", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_import_community_pack", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle) {
          // May be null when the handle has no application behind it; the import then still runs
          // and only its progress events are dropped.
          platform::shell::App* app = handle.app();
          reply.runtime().spawn_blocking(
              [paths = paths_of(handle), downloads = pack_downloads_of(handle),
               shortcuts = handle.try_state<SoundboardShortcuts>(), app] {
                return import_community_pack(paths, *downloads, shortcuts, [app](const SoundPackDownloadProgress& progress) {
                  if (app == nullptr) return;
                  // The progress arrives as JSON text but an event carries a parsed value, hence
                  // the round trip. A payload that does not parse skips that one event and leaves
                  // the import running.
                  auto payload = base::json::parse(sound_pack_progress_json(progress));
                  if (payload) app->emit("sound-pack-download-progress", std::move(*payload));
                });
              },
              [reply](auto outcome) {
                if (!outcome) return reply(commands::fail(kCouldNotUpdate));
                if (!*outcome) return reply(commands::fail(outcome->error().text()));
                // The result becomes a JSON value directly, unlike the replies above that wrap
                // text already serialised by a helper.
                reply(commands::Reply(base::json::Value(**outcome)));
              });
        },
        commands::Handle{});
  });
}

}  // namespace kivo::app
