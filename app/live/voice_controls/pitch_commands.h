#pragma once
// The front end's pitch and formant commands on the live voice: `set_pitch_shift` (whole semitones
// within the saved pitch range), `set_pitch_range` (12, 25 or 50, saved in config.json, the live
// pitch brought inside it) and `set_formant_shift` (up to 2 semitones each way, kept in hundredths).
//
//   auto set = set_pitch_shift(live, events, 7);   // "Pitch shift must be between -12 and +12 semitones"
//
// Each holds the voice switch slot through an exclusive change while it changes the live values,
// so it is refused while a voice or effect switch is in flight; none writes the live values to a
// file. The audio thread takes the pitch and formant with the live parameters at its next pass.
//
// Threads: the main thread (immediate commands); never the audio thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/live/voice_session/audio_session.h"
#include "platform/paths.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kPitchRangeChoiceText = "Choose the Standard, Extended, or Extreme pitch range.";
inline constexpr std::string_view kFormantRangeText = "Formant shift must be between -2 and +2 semitones";

// Emits "control-state-changed" after the change and after a refusal of the slot or the range.
std::expected<void, std::string> set_pitch_shift(LiveVoice& live, const EventSink& events,
                                                 std::int32_t pitch_semitones);
// Emits "control-state-changed" after the change and after either refusal.
std::expected<void, std::string> set_formant_shift(LiveVoice& live, const EventSink& events,
                                                   float semitones);
// The live pitch after the change; emits "control-state-changed" on success only.
std::expected<std::int32_t, std::string> set_pitch_range(LiveVoice& live, const platform::Paths& paths, const EventSink& events,
                                                         std::int32_t max_semitones);

// Binds set_pitch_shift, set_pitch_range and set_formant_shift, and reset_app_config, which brings
// the pitch range back to its default (config_reset_commands.h).
void register_pitch_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
