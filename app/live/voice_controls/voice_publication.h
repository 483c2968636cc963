#pragma once
// Putting a selected voice into effect in one step: the publication record, its commit against the
// voice switch lease, the publication itself, and the two ways a prepared effect chain enters the
// running engine.
//
//   VoicePublication publication;                       // built by the select-voice applier
//   publication.effect_layer = LayerMode::kSelect;
//   publication.dsp = PublishedDsp{"warm-room", std::move(chain), stereo, "Warm Room"};
//   auto committed = commit_pending_voice_activation(live, std::move(lease), std::move(publication));
//   if (!committed) return fail(voice_switch_refusal_text(committed.error()));
//
// A publication whose lease was overtaken (a layer or tuning change moved the slot's generation
// on, or its client run was superseded) changes nothing. An AI voice is published by the voice
// load's own commit once its model is ready (activate_selected_rvc_voice).
//
// Threads: control threads and command tasks. Chains a swap retires and chains a replacement
// displaces are dropped on the calling thread after the live slot's mutex is released, never on
// the audio thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/live/live_voice/stereo_settings.h"
#include "app/live/voice_activation/voice_loading.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/clock.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::app {

// The effect preset a publication selects.
struct PublishedDsp {
  std::string preset_id;      // becomes the live voice id
  dsp::EffectChain chain;     // built and ready to run
  StereoSettings stereo;      // the preset's stereo output settings
  std::string preset_name;    // becomes the active preset name
};

struct VoicePublication {
  std::optional<std::string> combination;  // becomes the active combination (also when none)
  LayerMode effect_layer = LayerMode::kKeep;
  std::optional<PublishedDsp> dsp;         // present exactly when the effect layer is select
  std::optional<VoiceSwitchLease> lease;
  std::optional<VoiceTuning> tuning;
  bool ai_off = false;
};

struct RvcActivation {
  std::string model_path;   // the voice's model file, resolved
  std::int32_t pitch_shift = 0;
};

// Looks the voice up in the library ("Voice not found: {}"; "Model file not found: {}"), takes
// the publication's lease or a new one (its refusal text), and loads the voice; the load publishes
// `publication` through its commit once the voice is ready, provided the lease is still current.
// The caller holds the runtime use and the voice-loading flag.
std::expected<RvcActivation, std::string> activate_selected_rvc_voice(LiveVoice& live, const base::Clock& clock,
                                                                       const VoiceLoadContext& context,
                                                                       const std::string& voice_id,
                                                                       VoicePublication publication);

// Publishes under the voice switch mutex when `lease` is still current; otherwise drops the
// publication (kind cancelled, or unavailable for an unusable slot). The lease is released after
// the mutex either way.
std::expected<void, VoiceSwitchRefusal> commit_pending_voice_activation(LiveVoice& live, VoiceSwitchLease lease,
                                                                        VoicePublication publication);

// Applies the publication; the caller holds the voice switch mutex. Returns the publication's
// lease, which the caller drops after releasing that mutex.
std::optional<VoiceSwitchLease> publish_active_voice(LiveVoice& live, VoicePublication publication);

// Configures the chain's stereo stage, then swaps a voice graph in carrying the running effects'
// state (`effect_layer_on`), or replaces a flat chain.
void apply_preset_to_daze_graph(LiveVoice& live, dsp::EffectChain chain, bool effect_layer_on);
// Configures the chain's stereo stage and puts it in place of the running live chain, handing
// over from it (see `EffectChain::swap_chain`) while the effect layer plays slot A.
void replace_daze_graph(LiveVoice& live, dsp::EffectChain chain);

}  // namespace kivo::app
