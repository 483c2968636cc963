#include "app/live/voice_controls/voice_publication.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_session/live_chains.h"

namespace kivo::app {
namespace {

// Prepares `chain` for the live rate, which the swap's own preparation then finds done.
void prepare_for_live_rate(dsp::EffectChain& chain) {
  const std::uint32_t rate = daze_dsp_rate().load();
  if (is_usable_dsp_rate(rate) && chain.prepared_rate() != rate) chain.prepare(rate);
}

// Puts a chain whose stereo stage is configured in place of the running live chain, handing over
// from it with `smooth` (see `EffectChain::swap_chain`); the swap is laid out here and queued to
// the slot, and the chains it retires are dropped on a control thread.
void install_in_live_slot(LiveVoice& live, dsp::EffectChain ready, bool smooth) {
  prepare_for_live_rate(ready);
  swap_into_slot(*live.state().live_effect_chain, std::move(ready), smooth, std::nullopt);
}

}  // namespace

// The replacement hands over like a preset does while the live slot is heard (the effect layer
// plays and slot A is selected); a slot nobody hears is replaced at once.
void replace_daze_graph(LiveVoice& live, dsp::EffectChain chain) {
  const bool heard = live.state().dsp_effects_enabled->load() && live.state().engine.effect_chain_selector->load() == 0;
  install_in_live_slot(live, apply_stereo_output_settings(*live.state().live_parameters, std::move(chain)), heard);
}

// Both kinds of preset hand over from the running chain while the effect layer plays (primed
// with the voice the running chain heard), so that a switch between presets is neither a cut nor
// the new chain's latency heard as silence. With the effect layer off in a running session, the
// preset comes in from the voice heard without it, primed with that voice. A preset chosen while
// no session runs replaces the chain at once: the session that starts with it starts with the
// chain's own sound, not from a chain nobody heard.
void apply_preset_to_daze_graph(LiveVoice& live, dsp::EffectChain chain, bool effect_layer_on) {
  dsp::EffectChain ready = apply_stereo_output_settings(*live.state().live_parameters, std::move(chain));
  const bool running = live.state().audio_running->load();
  if (!effect_layer_on && running) {
    prepare_for_live_rate(ready);
    ready.prime_from_input();
  }
  install_in_live_slot(live, std::move(ready), effect_layer_on && running);
}

std::optional<VoiceSwitchLease> publish_active_voice(LiveVoice& live, VoicePublication publication) {
  live.state().library_voice->set_combination(std::move(publication.combination));
  switch (publication.effect_layer) {
    case LayerMode::kKeep:
      break;
    case LayerMode::kOff:
      live.state().dsp_effects_enabled->store(false);
      break;
    case LayerMode::kSelect:
      if (publication.dsp) {
        PublishedDsp& selected = *publication.dsp;
        live.forget_lab_preview();
        live.state().engine.effect_chain_selector->store(0);
        apply_preset_to_daze_graph(live, std::move(selected.chain), live.state().dsp_effects_enabled->load());
        *hold(live.state().live_stereo_settings) = selected.stereo;
        log_dsp_effects_state(live.state().stereo_output, selected.stereo);
        *hold(live.state().active_effect_preset_key) = std::move(selected.preset_name);
        *hold(*live.state().live_voice_id) = std::move(selected.preset_id);
        live.state().dsp_effects_enabled->store(true);
      }
      break;
  }
  if (publication.ai_off) {
    live.state().ai_processing_enabled->store(false);
    hold(live.state().pipeline->voice_pipeline_settings)->rvc_enabled = false;
  }
  if (publication.tuning) {
    hold(live.state().pipeline->voice_pipeline_settings)->pitch_shift = publication.tuning->pitch_shift;
    live.state().live_parameters->update([&](LiveParameters& values) {
      values.pitch_semitones = publication.tuning->pitch_shift;
      values.formant_hundredths = publication.tuning->formant_shift_hundredths;
    });
  }
  live.state().passthrough_active->store(!live.state().ai_processing_enabled->load() && !live.state().dsp_effects_enabled->load());
  refresh_stereo_output(live);
  return std::move(publication.lease);
}

std::expected<void, VoiceSwitchRefusal> commit_pending_voice_activation(LiveVoice& live, VoiceSwitchLease lease,
                                                                        VoicePublication publication) {
  // Leases lock the slot when released: both are dropped only after the slot's mutex is.
  std::optional<VoiceSwitchLease> own_lease = std::move(publication.lease);
  std::optional<VoiceSwitchLease> published_lease;
  std::expected<void, VoiceSwitchRefusal> outcome;
  {
    auto slot = live.state().switching->voice_switch_slot->lock();
    if (!slot) {
      outcome = std::unexpected(VoiceSwitchRefusal::kUnavailable);
    } else if (!lease.is_current(**slot)) {
      outcome = std::unexpected(VoiceSwitchRefusal::kCancelled);
    } else {
      published_lease = publish_active_voice(live, std::move(publication));
    }
  }
  return outcome;
}

std::expected<RvcActivation, std::string> activate_selected_rvc_voice(LiveVoice& live, const base::Clock& clock,
                                                                       const VoiceLoadContext& context,
                                                                       const std::string& voice_id,
                                                                       VoicePublication publication) {
  const MarlquistSettings current = *hold(live.state().pipeline->voice_pipeline_settings);
  auto resolved = resolve_library_voice(context.paths, current, voice_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::error_code error;
  if (!std::filesystem::is_regular_file(resolved->model_path, error)) {
    return std::unexpected("Model file not found: " + resolved->model_path);
  }
  const std::string model_path = resolved->model_path;

  std::optional<VoiceSwitchLease> lease = std::move(publication.lease);
  publication.lease.reset();
  if (!lease) {
    auto acquired = VoiceSwitchLease::acquire(live.state().switching->voice_switch_slot);
    if (!acquired) return std::unexpected(std::string(voice_switch_refusal_text(acquired.error())));
    lease.emplace(std::move(*acquired));
  }
  // The load's commit runs this with the voice switch mutex held; the publication carries no lease.
  auto pending = std::make_shared<VoicePublication>(std::move(publication));
  std::function<void()> publish = [pending, &live, &clock] {
    auto lease_left = publish_active_voice(live, std::move(*pending));
    (void)lease_left;  // none: it was taken out above
  };
  auto loaded = load_voice_pipeline(live, clock, context, resolved->settings, resolved->entry, std::move(publish),
                                    std::move(*lease));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return RvcActivation{model_path, hold(live.state().pipeline->voice_pipeline_settings)->pitch_shift};
}

}  // namespace kivo::app
