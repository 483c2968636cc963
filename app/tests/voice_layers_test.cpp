// Switching the voice layers off, the layer and tuning gates, and the runtime-use guard.

#include "app/live/voice_controls/voice_layers.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/tests/control_test_support.h"

namespace kivo::app::voice_layers_test {
namespace {

using namespace control_testing;

// Joins a live voice, a lab workspace and a data folder into the context that the layer calls
// take. Tests set the state flags by hand and then read flags, saved files and events to see what
// a call changed.
class VoiceLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library names an active voice without holding an entry for it. The id is enough to see
    // on disk whether a call cleared the selection.
    VoiceLibrary library;
    library.active_voice_id = "ana";
    ASSERT_TRUE(save_voice_library(library, voice_library_path(folder_.paths())));
  }
  // One test poisons the switch slot, so the slot is healed after every test before the live voice
  // is torn down.
  void TearDown() override { heal_slot(*live_->state().switching); }

  ControlContext context() { return ControlContext{clock_, live_, folder_.paths(), events_.sink(), nullptr}; }
  // Puts the state of a loaded voice together by hand: an empty model, a worker client without a
  // process, and the flags of a running AI layer. A call that switches the layer off clears some
  // of these, so tests load again before the next step.
  void load_ai_voice() {
    *hold(*live_->state().active_ai_model) = std::make_shared<const LoadedVoiceModel>();
    *hold(*live_->state().inference_worker) =
        std::make_shared<InferenceWorkerClient>(nullptr, WorkerLaunch{}, WorkerLauncher{}, state_clock());
    hold(live_->state().pipeline->voice_pipeline_settings)->rvc_enabled = true;
    live_->state().ai_processing_enabled->store(true);
    live_->state().passthrough_active->store(false);
  }
  // Read from disk each time, so it shows the saved selection and not a value held in memory.
  std::optional<std::string> library_active_voice() {
    return load_voice_library(voice_library_path(folder_.paths())).active_voice_id;
  }

  const base::Clock* clock_ = &control_state_at_launch();
  // Must stay declared before `live_`, whose initialiser takes it: members are initialised in
  // declaration order.
  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice(lab_);
  TempDataFolder folder_;
  Events events_;
};

TEST_F(VoiceLayersTest, PassthroughFollowsTheLayersThatRemainOn) {
  struct Case {
    const char* name;
    bool ai_on, effects_on, passthrough_before;
    bool ai_off, effects_off;
    bool passthrough_after;
  };
  // Passthrough ends up on if it was on before or if no layer remains on. In the first row the AI
  // was the last layer, so passthrough comes on. In the fourth the effects still run, so it stays
  // off.
  const Case cases[] = {
      {"ai_off while effects are off", true, false, false, true, false, true},
      {"effects_off while the AI is on", true, true, false, false, true, false},
      {"effects_off keeps passthrough that was on", true, true, true, false, true, true},
      {"ai_off while effects run", true, true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().ai_processing_enabled->store(c.ai_on);
    live_->state().dsp_effects_enabled->store(c.effects_on);
    live_->state().passthrough_active->store(c.passthrough_before);
    // Set anew in each pass, so that every case shows that switching a layer off clears the chosen
    // combination.
    live_->state().library_voice->set_combination("combo");
    ASSERT_TRUE(control_voice_layer_off(context(), c.ai_off, c.effects_off, false));
    EXPECT_EQ(live_->state().passthrough_active->load(), c.passthrough_after);
    EXPECT_EQ(live_->state().ai_processing_enabled->load(), c.ai_on && !c.ai_off);
    EXPECT_EQ(live_->state().dsp_effects_enabled->load(), c.effects_on && !c.effects_off);
    EXPECT_FALSE(live_->state().library_voice->combination());
    // Taking the events also empties the list, so each pass sees its own single event.
    EXPECT_EQ(events_.take(), std::vector<std::string>{"control-state-changed"});
  }
}

TEST_F(VoiceLayersTest, AiOffKeepsTheVoiceLoadedUnlessMemoryIsFreed) {
  load_ai_voice();
  // The flags are, in order, AI off, effects off and free the memory. Without the last one the
  // model, the worker and the saved choice stay, and only the processing is switched off.
  ASSERT_TRUE(control_voice_layer_off(context(), true, false, false));
  EXPECT_TRUE(*hold(*live_->state().active_ai_model));
  EXPECT_TRUE(*hold(*live_->state().inference_worker));
  EXPECT_EQ(library_active_voice(), "ana");
  EXPECT_FALSE(hold(live_->state().pipeline->voice_pipeline_settings)->rvc_enabled);
  // Drops the first call's event, so that the list checked at the end belongs to the second call
  // alone.
  events_.take();

  load_ai_voice();
  ASSERT_TRUE(control_voice_layer_off(context(), true, false, true));
  EXPECT_FALSE(*hold(*live_->state().active_ai_model));
  EXPECT_FALSE(*hold(*live_->state().inference_worker));
  EXPECT_FALSE(library_active_voice());
  EXPECT_FALSE(live_->state().ai_processing_enabled->load());
  // Freeing memory must not leave the busy flag set, or later voice loads would be held off.
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());
  // The order counts: the backend change is announced before the general state change.
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"backend-activation-changed", "control-state-changed"}));
}

TEST_F(VoiceLayersTest, FreeingMemoryIsRefusedWhileAVoiceLoadsOrStudioConverts) {
  load_ai_voice();
  // The flag and the lease together stand for a voice that is still loading. Both belong to the
  // loader, so the refused call must leave them as they are.
  live_->state().switching->voice_activation_busy.store(true);
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(lease);
  auto refused = control_voice_layer_off(context(), true, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kVoiceMemoryBusyText);
  EXPECT_TRUE(live_->state().switching->voice_activation_busy.load());  // still the loader's
  EXPECT_EQ(library_active_voice(), "ana");
  EXPECT_TRUE(live_->state().ai_processing_enabled->load());

  // Without freeing memory the change goes through and the running switch ends as cancelled.
  ASSERT_TRUE(control_voice_layer_off(context(), true, false, false));
  {
    // The slot stays locked inside these braces and is released before the lease is dropped below,
    // which needs the same slot to clear its owner.
    auto held = live_->state().switching->voice_switch_slot->lock();
    ASSERT_TRUE(held);
    // The layer change makes the lease outdated without taking the slot from it: the lease is no
    // longer current, yet its generation is still the owner until it is dropped.
    EXPECT_FALSE(lease->is_current(**held));
    EXPECT_EQ((*held)->owner, lease->generation());
  }
  { VoiceSwitchLease dropped = std::move(*lease); }
  EXPECT_FALSE((*live_->state().switching->voice_switch_slot->lock())->owner);  // the superseded lease still frees the slot
  // Cleared by hand as it was set by hand, so that the next refusal can come only from the Studio
  // conversion.
  live_->state().switching->voice_activation_busy.store(false);

  live_->state().studio_conversion_active->store(true);
  // The call above switched the AI layer off, so the voice is loaded again for the second refusal.
  load_ai_voice();
  refused = control_voice_layer_off(context(), true, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kControlVoiceBusyText);
  EXPECT_TRUE(*hold(*live_->state().active_ai_model));
}

TEST_F(VoiceLayersTest, GateRefusalsChangeNothing) {
  live_->state().ai_processing_enabled->store(true);
  // A flag holding false marks a client that has been superseded, and its change is refused as
  // cancelled before the AI flag is touched.
  auto cleared = std::make_shared<std::atomic<bool>>(false);
  auto refused = control_voice_layer_off(context(), true, false, false, cleared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kVoiceActivationCancelledText);
  EXPECT_TRUE(live_->state().ai_processing_enabled->load());

  // A poisoned lock is answered with a refusal of its own and not treated as free. `TearDown`
  // heals the slot afterwards.
  poison_slot(*live_->state().switching);
  refused = control_voice_layer_off(context(), true, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kVoiceControlUnavailableText);
  EXPECT_TRUE(live_->state().ai_processing_enabled->load());
  // Covers both refusals: a change that did not happen must not be announced.
  EXPECT_TRUE(events_.take().empty());
}

TEST_F(VoiceLayersTest, EffectsOffRecordsTheClearedSelectionEvenWhenAlreadyOff) {
  save_controller_effect_selection(folder_.paths(), EffectSelection::set("warm-room", "Warm Room"));
  // The layer is already off, so a call that returned early for lack of a change would leave the
  // saved Warm Room selection in the config.
  live_->state().dsp_effects_enabled->store(false);
  ASSERT_TRUE(control_voice_layer_off(context(), false, true, false));
  const AppConfig saved = read_app_config_locked(folder_.paths());
  EXPECT_FALSE(saved.voice.dsp_enabled);
  EXPECT_FALSE(saved.voice.active_voice_preset);
  EXPECT_FALSE(saved.voice.active_voice_preset_id);
}

TEST_F(VoiceLayersTest, StereoOutputFollowsTheLayers) {
  *hold(live_->state().live_stereo_settings) = StereoSettings{20.0f, 0.5f, true};
  struct Case {
    const char* name;
    bool effects_on, passthrough, previewing;
    bool enabled;
    std::uint64_t delay_tenths, width_percent;
  };
  // Delay is stored in tenths of a millisecond and width in percent: 20.0 ms and 0.5 become 200
  // and 50, and the preview's 30.0 ms and 0.25 become 300 and 25. With effects off or passthrough
  // on, the output is disabled and holds 150 and 100 instead of the live settings.
  const Case cases[] = {
      {"effects off", false, false, false, false, 150, 100},
      {"passthrough", true, true, false, false, 150, 100},
      {"live preset", true, false, false, true, 200, 50},
      {"lab preview", true, false, true, true, 300, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().dsp_effects_enabled->store(c.effects_on);
    live_->state().passthrough_active->store(c.passthrough);
    *lab_->hold_preview() = c.previewing ? std::optional<LabPreview>(LabPreview{}) : std::nullopt;
    // The stereo settings the preview asks for, heard only while it runs.
    if (c.previewing) lab_->set_preview_stereo_settings(StereoSettings{30.0f, 0.25f, true});
    // The flags alone do not move the output values; this call derives them from the layers, the
    // live settings and the preview.
    refresh_stereo_output(*live_);
    EXPECT_EQ(live_->state().stereo_output.enabled->load(), c.enabled);
    EXPECT_EQ(live_->state().stereo_output.delay_tenths_ms->load(), c.delay_tenths);
    EXPECT_EQ(live_->state().stereo_output.width_percent->load(), c.width_percent);
  }
}

TEST(VoiceSwitchGateTest, TuningWaitsForALeaseLayersDoNot) {
  auto slot = std::make_shared<VoiceSwitchSlot>();
  auto lease = VoiceSwitchLease::acquire(slot);
  ASSERT_TRUE(lease);
  {
    // The owned slot is what refuses this call, since no client flag is passed.
    auto tuning = begin_tuning_change(*slot);
    ASSERT_FALSE(tuning);
    EXPECT_EQ(tuning.error(), VoiceSwitchRefusal::kBusy);
  }
  auto cleared = std::make_shared<std::atomic<bool>>(false);
  {
    // The client flag is tested before the owner: a superseded client hears "cancelled".
    auto tuning = begin_tuning_change(*slot, cleared);
    ASSERT_FALSE(tuning);
    EXPECT_EQ(tuning.error(), VoiceSwitchRefusal::kCancelled);
  }
  // The lock taken to read this is released at the end of the statement, so the layer change below
  // can take it.
  const std::uint64_t before = (*slot->lock())->latest_generation;
  {
    // Granted although the lease still owns the slot. It raises the latest generation by one,
    // which is how the running switch learns that it is outdated.
    auto layer = begin_layer_change(*slot);
    ASSERT_TRUE(layer);
    EXPECT_EQ((*layer)->latest_generation, before + 1);
  }
  { VoiceSwitchLease dropped = std::move(*lease); }
  // With the lease gone and the client flag true, neither reason for a refusal is left.
  auto tuning = begin_tuning_change(*slot, std::make_shared<std::atomic<bool>>(true));
  ASSERT_TRUE(tuning);
}

TEST(RuntimeUseTest, UsesAreCountedAndRefusedWhileTheRuntimeChanges) {
  auto coordinator = std::make_shared<RuntimeMutationCoordinator>();
  auto first = RuntimeMutationCoordinator::try_begin_use(coordinator);
  ASSERT_TRUE(first);
  {
    // Ends with its block, which takes the count from 2 back to 1 without an explicit release.
    auto second = RuntimeMutationCoordinator::try_begin_use(coordinator);
    ASSERT_TRUE(second);
    EXPECT_EQ((*coordinator->inner.lock())->users, 2u);
  }
  EXPECT_EQ((*coordinator->inner.lock())->users, 1u);
  // Releases the last use by hand, bringing the count to 0 before the state is changed directly
  // below.
  release_runtime_use(std::move(*first));
  EXPECT_EQ((*coordinator->inner.lock())->users, 0u);
  (*coordinator->inner.lock())->changing = true;
  EXPECT_FALSE(RuntimeMutationCoordinator::try_begin_use(coordinator));
  // The refused attempt must not leave a use counted, or the count would never return to 0.
  EXPECT_EQ((*coordinator->inner.lock())->users, 0u);
  (*coordinator->inner.lock())->changing = false;
  (*coordinator->inner.lock())->users = std::numeric_limits<std::uint64_t>::max();
  // At the largest 64-bit value one more would wrap to 0 and make a runtime in use look idle. The
  // use is granted and the count stays at its maximum.
  auto saturated = RuntimeMutationCoordinator::try_begin_use(coordinator);
  ASSERT_TRUE(saturated);
  EXPECT_EQ((*coordinator->inner.lock())->users, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kivo::app::voice_layers_test
