/*
 * Backs the front end's pitch and formant commands, along with a binding for the config reset
 * commands. The live setters follow one path: take the voice switch slot, change the live
 * parameters, let the slot go at the end of the block, then emit "control-state-changed" so that
 * the windows read the new state. Pitch range is the one setter that also writes config.json, and
 * it does so before the live range changes. Saving a pitch runs as a blocking job, while the other
 * pitch and formant commands finish inside their immediate call.
 */
#include "app/live/voice_controls/pitch_commands.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/base/config/settings_file.h"
#include "app/library/voice_library/saved_pitch.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/config_reset_commands.h"
#include "app/live/voice_controls/voice_tuning.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/stored_live_settings.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::State;

std::shared_ptr<spdlog::logger> tuning_log() { return base::logger("app.commands"); }

// The change is already made when this runs, so an exception from the sink becomes a warning
// instead of making an applied change look failed. The null payload carries no values: a listener
// has to read the state itself.
void emit_tuning_changed(const EventSink& events) {
  if (!events) return;
  try {
    events("control-state-changed", base::json::Value(nullptr));
  } catch (...) {
    tuning_log()->warn("Failed to emit control-state-changed event");
  }
}

std::unexpected<std::string> slot_refusal(VoiceSwitchRefusal refused) {
  return std::unexpected(std::string(voice_switch_refusal_text(refused)));
}

// Turns a setter's result into a command reply: JSON null on success, the refusal text unchanged
// on failure.
Outcome null_or_failure(const std::expected<void, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return Reply(base::json::Value(nullptr));
}

}  // namespace

// The range check happens inside set_daze_pitch_shift, against the live range and not the one in
// config.json.
std::expected<void, std::string> set_pitch_shift(LiveVoice& live, const EventSink& events,
                                                 std::int32_t pitch_semitones) {
  const std::int32_t range = live.state().pitch_range_semitones.load();
  std::expected<void, std::string> outcome;
  {
    // The guard lives only in this block, so the slot is free again before the event goes out and
    // a listener can start its own change at once.
    auto guard = VoiceSwitchSlot::begin_exclusive_change(*live.state().switching->voice_switch_slot);
    outcome = guard ? set_daze_pitch_shift(live, pitch_semitones, range) : slot_refusal(guard.error());
  }
  emit_tuning_changed(events);
  if (outcome) tuning_log()->info("Pitch shift set to {} semitones (real-time update)", pitch_semitones);
  return outcome;
}

// The semitones arrive as a fraction and are stored as whole hundredths, so 1.25 becomes 125 and
// the limits of -2 and +2 become -200 and 200.
std::expected<void, std::string> set_formant_shift(LiveVoice& live, const EventSink& events,
                                                   float semitones) {
  std::expected<void, std::string> outcome;
  std::int32_t hundredths = 0;
  {
    auto guard = VoiceSwitchSlot::begin_exclusive_change(*live.state().switching->voice_switch_slot);
    if (!guard) {
      outcome = slot_refusal(guard.error());
    } else {
      live.state().library_voice->clear_combination();
      // A value that is not a number fails the test as well.
      if (std::fabs(semitones) <= 2.0f) {
        // Rounding matters because a float rarely holds a decimal exactly: 0.29 times 100 comes to
        // about 28.999999, which a plain cast would cut to 28 and lround makes 29.
        hundredths = static_cast<std::int32_t>(std::lround(static_cast<double>(semitones) * 100.0));
        live.state().live_parameters->set(&LiveParameters::formant_hundredths, hundredths);
      } else {
        outcome = std::unexpected(std::string(kFormantRangeText));
      }
    }
  }
  emit_tuning_changed(events);
  if (outcome) tuning_log()->info("Formant shift set to {} hundredths of a semitone", hundredths);
  return outcome;
}

// Changes the range and then brings the pitch inside it. Each early return releases the slot
// through the guard and skips the event at the end.
std::expected<std::int32_t, std::string> set_pitch_range(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                                         std::int32_t max_semitones) {
  std::int32_t pitch = 0;
  {
    auto guard = VoiceSwitchSlot::begin_exclusive_change(*live.state().switching->voice_switch_slot);
    if (!guard) return slot_refusal(guard.error());
    live.state().library_voice->clear_combination();
    // Checked before anything is saved. The clamp further down relies on it too, since std::clamp
    // needs a lower bound no greater than its upper one.
    if (!is_pitch_range_choice(max_semitones)) {
      return std::unexpected(std::string(kPitchRangeChoiceText));
    }
    {
      // Load, change and save stay under one lock, so another writer that takes the same lock
      // cannot slip in between and have its setting overwritten by this older copy.
      std::lock_guard file(config_file_lock());
      const auto path = config_path(paths);
      AppConfig config = AppConfig::load_from(path);
      config.voice.pitch_range_max = max_semitones;
      // A failed save returns before the live range is stored, so the live range never moves ahead
      // of the file.
      if (auto saved = config.save_to(path); !saved) return std::unexpected(saved.error().text());
    }
    live.state().pitch_range_semitones.store(max_semitones);
    const VoiceLibrary library = load_voice_library_locked(paths);
    pitch = live.state().live_parameters->current().pitch_semitones;
    // The active voice's saved pitch takes precedence over the live one. The live pitch is kept
    // when no voice is active or when its id is not in the library.
    if (library.active_voice_id) {
      const auto active = std::ranges::find_if(
          library.voices, [&](const VoiceEntry& entry) { return entry.id == *library.active_voice_id; });
      if (active != library.voices.end()) pitch = active->pitch_shift;
    }
    // With a range of 12, a saved pitch of 20 becomes 12 and -20 becomes -12. Going from 12 to 25
    // with that same voice gives 20 again, because the value comes from the library and not from
    // the earlier clamped one.
    pitch = std::clamp(pitch, -max_semitones, max_semitones);
    apply_stored_live_setting(*live.state().live_parameters, *live.state().pipeline, &AudioConfig::pitch_shift, pitch,
                              LiveLimits{max_semitones});
    tuning_log()->info("Pitch range set to +/-{} semitones; active pitch is {}", max_semitones, pitch);
  }
  emit_tuning_changed(events);
  return pitch;
}

void register_pitch_commands(commands::CommandRegistry& registry) {
  registry.bind("set_pitch_shift", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_pitch_shift", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, std::int32_t pitch_semitones) {
          return null_or_failure(set_pitch_shift(live, session_events(handle), pitch_semitones));
        },
        commands::Handle{}, State<LiveVoice>{"live"},
        commands::Arg<std::int32_t>{"semitones"});
  });
  // Saving touches voices.json and may retry, so it runs on the blocking pool, and the applied pitch
  // stays whatever the outcome.
  registry.bind("save_pitch_shift", [](const commands::CommandContext& context, commands::Invocation&& call) {
    // The reply is sent from the job's completion callback, so it is captured by value and
    // outlives this handler.
    commands::run_task(
        "save_pitch_shift", context, std::move(call),
        [](commands::TaskReply reply, LiveParameterSlot& live_parameters, VoiceSwitching& switching,
           platform::Paths& paths, std::int32_t semitones) {
          reply.runtime().spawn_blocking(
              [&live_parameters, &switching, paths, semitones] {
                // The paths are copied into the job, but the live parameters and the switching
                // state are captured by reference, so these managed objects must outlive it.
                return save_pitch_shift(live_parameters, switching, paths, semitones);
              },
              [reply](std::expected<std::expected<void, std::string>, base::JobEnded> ended) {
                // Two layers of result: the outer one fails when the job itself ended without a
                // result, the inner one when the save ran and was refused. Only the second has a
                // text of its own to pass on.
                if (!ended) return reply(commands::fail(pitch_not_saved_text(PitchSaveErrorKind::kOther)));
                if (!*ended) return reply(commands::fail(ended->error()));
                reply(Reply());
              });
        },
        State<LiveParameterSlot>{"live_parameters"}, State<VoiceSwitching>{"switching"}, State<platform::Paths>{"app"},
        commands::Arg<std::int32_t>{"semitones"});
  });
  registry.bind("set_formant_shift", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_formant_shift", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, float semitones) {
          return null_or_failure(set_formant_shift(live, session_events(handle), semitones));
        },
        commands::Handle{}, State<LiveVoice>{"live"}, commands::Arg<float>{"semitones"});
  });
  registry.bind("set_pitch_range", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_pitch_range", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, platform::Paths& paths,
           std::int32_t max_semitones) -> Outcome {
          auto pitch = set_pitch_range(live, paths, session_events(handle), max_semitones);
          if (!pitch) return commands::fail(pitch.error());
          // The reply is the pitch after clamping, which can differ from the one the front end
          // last showed.
          return Reply(base::json::Value(static_cast<std::int64_t>(*pitch)));
        },
        commands::Handle{}, State<LiveVoice>{"live"}, State<platform::Paths>{"app"},
        commands::Arg<std::int32_t>{"maxSemitones"});
  });
  register_config_reset_commands(registry);
}

}  // namespace kivo::app
