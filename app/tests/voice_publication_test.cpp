// Voice publication: the commit against the lease, what a publication changes, the two ways a
// chain enters the live slot, and an RVC activation's lookup failures.

#include "app/live/voice_controls/voice_publication.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_session/live_chains.h"
#include "app/tests/control_test_support.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app::voice_publication_test {
namespace {

using namespace control_testing;

// gtest builds a new fixture object for each test, so what the tests share is the helpers and not
// the state of these members. A test takes a lease, hands it with a publication to the commit, and
// then reads the result back through the live voice's state, the id of the chain in the live slot
// and the owner of the switch slot.
class VoicePublicationTest : public ::testing::Test {
 protected:
  // TearDown runs even when a failed ASSERT ended the test early, so the slot poisoned by
  // AnUnusableSlotRefusesTheCommit gets here on every path.
  void TearDown() override { heal_slot(*live_->state().switching); }

  VoiceSwitchLease take_lease() {
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    // ASSERT can't be used in a function that returns a value, so this check doesn't stop the
    // test. Call the helper only while the slot has no owner, because the next line takes the
    // lease out of the result.
    EXPECT_TRUE(lease);
    return std::move(*lease);
  }
  static VoicePublication select_preset(dsp::EffectChain chain) {
    VoicePublication publication;
    publication.effect_layer = LayerMode::kSelect;
    // The first text ends up as the live voice id and the last one as the active preset key, which
    // is why they are spelled differently: a mix-up of the two would show.
    publication.dsp = PublishedDsp{"warm-room", std::move(chain), StereoSettings{20.0f, 0.5f, true}, "Warm Room"};
    return publication;
  }
  // The id tells which chain occupies the slot, so a swap can be checked without comparing
  // effects. The lock is a temporary and is released before the caller goes on, so audio can be
  // processed right after.
  std::uint64_t live_chain_id() { return live_->state().live_effect_chain->lock()->id(); }
  // Free means that no owner is recorded. A commit has to end in this state whether it published
  // or was refused, or the next acquire would be turned away.
  bool slot_is_free() { return !(*live_->state().switching->voice_switch_slot->lock())->owner; }

  // Members are initialized in the order they are declared: the clock call runs first, and the lab
  // workspace has to exist before the live voice that is built on it.
  const base::Clock* clock_ = &control_state_at_launch();
  std::shared_ptr<LabWorkspace> lab_ = std::make_shared<LabWorkspace>();
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice(lab_);
};

TEST_F(VoicePublicationTest, ASelectedPresetBecomesTheLiveVoice) {
  // Each setting starts at the opposite of what the commit should leave: effects off, selector at
  // 1 and a lab preview present. A commit that skipped one of them would fail the matching check
  // below.
  live_->state().dsp_effects_enabled->store(false);
  live_->state().engine.effect_chain_selector->store(1);
  *lab_->hold_preview() = LabPreview{};
  dsp::EffectChain chain = gain_chain();
  // Read before the move, since the chain is handed over to the publication and then to the live
  // slot.
  const std::uint64_t chain_id = chain.id();
  VoicePublication publication = select_preset(std::move(chain));
  publication.combination = "c1";
  ASSERT_TRUE(commit_pending_voice_activation(*live_, take_lease(), std::move(publication)));
  EXPECT_EQ(live_chain_id(), chain_id);
  EXPECT_TRUE(live_->state().dsp_effects_enabled->load());
  EXPECT_FALSE(live_->state().passthrough_active->load());
  EXPECT_EQ(live_->state().engine.effect_chain_selector->load(), 0u);
  EXPECT_FALSE(live_->is_lab_preview_running());
  EXPECT_EQ(*hold(*live_->state().live_voice_id), "warm-room");
  EXPECT_EQ(*hold(live_->state().active_effect_preset_key), "Warm Room");
  EXPECT_EQ(live_->state().library_voice->combination(), "c1");
  EXPECT_EQ(hold(live_->state().live_stereo_settings)->delay_ms, 20.0f);
  EXPECT_TRUE(live_->state().stereo_output.enabled->load());
  // The delay is stored in tenths of a millisecond: 20.0 ms becomes 200.
  EXPECT_EQ(live_->state().stereo_output.delay_tenths_ms->load(), 200u);
  EXPECT_TRUE(slot_is_free());
}

TEST_F(VoicePublicationTest, ASupersededPublicationChangesNothing) {
  // The order makes this lease stale: it is taken first, and the layer change then begins on the
  // same slot. The result of that change doesn't outlive its braces, so it isn't what holds the
  // slot during the commit.
  VoiceSwitchLease lease = take_lease();
  { ASSERT_TRUE(begin_layer_change(*live_->state().switching->voice_switch_slot)); }
  const std::uint64_t before = live_chain_id();
  VoicePublication publication = select_preset(gain_chain());
  // A pitch of 5 makes a partly applied publication visible, as the live pitch must still be 0
  // after the refusal.
  publication.tuning = VoiceTuning{5, 100};
  auto committed = commit_pending_voice_activation(*live_, std::move(lease), std::move(publication));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), VoiceSwitchRefusal::kCancelled);
  EXPECT_EQ(live_chain_id(), before);
  EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 0);
  EXPECT_TRUE(slot_is_free());

  // A cleared client flag is a superseded switch too.
  VoiceSwitchLease flagged = take_lease();
  // The flag is already false when it is attached. No layer change has touched this lease, so the
  // refusal can come from the flag alone.
  flagged.attach_validity(std::make_shared<std::atomic<bool>>(false));
  committed = commit_pending_voice_activation(*live_, std::move(flagged), select_preset(gain_chain()));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), VoiceSwitchRefusal::kCancelled);
  EXPECT_TRUE(slot_is_free());
}

TEST_F(VoicePublicationTest, AnUnusableSlotRefusesTheCommit) {
  VoiceSwitchLease lease = take_lease();
  // The lease must be taken before this, because take_lease expects a working slot. The commit
  // then answers kUnavailable, which callers can tell apart from the kCancelled of a superseded
  // switch.
  poison_slot(*live_->state().switching);
  auto committed = commit_pending_voice_activation(*live_, std::move(lease), select_preset(gain_chain()));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), VoiceSwitchRefusal::kUnavailable);
  EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
}

TEST_F(VoicePublicationTest, KeepStillReplacesTheCombinationAndRecomputesPassthrough) {
  // The publication below carries no combination, and the commit writes that absence too: "old"
  // has to go, not stay as a leftover of the previous voice.
  live_->state().library_voice->set_combination("old");
  live_->state().ai_processing_enabled->store(true);
  // Passthrough contradicts AI processing, which is on. The commit has to work the flag out again
  // from the layers, even though it changes neither of them.
  live_->state().passthrough_active->store(true);
  ASSERT_TRUE(commit_pending_voice_activation(*live_, take_lease(), VoicePublication{}));
  EXPECT_FALSE(live_->state().library_voice->combination());
  EXPECT_FALSE(live_->state().passthrough_active->load());
}

TEST_F(VoicePublicationTest, TuningAndAiOffAreApplied) {
  // Both layers and the pipeline's own RVC switch start on, so each "off" below is a real change.
  live_->state().ai_processing_enabled->store(true);
  hold(live_->state().pipeline->voice_pipeline_settings)->rvc_enabled = true;
  live_->state().dsp_effects_enabled->store(true);
  VoicePublication publication;
  publication.effect_layer = LayerMode::kOff;
  publication.tuning = VoiceTuning{3, -50};
  publication.ai_off = true;
  ASSERT_TRUE(commit_pending_voice_activation(*live_, take_lease(), std::move(publication)));
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 3);
  // The pitch lives in two places, the live parameters and the pipeline settings, and the commit
  // has to bring both to 3.
  EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->pitch_shift, 3);
  EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, -50);
  EXPECT_FALSE(live_->state().ai_processing_enabled->load());
  EXPECT_FALSE(hold(live_->state().pipeline->voice_pipeline_settings)->rvc_enabled);
  EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
  // With the AI and the effect layer both off nothing is left to process the voice, so passthrough
  // comes on.
  EXPECT_TRUE(live_->state().passthrough_active->load());
}

TEST_F(VoicePublicationTest, AGraphIsSwappedInAndAFlatChainReplaced) {
  dsp::EffectChain graph = macro_chain({{"level", 0, 0.25f}});
  const std::uint64_t graph_id = graph.id();
  // A graph whose effects are the same as the running ones is swapped in: the slot takes its id.
  apply_preset_to_daze_graph(*live_, std::move(graph), true);
  EXPECT_EQ(live_chain_id(), graph_id);
  dsp::EffectChain flat = gain_chain();
  const std::uint64_t flat_id = flat.id();
  apply_preset_to_daze_graph(*live_, std::move(flat), true);
  EXPECT_EQ(live_chain_id(), flat_id);
  // One effect shows that the flat chain took the place of the graph and wasn't added to it.
  EXPECT_EQ(live_->state().live_effect_chain->lock()->effects().size(), 1u);
  // An empty chain is a valid replacement: the slot then holds a chain without effects.
  replace_daze_graph(*live_, dsp::EffectChain());
  EXPECT_TRUE(live_->state().live_effect_chain->lock()->effects().empty());
}

// A graph of one gain at `gain_db`, compiled for the live rate.
dsp::EffectChain gain_graph(double gain_db) {
  // Doubled braces are fmt's escape for one literal brace. The single pair after "gain_db" is the
  // placeholder that receives the gain.
  const std::string text = fmt::format(R"({{
    "schema": "kivo-live:dsp-preset", "schema_version": 3, "document_id": "gain-graph", "revision": 1,
    "metadata": {{"name": "G"}}, "compatibility": {{"minimum_app_version": "1.4.0", "required_effects": ["gain"]}},
    "graph": {{"root": "chain", "nodes": [{{"kind": "serial", "id": "chain", "children": ["level"]}},
      {{"kind": "effect", "id": "level", "type": "gain", "params": {{"gain_db": {}}}}}]}}}})",
                                       gain_db);
  auto document = dsp::DspPresetDocumentV2::deserialize(base::json::parse(text).value());
  EXPECT_TRUE(document) << document.error();
  auto chain = compile_daze_voice_graph(*document);
  EXPECT_TRUE(chain) << chain.error();
  // A failed compile has been recorded by the EXPECT above. The empty chain only gives the
  // function something to return.
  return chain ? std::move(*chain) : dsp::EffectChain();
}

TEST_F(VoicePublicationTest, PublishingAGraphWhileTheVoiceRunsSilencesNoBlock) {
  constexpr std::uint32_t kRate = 48000;
  // 480 samples at 48 kHz are 10 ms, or ten whole periods of the 1 kHz tone. Each block of the
  // unchanged tone therefore has the same RMS, 0.25 / sqrt(2), about 0.177, and levels can be
  // compared block by block.
  constexpr std::size_t kBlock = 480;
  replace_daze_graph(*live_, gain_graph(0.0));
  live_->state().dsp_effects_enabled->store(true);
  // Kept outside the lambda so the tone runs on without a jump from block to block and across the
  // switch.
  std::size_t phase = 0;
  // One 10 ms block of a 1 kHz tone at 0.25 through the running chain, as the audio thread runs it.
  const auto block_rms = [&] {
    std::vector<float> block(kBlock);
    for (float& sample : block) {
      sample = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(phase++) / kRate));
    }
    live_->state().live_effect_chain->lock()->process_in_place(block, kRate);
    double energy = 0.0;
    for (const float sample : block) energy += static_cast<double>(sample) * sample;
    return std::sqrt(energy / kBlock);
  };
  // 200 ms of audio lets the chain settle before the reference level is taken.
  for (int i = 0; i < 20; ++i) block_rms();
  const double before = block_rms();
  ASSERT_TRUE(commit_pending_voice_activation(*live_, take_lease(), select_preset(gain_graph(-12.0))));
  double after = 0.0;
  for (int i = 0; i < 50; ++i) {
    after = block_rms();
    // At -12 dB a block should measure about 0.177 * 0.25 = 0.044, so 0.01 leaves room for a
    // transition but catches a block that dropped out.
    ASSERT_GT(after, 0.01) << "block " << i << " after the switch is silent";
  }
  // By now `after` is the last of 50 blocks, half a second past the switch, so the new gain is
  // compared once settled.
  EXPECT_NEAR(20.0 * std::log10(after / before), -12.0, 0.5);
}

// A flat chain of one gain at `gain_db`.
dsp::EffectChain flat_gain_chain(float gain_db) {
  dsp::EffectChain chain = gain_chain();
  EXPECT_TRUE(chain.effects().front()->set_param("gain_db", gain_db));
  return chain;
}

// A preset applied while the effect layer of a running session is off comes in when the layer
// plays from the voice heard without it: a pitch shifter's 2048 samples of latency are the input itself, not silence.
TEST_F(VoicePublicationTest, APresetAppliedWithTheEffectsOffComesInWithoutItsLatencysSilence) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kBlock = 480;
  dsp::EffectChain chain;
  chain.add_effect(dsp::create_effect("pitch_shift"));
  ASSERT_TRUE(chain.effects().front()->set_params(base::json::parse(R"({"semitones": -4.0})").value()));
  // The test needs a latency longer than a block. 2048 samples are about 43 ms, so a chain that
  // started cold would output silence for more than four blocks.
  ASSERT_GT(chain.effects().front()->latency_samples(), kBlock);
  // Stands in for a running session while the preset is applied. No audio thread is started here;
  // the test feeds the chain itself.
  live_->state().audio_running->store(true);
  apply_preset_to_daze_graph(*live_, std::move(chain), false);
  live_->state().audio_running->store(false);
  std::size_t phase = 0;
  const auto tone_block = [&] {
    std::vector<float> block(kBlock);
    for (float& sample : block) {
      sample = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(phase++) / kRate));
    }
    return block;
  };
  // The session hears the voice through the chain while the layer is off (100 ms of it here).
  for (int b = 0; b < 10; ++b) live_->state().live_effect_chain->lock()->hear(tone_block(), kRate);
  for (int b = 0; b < 20; ++b) {
    std::vector<float> block = tone_block();
    live_->state().live_effect_chain->lock()->process_in_place(block, kRate);
    // Every 5 ms of the first 200 ms carries the tone.
    for (std::size_t at = 0; at < kBlock; at += kBlock / 2) {
      float peak = 0.0f;
      for (std::size_t i = at; i < at + kBlock / 2; ++i) peak = std::max(peak, std::fabs(block[i]));
      // The limit is a fifth of the tone's 0.25 amplitude. EXPECT lets the loop go on, so a
      // failure lists each hole with its place.
      EXPECT_GT(peak, 0.05f) << "a hole in block " << b << " at " << at;
    }
  }
}

TEST_F(VoicePublicationTest, ReplacingTheHeardLiveChainLeavesNoStepInTheOutput) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kBlock = 480;
  constexpr double kAmplitude = 0.25;
  constexpr double kToneHz = 1000.0;
  // The largest sample-to-sample change of the tone itself; a cut from the tone at full level to
  // the tone at -12 dB near a crest changes the output by about 0.19 between two samples.
  const double tone_step = kAmplitude * 2.0 * M_PI * kToneHz / kRate;
  struct Case {
    const char* name;
    // A function and not a ready chain, because the chain is moved into the live slot and each
    // case needs its own.
    dsp::EffectChain (*replacement)();
  };
  const Case cases[] = {
      {"graph", [] { return gain_graph(-12.0); }},
      {"flat chain", [] { return flat_gain_chain(-12.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a chain at -12 dB in the slot, so each case starts again from 0 dB.
    replace_daze_graph(*live_, gain_graph(0.0));
    live_->state().dsp_effects_enabled->store(true);
    std::vector<float> output;
    std::size_t phase = 0;
    // 10 ms blocks of a cosine, which is at its crest whenever a block starts, through the running
    // chain as the audio thread runs it.
    const auto run_blocks = [&](int count) {
      for (int i = 0; i < count; ++i) {
        std::vector<float> block(kBlock);
        for (float& sample : block) {
          sample = static_cast<float>(kAmplitude *
                                      std::cos(2.0 * M_PI * kToneHz * static_cast<double>(phase++) / kRate));
        }
        live_->state().live_effect_chain->lock()->process_in_place(block, kRate);
        output.insert(output.end(), block.begin(), block.end());
      }
    };
    run_blocks(20);
    const std::size_t swapped_at = output.size();
    // The swap falls between two blocks, exactly where the cosine is at its crest. That is the
    // worst place for a hard cut, so a missing crossfade can't hide near a zero crossing.
    replace_daze_graph(*live_, c.replacement());
    run_blocks(20);

    double largest_step = 0.0;
    // Starting one block before the swap includes the joint itself, and `i - 1` stays in range
    // because 20 blocks came before. Going on to the end also catches a step at the close of a
    // transition.
    for (std::size_t i = swapped_at - kBlock; i < output.size(); ++i) {
      largest_step = std::max(largest_step, std::abs(static_cast<double>(output[i]) - output[i - 1]));
    }
    // The limit is about 0.039: a little above the tone's own 0.033 and far below the 0.19 of a
    // hard cut.
    EXPECT_LT(largest_step, 1.2 * tone_step);
    double energy = 0.0;
    for (std::size_t i = output.size() - kBlock; i < output.size(); ++i) {
      energy += static_cast<double>(output[i]) * output[i];
    }
    // The last block's RMS is compared with that of the input tone, amplitude / sqrt(2). This
    // proves that the new chain really took over, since a swap that did nothing would pass the
    // step check.
    EXPECT_NEAR(20.0 * std::log10(std::sqrt(energy / kBlock) / (kAmplitude / std::sqrt(2.0))), -12.0, 0.5);
    live_->state().dsp_effects_enabled->store(false);
  }
}

TEST_F(VoicePublicationTest, AnUnknownRvcVoiceLeavesThePreviousVoice) {
  TempDataFolder folder;
  VoiceLibrary library;
  VoiceEntry entry;
  entry.id = "ana";
  entry.name = "Ana";
  // The entry is in the library but its file isn't created yet, so "ana" gets through the lookup
  // by id and fails at the model file.
  entry.model_path = "ana/missing.onnx";
  library.voices.push_back(entry);
  ASSERT_TRUE(save_voice_library(library, voice_library_path(folder.paths())));
  VoiceLoadContext context{{}, folder.paths(), {}};
  const std::uint64_t before = live_chain_id();

  // This publication carries a chain, so the unchanged chain id below also shows that a failed
  // lookup publishes nothing.
  auto unknown = activate_selected_rvc_voice(*live_, *clock_, context, "nobody", select_preset(gain_chain()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Voice not found: nobody");
  auto missing = activate_selected_rvc_voice(*live_, *clock_, context, "ana", VoicePublication{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Model file not found: ")) << missing.error();
  // The temporary folder makes up the start of the path, so only its end can be compared.
  EXPECT_TRUE(missing.error().ends_with("ana/missing.onnx")) << missing.error();
  EXPECT_EQ(live_chain_id(), before);
  EXPECT_TRUE(slot_is_free());

  // A slot held by another switch refuses an activation that brings no lease.
  auto held = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(held);
  fs::create_directories(voices_dir(folder.paths()) / "ana");
  // With the file in place the missing-model error can't answer first. The stream is a temporary,
  // so the file is closed at the end of this statement, before the activation looks for it.
  std::ofstream(voices_dir(folder.paths()) / "ana" / "missing.onnx") << "model";
  auto busy = activate_selected_rvc_voice(*live_, *clock_, context, "ana", VoicePublication{});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kVoiceActivationBusyText);
}

}  // namespace
}  // namespace kivo::app::voice_publication_test
