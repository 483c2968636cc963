// The real-time processing state: building from the session's handles, latency and jitter modes,
// the output path reset, playback horizons and the effect hooks.

#include "kivo-audio/realtime_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "kivo-base/clock.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::realtime_state_test {
namespace {

namespace pa = platform::audio;
using testing::VirtualRigTest;

// Wraps a value in a shared atomic, the form in which the handles take their settings. A test that
// keeps a copy of the pointer can change the setting after the state is built. Integer settings
// need the type spelled out, as in cell<std::uint8_t>(1), because a bare literal would deduce int
// and give a different Cell type.
template <class T>
Cell<T> cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

class RealtimeStateTest : public VirtualRigTest {
 protected:
  // Fills in just the block size and the clock; the other handles stay at their defaults, so a
  // test sets those it is about. The state gets a pointer to the fixture's clock, not a copy.
  RealtimeStateHandles handles() {
    RealtimeStateHandles h;
    h.config.block_size = 8000;
    h.clock = &clock_;
    return h;
  }

  // Registers a 48 kHz float device and puts a started stream for it in the slot, replacing a
  // stream already there. The lock is a temporary, released at the end of the statement, so
  // callers can lock the slot again at once.
  void install(Locked<std::optional<PlaybackStream>>& slot, const std::string& name, std::uint16_t channels = 1) {
    add_output(name, 48000, channels, pa::SampleFormat::kF32);
    slot.lock()->emplace(started_output(name));
  }

  // The stream's generation goes up by one with each flush the tests below provoke, so comparing
  // two readings tells whether a call flushed the output. The slot must hold a stream, since the
  // optional is dereferenced unchecked.
  static std::uint64_t generation(Locked<std::optional<PlaybackStream>>& slot) {
    return (*slot.lock())->cells.playback_generation->load();
  }
  // The three targets share one atomic in packed form, so one load gives a matching set.
  static PlaybackFillTargets targets(Locked<std::optional<PlaybackStream>>& slot) {
    return PlaybackFillTargets::unpack((*slot.lock())->cells.fill_targets->load());
  }

  // A fixture member outlives the states built inside a test body, which keeps the pointer given
  // out by handles() valid.
  base::ManualClock clock_;
};

TEST_F(RealtimeStateTest, BuildTakesTheSessionsCellsAndSettings) {
  // Setting codes 0 to 2 map to the three modes; the unknown code 7 must fall back to
  // kConservative and not to kOff.
  const struct {
    std::uint8_t setting;
    JitterMode want;
  } jitter_cases[] = {{0, JitterMode::kOff}, {1, JitterMode::kConservative}, {2, JitterMode::kAggressive},
                      {7, JitterMode::kConservative}};
  for (const auto& c : jitter_cases) {
    SCOPED_TRACE(static_cast<int>(c.setting));
    // The handles are moved into the state, so each round needs a fresh set.
    RealtimeStateHandles h = handles();
    h.jitter_mode_setting = cell<std::uint8_t>(c.setting);
    auto state = build_realtime_state(std::move(h));
    EXPECT_EQ(state->jitter_mode.load(), c.want);
    EXPECT_EQ(state->jitter.lock()->mode, c.want);
  }

  // The second half gives values that differ from one another, so that two fields swapped on the
  // way into the state would show.
  RealtimeStateHandles h = handles();
  h.config = MarlquistConfig{.block_size = 4800, .extra_samples = 8000, .crossfade_samples = 2000,
                             .target_sample_rate = 32000, .capture_drift_compensation = true};
  h.monitor_drift_compensation_setting = cell(true);
  h.processing_stats = std::make_shared<RealtimeLoadStats>();
  h.primary_latency = std::make_shared<LatencyRecorder>();
  h.widener.enabled = cell(true);
  h.output_rms = cell<std::uint32_t>(7);
  h.stereo_output_switch = cell(true);
  // These pointers are copied before h is moved from. Comparing them afterwards shows that the
  // state uses the session's own objects and has not made new ones.
  const auto stats = h.processing_stats;
  const auto latency = h.primary_latency;
  const auto widener = h.widener.enabled;
  const auto rms = h.output_rms;
  auto state = build_realtime_state(std::move(h));

  EXPECT_EQ(state->processing_stats, stats);
  EXPECT_EQ(state->primary_latency, latency);
  EXPECT_EQ(state->widener_settings.enabled, widener);
  EXPECT_EQ(state->output_rms, rms);
  EXPECT_TRUE(state->stereo_output->load());
  EXPECT_TRUE(state->monitor_drift_compensation.load());
  // With compensation on, the monitor resampler may stray from its nominal ratio by a factor of at
  // most 1.001, that is 0.1 percent.
  EXPECT_DOUBLE_EQ(state->monitor_resampler.lock()->max_drift_ratio(), 1.001);
  EXPECT_EQ(*state->latency_mode.lock(), OutputLatencyMode{});
  // No volume or rate was handed in, so from here the expected values are the state's own
  // defaults.
  EXPECT_EQ(state->output_volume_percent->load(), 100u);
  EXPECT_EQ(state->monitor_volume_percent->load(), 100u);
  EXPECT_EQ(state->capture_rate, 48000u);
  EXPECT_EQ(state->output_rate, 48000u);
  EXPECT_EQ(*state->monitor_rate.lock(), 48000u);
  EXPECT_EQ(state->pipeline_config.min_buffer_samples, 6144u);
  const RealtimeShared& shared = *state->shared;
  EXPECT_EQ(shared.block_size.load(), 4800u);
  EXPECT_EQ(shared.extra_samples.load(), 8000u);
  EXPECT_EQ(shared.crossfade_samples.load(), 2000u);
  EXPECT_EQ(shared.model_sample_rate.load(), 32000u);
  EXPECT_TRUE(shared.capture_drift_compensation.load());
  EXPECT_EQ(shared.processing_time_us.size(), 12u);
  EXPECT_EQ(shared.capture_read_wait_us.size(), 10u);
  EXPECT_FALSE(state->mono_effect_hook.lock()->has_value());  // no chain handles given
}

// The steps build on one another: each starts from the mode the previous one left, and the
// generations are counted from a single starting value.
TEST_F(RealtimeStateTest, LatencyModeChangesRepublishTargetsOnlyWhenTheyDiffer) {
  auto state = build_realtime_state(handles());
  install(state->primary_output, "Primary");
  install(state->monitor_output, "Monitor");
  (*state->primary_output.lock())->pushed_position = 777;

  std::uint64_t resampler_generation = state->monitor_resampler.lock()->generation();
  // Compares with the generation seen at the last call and then moves that baseline on, so each
  // call judges just the step before it. It asks for a difference and not for plus one, which
  // leaves open how far a reset advances the counter.
  auto expect_resampler_reset = [&](bool want) {
    const std::uint64_t now = state->monitor_resampler.lock()->generation();
    EXPECT_EQ(now != resampler_generation, want);
    resampler_generation = now;
  };

  const std::uint64_t primary_before = generation(state->primary_output);
  set_output_latency_mode(*state, OutputLatencyMode::conversion_block(8000));
  // The window counts samples at 16 kHz: 8000 of them are 24000 frames at 48 kHz, and the last
  // target is one and a half times that, 36000.
  EXPECT_EQ(targets(state->primary_output), (PlaybackFillTargets{24000, 0, 36000}));
  EXPECT_EQ(targets(state->monitor_output), (PlaybackFillTargets{24000, 0, 36000}));
  EXPECT_EQ(generation(state->primary_output), primary_before + 1);
  // The flush takes the stream's pushed position, set to 777 above, as its mark.
  EXPECT_EQ((*state->primary_output.lock())->cells.flush_position->load(), 777u);
  expect_resampler_reset(true);

  // Traces in this body stay active until the test ends, so a failure in a late step prints the
  // earlier descriptions as well, newest first.
  SCOPED_TRACE("equal mode: nothing happens");
  set_output_latency_mode(*state, OutputLatencyMode::conversion_block(8000));
  EXPECT_EQ(generation(state->primary_output), primary_before + 1);
  expect_resampler_reset(false);

  SCOPED_TRACE("back to Default: flushed again");
  set_output_latency_mode(*state, OutputLatencyMode{});
  EXPECT_EQ(targets(state->primary_output), (PlaybackFillTargets{960, 0, 1440}));
  EXPECT_EQ(generation(state->primary_output), primary_before + 2);
  expect_resampler_reset(true);

  // 320 samples at 16 kHz are 960 frames at 48 kHz, which is Default's first target. The flush
  // depends on the targets, while the resampler reset depends on the mode itself, and the mode did
  // change.
  SCOPED_TRACE("a window of 320 gives Default's targets: no flush, resampler still reset");
  set_output_latency_mode(*state, OutputLatencyMode::conversion_block(320));
  EXPECT_EQ(generation(state->primary_output), primary_before + 2);
  expect_resampler_reset(true);

  // A million samples would be 3,000,000 frames, more than the packed field holds. Both targets
  // stop at 2097151, the largest 21-bit number, and do not wrap into a small one.
  SCOPED_TRACE("a very long window saturates");
  set_output_latency_mode(*state, OutputLatencyMode::conversion_block(1'000'000));
  EXPECT_EQ(targets(state->primary_output), (PlaybackFillTargets{2097151, 0, 2097151}));
}

TEST_F(RealtimeStateTest, JitterModeChangesRestartTheRecordAndRefreshTargets) {
  auto state = build_realtime_state(handles());
  install(state->primary_output, "Primary");
  set_output_latency_mode(*state, OutputLatencyMode::conversion_block(8000));
  // Two made-up latencies serve as a marker: whether they are still there tells if the record was
  // restarted.
  state->jitter.lock()->latencies.assign({1000, 2000});
  const std::uint64_t before = generation(state->primary_output);

  // Setting kOff here changes nothing: the record keeps both entries and the output is not
  // flushed.
  set_jitter_mode(*state, JitterMode::kOff);
  EXPECT_EQ(state->jitter.lock()->latencies.size(), 2u);
  EXPECT_EQ(generation(state->primary_output), before);

  set_jitter_mode(*state, JitterMode::kAggressive);
  EXPECT_TRUE(state->jitter.lock()->latencies.empty());
  EXPECT_EQ(state->jitter.lock()->mode, JitterMode::kAggressive);
  // The first target stays at the window's 24000 frames, while the last grows from 36000 to 60000,
  // one more window. The targets differ, so the output is flushed once.
  EXPECT_EQ(targets(state->primary_output), (PlaybackFillTargets{24000, 0, 60000}));
  EXPECT_EQ(generation(state->primary_output), before + 1);
}

TEST_F(RealtimeStateTest, MonitorDriftCompensationRebuildsOnlyOnChange) {
  auto state = build_realtime_state(handles());
  // One recorded sample gives the drift record a level, which shows below whether a call threw the
  // record away.
  state->monitor_drift.lock()->record_sample(100);
  set_monitor_drift_compensation(*state, false);
  EXPECT_EQ(state->monitor_drift.lock()->level_count(), 1u);

  set_monitor_drift_compensation(*state, true);
  EXPECT_EQ(state->monitor_drift.lock()->level_count(), 0u);
  EXPECT_DOUBLE_EQ(state->monitor_resampler.lock()->max_drift_ratio(), 1.001);
  // Switching on starts from the neutral factor 1.0. Switched off, the factor reads 0.0 and not
  // 1.0, so it must not be taken for a ratio in that state.
  EXPECT_DOUBLE_EQ(state->monitor_resampler.lock()->drift_factor(), 1.0);

  set_monitor_drift_compensation(*state, false);
  EXPECT_DOUBLE_EQ(state->monitor_resampler.lock()->max_drift_ratio(), 0.0);
  EXPECT_DOUBLE_EQ(state->monitor_resampler.lock()->drift_factor(), 0.0);
}

// Stereo output is active when it is wanted and at least one output in use has two channels; a
// stereo monitor counts only while it is enabled.
TEST_F(RealtimeStateTest, StereoOutputNeedsASideRing) {
  const struct {
    const char* name;
    bool stereo_wanted;
    std::uint16_t primary_channels;   // 0: no primary output
    bool monitor_enabled;
    std::uint16_t monitor_channels;   // 0: no monitor output
    bool want;
  } cases[] = {
      {"not wanted", false, 2, false, 0, false},
      {"stereo primary", true, 2, false, 0, true},
      {"mono primary, monitor disabled", true, 1, false, 2, false},
      {"mono primary, stereo monitor enabled", true, 1, true, 2, true},
      {"no outputs", true, 0, true, 0, false},
  };
  // The rig lives through the whole loop, so the running number gives every device its own name:
  // the mono primary cases install P2 with M3, then P4 with M5.
  int device = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = build_realtime_state(handles());
    state->stereo_output->store(c.stereo_wanted);
    if (c.primary_channels > 0) install(state->primary_output, "P" + std::to_string(device++), c.primary_channels);
    if (c.monitor_channels > 0) install(state->monitor_output, "M" + std::to_string(device++), c.monitor_channels);
    state->monitor_enabled->store(c.monitor_enabled);
    EXPECT_EQ(stereo_output_active(*state), c.want);
  }
}

TEST_F(RealtimeStateTest, ResetOutputPathClearsConversionStateAndFlushesOutputs) {
  auto state = build_realtime_state(handles());
  RealtimeShared& shared = *state->shared;
  shared.rolling_input.lock()->assign(100, 0.5f);
  shared.sola_buffer.lock()->assign(10, 0.5f);
  shared.pending_capture_samples.lock()->assign(10, 0.5f);
  shared.sola_ready = true;
  shared.silence_hold = 4;
  shared.pending_capture_since = 99;
  state->jitter_stats.had_block = true;
  std::vector<float> out;
  // A real conversion makes the capture resampler hold a converter, without which the
  // has_resampler check after the reset would prove nothing.
  ASSERT_TRUE(resample_block(*shared.capture_resampler.lock(), std::vector<float>(1000, 0.1f), 48000, 40000, out));
  // Both generations are read after the conversion, so a later difference can come only from the
  // reset.
  const std::uint64_t capture_generation = shared.capture_resampler.lock()->generation();
  const std::uint64_t passthrough_generation = shared.passthrough_resampler.lock()->generation();

  SCOPED_TRACE("no outputs");
  // With both output slots empty the reset must still clear the conversion state.
  reset_output_path(*state);
  EXPECT_TRUE(shared.rolling_input.lock()->empty());
  EXPECT_TRUE(shared.sola_buffer.lock()->empty());
  EXPECT_TRUE(shared.pending_capture_samples.lock()->empty());
  EXPECT_FALSE(shared.sola_ready.load());
  EXPECT_EQ(shared.silence_hold.load(), 0u);
  EXPECT_EQ(shared.pending_capture_since.load(), 0u);
  EXPECT_FALSE(state->jitter_stats.had_block.load());
  EXPECT_NE(shared.capture_resampler.lock()->generation(), capture_generation);
  EXPECT_FALSE(shared.capture_resampler.lock()->has_resampler());
  // The passthrough resampler, unused so far, keeps its generation.
  EXPECT_EQ(shared.passthrough_resampler.lock()->generation(), passthrough_generation);

  SCOPED_TRACE("with an output");
  install(state->primary_output, "Primary");
  {
    // The inner scope drops the lock before generation() and the reset need the same slot.
    auto primary = state->primary_output.lock();
    (*primary)->pushed_position = 500;
    (*primary)->cells.quiet_shave_request->store(30);
    (*primary)->cells.clock->requested_frames.store(1234);
    (*primary)->cells.clock->horizon_primed.store(true);
  }
  const std::uint64_t before = generation(state->primary_output);
  reset_output_path(*state);
  // This lock is held to the end of the test, so the generation is read through it below and not
  // with generation(), which would lock the slot again.
  auto primary = state->primary_output.lock();
  EXPECT_EQ((*primary)->cells.flush_position->load(), 500u);
  EXPECT_EQ((*primary)->cells.quiet_shave_request->load(), 0u);
  // The data horizon jumps to the frames requested so far, 1234, so nothing counts as queued ahead
  // of the device after a flush.
  EXPECT_EQ((*primary)->cells.clock->data_horizon.load(), 1234u);
  EXPECT_FALSE((*primary)->cells.clock->horizon_primed.load());
  EXPECT_EQ((*primary)->cells.playback_generation->load(), before + 1);
}

// Unlike a change of jitter mode, which empties the record, an output reset in conservative mode
// keeps all ten latencies and carries a target over.
TEST_F(RealtimeStateTest, ConservativeResetCarriesTheJitterTarget) {
  RealtimeStateHandles h = handles();
  h.jitter_mode_setting = cell<std::uint8_t>(1);
  auto state = build_realtime_state(std::move(h));
  for (int i = 0; i < 10; ++i) state->jitter.lock()->record_latency(std::chrono::milliseconds(100));
  reset_output_path(*state);
  auto jitter = state->jitter.lock();
  EXPECT_EQ(jitter->latencies.size(), 10u);
  EXPECT_TRUE(jitter->carried_target.has_value());
}

TEST_F(RealtimeStateTest, PlaybackHorizonsAdvanceByTheConvertedCount) {
  auto state = build_realtime_state(handles());
  install(state->primary_output, "Primary");
  install(state->monitor_output, "Monitor");
  // The horizon starts at 900, behind the 1000 frames already requested, so that the advance has
  // to catch up first.
  for (auto* slot : {&state->primary_output, &state->monitor_output}) {
    auto output = slot->lock();
    (*output)->cells.clock->requested_frames.store(1000);
    (*output)->cells.clock->data_horizon.store(900);
    (*output)->cells.clock->horizon_primed.store(true);
  }
  // One channel, so 300 samples are 300 frames, and they go to the primary alone.
  const std::vector<float> queued(300, 0.1f);
  push_playback_block(**state->primary_output.lock(), queued, std::nullopt, std::nullopt);

  advance_playback_horizons(*state, 160, 16000);  // 480 frames at 48 kHz
  advance_playback_horizons(*state, 160, 0);      // ignored
  // The stale 900 drops out: the count restarts at the 1000 requested plus the 300 queued, then
  // gains the 480 converted, 1780 in all.
  EXPECT_EQ((*state->primary_output.lock())->cells.clock->data_horizon.load(), 1000u + 300u + 480u);
  EXPECT_EQ((*state->monitor_output.lock())->cells.clock->data_horizon.load(), 900u);  // monitor not enabled

  state->monitor_enabled->store(true);
  // 441 samples at 44100 Hz last 10 ms, again 480 frames at 48 kHz. The monitor has nothing
  // queued, so it ends at 1480.
  advance_playback_horizons(*state, 441, 44100);
  EXPECT_EQ((*state->monitor_output.lock())->cells.clock->data_horizon.load(), 1000u + 480u);
}

TEST_F(RealtimeStateTest, EffectHooksRunTheSelectedChain) {
  // The services below capture both variables by reference, so the test can change the gains
  // between hook calls and read the drain count directly.
  int drains = 0;
  std::optional<ProtectionGains> gains = ProtectionGains{0.5f, 0.95f};
  RealtimeStateHandles h = handles();
  h.effects.hook_enabled = cell(false);
  h.effects.chain_selector = cell<std::uint64_t>(0);
  h.effects.live_chain = std::make_shared<ChainSlot>();
  h.effects.second_chain = std::make_shared<ChainSlot>();
  h.effects.protection_counters = std::make_shared<ProtectionGainCounters>();
  h.effects.services.drain_live_edits = [&drains](dsp::EffectChain&) { ++drains; };
  h.effects.services.take_protection_gains = [&gains](dsp::EffectChain&) { return gains; };
  const auto enabled = h.effects.hook_enabled;
  const auto selector = h.effects.chain_selector;
  const auto counters = h.effects.protection_counters;
  auto state = build_realtime_state(std::move(h));

  // A chain zeroes a block at a rate outside 8000..192000 Hz, which shows that it ran.
  constexpr std::uint32_t kRejectedRate = 1000;
  // Returns true when a chain ran. Each call uses a fresh nonzero block, so zeros from an earlier
  // run cannot be mistaken for a new one.
  auto run_mono = [&] {
    std::vector<float> block(4, 0.5f);
    (**state->mono_effect_hook.lock())(block, kRejectedRate);
    return block[0] == 0.0f;
  };
  EXPECT_FALSE(run_mono());
  EXPECT_EQ(drains, 0);

  enabled->store(true);
  EXPECT_TRUE(run_mono());
  EXPECT_EQ(drains, 1);
  // Selector 0 picks the live chain; 3 shows that a selector other than 1 also leads to the second
  // chain.
  selector->store(3);
  EXPECT_TRUE(run_mono());
  EXPECT_EQ(drains, 1);  // the second chain drains no edits

  std::vector<float> left(4, 0.5f);
  std::vector<float> right(4, 0.0f);
  (**state->stereo_effect_hook.lock())(left, right, 48000);
  gains = ProtectionGains{0.95f, 0.2f};
  (**state->stereo_effect_hook.lock())(left, right, 48000);
  gains.reset();
  (**state->stereo_effect_hook.lock())(left, right, 48000);
  // Three stereo calls ran, but the last had no gains and is not counted; the earlier mono runs at
  // the rejected rate add nothing either. Of the pairs 0.5/0.95 and 0.95/0.2, each gain falls
  // below 0.9 once, and the smallest first gain, 0.5, is stored as 500 thousandths.
  EXPECT_EQ(counters->blocks.load(), 2u);
  EXPECT_EQ(counters->first_gain_below_0_9.load(), 1u);
  EXPECT_EQ(counters->second_gain_below_0_9.load(), 1u);
  EXPECT_EQ(counters->min_first_gain_milli.load(), 500u);
}

TEST_F(RealtimeStateTest, NewOutputRatePreparesBothChainsFirst) {
  RealtimeStateHandles h = handles();
  h.effects.hook_enabled = cell(true);
  h.effects.chain_selector = cell<std::uint64_t>(0);
  h.effects.live_chain = std::make_shared<ChainSlot>();
  h.effects.second_chain = std::make_shared<ChainSlot>();
  const auto live = h.effects.live_chain;
  const auto second = h.effects.second_chain;
  auto state = build_realtime_state(std::move(h));
  // Zero means that no rate has been prepared yet.
  EXPECT_EQ(live->lock()->prepared_rate(), 0u);

  set_output_rate(*state, 96000);
  EXPECT_EQ(state->output_rate, 96000u);
  EXPECT_EQ(live->lock()->prepared_rate(), 96000u);
  // The selector still points at the live chain, yet the second is prepared too, so a later switch
  // finds it ready for the new rate.
  EXPECT_EQ(second->lock()->prepared_rate(), 96000u);

  // Without chain handles there is nothing to prepare, and the rate must be taken over all the
  // same.
  auto without_chains = build_realtime_state(handles());
  set_output_rate(*without_chains, 44100);
  EXPECT_EQ(without_chains->output_rate, 44100u);
}

TEST_F(RealtimeStateTest, PreprocessorFollowsTheMirroredSettings) {
  auto state = build_realtime_state(handles());
  RealtimeShared& shared = *state->shared;
  // Storing the code changes only the mirrored setting; the sync call then brings the preprocessor
  // in line with it, here to the WebRtc backend.
  shared.preprocessing_settings.backend_code = 2;
  sync_preprocessor_settings(shared);
  EXPECT_EQ(shared.preprocessor.lock()->backend(), NoiseSuppressionBackend::WebRtc);
}

}  // namespace
}  // namespace kivo::audio::realtime_state_test
