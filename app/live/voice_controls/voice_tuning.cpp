/*
 * Turns a pitch, formant or macro action into a change of the running voice. Each handler takes
 * the tuning gate on the voice switch slot, makes its change and clears the active combination
 * inside that scope, then emits the state event and asks for saving once the gate is gone. Pitch
 * and formant go through the live parameters, while a macro becomes an edit queued on the live
 * chain slot, addressed by its index in the macro list.
 */
#include "app/live/voice_controls/voice_tuning.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "app/base/config/setting_values.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/voice_setup/app_state/stored_live_settings.h"
#include "kivo-base/panic.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::app {
namespace {

// Null means nobody listens. It is atomic because it may be installed on one thread while another
// is storing a macro position.
std::atomic<MacroPositionListener> g_macro_position_listener{nullptr};

// The position `adjust_macro` moves to from `current` by `delta_percent` on a macro of `steps`.
double adjusted_macro_position(double current, std::uint32_t steps, std::int32_t delta_percent) {
  // For a stepped macro only the sign of the delta counts: each call moves one step and wraps at
  // the ends. With 5 steps, 0.5 is index 2, so +10 gives index 3, which is 0.75; from 1.0 it goes
  // to 0.0, and -10 from 0.0 goes to 1.0.
  const double delta = delta_percent / 100.0;
  // This result may leave 0 ... 1, and set_voice_macro_position limits it. Returning here for one
  // step or fewer also keeps the divisor `last` above zero.
  if (delta_percent == 0 || steps <= 1) return current + delta;
  const auto last = static_cast<std::int64_t>(steps) - 1;
  const double scaled = std::clamp(current, 0.0, 1.0) * static_cast<double>(last);
  // A NaN passes through std::clamp and must not be cast to an integer, so it counts as the first
  // step.
  const std::int64_t index = std::isnan(scaled) ? 0 : static_cast<std::int64_t>(std::round(scaled));
  const std::int64_t next = index + (delta > 0 ? 1 : -1);
  const std::int64_t count = static_cast<std::int64_t>(steps);
  // The remainder of a negative number is negative in C++, so the count is added before the second
  // remainder: with 5 steps, -1 becomes 4.
  const std::int64_t wrapped = ((next % count) + count) % count;
  return static_cast<double>(wrapped) / static_cast<double>(last);
}

std::expected<void, std::string> pitch_or_formant_change(const ControlContext& context, const ControlAction& action,
                                                         const SwitchValidity& client) {
  LiveParameterSlot& live_parameters = *context.live->state().live_parameters;
  std::expected<void, std::string> outcome;
  {
    // The gate lives to the end of this block, so the refusal check and the change form one step
    // as seen by a voice switch. The event and the save come after it.
    auto gate = begin_tuning_change(*context.live->state().switching->voice_switch_slot, client);
    if (!gate) return std::unexpected(std::string(voice_switch_refusal_text(gate.error())));
    if (const auto* set = std::get_if<ControlAction::SetPitchShift>(&action.value)) {
      const std::int32_t range = context.live->state().pitch_range_semitones.load();
      // Checked ahead of set_daze_pitch_shift, so that an absolute request gets the control error
      // text rather than that function's own message.
      if (std::abs(static_cast<std::int32_t>(set->semitones)) > range) {
        outcome = std::unexpected(std::string(kControlPitchRangeText));
      } else {
        outcome = set_daze_pitch_shift(*context.live, set->semitones, range);
      }
    } else if (const auto* adjust = std::get_if<ControlAction::AdjustPitchShift>(&action.value)) {
      const std::int32_t range = context.live->state().pitch_range_semitones.load();
      // A relative move stops at the limit instead of failing: with a range of 12, a pitch of 10
      // moved by +5 becomes 12.
      const std::int32_t moved =
          std::clamp(live_parameters.current().pitch_semitones + adjust->delta, -range, range);
      outcome = set_daze_pitch_shift(*context.live, moved, range);
    } else if (const auto* formant = std::get_if<ControlAction::SetFormantShift>(&action.value)) {
      context.live->state().library_voice->clear_combination();
      live_parameters.set(&LiveParameters::formant_hundredths, formant->hundredths);
    } else if (const auto* step = std::get_if<ControlAction::AdjustFormantShift>(&action.value)) {
      context.live->state().library_voice->clear_combination();
      // The old value is read and the new one written within one update call. The sum is held to
      // ±200 hundredths, so 150 moved by +100 becomes 200.
      live_parameters.update([&](LiveParameters& values) {
        values.formant_hundredths = std::clamp(values.formant_hundredths + step->delta_hundredths, -200, 200);
      });
    }
  }
  // A refused pitch ends here, with no event and nothing saved.
  if (!outcome) return outcome;
  emit_control_state_changed(context);
  if (context.persistence) context.persistence->spawn_control_action_thread(kPersistPitchShift);
  return {};
}

std::expected<void, std::string> macro_change(const ControlContext& context, const ControlAction& action,
                                              const SwitchValidity& client) {
  // Filled under the gate but declared outside it, so that the position is handed to persistence
  // after the gate is released.
  std::optional<PendingMacroPosition> queued;
  {
    auto gate = begin_tuning_change(*context.live->state().switching->voice_switch_slot, client);
    if (!gate) return std::unexpected(std::string(voice_switch_refusal_text(gate.error())));
    const auto* set = std::get_if<ControlAction::SetMacro>(&action.value);
    const auto* adjust = std::get_if<ControlAction::AdjustMacro>(&action.value);
    // `adjust` is dereferenced without a check when `set` is null, so this function must only be
    // given the two macro actions, as perform_tuning_action does.
    const std::string& text = set ? set->macro : adjust->macro;
    const std::vector<MacroInfo> macros = current_voice_macros(*context.live->state().live_effect_chain);
    const std::optional<std::string> id = resolve_voice_macro(macros, text);
    if (!id) return std::unexpected(std::string(kControlMacroUnavailableText));
    double current = 0.5;
    std::uint32_t steps = 0;
    if (auto found = std::find_if(macros.begin(), macros.end(), [&](const MacroInfo& m) { return m.id == *id; });
        found != macros.end()) {
      current = found->value;
      steps = found->steps;
    }
    const double target = set ? set->percent / 100.0 : adjusted_macro_position(current, steps, adjust->delta);
    auto stored = set_voice_macro_position(*context.live, *id, target);
    if (!stored) return std::unexpected(std::move(stored.error()));
    context.live->state().library_voice->clear_combination();
    // The position is saved under the preset it was made on, so without a live voice id the change
    // is heard but not queued for saving. What is saved is the limited value that was stored, not
    // the requested one.
    if (std::optional<std::string> preset = *hold(*context.live->state().live_voice_id)) {
      queued = PendingMacroPosition{std::move(*preset), *id, *stored};
    }
  }
  if (queued && context.persistence) context.persistence->queue_macro_position(std::move(*queued));
  emit_control_state_changed(context);
  return {};
}

}  // namespace

// The order of the trace is kept, because callers use an index into this list both as the spoken
// position and as the target of a chain edit.
std::vector<MacroInfo> current_voice_macros(audio::ChainSlot& slot) {
  std::vector<dsp::ControlTraceEntry> trace = slot.macros();
  std::vector<MacroInfo> macros;
  macros.reserve(trace.size());
  for (auto& entry : trace) {
    macros.push_back(MacroInfo{std::move(entry.id), std::move(entry.label), static_cast<double>(entry.value),
                               static_cast<double>(entry.default_value), entry.step_count});
  }
  return macros;
}

// Ids are tried first, so a macro whose id is "2" wins over the second macro. Otherwise "+3" or
// "3" gives the third entry, while "0", an empty text, other characters or a number past the end
// give none.
std::optional<std::string> resolve_voice_macro(const std::vector<MacroInfo>& macros, std::string_view text) {
  for (const MacroInfo& macro : macros) {
    if (macro.id == text) return macro.id;
  }
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t position = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that a very long number is rejected instead of wrapping round
    // to a valid position.
    if (position > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    position = position * 10 + digit;
  }
  if (position < 1 || position > macros.size()) return std::nullopt;
  return macros[position - 1].id;
}

std::expected<double, std::string> set_voice_macro_position(LiveVoice& live, std::string_view text, double value) {
  audio::ChainSlot& slot = *live.state().live_effect_chain;
  // The mirror describes the chain the slot holds once what is queued is taken: the edit is made
  // against that chain, and dropped by the engine should another replace it first.
  const std::uint64_t chain_id = slot.expected_id();
  // Read after the chain id: if a chain is replaced between the two reads, the edit carries the
  // older id and is dropped, rather than applying an index from one chain to another.
  const std::vector<MacroInfo> macros = current_voice_macros(slot);
  const std::optional<std::string> id = resolve_voice_macro(macros, text);
  if (!id) return std::unexpected(std::string(kControlMacroUnavailableText));
  const auto found = std::find_if(macros.begin(), macros.end(), [&](const MacroInfo& m) { return m.id == *id; });
  // Infinities take the middle value too, not the nearest end.
  const float position = std::isfinite(value) ? static_cast<float>(std::clamp(value, 0.0, 1.0)) : 0.5f;
  dsp::ChainEdit edit{.chain_id = chain_id, .target = dsp::ChainEdit::Target::kMacros};
  // `found` is never the end here, since the id was resolved from this same list.
  edit.add(static_cast<std::uint16_t>(found - macros.begin()), position);
  slot.queue_edit(edit);
  if (const MacroPositionListener listener = g_macro_position_listener.load(std::memory_order_acquire)) {
    // Runs on the calling thread, and for a change made by macro_change the tuning gate is still
    // held during the call.
    listener(*id, static_cast<double>(position));
  }
  return static_cast<double>(position);
}

std::expected<void, std::string> set_daze_pitch_shift(LiveVoice& live, std::int32_t pitch_semitones,
                                                      std::int32_t range) {
  // Checked before anything is touched, so a refused pitch leaves the active combination as it
  // was.
  if (auto allowed = check_pitch_shift(pitch_semitones, range); !allowed) {
    return std::unexpected(allowed.error().text());
  }
  live.state().library_voice->clear_combination();
  apply_stored_live_setting(*live.state().live_parameters, *live.state().pipeline, &AudioConfig::pitch_shift, pitch_semitones,
                            LiveLimits{range});
  return {};
}

std::expected<void, std::string> perform_tuning_action(const ControlContext& context, const ControlAction& action,
                                                       const SwitchValidity& client) {
  // The numbers are positions in the action's variant, so adding or reordering alternatives there
  // means renumbering these cases. The handlers pick the exact alternative by type.
  switch (action.value.index()) {
    case 13:  // set_pitch_shift
    case 14:  // adjust_pitch_shift
    case 15:  // set_formant_shift
    case 16:  // adjust_formant_shift
      return pitch_or_formant_change(context, action, client);
    case 22:  // set_macro
    case 23:  // adjust_macro
      return macro_change(context, action, client);
    default:
      base::panic("perform_tuning_action called with " + std::string(action.name()));
  }
}

void set_macro_position_listener(MacroPositionListener listener) {
  g_macro_position_listener.store(listener, std::memory_order_release);
}

}  // namespace kivo::app
