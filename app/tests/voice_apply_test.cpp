// Applying a voice target to the live engine over a data folder with small user presets and saved
// combinations: the busy refusals, the combination's pitch range, the layers a combination keeps or
// switches off, the stereo settings of a graph preset, and a selection overtaken by a newer change.

#include "app/live/voice_controls/voice_apply.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/tests/command_test_support.h"
#include "preset_test_support.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::app::voice_apply_test {
namespace {

namespace fs = std::filesystem;

// One id for each saved combination, alike but for the last digit. save_combination stores by id,
// so two combinations saved in the same test, such as kKeepEffects and kEffectsOff, must not share
// one.
constexpr std::string_view kTuned = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a41";
constexpr std::string_view kKeepEffects = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a42";
constexpr std::string_view kEffectsOff = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a43";
constexpr std::string_view kGraph = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a44";
constexpr std::string_view kSnapshot = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a45";

// Runs apply_dsp_chain_state against the fixture's live state. Starting audio and sending events
// are replaced by a counter and a list, so a test can tell what was asked for without a device or
// a window.
class VoiceApply : public testing::CommandTest {
 protected:
  // The base SetUp has to come first, because the lines after it already use live_ and the data
  // folder.
  void SetUp() override {
    CommandTest::SetUp();
    // An AI voice is refused while this flag is set, as the last test shows, so the tests start
    // with it cleared.
    live_->state().switching->voice_activation_busy.store(false);
    *hold(live_->state().live_stereo_settings) = StereoSettings{20.0f, 0.5f, true};
    // The stereo settings above (20 ms, width 0.5, on) differ in each value from what a graph
    // preset leaves (15 ms, width 1.0, off), so a test can see that they were written. The two
    // presets cover both kinds: a plain effect list and a graph.
    testing::write_file(user_dir() / "flat.json", testing::v1_text("flat-voice", 1, "Flat Voice"));
    testing::write_file(user_dir() / "graph.json", testing::graph_text("graph-voice", "Graph Voice"));
  }

  // The presets written here are looked up by id through paths_, so this folder must agree with
  // the one the code under test derives from those paths.
  fs::path user_dir() const { return folder_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1"; }

  // The callbacks capture the fixture, so a context must not outlive the test. The runtime member
  // is left unset here; the context that voice_apply_context builds does fill it.
  VoiceApplyContext context() {
    VoiceApplyContext made;
    made.clock = clock_;
    made.live = live_;
    made.paths = *paths_;
    made.events = [this](std::string name, base::json::Value) { events_.push_back(std::move(name)); };
    // Reports success without opening a device. Only the number of calls matters to the tests.
    made.start_audio = [this]() -> std::expected<std::string, std::string> {
      ++audio_starts_;
      return std::string("Audio passthrough started");
    };
    return made;
  }

  // Without a lease the call has to take the switch slot itself; with one, ownership moves into
  // the call. Tests that check the saved preset id pass from_control as true.
  std::expected<void, std::string> apply(VoiceTarget target, bool from_control = false,
                                         std::optional<VoiceSwitchLease> lease = std::nullopt) {
    return apply_dsp_chain_state(context(), target, std::move(lease), from_control);
  }

  // Saving under an id that exists replaces the earlier combination, which the snapshot test
  // relies on. A failed ASSERT returns from this helper only, so the calling test would carry on.
  void save_combination(SavedCombination combination) {
    auto saved = save_voice_controls(*paths_, [&](ControlsDocument& document) {
      document.combinations[combination.id] = combination;
    });
    ASSERT_TRUE(saved) << saved.error();
  }
  // Reads the whole config and writes it back with one value changed, so the other settings
  // survive. The new range reaches the apply through the file, not through live state.
  void set_pitch_range(std::int32_t range) {
    AppConfig config = read_app_config_locked(*paths_);
    config.voice.pitch_range_max = range;
    ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value());
  }

  // Tells whether the chain was replaced: the same id before and after a call means the old chain
  // is still running.
  std::uint64_t live_chain_id() { return live_->state().live_effect_chain->lock()->id(); }
  // A slot with no owner is free. Checking this after a call shows that the lease was given back
  // on that path; a leaked one would make later selections fail as busy.
  bool slot_is_free() { return !(*live_->state().switching->voice_switch_slot->lock())->owner; }
  // Reads the file again on each call, so it shows what was persisted and not a value held in
  // memory.
  std::optional<std::string> saved_preset_id() {
    return read_app_config_locked(*paths_).voice.active_voice_preset_id;
  }

  // Event names in the order they were sent; the payloads are dropped.
  std::vector<std::string> events_;
  int audio_starts_ = 0;
};

TEST_F(VoiceApply, APresetBecomesTheLiveVoiceStartsDeferredAudioAndTellsTheWindow) {
  // Marks audio as waiting to be started. The count of 1 further down shows that the apply starts
  // it, and does so once.
  live_->state().audio_start_deferred.store(true);
  ASSERT_TRUE(apply({VoiceTarget::Kind::kDsp, "flat-voice"}, true));
  // The id and the display name are kept apart: live_voice_id gets "flat-voice", the preset key
  // gets "Flat Voice".
  EXPECT_EQ(*hold(*live_->state().live_voice_id), "flat-voice");
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Flat Voice");
  EXPECT_TRUE(live_->state().dsp_effects_enabled->load());
  EXPECT_FALSE(live_->state().passthrough_active->load());
  EXPECT_FALSE(live_->state().live_effect_chain->lock()->effects().empty());
  EXPECT_EQ(saved_preset_id(), "flat-voice");
  EXPECT_EQ(audio_starts_, 1);
  EXPECT_EQ(events_, std::vector<std::string>{"control-state-changed"});
  EXPECT_TRUE(slot_is_free());
}

TEST_F(VoiceApply, RefusalsLeaveTheRunningVoiceAndReleaseTheLease) {
  struct Case {
    std::string_view name;
    VoiceTarget target;
    bool lab_preview = false;
    bool studio = false;
    std::string_view text;
  };
  // An empty id and one with a slash get the invalid-target text, while a well-formed id without a
  // voice gets the missing text, so the shape of an id is judged apart from its existence.
  const std::vector<Case> cases = {
      {"lab preview", {VoiceTarget::Kind::kDsp, "flat-voice"}, true, false, kVoiceChangeBusyText},
      {"studio", {VoiceTarget::Kind::kDsp, "flat-voice"}, false, true, kVoiceChangeBusyText},
      {"missing preset", {VoiceTarget::Kind::kDsp, "gone"}, false, false, kControlVoiceMissingText},
      {"empty id", {VoiceTarget::Kind::kDsp, ""}, false, false, kControlTargetInvalidText},
      {"slash in id", {VoiceTarget::Kind::kRvc, "a/b"}, false, false, kControlTargetInvalidText},
      {"missing combination", {VoiceTarget::Kind::kCombination, "nope"}, false, false, kControlCombinationMissingText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *lab_->hold_preview() = c.lab_preview ? std::optional<LabPreview>(LabPreview{}) : std::nullopt;
    // The fixture lasts for the whole loop, so the preview and the studio flag are both set on
    // each pass; otherwise the first two cases would make the later ones fail as busy.
    live_->state().studio_conversion_active->store(c.studio);
    const std::uint64_t before = live_chain_id();
    auto applied = apply(c.target, true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.text);
    EXPECT_EQ(live_chain_id(), before);
    EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
    EXPECT_TRUE(slot_is_free());
  }
  // Checked once after the loop, as these add up over the cases: a single event, audio start or
  // config write in one of them would show here.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(audio_starts_, 0);
  EXPECT_EQ(saved_preset_id(), std::nullopt);
}

TEST_F(VoiceApply, ACombinationsPitchMustFitTheSavedRange) {
  SavedCombination tuned{std::string(kTuned), "Tuned", {}, VoiceTuning{20, 50}, std::nullopt};
  // Switching the effects off means the combination needs no preset, which leaves its tuning as
  // the thing under test.
  tuned.selection.dsp.mode = LayerMode::kOff;
  save_combination(tuned);
  struct Case {
    std::int32_t range;
    bool applied;
  };
  // The tuning asks for a pitch of 20. With a range of 12 it does not fit and is refused; with 25
  // it fits and is applied.
  for (const Case c : {Case{12, false}, Case{25, true}, Case{24, false}}) {
    SCOPED_TRACE(c.range);
    set_pitch_range(c.range);
    // Back to 0 before each case, so that the 20 left by an applied case cannot be mistaken for a
    // change made by a refused one.
    live_->state().live_parameters->set(&LiveParameters::pitch_semitones, 0);
    auto applied = apply({VoiceTarget::Kind::kCombination, std::string(kTuned)});
    EXPECT_EQ(applied.has_value(), c.applied);
    if (!c.applied) {
      EXPECT_EQ(applied.error(), kCombinationPitchRangeText);
      EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 0);
    } else {
      // The pitch has two homes, the live parameters and the pipeline settings, and both must end
      // at 20.
      EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 20);
      EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->pitch_shift, 20);
      EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, 50);
      EXPECT_EQ(live_->state().library_voice->combination(), std::string(kTuned));  // the id, which the control state shows
    }
  }
}

TEST_F(VoiceApply, EffectsOffWithTheAiKeptRecordsAnEmptyChoiceAndKeepRecordsNothing) {
  // Puts a preset id in the config first. Without it, a choice that was kept and one that was
  // cleared would look the same.
  ASSERT_TRUE(apply({VoiceTarget::Kind::kDsp, "flat-voice"}, true));
  ASSERT_EQ(saved_preset_id(), "flat-voice");

  SavedCombination keep{std::string(kKeepEffects), "Keep", {}, std::nullopt, std::nullopt};
  // Only the AI layer is given a mode. The effects layer stays at its default, which the checks
  // below show to mean keep: the effects run on and the saved id is untouched.
  keep.selection.ai.mode = LayerMode::kOff;
  save_combination(keep);
  ASSERT_TRUE(apply({VoiceTarget::Kind::kCombination, std::string(kKeepEffects)}, true));
  EXPECT_TRUE(live_->state().dsp_effects_enabled->load());
  EXPECT_EQ(saved_preset_id(), "flat-voice");

  // The combination before this one switched the AI layer off, so it is set by hand to give the
  // next one something to keep.
  live_->state().ai_processing_enabled->store(true);
  SavedCombination off{std::string(kEffectsOff), "Off", {}, std::nullopt, std::nullopt};
  off.selection.dsp.mode = LayerMode::kOff;
  save_combination(off);
  ASSERT_TRUE(apply({VoiceTarget::Kind::kCombination, std::string(kEffectsOff)}, true));
  EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
  EXPECT_TRUE(live_->state().ai_processing_enabled->load());
  // With the effects off, the AI layer is still working, so the voice must not fall back to
  // passthrough.
  EXPECT_FALSE(live_->state().passthrough_active->load());
  // Off is a choice of its own and is saved as an empty id with dsp_enabled false. Keep leaves the
  // saved choice as it was.
  EXPECT_EQ(saved_preset_id(), std::nullopt);
  EXPECT_FALSE(read_app_config_locked(*paths_).voice.dsp_enabled);
}

TEST_F(VoiceApply, AGraphPresetFromACombinationStartsWithStereoOutputOff) {
  SavedCombination graph{std::string(kGraph), "Graph", {}, std::nullopt, std::nullopt};
  graph.selection.dsp = {LayerMode::kSelect, std::string("graph-voice")};
  save_combination(graph);
  ASSERT_TRUE(apply({VoiceTarget::Kind::kCombination, std::string(kGraph)}));
  const StereoSettings stereo = *hold(live_->state().live_stereo_settings);
  EXPECT_FALSE(stereo.enabled);
  EXPECT_EQ(stereo.delay_ms, 15.0f);
  EXPECT_EQ(stereo.width, 1.0f);
  // The output has its own switch beside the settings struct, and both have to be off.
  EXPECT_FALSE(live_->state().stereo_output.enabled->load());
  EXPECT_EQ(*hold(*live_->state().live_voice_id), "graph-voice");
  // The plan shows that the chain was built as a graph and not as a plain effect list.
  EXPECT_NE(live_->state().live_effect_chain->lock()->plan(), nullptr);
}

TEST_F(VoiceApply, ASnapshotEffectThatCannotBeMadeIsRefused) {
  // The combination names flat-voice but also carries its own copy of the effects. The live name
  // becomes "Snap", not "Flat Voice", so the snapshot wins over the selected preset.
  SavedCombination snapshot{std::string(kSnapshot), "Snap", {}, std::nullopt, SavedDsp{}};
  snapshot.selection.dsp = {LayerMode::kSelect, std::string("flat-voice")};
  snapshot.dsp_snapshot->preset.name = "Snap";
  // Takes the parameters from a freshly made effect, so this entry is one the factory can build.
  snapshot.dsp_snapshot->preset.effects.push_back(
      dsp::EffectConfig{std::nullopt, "gain", true, dsp::create_effect("gain")->params()});
  save_combination(snapshot);
  ASSERT_TRUE(apply({VoiceTarget::Kind::kCombination, std::string(kSnapshot)}));
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Snap");

  // The gain effect before it is still valid. One effect that cannot be made refuses the whole
  // snapshot; it is not skipped to play the rest.
  snapshot.dsp_snapshot->preset.effects.push_back(
      dsp::EffectConfig{std::nullopt, "no_such_effect", true, base::json::Value::object()});
  save_combination(snapshot);
  auto refused = apply({VoiceTarget::Kind::kCombination, std::string(kSnapshot)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kControlEffectUnavailableText);
}

TEST_F(VoiceApply, TwoRapidSelectionsTheFirstHoldsTheLeaseAndAnOvertakenOneIsDropped) {
  auto first = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(first);
  // No lease is passed, so this selection tries to take the slot itself and finds it held by the
  // first.
  auto second = apply({VoiceTarget::Kind::kDsp, "graph-voice"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kVoiceActivationBusyText);

  // A quick change stamps a newer generation while the first is being prepared.
  { ASSERT_TRUE(begin_layer_change(*live_->state().switching->voice_switch_slot)); }
  const std::uint64_t before = live_chain_id();
  // This lease was taken before the newer generation was stamped. Holding it is therefore not
  // enough: the apply must notice that it is out of date and end with the cancelled text, not the
  // busy one.
  auto overtaken = apply({VoiceTarget::Kind::kDsp, "flat-voice"}, false, std::move(*first));
  ASSERT_FALSE(overtaken);
  EXPECT_EQ(overtaken.error(), kVoiceActivationCancelledText);
  EXPECT_EQ(live_chain_id(), before);
  EXPECT_EQ(*hold(*live_->state().live_voice_id), std::nullopt);
  // The lease was moved into the call, so the call has to free the slot on the cancelled path too.
  EXPECT_TRUE(slot_is_free());
  EXPECT_TRUE(events_.empty());
}

TEST_F(VoiceApply, TheApplicationsContextReachesItsStatesAndEvents) {
  auto sink = std::make_shared<SessionEventSink>();
  // The prefix tells events that came through the registered sink from those recorded by the
  // fixture's own context.
  sink->emit = [this](std::string name, base::json::Value) { events_.push_back("sink " + name); };
  states_.add(typeid(SessionEventSink), "SessionEventSink", sink);
  const commands::AppHandle handle(nullptr, &states_);
  VoiceApplyContext made = voice_apply_context(handle);
  // These compare pointers: the context must refer to the running objects themselves, since
  // changes to copies would never reach the live voice.
  EXPECT_EQ(made.clock, clock_);
  EXPECT_EQ(made.live.get(), live_.get());
  EXPECT_EQ(made.runtime.get(), coordinator_.get());
  EXPECT_EQ(made.paths.roaming_data_dir(), paths_->roaming_data_dir());
  // Replaces only the audio start, so that no device is needed. The events still take the path
  // that voice_apply_context set up.
  made.start_audio = []() -> std::expected<std::string, std::string> { return std::string("started"); };
  ASSERT_TRUE(apply_dsp_chain_state(made, {VoiceTarget::Kind::kDsp, "graph-voice"}, std::nullopt, false));
  EXPECT_EQ(*hold(*live_->state().live_voice_id), "graph-voice");
  EXPECT_EQ(events_, std::vector<std::string>{"sink control-state-changed"});
}

TEST_F(VoiceApply, AnAiVoiceIsRefusedWhileAnotherLoads) {
  live_->state().switching->voice_activation_busy.store(true);
  auto refused = apply({VoiceTarget::Kind::kRvc, "voice-1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kVoiceActivationBusyText);
  // The flag belongs to the load in progress, so the refused call must leave it set, while the
  // switch slot has to be free again.
  EXPECT_TRUE(live_->state().switching->voice_activation_busy.load());
  EXPECT_TRUE(slot_is_free());
}

}  // namespace
}  // namespace kivo::app::voice_apply_test
