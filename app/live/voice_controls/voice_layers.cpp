/*
 * Switches the AI and effect layers off, and can free the AI voice's memory on the way. Freeing
 * first passes the Studio test and claims the voice-loading flag, then clears the stored active
 * voice before the voice switch slot is taken. Under that slot the layers are disabled,
 * passthrough is worked out again and the stereo output is refreshed to match. The event and the
 * saved effect selection follow after the slot is released.
 */
#include "app/live/voice_controls/voice_layers.h"

#include <exception>
#include <mutex>
#include <utility>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/warmed_commit.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/live/voice_session/live_chains.h"

namespace kivo::app {
namespace {

// Holds the voice-loading flag from a successful claim to the end of a memory release.
class VoiceLoadingClaim {
 public:
  // Construction does not claim anything, so an instance can be declared up front and claimed only
  // on the path that needs it.
  explicit VoiceLoadingClaim(std::atomic<bool>& flag) : flag_(flag) {}
  VoiceLoadingClaim(const VoiceLoadingClaim&) = delete;
  VoiceLoadingClaim& operator=(const VoiceLoadingClaim&) = delete;
  // Clears the flag only if this instance set it; otherwise a refused request would release a
  // claim that belongs to a running voice load.
  ~VoiceLoadingClaim() {
    if (claimed_) flag_.store(false, std::memory_order_release);
  }
  // Call it at most once per instance. A second call would find the flag set, record claimed_ as
  // false and so keep the destructor from clearing it.
  bool claim() {
    bool expected = false;
    claimed_ = flag_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    return claimed_;
  }

 private:
  std::atomic<bool>& flag_;
  bool claimed_ = false;
};

// Clears voices.json's active voice; the write's text on failure.
std::expected<void, std::string> forget_active_library_voice(const platform::Paths& paths) {
  // Held across both load and save, so that another writer using this lock cannot have its change
  // overwritten by the older copy read here.
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  const auto file = voice_library_path(paths);
  VoiceLibrary library = load_voice_library(file);
  library.active_voice_id.reset();
  if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
  return {};
}

}  // namespace

void emit_control_state_changed(const ControlContext& context) {
  if (!context.events) return;
  try {
    context.events("control-state-changed", base::json::Value());
  } catch (const std::exception&) {
    // A window that refuses the event changes nothing; the next change emits again.
  }
}

VoiceSwitchGate begin_tuning_change(VoiceSwitchSlot& slot, const SwitchValidity& client) {
  return VoiceSwitchSlot::begin_exclusive_change(slot, client);
}

VoiceSwitchGate begin_layer_change(VoiceSwitchSlot& slot, const SwitchValidity& client) {
  return VoiceSwitchSlot::begin_direct_change(slot, client);
}

// The exchange empties the slot under its mutex, while the reference is dropped after the inner
// block. If it is the last one, the client's teardown does not hold up others waiting for that
// mutex. An empty slot is harmless.
void unload_active_voice_session(LiveVoice& live) {
  std::shared_ptr<InferenceWorkerClient> taken;
  {
    auto session = hold(*live.state().inference_worker);
    taken = std::exchange(*session, nullptr);
  }
  taken.reset();
}

void refresh_stereo_output(LiveVoice& live) {
  StereoSettings settings{15.0f, 1.0f, false};
  if (live.state().dsp_effects_enabled->load() && !live.state().passthrough_active->load()) {
    settings = live.stereo_settings_in_force();
  }
  log_dsp_effects_state(live.state().stereo_output, settings);
}

// With `free_memory` unset, the Studio test, the loading claim and the library write are all
// skipped.
std::expected<void, std::string> control_voice_layer_off(const ControlContext& context, bool ai_off, bool effects_off,
                                                         bool free_memory, const SwitchValidity& client) {
  // Declared outside the gate's block, so a claim made below lasts until the function returns,
  // past the release of the voice switch slot.
  VoiceLoadingClaim loading(context.live->state().switching->voice_activation_busy);
  bool freed = false;
  if (ai_off && free_memory) {
    if (context.live->state().studio_conversion_active->load()) return std::unexpected(std::string(kControlVoiceBusyText));
    if (!loading.claim()) return std::unexpected(std::string(kVoiceMemoryBusyText));
    // Without an active AI model, voices.json is not rewritten and release_ai_voice is not called,
    // though a worker session that is still present is unloaded below.
    if (*hold(*context.live->state().active_ai_model)) {
      if (auto forgotten = forget_active_library_voice(context.paths); !forgotten) return forgotten;
      freed = true;
    }
  }
  {
    auto gate = begin_layer_change(*context.live->state().switching->voice_switch_slot, client);
    if (!gate) return std::unexpected(std::string(voice_switch_refusal_text(gate.error())));
    // Read before the layers are changed, so passthrough that was already on stays on whatever is
    // switched off.
    const bool passthrough = context.live->state().passthrough_active->load();
    context.live->state().library_voice->clear_combination();
    if (ai_off) {
      if (freed) context.live->release_ai_voice(context.events);
      if (free_memory && *hold(*context.live->state().inference_worker)) {
        auto& changes = *context.live->state().voice_change_counter;
        // The two counters bracket the unload: the first rises before the session goes, the second
        // after it. If they were equal before, they differ by one while it is under way.
        changes[0].fetch_add(1);
        context.live->state().ai_processing_enabled->store(false);
        unload_active_voice_session(*context.live);
        context.live->state().ai_voice_generation->fetch_add(1);
        changes[1].fetch_add(1);
      }
      hold(context.live->state().pipeline->voice_pipeline_settings)->rvc_enabled = false;
      // The exchange limits the statistics reset to the case where processing was still on at this
      // point.
      if (context.live->state().ai_processing_enabled->exchange(false)) {
        context.live->reset_ai_processing_statistics();
      }
    }
    if (effects_off) context.live->state().dsp_effects_enabled->store(false);
    // Passthrough is turned on when neither layer is left. With AI switched off and effects still
    // on, both_off is false and passthrough keeps its earlier value.
    const bool both_off = !context.live->state().ai_processing_enabled->load() && !context.live->state().dsp_effects_enabled->load();
    context.live->state().passthrough_active->store(passthrough || both_off);
    // Has to follow the stores above, because it reads the effect and passthrough flags to choose
    // the settings.
    refresh_stereo_output(*context.live);
  }
  emit_control_state_changed(context);
  if (effects_off) save_controller_effect_selection(context.paths, EffectSelection::clear());
  return {};
}

}  // namespace kivo::app
