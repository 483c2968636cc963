/*
 * Connects the soundboard library's command names to the functions that do the work. Nine commands
 * go through run_immediate: the lambda takes the managed paths and decoded arguments, calls one
 * library function and hands its result to reply_with_library_view. sb_import_sound goes through
 * run_task instead, runs its file work on the blocking pool and answers from a completion callback
 * with a reply of its own form.
 */
#include "app/soundboard_library/soundboard_commands.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_binding.h"
#include "app/soundboard_library/board_commands.h"
#include "app/soundboard_library/sound_import.h"
#include "app/soundboard_library/sound_metadata.h"
#include "app/soundboard_library/soundboard_view.h"
#include "app/soundboard_shortcuts/soundboard_shortcut_states.h"
#include "kivo-base/log.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::State;

// Sent when the import job ends without a result; an import that fails normally sends its own
// text.
constexpr std::string_view kCouldNotUpdate = "Could not update the soundboard";

// Returns a copy, so the import job can own its paths instead of pointing into the managed state.
// Without managed paths it works them out from the process.
platform::Paths paths_of(const commands::AppHandle& handle) {
  const platform::Paths* paths = handle.try_state<platform::Paths>();
  return paths != nullptr ? *paths : platform::Paths::from_process();
}

}  // namespace

// The State and Arg entries after each lambda stand in the order of its parameters. Several
// commands take two or three strings in a row, so swapping two entries would still compile and
// pass the values to the wrong parameters. Each command name appears twice, in bind and in the run
// call, and the two must stay equal.
void register_soundboard_library_commands(commands::CommandRegistry& registry) {
  // The read uses the same reply builder as the changes, so the caller handles one form of answer
  // for both.
  registry.bind("sb_get_soundboard_view", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate("sb_get_soundboard_view", context, std::move(call),
                            [](platform::Paths& paths) { return reply_with_library_view(load_library_view(paths)); },
                            State<platform::Paths>{"app"});
  });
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
          // The handlers have no error branch of their own: whatever the library function returns,
          // success or failure, goes to reply_with_library_view.
          return reply_with_library_view(rename_board(paths, board_id, name));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"boardId"}, Arg<std::string>{"name"});
  });
  registry.bind("sb_reorder_board", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_reorder_board", context, std::move(call),
        [](platform::Paths& paths, std::string board_id, std::uint64_t target_index) {
          // The index is forwarded as decoded; any limit on it is reorder_board's to apply.
          return reply_with_library_view(reorder_board(paths, board_id, target_index));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"boardId"}, Arg<std::uint64_t>{"targetIndex"});
  });
  // Takes two board ids of the same type: the first is the board to delete, the second the
  // destination. Exchanging them would name the wrong board for deletion.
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
          // Sound id first, board id second, as in the remove and reorder commands below; the Arg
          // list keeps the same order.
          return reply_with_library_view(add_sound_to_board(paths, sound_id, board_id));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"soundId"}, Arg<std::string>{"boardId"});
  });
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
          // The position belongs to one board, so the board id goes along with the sound id.
          return reply_with_library_view(reorder_sound(paths, sound_id, board_id, target_index));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"soundId"}, Arg<std::string>{"boardId"},
        Arg<std::uint64_t>{"targetIndex"});
  });
  registry.bind("sb_update_sound_v2", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_update_sound_v2", context, std::move(call),
        [](platform::Paths& paths, std::string sound_id, std::string name, std::vector<std::string> tags) {
          // Name and tags both arrive on every call, and neither is an optional type, so this
          // handler cannot express a change to just one of them.
          return reply_with_library_view(update_sound_metadata(paths, sound_id, name, tags));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"soundId"}, Arg<std::string>{"name"},
        Arg<std::vector<std::string>>{"tags"});
  });
  registry.bind("sb_import_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    // A task, because the import works on a file and should not hold up the command call; the
    // reply is sent later, from the completion below.
    commands::run_task(
        "sb_import_sound", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, std::string file_path) {
          // Null when the application manages no such state; the import then runs without the
          // registrations lock. The job captures this plain pointer, so the state must outlive the
          // job.
          SoundboardShortcuts* shortcuts = handle.try_state<SoundboardShortcuts>();
          reply.runtime().spawn_blocking(
              [paths = paths_of(handle), shortcuts, file_path = std::move(file_path)] {
                // The registrations lock comes first and is released last; the library lock is
                // taken and released inside the import.
                std::optional<base::PoisonMutex<SoundboardShortcutBindings>::Guard> registrations;
                if (shortcuts != nullptr) {
                  auto locked = shortcuts->inner.lock();
                  registrations.emplace(locked ? std::move(*locked) : std::move(locked.error()).into_guard());
                }
                // Runs while registrations is still in scope, so that lock is held until the
                // import has returned.
                return add_sound_file_to_library(paths, file_path);
              },
              [reply](std::expected<base::Result<SoundImportReply>, base::JobEnded> outcome) {
                // There are two layers to unwrap: the outer one says whether the job ran to its
                // end, the inner one whether the import succeeded. Each path sends exactly one
                // reply.
                if (!outcome) return reply(commands::fail(kCouldNotUpdate));
                if (!*outcome) return reply(commands::fail(outcome->error().text()));
                base::logger("app.soundboard")->info("[Soundboard] Import outcome {} for sound {}", (*outcome)->outcome,
                                                   (*outcome)->sound.id);
                // Sends the import's own JSON, not a library view, so a caller that shows the
                // library has to fetch the view separately.
                reply(commands::Reply::text(sound_import_reply_json(**outcome)));
              });
        },
        commands::Handle{}, Arg<std::string>{"filePath"});
  });
}

}  // namespace kivo::app
