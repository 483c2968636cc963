/*
 * Serves the page's situation commands: reading and saving boards, playing and stopping, and
 * importing sounds. The saves run at once under boards_lock; they load the stored boards, check
 * the request against them, write the result and reply with a newly built view. Playing, browsing
 * and importing go to the blocking pool, and their completion callbacks send the reply.
 * SituationState is shared by both kinds, so it has to outlive any job that refers to it.
 */
#include "app/soundboard/soundboard_situations/situation_commands.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/soundboard/situation_import/situation_import.h"
#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_pool/situation_play.h"
#include "app/soundboard/situation_pool/situation_pool.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_import.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "app/soundboard/soundboard_situations/source_browse.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "kivo-base/json_write.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"
#include "platform/picked_files.h"
#include "platform/shell.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::OptionalArg;
using commands::State;

constexpr std::string_view kSoundUnavailable = "A selected sound is unavailable. Refresh your library and try again.";

// Without an app the sink is empty. Otherwise it keeps a bare pointer, so the app has to outlive
// the jobs that send events through it.
BackendEventSink situation_events(const commands::AppHandle& handle) {
  platform::shell::App* app = handle.app();
  if (app == nullptr) return {};
  return [app](std::string event, base::json::Value payload) { app->emit(std::move(event), std::move(payload)); };
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The document as it stands, with the built-in list it was checked against.
struct Loaded {
  std::vector<Situation> builtins;
  SituationBoards boards;
};

// Takes no lock itself; the saves call it with boards_lock held. The built-in situations come
// first because the boards are loaded against them, and both are returned so that the changed
// boards can be validated against the same list.
base::Result<Loaded> load_all(const platform::Paths& paths, const SituationState& situations) {
  auto builtins = parse_bundled_situations();
  if (!builtins) return std::unexpected(std::move(builtins.error()));
  auto boards = load_situation_boards(paths, *builtins, situations.site);
  if (!boards) return std::unexpected(std::move(boards.error()));
  return Loaded{std::move(*builtins), std::move(*boards)};
}

// The file is replaced as a whole by the atomic write, so callers pass the complete serialised
// document and not just the changed part.
base::Result<void> write_boards(const platform::Paths& paths, const std::string& bytes) {
  auto path = situation_boards_path(paths);
  if (!path) return std::unexpected(std::move(path.error()));
  return write_soundboard_file_atomically(*path, bytes);
}

// The view is built from the paths and the site, not from boards a save has in memory, so a save
// has to write before it calls this. An error here does not undo that write.
commands::Outcome view_reply(const platform::Paths& paths, const SituationState& situations) {
  auto view = build_situations_view(paths, situations.site);
  if (!view) return commands::fail(view.error().text());
  return commands::Reply::text(situations_view_to_json(*view));
}

// The view is JSON already and goes in as it is, while the id is plain text and needs quoting. The
// result has the form {"view":{...},"situationId":"..."}.
commands::Outcome view_and_id_reply(const platform::Paths& paths, const SituationState& situations, std::string_view id) {
  auto view = build_situations_view(paths, situations.site);
  if (!view) return commands::fail(view.error().text());
  return commands::Reply::text("{\"view\":" + situations_view_to_json(*view) + ",\"situationId\":" +
                               base::json::quote(id) + "}");
}

// Trims before the boards are validated, so the checks see the text that will be stored: "  Boss
// fight " becomes "Boss fight", and a name of spaces alone arrives there empty.
Situation edited_situation(std::string id, std::string slug, std::string_view name, std::string_view description) {
  return Situation{.id = std::move(id),
                   .slug = std::move(slug),
                   .name = std::string(base::unicode::trim_white_space(name)),
                   .description = std::string(base::unicode::trim_white_space(description))};
}

// Replaces the pool of one situation and leaves its name, description and icon alone. The list is
// checked before the lock is taken, since that needs no stored data.
commands::Outcome save_situation_pool(SituationState& situations, const platform::Paths& paths, const std::string& id,
                                      const std::vector<std::string>& sound_ids) {
  if (auto valid = validate_situation_pool(sound_ids, kSituationPoolLimit); !valid) return commands::fail(valid.error().text());
  // Held from loading to the reply. If two saves could load the same boards side by side, the
  // later write would drop the change of the earlier one.
  std::lock_guard held(situations.boards_lock);
  auto loaded = load_all(paths, situations);
  if (!loaded) return commands::fail(loaded.error().text());
  auto board = load_soundboard_view(paths);
  if (!board) return commands::fail(board.error().text());
  std::unordered_set<std::string> library;
  for (const SoundInfo& sound : board->sounds) library.insert(sound.id);
  // Has to be read before the pool is replaced. Sounds already in the pool may stay even if they
  // have left the library; only additions must be in it. With a pool of a and b where b is gone,
  // saving a and b passes, while adding an unknown c is refused.
  const std::vector<std::string> current = situation_sound_pool(loaded->boards, id);
  for (const std::string& sound_id : sound_ids) {
    if (!library.contains(sound_id) && !contains(current, sound_id)) {
      return commands::fail("A selected sound is no longer in your library. Refresh and try again.");
    }
  }
  // Changes a local copy of the stored boards, so each early return below leaves the file as it
  // was.
  set_situation_pool(loaded->boards, id, sound_ids);
  // The whole document is checked and not just this pool, because the whole document is what gets
  // written.
  if (auto valid = validate_situation_boards(loaded->boards, loaded->builtins, situations.site); !valid) {
    return commands::fail(valid.error().text());
  }
  auto bytes = serialize_situation_boards(loaded->boards);
  if (!bytes) return commands::fail("Could not save your situation boards.");
  // Reads the pool back out of the changed boards and checks it against the limit again, so the
  // test covers what the boards now give for this id and not just the list that was passed in.
  if (auto valid = validate_situation_pool(situation_sound_pool(loaded->boards, id), kSituationPoolLimit); !valid) {
    return commands::fail(valid.error().text());
  }
  if (auto written = write_boards(paths, *bytes); !written) return commands::fail(written.error().text());
  return view_reply(paths, situations);
}

// Saves the one basic situation together with its pool. Unlike save_situation_pool, it takes its
// set of allowed sounds from playable_sound_ids instead of the library view, and its reply carries
// the situation's id.
commands::Outcome save_basic_situation(SituationState& situations, const platform::Paths& paths, const std::string& name,
                                       const std::string& description, const std::string& icon,
                                       const std::vector<std::string>& sound_ids) {
  std::lock_guard held(situations.boards_lock);
  auto loaded = load_all(paths, situations);
  if (!loaded) return commands::fail(loaded.error().text());
  auto playable = playable_sound_ids(paths);
  if (!playable) return commands::fail(playable.error().text());
  // The pool as stored: its sounds may stay even when they are not playable now, so editing the
  // name does not force the user to remove them first.
  const std::vector<std::string> current = situation_sound_pool(loaded->boards, kBasicSituationId);
  for (const std::string& sound_id : sound_ids) {
    if (!playable->contains(sound_id) && !contains(current, sound_id)) return commands::fail(kSoundUnavailable);
  }
  if (auto valid = validate_situation_pool(sound_ids, kSituationPoolLimit); !valid) return commands::fail(valid.error().text());
  // The edits go into a copy, so the boards as loaded stay available and a refused change is
  // simply dropped.
  SituationBoards changed = loaded->boards;
  // Replaces the whole entry, so name, description and icon all come from this call and nothing of
  // the earlier entry is merged in. The id and slug are fixed.
  changed.basic = CustomSituation{
      .situation = edited_situation(std::string(kBasicSituationId), "gaming-fail", name, description), .icon = icon};
  set_situation_pool(changed, kBasicSituationId, sound_ids);
  if (auto valid = validate_situation_boards(changed, loaded->builtins, situations.site); !valid) {
    return commands::fail(valid.error().text());
  }
  // Serialised completely before the file is touched, so a failure here cannot leave a partly
  // written document.
  auto bytes = serialize_situation_boards(changed);
  if (!bytes) return commands::fail("Could not save your situation.");
  if (auto valid = validate_situation_pool(situation_sound_pool(changed, kBasicSituationId), kSituationPoolLimit); !valid) {
    return commands::fail(valid.error().text());
  }
  if (auto written = write_boards(paths, *bytes); !written) return commands::fail(written.error().text());
  return view_and_id_reply(paths, situations, kBasicSituationId);
}

// Edits a custom situation when an id is given and creates one otherwise. Both cases share the
// checks and the write, and differ in the id and in the sounds that count as already present.
commands::Outcome save_custom_situation(SituationState& situations, const platform::Paths& paths,
                                        const std::optional<std::string>& requested_id, const std::string& name,
                                        const std::string& description, const std::string& icon,
                                        const std::vector<std::string>& sound_ids) {
  std::lock_guard held(situations.boards_lock);
  auto loaded = load_all(paths, situations);
  if (!loaded) return commands::fail(loaded.error().text());
  std::string id;
  if (requested_id) {
    // An id given by the page must exist already; an unknown one is refused, not created, so a
    // late edit cannot bring back a situation that has been removed.
    if (!loaded->boards.custom.contains(*requested_id)) return commands::fail("Custom situation not found.");
    id = *requested_id;
  } else {
    // The prefix sets the ids made here apart, and the random part makes a clash with an existing
    // one practically impossible, so no lookup is made.
    id = std::string(kCustomSituationPrefix) + base::uuid_v4();
  }
  if (auto valid = validate_situation_pool(sound_ids, kSituationPoolLimit); !valid) return commands::fail(valid.error().text());
  auto playable = playable_sound_ids(paths);
  if (!playable) return commands::fail(playable.error().text());
  // A new situation has no earlier pool, so each of its sounds must be playable. When editing, the
  // sounds it already holds are exempt.
  const std::vector<std::string> current =
      requested_id ? situation_sound_pool(loaded->boards, id) : std::vector<std::string>{};
  for (const std::string& sound_id : sound_ids) {
    if (!playable->contains(sound_id) && !contains(current, sound_id)) return commands::fail(kSoundUnavailable);
  }
  SituationBoards changed = loaded->boards;
  // Inserts a new entry or overwrites the edited one. The id also serves as the slug, so renaming
  // a situation changes neither.
  changed.custom[id] = CustomSituation{.situation = edited_situation(id, id, name, description), .icon = icon};
  set_situation_pool(changed, id, sound_ids);
  if (auto valid = validate_situation_boards(changed, loaded->builtins, situations.site); !valid) {
    return commands::fail(valid.error().text());
  }
  auto bytes = serialize_situation_boards(changed);
  if (!bytes) return commands::fail("Could not save your situation.");
  if (auto written = write_boards(paths, *bytes); !written) return commands::fail(written.error().text());
  // Returns the id along with the view, as the page has no other way to learn one that was just
  // generated.
  return view_and_id_reply(paths, situations, id);
}

}  // namespace

// Commands that answer within the call use run_immediate; those that hand work to the pool use
// run_task and keep the reply until the job is done. The descriptors after each handler supply its
// parameters in order, so the two lists have to be changed together.
void register_situation_commands(commands::CommandRegistry& registry) {
  registry.bind("sb_get_situations", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_get_situations", context, std::move(call),
        [](SituationState& situations, platform::Paths& paths) -> commands::Outcome {
          // The same lock as in the saves, so a view is not put together while one of them is
          // between loading and writing.
          std::lock_guard held(situations.boards_lock);
          return view_reply(paths, situations);
        },
        State<SituationState>{"situations"}, State<platform::Paths>{"app"});
  });
  registry.bind("sb_save_situation_pool", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate("sb_save_situation_pool", context, std::move(call), save_situation_pool,
                            State<SituationState>{"situations"}, State<platform::Paths>{"app"},
                            Arg<std::string>{"situationId"}, Arg<std::vector<std::string>>{"soundIds"});
  });
  registry.bind("sb_save_basic_situation", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate("sb_save_basic_situation", context, std::move(call), save_basic_situation,
                            State<SituationState>{"situations"}, State<platform::Paths>{"app"}, Arg<std::string>{"name"},
                            Arg<std::string>{"description"}, Arg<std::string>{"icon"},
                            Arg<std::vector<std::string>>{"soundIds"});
  });
  // situationId is optional here: leaving it out creates a situation, giving it edits that one.
  registry.bind("sb_save_custom_situation", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate("sb_save_custom_situation", context, std::move(call), save_custom_situation,
                            State<SituationState>{"situations"}, State<platform::Paths>{"app"},
                            OptionalArg<std::string>{"situationId"}, Arg<std::string>{"name"},
                            Arg<std::string>{"description"}, Arg<std::string>{"icon"},
                            Arg<std::vector<std::string>>{"soundIds"});
  });
  // The play decodes its sound before it answers: on a blocking thread, never on the event loop.
  registry.bind("sb_play_situation", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_play_situation", context, std::move(call),
        [](commands::TaskReply reply, PipelineSettings& pipeline, AudioRouting& routing, SituationState& situations,
           SoundboardState& soundboard, platform::Paths& paths, const commands::AppHandle& handle,
           std::string situation_id) {
          // Read before the job is queued. A stop that arrives while the job waits or decodes is
          // then newer than `seen`, which is what play_situation is given to compare with; reading
          // it inside the job would miss a stop made during the wait.
          const StopGenerations seen = read_stop_generations(soundboard, situations, situation_id);
          // The states are captured by reference and must outlive the job. The paths are copied
          // and the id is moved in, so neither depends on this call's parameters.
          reply.runtime().spawn_blocking(
              [&pipeline, &routing, &situations, &soundboard, paths, events = situation_events(handle),
               situation_id = std::move(situation_id), seen] {
                return play_situation(paths, events, pipeline, routing, situations, soundboard, situation_id, seen);
              },
              [reply](std::expected<base::Result<SituationPlayback>, base::JobEnded> played) {
                // A job that ended without a result replies with its own message here, where the
                // import and browse commands use a fixed text.
                if (!played) return reply(commands::fail(played.error().message));
                if (!*played) return reply(commands::fail(played->error().text()));
                reply(commands::Reply::text(situation_playback_json(**played)));
              });
        },
        State<PipelineSettings>{"pipeline"}, State<AudioRouting>{"routing"}, State<SituationState>{"situations"},
        State<SoundboardState>{"soundboard"}, State<platform::Paths>{"app"}, commands::Handle{},
        Arg<std::string>{"situationId"});
  });
  registry.bind("sb_stop_situation", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_stop_situation", context, std::move(call),
        [](SituationState& situations, SoundboardState& soundboard, platform::Paths& paths,
           std::string situation_id) -> commands::Outcome {
          // Runs at once and not on the pool, so a stop does not queue behind a play that is still
          // decoding there.
          auto stopped = stop_situation(paths, soundboard, situations, situation_id);
          if (!stopped) return commands::fail(stopped.error().text());
          return base::json::Value(*stopped);
        },
        State<SituationState>{"situations"}, State<SoundboardState>{"soundboard"}, State<platform::Paths>{"app"},
        Arg<std::string>{"situationId"});
  });
  registry.bind("sb_import_situation_sound", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_import_situation_sound", context, std::move(call),
        [](commands::TaskReply reply, platform::Paths& paths, std::string file_path, std::optional<std::string>) {
          // Only a file the user chose in the file dialog: the page must not pick what is read.
          if (!platform::was_picked(file_path, platform::PickedFor::kReading)) {
            return reply(commands::fail(std::string(kSoundNotChosenText)));
          }
          // The path is moved into the job, so the check above has to come first. The job works on
          // its own copy of the paths.
          reply.runtime().spawn_blocking(
              [paths, file_path = std::move(file_path)] { return add_sound_file_to_pool(paths, file_path); },
              [reply](std::expected<base::Result<SoundImportReply>, base::JobEnded> outcome) {
                if (!outcome) return reply(commands::fail("The sound import could not finish."));
                if (!*outcome) return reply(commands::fail(outcome->error().text()));
                reply(commands::Reply::text(sound_import_reply_json(**outcome)));
              });
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"filePath"}, OptionalArg<std::string>{"situationId"});
  });
  registry.bind("sb_browse_source_situations", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_browse_source_situations", context, std::move(call),
        [](commands::TaskReply reply, SituationState& situations, bool refresh) {
          // `refresh` is passed through unchanged. The job refers to the shared state, while the
          // result travels by value to the callback, which turns it into JSON.
          reply.runtime().spawn_blocking(
              [&situations, refresh] { return browse_source_situations(situations, refresh); },
              [reply](std::expected<base::Result<std::vector<SourceSituation>>, base::JobEnded> outcome) {
                if (!outcome) return reply(commands::fail(kSourceConnectionFailed));
                if (!*outcome) return reply(commands::fail(outcome->error().text()));
                reply(commands::Reply::text(source_catalogue_json(**outcome)));
              });
        },
        State<SituationState>{"situations"}, Arg<bool>{"refresh"});
  });
  registry.bind("sb_import_source_situation", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "sb_import_source_situation", context, std::move(call),
        [](commands::TaskReply reply, SituationState& situations, platform::Paths& paths, const commands::AppHandle& handle,
           std::string situation_id, std::uint64_t pool_size, std::string operation_id) {
          // Claims the import before anything is queued, so a refusal is answered straight away
          // and no job starts. A refused request returns without end_situation_import, as it has
          // nothing of its own to end.
          auto request = begin_situation_import(situations, situation_id, pool_size, operation_id);
          if (!request) return reply(commands::fail(request.error().text()));
          reply.runtime().spawn_blocking(
              [&situations, paths, events = situation_events(handle), request = std::move(*request)] {
                return run_situation_import(paths, situations, events, request);
              },
              [reply, &situations](std::expected<base::Result<SituationsView>, base::JobEnded> outcome) {
                // Comes before the tests, so that the import is ended whether the job succeeded,
                // failed or gave no result. It also precedes the reply, so a page that starts the
                // next import on receiving the answer finds this one ended.
                end_situation_import(situations);
                if (!outcome) return reply(commands::fail("The local sound import could not finish."));
                if (!*outcome) return reply(commands::fail(outcome->error().text()));
                reply(commands::Reply::text(situations_view_to_json(**outcome)));
              });
        },
        State<SituationState>{"situations"}, State<platform::Paths>{"app"}, commands::Handle{},
        Arg<std::string>{"situationId"}, Arg<std::uint64_t>{"poolSize"}, Arg<std::string>{"operationId"});
  });
  registry.bind("sb_cancel_situation_import", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "sb_cancel_situation_import", context, std::move(call),
        [](SituationState& situations, std::string operation_id) -> commands::Outcome {
          // The operation id is the one the page gave when it started the import. The reply is
          // empty either way and does not tell whether an import was cancelled; the import command
          // sends its own reply.
          cancel_situation_import(situations, operation_id);
          return commands::Reply();
        },
        State<SituationState>{"situations"}, Arg<std::string>{"operationId"});
  });
}

}  // namespace kivo::app
