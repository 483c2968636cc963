#include "app/live/voice_controls/passthrough_mode.h"

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_session/deferred_start.h"
#include "kivo-base/log.h"
#include "kivo-audio/chain_slot.h"

namespace kivo::app {
namespace {

std::shared_ptr<spdlog::logger> passthrough_log() { return base::logger("app.control"); }

}  // namespace

// Queued before the switch, so that each chain's first block after it joins the voice it ran on.
void reset_daze_effect_graphs(LiveVoice& live) {
  live.state().live_effect_chain->queue_resume();
  live.state().alternate_effect_chain->queue_resume();
}

std::expected<std::string, std::string> apply_passthrough_mode(const ControlContext& context, PassthroughMode mode,
                                                               const SwitchValidity& validity) {
  bool enabled = false;
  {
    auto gate = begin_layer_change(*context.live->state().switching->voice_switch_slot, validity);
    if (!gate) return std::unexpected(std::string(voice_switch_refusal_text(gate.error())));
    const bool currently = context.live->state().passthrough_active->load();
    const bool switch_off = mode == PassthroughMode::kOff || (mode == PassthroughMode::kToggle && currently);
    enabled = !switch_off;
    if (switch_off) {
      if (context.live->state().studio_conversion_active->load()) return std::unexpected(std::string(kStudioConversionBusyText));
      if (currently && context.live->state().dsp_effects_enabled->load()) reset_daze_effect_graphs(*context.live);
    }
    context.live->state().library_voice->clear_combination();
    context.live->state().passthrough_active->store(enabled);
    refresh_stereo_output(*context.live);
    passthrough_log()->info("Passthrough mode: {}", enabled ? "ON" : "OFF (RVC)");
  }
  emit_control_state_changed(context);
  return std::string(enabled ? "Passthrough mode enabled" : "RVC conversion enabled");
}

}  // namespace kivo::app
