/*
 * Takes a reading of the live voice and the soundboard and writes it as one compact JSON object.
 * The build holds the voice switch slot's lock from start to return, so a change that needs the
 * slot cannot begin halfway. It settles early whether a voice is loading, because the fault flag,
 * the load stage and the pending voice all depend on that. Model load messages come in separately
 * and go to the phase tracker.
 */
#include "app/control/control_server/control_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_activation/model_load_phase.h"
#include "app/live/voice_controls/voice_tuning.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace control_state_detail {

// The size is written out by hand: a name added without raising it does not compile, while a size
// too large would leave empty names at the end of the list.
constexpr std::array<std::string_view, 19> kCapabilities{
    "situations",       "bypass_starts_audio", "ai_fault",          "loading_state",    "rate_limit_errors",
    "error_replies",    "single_instance_id",  "persisted_controls", "operation_expiry", "ai_off",
    "effects_off",      "free_memory",         "portable_catalog",  "catalog_revision", "pitch_formant",
    "monitor_volume",   "noise_suppression",   "stop_sound",        "voice_macros"};

// Starts at 0 on first use and lasts as long as the process, so numbers begin again after a
// restart.
std::atomic<std::uint64_t>& process_revisions() {
  static std::atomic<std::uint64_t> revisions{0};
  return revisions;
}

// Writes null for an absent text, so the key is present in every snapshot and readers need not
// test for it.
void optional_string(base::json::TextWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace control_state_detail

std::span<const std::string_view> control_capabilities() noexcept { return control_state_detail::kCapabilities; }

// NaN is handled first because clamping would let it through, and converting it to an integer is
// undefined. Clamping before the cast keeps other values in range: 0.456 gives 46, 1.7 gives 100
// and -0.2 gives 0.
std::uint32_t macro_percent(double fraction) noexcept {
  if (std::isnan(fraction)) return 0;
  const double rounded = std::round(fraction * 100.0);
  return static_cast<std::uint32_t>(std::clamp(rounded, 0.0, 100.0));
}

void ControlStateSnapshot::serialize(base::json::TextWriter& out) const {
  using control_state_detail::optional_string;
  out.begin_object();
  out.key("aiName");
  optional_string(out, ai_name);
  out.key("instanceId");
  out.string(instance_id);
  out.key("revision");
  // Sent as text because many JSON readers hold numbers as doubles, which stop being exact above
  // 9007199254740992. The catalogue revision below is written the same way.
  out.string(std::to_string(revision));
  out.key("ai");
  if (ai) {
    out.begin_object();
    out.key("engine");
    out.string(ai_voice_engine_word(ai->engine));
    out.key("id");
    out.string(ai->id);
    out.end_object();
  } else {
    out.null();
  }
  out.key("dspId");
  optional_string(out, dsp_id);
  out.key("dspName");
  optional_string(out, dsp_name);
  out.key("dspEnabled");
  out.boolean(dsp_enabled);
  out.key("aiEnabled");
  out.boolean(ai_enabled);
  out.key("audioRunning");
  out.boolean(audio_running);
  out.key("combinationId");
  optional_string(out, combination_id);
  out.key("activeSoundIds");
  out.begin_array();
  for (const std::string& id : active_sound_ids) out.string(id);
  out.end_array();
  out.key("activeSituationIds");
  out.begin_array();
  for (const std::string& id : active_situation_ids) out.string(id);
  out.end_array();
  out.key("bypass");
  out.boolean(bypass);
  out.key("voiceVolume");
  out.unsigned_integer(voice_volume);
  out.key("monitorRoute");
  monitor_route.serialize(out);
  out.key("pitchShift");
  out.signed_integer(pitch_shift);
  out.key("formantShift");
  // JSON has no form for infinity or NaN, so such a value is written as null.
  if (std::isfinite(formant_shift)) {
    out.f32(formant_shift);
  } else {
    out.null();
  }
  out.key("loading");
  out.boolean(loading);
  out.key("aiFault");
  out.boolean(ai_fault);
  out.key("pendingVoice");
  if (pending_voice) {
    write_voice_target(out, *pending_voice);
  } else {
    out.null();
  }
  out.key("loadStage");
  optional_string(out, load_stage);
  out.key("monitorVolume");
  out.unsigned_integer(monitor_volume);
  out.key("noiseSuppression");
  out.boolean(noise_suppression);
  out.key("catalogRevision");
  out.string(std::to_string(catalog_revision));
  out.key("capabilities");
  out.begin_array();
  for (std::string_view name : control_capabilities()) out.string(name);
  out.end_array();
  out.key("macros");
  out.begin_array();
  for (const ControlMacroState& macro : macros) {
    out.begin_object();
    out.key("id");
    out.string(macro.id);
    out.key("label");
    out.string(macro.label);
    out.key("percent");
    out.unsigned_integer(macro.percent);
    out.key("defaultPercent");
    out.unsigned_integer(macro.default_percent);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

std::string ControlStateSnapshot::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  serialize(out);
  return out.take();
}

// Numbers the snapshot from the process-wide counter; the overload below lets a caller supply its
// own.
std::expected<ControlStateSnapshot, std::string> build_control_state(LiveVoice& live, SoundboardState& soundboard) {
  return build_control_state(live, soundboard, control_state_detail::process_revisions());
}

std::expected<ControlStateSnapshot, std::string> build_control_state(LiveVoice& live, SoundboardState& soundboard,
                                                                     std::atomic<std::uint64_t>& revisions) {
  auto slot = live.voice_switching().voice_switch_slot->lock();
  if (!slot) return std::unexpected(std::string(kVoiceControlUnavailableText));
  const bool lease_held = (*slot)->owner.has_value();

  ControlStateSnapshot snapshot;
  snapshot.instance_id = control_instance_id();

  const bool ai_enabled = live.is_ai_layer_on();
  // Read even when the AI layer is off, since the fault test further down needs it too. The
  // snapshot's ai field is filled only while the layer is on.
  std::optional<std::string> fast_voice = active_fast_voice_id(live);
  if (ai_enabled) {
    if (fast_voice) {
      snapshot.ai = AiVoice{AiVoice::Engine::kHyperlite, *fast_voice};
    } else if (auto rvc = live.active_library_voice().id()) {
      snapshot.ai = AiVoice{AiVoice::Engine::kRvc, std::move(*rvc)};
    }
  }
  snapshot.dsp_enabled = live.is_effect_layer_on();
  snapshot.combination_id = live.active_library_voice().combination();

  // Read once, so the value that helps decide `loading` is the very one reported as the pending
  // voice.
  std::optional<VoiceTarget> pending = live.pending_voice_target();

  const std::uint8_t stage = model_load_phase().load(std::memory_order_acquire);
  // Any one of four signs is enough: the busy flag, a nonzero model stage, a leased slot or a
  // pending target. They need not all be set at the same moment during one switch.
  snapshot.loading = live.voice_switching().voice_activation_busy.load(std::memory_order_acquire) || stage != 0 ||
                     lease_held || pending.has_value();

  if (snapshot.ai) snapshot.ai_name = live.active_library_voice().name();
  // fetch_add returns the old count, so the first snapshot gets 1. Taking the number under the
  // slot lock gives readings of the same live voice numbers in the order they were made. It rises
  // with every build, whether or not anything changed.
  snapshot.revision = revisions.fetch_add(1, std::memory_order_acq_rel) + 1;

  if (snapshot.dsp_enabled) {
    const bool side_b = live.is_slot_b_selected();
    // The second side has only a name. On the first side the preset id is left out during a lab
    // preview, so a reader does not take the previewed sound for the saved preset.
    if (side_b) {
      snapshot.dsp_name = live.slot_b_name();
    } else {
      const bool previewing = live.is_lab_preview_running();
      snapshot.dsp_name = live.effect_preset_name();
      if (!previewing) snapshot.dsp_id = live.live_preset_id();
    }
  }

  snapshot.ai_enabled = ai_enabled;
  snapshot.audio_running = live.is_audio_running();

  {
    auto sessions = hold(*soundboard.sessions);
    for (const auto& [session_id, session] : *sessions) {
      // A session that was asked to stop can still be in the map, but is no longer reported as
      // playing.
      if (session.stop_requested->load(std::memory_order_acquire)) continue;
      // A sound started by a situation is listed under the situation's id only, and does not use
      // up room in the limited list of sound ids. Sounds past that limit are left out.
      if (session.situation_id) {
        snapshot.active_situation_ids.push_back(*session.situation_id);
      } else if (snapshot.active_sound_ids.size() < kMaxActiveSoundIds) {
        snapshot.active_sound_ids.push_back(session.sound_id);
      }
    }
  }
  // unique removes only equal neighbours, so the ids are sorted first: b, a, b becomes a, b, b and
  // then a, b.
  std::ranges::sort(snapshot.active_situation_ids);
  const auto repeated = std::ranges::unique(snapshot.active_situation_ids);
  snapshot.active_situation_ids.erase(repeated.begin(), repeated.end());

  snapshot.bypass = live.is_passthrough_active();
  snapshot.voice_volume = live.live_parameter_slot().current().output_volume_percent;
  snapshot.monitor_route = live.monitor_route_status();
  snapshot.pitch_shift = live.live_parameter_slot().current().pitch_semitones;
  snapshot.formant_shift =
      static_cast<float>(live.live_parameter_slot().current().formant_hundredths) / 100.0f;

  // A fault is reported only when an AI voice ought to be heard. While loading, stopped, switched
  // off or bypassed, a missing model is expected.
  if (snapshot.loading || !snapshot.audio_running || !ai_enabled || snapshot.bypass) {
    snapshot.ai_fault = false;
  } else {
    if (live.is_ai_voice_muted_by_fault()) {
      snapshot.ai_fault = true;
    } else {
      const bool pipeline = live.has_ai_model();
      // A fast voice counts as a working source of its own, so a missing model is a fault only
      // when no fast voice is active.
      snapshot.ai_fault = !pipeline && !fast_voice;
    }
  }

  if (snapshot.loading) {
    // "preparing" covers loading known only from the flag, the lease or the pending target, while
    // the model stage is still 0. `pending` is moved from on the next line and must not be read
    // after it.
    snapshot.load_stage = stage == 2 ? "warming" : stage == 1 ? "loading" : "preparing";
    snapshot.pending_voice = std::move(pending);
  }

  snapshot.monitor_volume = live.live_parameter_slot().current().monitor_volume_percent;
  snapshot.noise_suppression = live.live_parameter_slot().current().noise_suppression;
  snapshot.catalog_revision = catalog_revision();

  for (const MacroInfo& macro : current_voice_macros(live.live_slot())) {
    snapshot.macros.push_back(
        ControlMacroState{macro.id, macro.label, macro_percent(macro.value), macro_percent(macro.default_value)});
  }
  return snapshot;
}

// Text that does not parse is passed on as null instead of being dropped, so the tracker is called
// for every message.
void on_model_load_stage(std::string_view payload_text, const VoiceEventSink& events) {
  auto parsed = base::json::parse(payload_text);
  track_model_load_phase(parsed ? *parsed : base::json::Value(), events);
}

}  // namespace kivo::app
