// The output block writer (mono and stereo forms, the effects entry points) and its helpers: the
// monitor volume, the monitor copy's alignment and the echo reference feed.

#include "kivo-audio/output_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/clock.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-audio/voice_handover.h"
#include "support/engine_output_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::output_writer_test {
namespace {

namespace pa = platform::audio;
using testing::EngineOutputRig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSubnormal = std::numeric_limits<float>::denorm_min();

void expect_samples(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 1e-6f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "sample " << i;
}

std::vector<float> ramp(std::size_t n, float start = 0.1f, float step = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

class OutputWriterTest : public EngineOutputRig {
 protected:
  std::size_t far_end_samples() { return state_->shared->preprocessor.lock()->far_end_samples(); }

  // Allocations made by `body` run on the device thread of a guarded stream, where every
  // allocation is counted.
  std::uint64_t allocations_in(std::function<void()> body) {
    const auto probe = add_output_once("Probe", 48000, 1);
    auto stream = device(probe, false).build_output_stream(
        {48000, 1}, pa::SampleFormat::kF32,
        [&body](pa::OutputBuffer&, const pa::OutputCallbackInfo&) {
          body();
          return pa::CallbackStatus{};
        },
        [](const pa::DeviceError&) {});
    EXPECT_TRUE(stream.has_value());
    EXPECT_TRUE(stream->play().has_value());
    const std::uint64_t before = testing::callback_allocations();
    host_.render<float>(devices_.at(probe), 1, {});
    return testing::callback_allocations() - before;
  }

  // The name of a 48 kHz mono cable added once: of fixed cycles (a graph that takes a cycle at
  // every request) or of requests that follow the stream.
  std::string cable_of_cycles(std::size_t cycle_frames, bool fixed_cycles) {
    const std::string name = fmt::format("Cable of {} {}", cycle_frames, fixed_cycles);
    if (!devices_.contains(name)) {
      devices_[name] = host_.add_device({.name = name, .direction = pa::Direction::kRender, .sample_rate = 48000,
                                         .channels = 1, .format = pa::SampleFormat::kF32,
                                         .fixed_cycles = fixed_cycles});
    }
    return name;
  }
};

// ---- Helpers ----

TEST_F(OutputWriterTest, MonitorVolumeScalesThenCleans) {
  const struct {
    const char* name;
    std::uint32_t percent;
    float in;
    float want;
  } cases[] = {
      {"half", 50, 0.8f, 0.4f},         {"unity clamps", 100, 1.2f, 1.0f},
      {"unity NaN", 100, kNaN, 0.0f},   {"unity subnormal", 100, kSubnormal, 0.0f},
      {"NaN scaled", 150, kNaN, 0.0f},  {"infinity scaled", 150, -kInf, 0.0f},
      {"double clips", 200, 0.7f, 1.0f}, {"double clips low", 200, -0.6f, -1.0f},
      {"mute", 0, 0.9f, 0.0f},
  };
  std::vector<float> out{9.0f, 9.0f, 9.0f};  // left over from an earlier block
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->monitor_volume_percent->store(c.percent);
    const std::vector<float> samples{c.in, 0.25f};
    scale_monitor_block_into(*state_, samples, out);
    expect_samples(out, {c.want, std::min(1.0f, 0.25f * static_cast<float>(c.percent) / 100.0f)});
  }
}

TEST_F(OutputWriterTest, MonitorAlignmentPadsAndTrimsTheQuietTail) {
  const struct {
    const char* name;
    std::vector<float> in;
    MonitorJitterAdjustment adjustment;
    std::uint64_t requested_frames;
    std::uint64_t horizon;
    std::vector<float> want;
    std::uint64_t want_horizon;
  } cases[] = {
      {"quiet tail trimmed", {0.5f, 0.00005f, -0.0001f, 0.0f}, {0, 0, 10}, 0, 1000, {0.5f}, 997},
      {"horizon stops at requested frames", {0.5f, 0.0f, 0.0f, 0.0f}, {0, 0, 10}, 1000, 1002, {0.5f}, 1000},
      {"horizon stops at zero", {0.5f, 0.0f, 0.0f, 0.0f}, {0, 0, 10}, 0, 2, {0.5f}, 0},
      {"horizon never raised", {0.5f, 0.0f}, {0, 0, 10}, 1000, 900, {0.5f}, 900},
      {"trim stops at its limit", {0.5f, 0.0f, 0.0f, 0.0f}, {0, 0, 2}, 0, 100, {0.5f, 0.0f}, 98},
      {"loud tail kept", {0.0f, 0.00011f}, {0, 0, 10}, 0, 100, {0.0f, 0.00011f}, 100},
      {"prepend", {0.3f, 0.4f}, {3, 0, 0}, 0, 100, {0.0f, 0.0f, 0.0f, 0.3f, 0.4f}, 100},
      {"append then trimmed", {0.3f}, {1, 4, 2}, 0, 100, {0.0f, 0.3f, 0.0f, 0.0f}, 98},
      {"prepended zeros survive a loud sample", {0.3f, 0.0f}, {2, 0, 4}, 0, 100, {0.0f, 0.0f, 0.3f}, 99},
      {"all quiet and shorter than the trim", {0.0f, 0.00001f}, {2, 0, 96}, 0, 100, {}, 96},
  };
  const auto phones = add_output_once("Phones", 48000, 1);
  auto output = open_output_device_stream(device(phones, false));
  ASSERT_TRUE(output.has_value());
  PlaybackClock& clock = *output->cells.clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.requested_frames.store(c.requested_frames);
    clock.data_horizon.store(c.horizon);
    std::vector<float> samples = c.in;
    apply_monitor_jitter_adjustment(*output, samples, c.adjustment);
    expect_samples(samples, c.want, 0.0f);
    EXPECT_EQ(clock.data_horizon.load(), c.want_horizon);
  }
}

TEST_F(OutputWriterTest, EchoReferenceFollowsTheSwitchAndKeepsTheNewestSecond) {
  const std::vector<float> block(480, 0.2f);
  feed_echo_reference(*state_, block, 48000);
  feed_echo_reference(*state_, block, 44100);
  EXPECT_EQ(far_end_samples(), 0u) << "echo cancellation is off";

  state_->shared->preprocessing_settings.echo_cancellation.store(true);
  feed_echo_reference(*state_, {}, 48000);
  EXPECT_EQ(far_end_samples(), 0u);
  const std::vector<float> dirty{kNaN, 1.5f, -kInf, 0.5f};
  feed_echo_reference(*state_, dirty, 48000);
  EXPECT_EQ(far_end_samples(), 4u);

  const std::vector<float> second(InputPreprocessor::kFarEndMaxSamples, 0.1f);
  feed_echo_reference(*state_, second, 48000);
  feed_echo_reference(*state_, block, 48000);
  EXPECT_EQ(far_end_samples(), InputPreprocessor::kFarEndMaxSamples);
}

TEST_F(OutputWriterTest, EchoReferenceIsConvertedToTheCaptureRate) {
  state_->shared->preprocessing_settings.echo_cancellation.store(true);
  const std::vector<float> block(441, 0.2f);
  constexpr std::size_t kBlocks = 100;
  for (std::size_t i = 0; i < kBlocks; ++i) feed_echo_reference(*state_, block, 44100);
  // 100 blocks of 10 ms at 44100 Hz: one second, less what the 1024-frame chunks still hold.
  EXPECT_LE(far_end_samples(), 48000u);
  EXPECT_GE(far_end_samples(), 48000u - 2 * 1200u);
  EXPECT_TRUE(drain_log().empty());
}

TEST_F(OutputWriterTest, FailedEchoReferenceConversionWarnsAndSkipsTheBlock) {
  state_->shared->preprocessing_settings.echo_cancellation.store(true);
  const std::vector<float> block(480, 0.2f);
  feed_echo_reference(*state_, block, 0);
  EXPECT_EQ(far_end_samples(), 0u);
  const auto lines = drain_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("AEC reference resample failed (0Hz\u219248000Hz): Resampler construction error: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(", skipping reference")) << lines[0];
}

// ---- The mono form ----

TEST_F(OutputWriterTest, EffectsBlockReachesPrimaryMonitorAndEchoReference) {
  const auto cable = install_primary();
  const auto phones = install_monitor();
  state_->monitor_volume_percent->store(50);
  state_->shared->preprocessing_settings.echo_cancellation.store(true);
  const std::vector<float> block{0.2f, kNaN, -0.4f, 1.5f, 0.6f};

  write_effects_block(*state_, block);

  expect_samples(heard(cable, block.size()), {0.2f, 0.0f, -0.4f, 1.0f, 0.6f});
  expect_samples(heard(phones, block.size()), {0.1f, 0.0f, -0.2f, 0.75f, 0.3f});
  EXPECT_EQ(far_end_samples(), block.size());
  EXPECT_EQ(state_->stereo_blocks_without_side.load() + state_->stereo_blocks_with_side.load(), 0u);
}

// A change of the voice's latency (the conversion voice paused into the dry effects voice) flushes
// the old voice's queue but for the lead an effects output starts with, so that the device's next
// requests still find sound: the old voice's newest part, then the new one, with no silence
// between. A device that follows what its stream holds (PulseAudio), taking 15 ms at once right
// after the switch, keeps half the new fill target (without it, 5 ms of silence). A device that
// takes a fixed cycle at every request, fed as the microphone of the same graph feeds the voice (a
// 10 ms block for every 480 frames captured), keeps at least one whole cycle, whatever the phase
// of the blocks within the cycles: kept at half a target, a 1024-frame graph's request ran 65
// frames short when one block came after it, in the stereo voice's switch and the mono voice's
// handover alike.
TEST_F(OutputWriterTest, ALatencyChangeKeepsTheOldVoicesNewestLeadSoTheNewSoundFollowsWithoutSilence) {
  const struct {
    const char* name;
    bool fixed_cycles;
    std::size_t cycle_frames;  // a request's frames once the new voice plays
    std::size_t first_request;
    std::size_t new_voice_by;  // the new voice's first sample, at most, after the switch
    bool late;                 // the second cycle's last block comes after its request
    bool handed_over;          // a mono voice: its queued sound goes to the dry chunk (hand_voice_to_dry)
  } cases[] = {
      {"requests that follow the stream", false, 480, 720, 480 + 64, false, false},
      {"a 512-frame graph", true, 512, 512, 512 + 64, false, false},
      {"a 1024-frame graph", true, 1024, 1024, 1024 + 64, false, false},
      {"a 1024-frame graph, a late block", true, 1024, 1024, 1024 + 64, true, false},
      {"requests that follow the stream, handed over", false, 480, 720, 480 + 480 + 64, false, true},
      {"a 1024-frame graph, a late block, handed over", true, 1024, 1024, 1024 + 480 + 64, true, true},
  };
  constexpr std::size_t kBlockFrames = 480;
  for (const auto& c : cases) {
    for (std::size_t phase = 0; phase < kBlockFrames; phase += c.fixed_cycles ? 64 : kBlockFrames) {
      SCOPED_TRACE(fmt::format("{}, {} frames captured ahead", c.name, phase));
      state_ = make_state(0);
      const auto cable = install(state_->primary_output, cable_of_cycles(c.cycle_frames, c.fixed_cycles));
      set_output_latency_mode(*state_, OutputLatencyMode::conversion_block(6144));
      const std::vector<float> old_voice(9600, 0.2f);
      push_playback_block(**state_->primary_output.lock(), old_voice, std::nullopt, std::nullopt);
      if (c.handed_over) remember_voice_output(*state_, old_voice);
      // The old voice plays.
      for (int cycle = 0; cycle < 4; ++cycle) (void)host_.render<float>(cable, c.first_request, {});

      std::vector<float> after;
      std::size_t captured = phase;
      std::size_t blocks = captured / kBlockFrames;
      for (int cycle = 0; cycle < 40; ++cycle) {
        captured += c.fixed_cycles ? c.cycle_frames : kBlockFrames;
        const std::size_t due = captured / kBlockFrames;
        const std::size_t held = c.late && cycle == 1 ? 1 : 0;
        for (; blocks + held < due; ++blocks) {
          std::vector<float> block(kBlockFrames, 0.5f);
          if (c.handed_over && cycle == 0) hand_voice_to_dry(*state_, block);
          write_effects_block(*state_, block);
        }
        const auto played = host_.render<float>(cable, cycle == 0 ? c.first_request : c.cycle_frames, {});
        after.insert(after.end(), played.begin(), played.end());
        for (; blocks < due; ++blocks) {
          write_effects_block(*state_, std::vector<float>(kBlockFrames, 0.5f));
        }
      }
      const auto silent = std::count_if(after.begin(), after.end(), [](float x) { return std::fabs(x) < 1e-6f; });
      EXPECT_EQ(silent, 0) << "a request ran short";
      const auto first_new =
          std::find_if(after.begin(), after.end(), [](float x) { return std::fabs(x - 0.5f) < 1e-6f; });
      ASSERT_NE(first_new, after.end());
      EXPECT_LE(static_cast<std::size_t>(first_new - after.begin()), c.new_voice_by)
          << "the new voice came later than the lead and the fade";
    }
  }
}

// A start in which the microphone's blocks come before the device first asks for the led output
// (the server still playing what it took before the voice began): that request drops as much of
// the lead's silence as the output holds above the lead and one block, so every such start hears
// its newest block half a fill target after that request, as a start with one block does, and no
// block loses a sample. Left whole, the lead put each early block into the queue for the session.
TEST_F(OutputWriterTest, TheFirstRequestAfterALeadHearsTheNewestBlockHalfATargetLater) {
  const struct {
    const char* name;
    int blocks;                // 10 ms blocks written before the first request
    std::size_t newest_at;     // where the newest block begins in what the device plays
  } cases[] = {
      {"one block", 1, 480},
      {"two blocks", 2, 480},
      {"three blocks: the whole lead goes, never sound", 3, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    const auto cable = install_primary();
    refresh_fill_targets(*state_, **state_->primary_output.lock());
    (void)heard(cable, 0);  // the device has taken all it was given
    (*state_->primary_output.lock())->cells.clock->horizon_primed.store(false);
    for (int block = 0; block < c.blocks; ++block) {
      write_effects_block(*state_, std::vector<float>(480, 0.1f * static_cast<float>(block + 1)));
    }

    const auto played = host_.render<float>(cable, 2400, {});

    const float newest = 0.1f * static_cast<float>(c.blocks);
    const auto at = std::find_if(played.begin(), played.end(), [&](float x) { return std::fabs(x - newest) < 1e-6f; });
    ASSERT_NE(at, played.end());
    EXPECT_EQ(static_cast<std::size_t>(at - played.begin()), c.newest_at);
    // Up to the newest block's end (the fade-out after it aside), every sample of every block.
    const std::size_t end = std::min(played.size(), c.newest_at + 480);
    const auto sounding = std::count_if(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(end),
                                        [](float x) { return x != 0.0f; });
    EXPECT_EQ(static_cast<std::size_t>(sounding), 480u * static_cast<std::size_t>(c.blocks)) << "a block lost samples";
  }
}

// Headphones that join the playing cable keep their whole lead whatever comes before their device's
// first request: it matches what the cable holds ahead of the same block, and with it the room for
// a late block that a lead cut back would take from them.
TEST_F(OutputWriterTest, AJoiningMonitorKeepsItsWholeLeadWhateverComesBeforeItsFirstRequest) {
  install_primary();
  const auto phones = install_monitor();
  state_->monitor_volume_percent->store(100);
  refresh_fill_targets(*state_, **state_->primary_output.lock());
  refresh_fill_targets(*state_, **state_->monitor_output.lock());
  (void)heard(phones, 0);  // the preroll played
  (*state_->monitor_output.lock())->cells.clock->horizon_primed.store(false);
  state_->monitor_enabled->store(true);
  write_effects_block(*state_, std::vector<float>(480, 0.1f));
  write_effects_block(*state_, std::vector<float>(480, 0.2f));

  const auto played = host_.render<float>(phones, 2400, {});

  const auto at = std::find_if(played.begin(), played.end(), [](float x) { return std::fabs(x - 0.2f) < 1e-6f; });
  ASSERT_NE(at, played.end());
  EXPECT_EQ(at - played.begin(), 480 + 480);  // half a target of lead, then the first block
}

// An output led in again (a Pause, a preset switch) on a device that takes a fixed cycle at every
// request, fed as the microphone of the same graph feeds the voice: a 10 ms block for every 480
// frames captured, each cycle's blocks written before the cycle's request. Whatever the phase of
// the blocks within the cycles when the lead goes in, no request after the voice's first sound finds
// less than it takes: a cycle longer than half the target is led with a whole cycle (led with 10 ms,
// the first request of a 1024-frame graph found 960 frames and played the rest as silence).
// Requests that follow what the stream holds (PulseAudio) keep half a target of lead.
TEST_F(OutputWriterTest, AnOutputOfFixedCyclesIsLedWithAWholeCycleAndNoRequestRunsShort) {
  const struct {
    const char* name;
    bool fixed_cycles;
    std::size_t cycle_frames;
    // Where the voice's first sound begins in the first request after the lead, the blocks'
    // phase 0: the lead, less what the request drops of it above one block (PlaybackClock).
    std::size_t sound_at;
  } cases[] = {
      {"a 128-frame graph: half a target", true, 128, 480},
      {"a 512-frame graph: one cycle", true, 512, 512},
      {"a 1024-frame graph: one cycle, two blocks before its request", true, 1024, 1024 - 480},
      {"requests that follow the stream: half a target", false, 512, 480},
  };
  constexpr std::size_t kBlockFrames = 480;
  for (const auto& c : cases) {
    for (std::size_t phase = 0; phase < kBlockFrames; phase += 32) {
      SCOPED_TRACE(fmt::format("{}, {} frames captured ahead", c.name, phase));
      state_ = make_state(0);
      const auto cable = install(state_->primary_output, cable_of_cycles(c.cycle_frames, c.fixed_cycles));
      refresh_fill_targets(*state_, **state_->primary_output.lock());
      (void)host_.render<float>(cable, c.cycle_frames, {});  // the preroll, then silence
      (*state_->primary_output.lock())->cells.clock->horizon_primed.store(false);

      std::vector<float> played;
      std::optional<std::size_t> led_at;  // where the request after the lead begins
      std::size_t captured = phase;
      std::size_t blocks = captured / kBlockFrames;
      for (int cycle = 0; cycle < 40; ++cycle) {
        captured += c.cycle_frames;
        for (; blocks < captured / kBlockFrames; ++blocks) {
          if (!led_at) led_at = played.size();
          write_effects_block(*state_, std::vector<float>(kBlockFrames, 0.5f));
        }
        const auto cycle_played = host_.render<float>(cable, c.cycle_frames, {});
        played.insert(played.end(), cycle_played.begin(), cycle_played.end());
      }

      const auto first = std::find_if(played.begin(), played.end(), [](float x) { return x != 0.0f; });
      ASSERT_NE(first, played.end());
      ASSERT_TRUE(led_at.has_value());
      if (phase == 0) {
        EXPECT_EQ(static_cast<std::size_t>(first - played.begin()) - *led_at, c.sound_at);
      }
      if (!c.fixed_cycles) continue;
      // The fade-in of the first sound aside.
      const auto after_fade = first + static_cast<std::ptrdiff_t>(kFadeSteps);
      const auto dip = std::find_if(after_fade, played.end(), [](float x) { return std::fabs(x - 0.5f) > 1e-6f; });
      EXPECT_EQ(dip - first, played.end() - first) << "a request ran short";
    }
  }
}

// Hear Yourself turned on while the cable plays: the monitor's first block is led in with as much
// silence as the cable still holds ahead of that block, no less than half the monitor's fill target
// and no more than all of it, at the monitor's rate. Led with half a target alone, headphones that
// join just before a pause in the microphone's frames run a request nearer empty than the cable
// and play 4 ms of silence at the first late block.
TEST_F(OutputWriterTest, AJoiningMonitorIsLedInWithWhatThePrimaryHoldsAhead) {
  const struct {
    const char* name;
    std::uint32_t monitor_rate;
    std::uint64_t primary_queued;  // at 48000 Hz
    std::uint64_t lead;            // at the monitor's rate
  } cases[] = {
      {"little queued: half the target", 48000, 100, 480},
      {"as the cable", 48000, 700, 700},
      {"much queued: the whole target", 48000, 5000, 960},
      {"at another rate", 44100, 720, 661},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    install_primary();
    install(state_->monitor_output, "Phones at " + std::to_string(c.monitor_rate), c.monitor_rate);
    *state_->monitor_rate.lock() = c.monitor_rate;
    state_->monitor_enabled->store(true);
    // The effects voice's targets, as the engine and the opener publish them.
    refresh_fill_targets(*state_, **state_->primary_output.lock());
    refresh_fill_targets(*state_, **state_->monitor_output.lock());
    push_playback_block(**state_->primary_output.lock(), std::vector<float>(c.primary_queued - kPreroll, 0.1f),
                        std::nullopt, std::nullopt);
    // The monitor as the opener hands it over: started, nothing pushed yet.
    (*state_->monitor_output.lock())->cells.clock->horizon_primed.store(false);
    const std::uint64_t before = pushed(state_->monitor_output);

    // An empty block: what reaches the monitor is its lead alone.
    write_effects_block(*state_, {});

    EXPECT_EQ(pushed(state_->monitor_output) - before, c.lead);
  }
}

TEST_F(OutputWriterTest, MonitorIsLeftAloneWhenDisabledOrAbsent) {
  install_primary();
  const std::vector<float> block = ramp(96);
  // Absent: enabled, but no output in the slot.
  state_->monitor_enabled->store(true);
  write_effects_block(*state_, block);
  EXPECT_TRUE(state_->monitor_scratch.lock()->scaled.empty());

  // Disabled: an output, at another rate, that must receive nothing.
  install_monitor(44100);
  state_->monitor_enabled->store(false);
  const std::uint64_t monitor_before = pushed(state_->monitor_output);
  const std::uint64_t primary_before = pushed(state_->primary_output);
  write_effects_block(*state_, block);
  write_output_block(*state_, block, MonitorFeed{block, {10, 0, 0}});
  write_stereo_output_block(*state_, block, block, std::nullopt, std::nullopt);
  EXPECT_EQ(pushed(state_->monitor_output), monitor_before);
  EXPECT_EQ(pushed(state_->primary_output), primary_before + 3 * block.size());
  auto scratch = state_->monitor_scratch.lock();
  EXPECT_TRUE(scratch->scaled.empty());
  EXPECT_TRUE(scratch->sanitized.empty());
  EXPECT_TRUE(state_->stereo_scratch.lock()->mid_scaled.empty());
  EXPECT_FALSE(state_->monitor_resampler.lock()->has_resampler());
}

TEST_F(OutputWriterTest, MonitorFeedIsAlignedAndReplacesTheBlock) {
  const auto cable = install_primary();
  const auto phones = install_monitor();
  const std::vector<float> block = ramp(8, 0.5f);
  const std::vector<float> feed = ramp(6, 0.2f, 0.01f);

  write_output_block(*state_, block, MonitorFeed{feed, {10, 0, 0}});

  std::vector<float> want(10, 0.0f);
  want.insert(want.end(), feed.begin(), feed.end());
  expect_samples(heard(phones, want.size()), want);
  expect_samples(heard(cable, block.size()), block);
}

TEST_F(OutputWriterTest, TrimmedMonitorTailLowersTheDataHorizon) {
  install_primary();
  install_monitor();
  std::vector<float> feed = ramp(200, 0.3f);
  std::fill(feed.end() - 40, feed.end(), 0.00005f);
  auto& clock = *(*state_->monitor_output.lock())->cells.clock;
  const std::uint64_t horizon_before = clock.data_horizon.load();
  ASSERT_GE(horizon_before, 40u + clock.requested_frames.load());
  const std::uint64_t pushed_before = pushed(state_->monitor_output);

  write_output_block(*state_, ramp(200), MonitorFeed{feed, {0, 0, 100}});

  EXPECT_EQ(pushed(state_->monitor_output), pushed_before + 160);
  EXPECT_EQ(clock.data_horizon.load(), horizon_before - 40);
}

TEST_F(OutputWriterTest, MonitorAtItsOwnRateGetsTheResampledCopy) {
  install_primary();
  install_monitor(44100);
  state_->monitor_volume_percent->store(200);
  std::vector<float> block(480);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.9f * std::sin(0.05f * static_cast<float>(i));
  block[7] = kNaN;

  std::uint64_t monitor_samples = 0;
  for (int i = 0; i < 20; ++i) {
    write_effects_block(*state_, block);
    for (const float x : state_->monitor_scratch.lock()->scaled) {
      ASSERT_TRUE(std::isfinite(x));
      ASSERT_LE(std::fabs(x), 1.0f);
    }
    monitor_samples += state_->monitor_scratch.lock()->scaled.size();
  }
  // 20 blocks at 48000 Hz are 8820 samples at 44100 Hz, less what the resampler still holds.
  EXPECT_LE(monitor_samples, 8820u);
  EXPECT_GE(monitor_samples, 8820u - 256u);
  EXPECT_FALSE(state_->monitor_resample_failed->load());
  const auto& scaled = state_->monitor_scratch.lock()->scaled;
  EXPECT_EQ(*std::max_element(scaled.begin(), scaled.end()), 1.0f) << "200 % clips at full scale";
}

TEST_F(OutputWriterTest, MonitorResampleFailureDropsOnlyTheMonitorCopy) {
  for (const bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    SetUp();
    install_primary(stereo ? 2 : 1);
    install_monitor(48000, stereo ? 2 : 1);
    state_->stereo_output->store(stereo);
    state_->shared->preprocessing_settings.echo_cancellation.store(true);
    *state_->monitor_rate.lock() = 0;  // a rate no resampler can be built for
    const std::uint64_t monitor_before = pushed(state_->monitor_output);
    const std::uint64_t primary_before = pushed(state_->primary_output);

    write_effects_block(*state_, ramp(96));

    EXPECT_TRUE(state_->monitor_resample_failed->load());
    EXPECT_EQ(pushed(state_->monitor_output), monitor_before);
    EXPECT_EQ(pushed(state_->primary_output), primary_before + 96);
    EXPECT_EQ(far_end_samples(), 96u);
  }
}

// ---- The stereo form ----

TEST_F(OutputWriterTest, MonoBlockWithStereoActiveGoesOutWithSilentSide) {
  const auto cable = install_primary(2);
  state_->stereo_output->store(true);
  const std::vector<float> block{0.1f, -0.2f, 0.3f, 0.4f};

  write_output_block(*state_, block, std::nullopt);

  EXPECT_EQ(state_->stereo_blocks_without_side.load(), 1u);
  EXPECT_EQ(state_->stereo_blocks_with_side.load(), 0u);
  expect_samples(heard(cable, block.size(), 2), {0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f, 0.4f, 0.4f});
}

TEST_F(OutputWriterTest, EffectsPairIsStereoOnlyWhileStereoIsActive) {
  const std::vector<float> mid{0.5f, 0.5f, -0.2f};
  const std::vector<float> side{0.25f, -0.25f, 0.1f};
  const struct {
    const char* name;
    bool stereo;
    std::vector<float> want;  // interleaved left, right
    std::uint64_t with_side;
  } cases[] = {
      {"mono drops the side", false, {0.5f, 0.5f, 0.5f, 0.5f, -0.2f, -0.2f}, 0},
      {"stereo decodes mid and side", true, {0.75f, 0.25f, 0.25f, 0.75f, -0.1f, -0.3f}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto cable = install_primary(2);
    state_->stereo_output->store(c.stereo);
    write_effects_block_pair(*state_, mid, side);
    expect_samples(heard(cable, mid.size(), 2), c.want);
    EXPECT_EQ(state_->stereo_blocks_with_side.load(), c.with_side);
  }
}

TEST_F(OutputWriterTest, ShortSideIsPaddedWithSilenceOnTheMonitor) {
  install_primary(2);
  const auto phones = install_monitor(48000, 2);
  state_->stereo_output->store(true);
  const std::vector<float> mid{0.5f, 0.5f, 0.5f, 0.5f};
  const std::vector<float> side{0.25f, 0.25f};

  write_stereo_output_block(*state_, mid, side, std::nullopt, std::nullopt);
  expect_samples(heard(phones, mid.size(), 2), {0.75f, 0.25f, 0.75f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f});

  // A feed with a shorter side and a quiet tail: aligned on both signals together.
  const std::vector<float> feed_mid{0.4f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> feed_side{0.0f, 0.3f};
  write_stereo_output_block(*state_, mid, side, StereoMonitorFeed{feed_mid, feed_side, {1, 0, 5}}, std::nullopt);
  auto scratch = state_->stereo_scratch.lock();
  expect_samples(scratch->mid_scaled, {0.0f, 0.4f, 0.0f});
  expect_samples(scratch->side_scaled, {0.0f, 0.0f, 0.3f});
  EXPECT_EQ(state_->stereo_blocks_with_side.load(), 2u);
}

TEST_F(OutputWriterTest, SwitchingFormsResetsBothMonitorResamplers) {
  install_primary(2);
  install_monitor(44100);
  const std::vector<float> block = ramp(480, 0.0f, 0.0005f);

  for (int i = 0; i < 3; ++i) {
    state_->stereo_output->store(false);
    write_output_block(*state_, block, std::nullopt);
    state_->stereo_output->store(true);
    write_output_block(*state_, block, std::nullopt);
    EXPECT_EQ(state_->stereo_monitor_resets.load(), static_cast<std::uint64_t>(i + 1));
  }
  for (int i = 0; i < 3; ++i) write_output_block(*state_, block, std::nullopt);
  EXPECT_EQ(state_->stereo_monitor_resets.load(), 3u) << "stereo blocks in a row keep both resamplers";
  EXPECT_EQ(state_->stereo_monitor_length_mismatches.load(), 0u);

  // Anything else touching the mid resampler puts the pair out of step.
  reset_output_path(*state_);
  write_output_block(*state_, block, std::nullopt);
  EXPECT_EQ(state_->stereo_monitor_resets.load(), 4u);
}

TEST_F(OutputWriterTest, SideMonitorResamplerFollowsTheMidsDriftCompensation) {
  install_primary(2);
  install_monitor(44100);
  state_->stereo_output->store(true);
  set_monitor_drift_compensation(*state_, true);
  const std::vector<float> block = ramp(480, 0.0f, 0.0005f);

  write_output_block(*state_, block, std::nullopt);
  EXPECT_DOUBLE_EQ(state_->stereo_scratch.lock()->side_monitor_resampler.max_drift_ratio(), 1.001);
  EXPECT_EQ(state_->stereo_monitor_resets.load(), 1u);

  state_->monitor_resampler.lock()->apply_drift_factor(1.0005f);
  write_output_block(*state_, block, std::nullopt);
  EXPECT_EQ(state_->stereo_monitor_resets.load(), 1u);
  EXPECT_DOUBLE_EQ(state_->stereo_scratch.lock()->side_monitor_resampler.drift_factor(),
                   state_->monitor_resampler.lock()->drift_factor());
  auto scratch = state_->stereo_scratch.lock();
  EXPECT_EQ(scratch->side_resampled.size(), scratch->mid_resampled.size());
}

// ---- Steady state ----

TEST_F(OutputWriterTest, SteadyStateAllocatesNothing) {
  const struct {
    const char* name;
    bool stereo;
    std::uint32_t monitor_rate;
    bool echo_cancellation;
  } cases[] = {
      {"mono, monitor at the output rate", false, 48000, false},
      {"mono, monitor at its own rate", false, 44100, false},
      {"stereo, monitor at the output rate", true, 48000, false},
      {"stereo, monitor at its own rate", true, 44100, false},
      {"mono with the echo reference", false, 44100, true},
      {"stereo with the echo reference", true, 44100, true},
  };
  const std::vector<float> block = ramp(480, 0.0f, 0.0005f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    install_primary(2);
    install_monitor(c.monitor_rate, 2);
    state_->stereo_output->store(c.stereo);
    state_->monitor_volume_percent->store(80);
    state_->output_volume_percent->store(90);
    state_->shared->preprocessing_settings.echo_cancellation.store(c.echo_cancellation);
    auto write = [&] {
      if (c.stereo) {
        write_effects_block_pair(*state_, block, block);
      } else {
        write_effects_block(*state_, block);
      }
    };
    // The reference buffer grows to its limit once.
    feed_echo_reference(*state_, std::vector<float>(InputPreprocessor::kFarEndMaxSamples, 0.0f), 48000);
    for (int i = 0; i < 4; ++i) write();
    EXPECT_EQ(allocations_in(write), 0u);
  }
}

}  // namespace
}  // namespace kivo::audio::output_writer_test
