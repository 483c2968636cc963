#pragma once
// Live tuning of the running voice: the pitch shift, the formant shift and the macros of the
// running voice graph, by value, by step or by macro position.
//
//   auto done = perform_tuning_action(context, action, client);   // set_pitch_shift ... adjust_macro
//   if (!done) return fail(done.error());
//
// Every control flow passes `begin_tuning_change` first (refused while a voice loads) and holds
// the voice switch mutex to its end; a successful change clears the active combination, emits
// "control-state-changed" after the mutex is released and asks for its value to be saved later
// (the pitch bit for pitch and formant changes, the macro position for a macro of the active
// preset).
//
// Threads: control threads and command tasks; never the audio thread. The live graph's mutex is
// held only to read or set a macro.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/live/voice_controls/control_action.h"
#include "app/live/voice_controls/control_context.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::app {

inline constexpr std::string_view kControlPitchRangeText =
    "[CONTROL_PITCH_RANGE] This pitch is outside your current pitch range.";
inline constexpr std::string_view kControlMacroUnavailableText =
    "[CONTROL_MACRO_UNAVAILABLE] The selected voice has no such macro.";

// One macro of the running voice.
struct MacroInfo {
  std::string id;
  std::string label;
  double value = 0.0;          // 0 ... 1
  double default_value = 0.0;  // 0 ... 1
  std::uint32_t steps = 0;     // 0 or 1: continuous

  friend bool operator==(const MacroInfo&, const MacroInfo&) = default;
};

// The running graph's macros in its control section's order; empty without a graph or controls.
// Read from the slot's mirror (kivo-audio/chain_slot.h), never under the chain's lock, so that the
// control server's periodic state shares no lock with the audio thread.
std::vector<MacroInfo> current_voice_macros(audio::ChainSlot& slot);
// The macro `text` names: an id byte for byte, else a position "+"? digits from 1.
std::optional<std::string> resolve_voice_macro(const std::vector<MacroInfo>& macros, std::string_view text);
// Sets the macro `text` names to `value` (limited to 0 ... 1; 0.5 when not finite, held in single
// precision) through the live slot's queue: the slot's mirror shows the position at once, the
// engine takes it before its next block and marks the controls changed. The stored position, or
// the unavailable text.
std::expected<double, std::string> set_voice_macro_position(LiveVoice& live, std::string_view text, double value);

// Who is told of each macro position set_voice_macro_position stores, with no lock of the live
// effect slot held: the Graph Lab installs its recorder when it first opens a session, since
// without an open session it keeps nothing. Any thread; none until installed.
using MacroPositionListener = void (*)(std::string_view id, double position);
void set_macro_position_listener(MacroPositionListener listener);

// Publishes `pitch_semitones` as the live pitch and stores it in the voice settings after clearing
// the active combination; outside ±`range`: "Pitch shift must be between -{range} and +{range}
// semitones".
std::expected<void, std::string> set_daze_pitch_shift(LiveVoice& live, std::int32_t pitch_semitones,
                                                      std::int32_t range);

// The six tuning actions (set/adjust pitch, formant, macro); any other action is a broken caller.
std::expected<void, std::string> perform_tuning_action(const ControlContext& context, const ControlAction& action,
                                                       const SwitchValidity& client = {});

}  // namespace kivo::app
