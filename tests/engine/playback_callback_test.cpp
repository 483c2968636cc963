// The output data callback, driven through the virtual host: what the device hears and the
// counters the callback keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "playback_callback.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::playback_callback_test {
namespace {

namespace pa = platform::audio;
using testing::VirtualRigTest;

class PlaybackCallbackTest : public VirtualRigTest {
 protected:
  template <class T>
  std::vector<T> render(pa::VirtualAudioHost::DeviceId id, std::size_t frames, Instant at = {},
                        std::size_t min_frames = pa::VirtualAudioHost::kWholeBuffer) {
    auto heard = host_.render<T>(id, frames, at, min_frames);
    return {heard.begin(), heard.end()};
  }

  static void push(PlaybackStream& out, const std::vector<float>& main,
                   std::optional<std::vector<float>> side = std::nullopt,
                   std::optional<CapturePair> marker = std::nullopt) {
    std::optional<std::span<const float>> side_span;
    if (side) side_span = std::span<const float>(*side);
    push_playback_block(out, main, side_span, marker);
  }

  // What an owner does to publish new targets.
  static void publish_targets(PlaybackStream& out, const PlaybackFillTargets& targets) {
    out.cells.flush_position->store(out.pushed_position);
    out.cells.fill_targets->store(targets.pack());
    out.cells.quiet_shave_request->store(0);
    out.cells.playback_generation->fetch_add(1);
  }
};

TEST_F(PlaybackCallbackTest, OneMarkerlessBlockFadesInPlaysAndFadesOutToExactSilence) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kI16);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(1000, 0.5f));

  auto first = render<std::int16_t>(id, 1024);
  ASSERT_EQ(first.size(), 1024u);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(first[k], 256 * (k + 1)) << k;
  for (int k = 64; k < 1000; ++k) EXPECT_EQ(first[k], 16384) << k;
  for (int k = 1000; k < 1024; ++k) EXPECT_EQ(first[k], 256 * (63 - (k - 1000))) << k;
  EXPECT_EQ(first[1000], 16128);
  EXPECT_EQ(first[1023], 10240);
  const PlaybackHealth& health = *out.cells.health;
  EXPECT_EQ(health.last_silence_frames.load(), 24u);
  EXPECT_EQ(health.underrun_count.load(), 0u);
  EXPECT_EQ(health.starved_frames.load(), 0u);
  EXPECT_EQ(health.last_buffered_samples.load(), 0u);
  EXPECT_EQ(out.cells.latency->invalidated_blocks.load(), 1u);

  auto second = render<std::int16_t>(id, 1024);
  for (int j = 0; j < 40; ++j) EXPECT_EQ(second[j], 256 * (39 - j)) << 1024 + j;
  EXPECT_EQ(second[39], 0);  // frame 1063
  for (int j = 39; j < 1024; ++j) ASSERT_EQ(second[j], 0) << 1024 + j;
  EXPECT_EQ(health.callback_tally.load(), 2u);
  EXPECT_EQ(out.cells.callback_heartbeat->load(), 2u);
  EXPECT_EQ(out.cells.clock->requested_frames.load(), 2048u);
}

TEST_F(PlaybackCallbackTest, DataReturningMidFadeBlendsOnAndALaterDropoutFadesAgain) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(100, 0.5f));
  render<float>(id, 120);  // fade-out starts at frame 100 and is 20 steps in
  push(out, std::vector<float>(100, 0.5f));
  auto heard = render<float>(id, 200);
  // Data returned mid-fade: the fade-in continues; after 44 more steps it is full level.
  EXPECT_FLOAT_EQ(heard[50], 0.5f);
  // The ring runs dry again at frame 100: a fresh fade from the last value, not a cut.
  EXPECT_FLOAT_EQ(heard[100], 0.5f * 63 / 64);
  EXPECT_FLOAT_EQ(heard[101], 0.5f * 62 / 64);
  EXPECT_EQ(heard[163], 0.0f);
}

// A device that holds enough to wait for its next request lets the callback end the buffer where
// the queue runs out, past the frames it must fill: a block that comes a little late then plays on
// in the next request, joined to the last one without a fade, nothing starved and the frames not
// played not counted as asked for. A playing output still pads what it must fill; a stopped one
// (nothing since its fade-out) plays silence as before.
TEST_F(PlaybackCallbackTest, AnOutputThatMayEndEarlyStopsWhereItsQueueEnds) {
  auto id = add_output("Cable", 48000, 2, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  std::vector<float> ramp_in(300);
  for (std::size_t i = 0; i < ramp_in.size(); ++i) ramp_in[i] = 0.25f + static_cast<float>(i) / 1000.0f;
  push(out, std::vector<float>(100, 0.25f));
  const PlaybackHealth& health = *out.cells.health;

  const struct {
    const char* name;
    std::size_t frames, min_frames;
    std::size_t want_frames;
  } calls[] = {
      {"ends where the queue ends", 240, 0, 100},
      {"nothing queued, nothing filled", 240, 0, 0},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto heard = render<float>(id, c.frames, {}, c.min_frames);
    ASSERT_EQ(heard.size(), c.want_frames * 2);
    for (std::size_t i = 64 * 2; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.25f) << i;
  }
  EXPECT_EQ(out.cells.clock->requested_frames.load(), 100u);

  // The late block joins on: no fade, the ramp as it was pushed.
  push(out, ramp_in);
  auto joined = render<float>(id, 200, {}, 0);
  ASSERT_EQ(joined.size(), 400u);
  for (std::size_t j = 0; j < 200; ++j) ASSERT_EQ(joined[2 * j], ramp_in[j]) << j;

  // Frames it must fill are filled: the queue's last 100 frames, then the fade-out.
  auto padded = render<float>(id, 240, {}, 140);
  ASSERT_EQ(padded.size(), 280u);
  EXPECT_EQ(padded[2 * 99], ramp_in[299]);
  EXPECT_FLOAT_EQ(padded[2 * 100], ramp_in[299] * 63 / 64);
  EXPECT_EQ(health.underrun_count.load(), 0u);
  EXPECT_EQ(health.starved_frames.load(), 0u);
  // After the fade-out the output is silent and plays its silence whole.
  render<float>(id, 240);
  EXPECT_EQ(render<float>(id, 240, {}, 0).size(), 480u);
}

TEST_F(PlaybackCallbackTest, FramesBelowTheHorizonAreStarvedOthersOnlySilent) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(1000, 0.25f));
  out.cells.clock->data_horizon.store(1010);  // data for 10 more frames was promised
  render<float>(id, 1024);
  const PlaybackHealth& health = *out.cells.health;
  EXPECT_EQ(health.underrun_count.load(), 1u);
  EXPECT_EQ(health.starved_frames.load(), 10u);
  EXPECT_EQ(health.starvation_gaps.load(), 1u);
  EXPECT_EQ(health.current_gap_frames.load(), 0u);  // the gap ended at the horizon
  EXPECT_EQ(health.longest_gap_frames.load(), 10u);
  EXPECT_EQ(health.last_silence_frames.load(), 24u);
  EXPECT_EQ(health.total_silence_frames.load(), 24u);
}

TEST_F(PlaybackCallbackTest, ResumeHoldWaitsForQueuedCallsToAddUpThenFadesIn) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  publish_targets(out, {.target_buffer_fill = 18432, .resume_hold_frames = 960, .max_buffer_fill = 27648});
  push(out, std::vector<float>(4000, 0.5f));
  EXPECT_EQ(render<float>(id, 480), std::vector<float>(480, 0.0f));
  EXPECT_EQ(render<float>(id, 480), std::vector<float>(480, 0.0f));
  EXPECT_EQ(out.cells.health->last_buffered_samples.load(), 4000u);
  auto heard = render<float>(id, 480);
  EXPECT_FLOAT_EQ(heard[0], 0.5f / 64);
  EXPECT_FLOAT_EQ(heard[63], 0.5f);
  EXPECT_EQ(out.cells.health->last_buffered_samples.load(), 3520u);
}

TEST_F(PlaybackCallbackTest, TargetChangeReArmsTheFadeFromTheLastValue) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(100, 0.5f));
  render<float>(id, 100);
  out.cells.playback_generation->fetch_add(1);
  push(out, std::vector<float>(100, -0.5f));
  auto heard = render<float>(id, 64);
  EXPECT_FLOAT_EQ(heard[0], -0.5f / 64 + 0.5f * 63 / 64);
  EXPECT_FLOAT_EQ(heard[63], -0.5f);
}

TEST_F(PlaybackCallbackTest, ResumingAfterSilenceFadesIn) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  render<float>(id, 480);  // nothing queued yet: the fade counter runs out in silence
  push(out, std::vector<float>(100, 0.5f));
  auto heard = render<float>(id, 64);
  EXPECT_FLOAT_EQ(heard[0], 0.5f / 64);
  EXPECT_FLOAT_EQ(heard[63], 0.5f);
}

TEST_F(PlaybackCallbackTest, FlushDiscardsUpToThePositionAcrossCalls) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  std::vector<float> ramp(1000);
  for (int i = 0; i < 1000; ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
  push(out, ramp);
  out.cells.flush_position->store(1500);
  render<float>(id, 64);
  EXPECT_EQ(out.cells.health->last_buffered_samples.load(), 0u);
  push(out, ramp);  // positions 1000..1999: the first 500 are still inside the flush
  auto heard = render<float>(id, 128);
  EXPECT_EQ(out.cells.health->last_buffered_samples.load(), 500u - 128u);
  EXPECT_GT(heard[127], 0.5f);  // faded in from the flush point, 0.5 and up
}

std::vector<float> sine_from(std::size_t first, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(first + i) / 48000.0));
  }
  return out;
}

// The largest step between neighbouring samples of `x` from `from` on: a 440 Hz sine of 0.5 moves
// at most 0.029 per sample, a cut out of it jumps further.
float largest_step(const std::vector<float>& x, std::size_t from) {
  float largest = 0.0f;
  for (std::size_t i = from + 1; i < x.size(); ++i) largest = std::max(largest, std::fabs(x[i] - x[i - 1]));
  return largest;
}

TEST_F(PlaybackCallbackTest, ABlockLongerThanTheMaximumPlaysWhole) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  publish_targets(out, {.target_buffer_fill = 1000, .resume_hold_frames = 0, .max_buffer_fill = 2000});
  // A 120 ms tone pushed at once, played in 10 ms calls.
  const std::vector<float> tone = sine_from(0, 5760);
  push(out, tone);
  std::vector<float> heard;
  for (int call = 0; call < 12; ++call) {
    const auto part = render<float>(id, 480);
    heard.insert(heard.end(), part.begin(), part.end());
  }
  EXPECT_EQ(out.cells.health->drop_count.load(), 0u);
  for (std::size_t i = kFadeSteps; i < tone.size(); ++i) ASSERT_NEAR(heard[i], tone[i], 1e-6f) << i;
}

TEST_F(PlaybackCallbackTest, AQueueTooLongForAWholeWindowDropsItsExcessOnceInPhase) {
  // A continuous tone whose producer keeps 3000 samples ahead of a device that takes `frames` a
  // call, as much as it is given. With 10 ms calls the queue holds a whole period past its excess;
  // a server that asks for 1024 frames at once (a PipeWire cycle) leaves less than the excess after
  // its call, and the drop must still take whole periods, a little short of the excess.
  const struct {
    const char* name;
    std::size_t frames;
  } cases[] = {{"10 ms calls", 480}, {"calls of 1024 frames", 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = add_output(std::string("Cable ") + c.name, 48000, 1, pa::SampleFormat::kF32);
    PlaybackStream out = started_output(std::string("Cable ") + c.name);
    publish_targets(out, {.target_buffer_fill = 1000, .resume_hold_frames = 0, .max_buffer_fill = 2000});
    std::size_t pushed = 0;
    push(out, sine_from(0, 3000));
    pushed = 3000;
    std::vector<float> heard;
    std::vector<std::uint64_t> queued;
    for (std::size_t played = 0; played < 48000; played += c.frames) {
      push(out, sine_from(pushed, c.frames));
      pushed += c.frames;
      const auto part = render<float>(id, c.frames);
      heard.insert(heard.end(), part.begin(), part.end());
      queued.push_back(out.cells.health->last_buffered_samples.load());
    }
    const std::uint64_t dropped = out.cells.health->drop_count.load();
    // One drop of about the 2000-sample excess, taken as whole periods (109.09 samples each)
    // within 20 ms.
    EXPECT_GE(dropped, 2000u - 960u);
    EXPECT_LE(dropped, 2960u);
    int drops = 0;
    for (std::size_t i = 1; i < queued.size(); ++i) drops += queued[i] + 500 < queued[i - 1] ? 1 : 0;
    EXPECT_EQ(drops, 1);
    EXPECT_LE(queued.back(), 1000u + 960u);
    EXPECT_LT(largest_step(heard, kFadeSteps), 0.032f);
  }
}

// The instant `ms` milliseconds into a device clock that starts at 100 s.
Instant at_ms(std::uint64_t ms) {
  return {static_cast<std::int64_t>(100 + ms / 1000), static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
}

TEST_F(PlaybackCallbackTest, WhatGatheredWhileTheDeviceAskedForNothingIsCutToTheTargetAtTheNextRequest) {
  // A continuous 440 Hz tone in 10 ms calls whose producer keeps 2400 samples queued, then a wait
  // of `late_ms` before the next call (0: the call comes in time) during which `gathered` more
  // samples of the tone arrive, as the engine goes on queueing while the server asks nothing.
  // Without earlier calls the stream starts with what gathered, as its first blocks.
  struct Case {
    const char* name;
    int calls_before;
    std::uint64_t late_ms;
    std::size_t gathered;
    bool want_cut;
  };
  constexpr std::uint64_t kTarget = 2400;  // 50 ms
  constexpr std::uint64_t kMax = 4800;
  const Case cases[] = {
      {"two seconds without a request", 20, 2000, 96000, true},
      {"a trim window without a request", 20, 250, 12000, true},
      {"a request 100 ms late", 20, 100, 4800, false},
      {"a 120 ms test tone pushed onto a stream called in time", 20, 0, 5760, false},
      {"a stream's first blocks, 200 ms of them at once", 0, 0, 9600, false},
      {"two seconds without a request and a queue within its maximum", 20, 2000, 1920, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = add_output(std::string("Phones ") + c.name, 48000, 1, pa::SampleFormat::kF32);
    PlaybackStream out = started_output(std::string("Phones ") + c.name);
    publish_targets(out, {.target_buffer_fill = kTarget, .resume_hold_frames = 0, .max_buffer_fill = kMax});
    std::size_t pushed = 0;
    std::uint64_t due_ms = 0;
    std::vector<float> heard;
    const auto call = [&](std::uint64_t ms) {
      const auto part = render<float>(id, 480, at_ms(ms));
      heard.insert(heard.end(), part.begin(), part.end());
      due_ms = ms + 10;
    };
    if (c.calls_before > 0) {
      push(out, sine_from(0, 2400));
      pushed = 2400;
    }
    for (int i = 0; i < c.calls_before; ++i) {
      push(out, sine_from(pushed, 480));
      pushed += 480;
      call(due_ms);
    }
    push(out, sine_from(pushed, c.gathered));
    pushed += c.gathered;
    const std::uint64_t queued = pushed - heard.size();  // before the call after the wait
    const std::size_t from = heard.size();
    call(due_ms + c.late_ms);
    while (out.cells.health->last_buffered_samples.load() > 0) call(due_ms);
    call(due_ms);  // the fade-out ends in silence
    // What the device heard from the call after the wait on: the tone up to its last sample, then
    // the 64-frame fade.
    std::size_t end = heard.size();
    while (end > from && heard[end - 1] == 0.0f) --end;
    ASSERT_GT(end, from + kFadeSteps);
    const std::size_t played = end - from - (kFadeSteps - 1);
    const std::uint64_t dropped = out.cells.health->drop_count.load();
    // The sound ends with the last sample pushed: what was cut is stale sound from the queue's head.
    EXPECT_NEAR(heard[from + played - 1], sine_from(pushed - 1, 1)[0], 1e-6f);
    if (c.want_cut) {
      // The live sound again within one target; the splice takes whole periods within 20 ms.
      EXPECT_LE(played, kTarget);
      EXPECT_GE(played, kTarget - 960);
      EXPECT_EQ(dropped, queued - played);
    } else {
      EXPECT_EQ(dropped, 0u);
      EXPECT_EQ(played, queued);
    }
    // No hole of zeros and no step steeper than the tone's own.
    std::size_t zeros = 0;
    std::size_t longest_zeros = 0;
    for (std::size_t i = kFadeSteps; i + kFadeSteps < end; ++i) {
      zeros = std::fabs(heard[i]) < 1e-4f ? zeros + 1 : 0;
      longest_zeros = std::max(longest_zeros, zeros);
    }
    EXPECT_LT(longest_zeros, 2u) << "a hole in the tone";
    EXPECT_LT(largest_step(heard, kFadeSteps), 0.032f);
  }
}

TEST_F(PlaybackCallbackTest, QuietShaveOnlyInQuietPassages) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(2000, 0.5f));
  out.cells.quiet_shave_request->store(1000);
  render<float>(id, 100);
  EXPECT_EQ(out.cells.health->quiet_shaved_frames.load(), 0u);  // loud: waits
  EXPECT_EQ(out.cells.quiet_shave_request->load(), 1000u);

  push(out, std::vector<float>(2000, 0.005f));
  out.cells.flush_position->store(2000);  // drop the loud rest
  render<float>(id, 100);
  EXPECT_EQ(out.cells.health->quiet_shaved_frames.load(), 96u);  // 48000 / 500
  EXPECT_EQ(out.cells.quiet_shave_request->load(), 904u);
  EXPECT_EQ(out.cells.health->last_buffered_samples.load(), 2000u - 96u - 100u);

  out.cells.quiet_shave_floor->store(1850);
  render<float>(id, 100);  // 1804 queued: nothing above the floor
  EXPECT_EQ(out.cells.health->quiet_shaved_frames.load(), 96u);
}

TEST_F(PlaybackCallbackTest, StereoVoiceOnFourChannelsAndWidenedMono) {
  auto id = add_output("Quad", 48000, 4, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Quad");
  out.cells.stereo_output_enabled->store(true);
  push(out, std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f));
  push(out, {0.5f}, std::vector<float>{0.25f});
  auto heard = render<float>(id, 65);
  EXPECT_EQ(std::vector<float>(heard.begin() + 64 * 4, heard.end()), (std::vector<float>{0.75f, 0.25f, 0.5f, 0.5f}));
  EXPECT_EQ(out.cells.stereo_counters->stereo_frames.load(), 65u);

  out.cells.stereo_output_enabled->store(false);
  out.cells.widener_enabled->store(true);
  out.cells.widener_delay_tenths_ms->store(10);  // 1 ms: 48 samples
  std::vector<float> ramp(100);
  for (int i = 0; i < 100; ++i) ramp[i] = 0.001f * static_cast<float>(i + 1);
  push(out, ramp, std::vector<float>(100, 0.0f));
  heard = render<float>(id, 100);
  for (int j = 0; j < 100; ++j) {
    const float dry = heard[4 * j];
    EXPECT_EQ(heard[4 * j + 2], dry);
    EXPECT_EQ(heard[4 * j + 3], dry);
    if (j >= 48) {
      EXPECT_EQ(heard[4 * j + 1], heard[4 * (j - 48)]) << j;
    }
  }
  EXPECT_EQ(heard[4 * 99], ramp[99]);
}

TEST_F(PlaybackCallbackTest, OneChannelDeviceIgnoresTheWidener) {
  auto id = add_output("Mono", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Mono");
  out.cells.widener_enabled->store(true);
  push(out, std::vector<float>(100, 0.5f));
  auto heard = render<float>(id, 100);
  EXPECT_EQ(heard.size(), 100u);
  EXPECT_EQ(heard[99], 0.5f);
}

TEST_F(PlaybackCallbackTest, TrailingPartialFrameGetsTheLeadingChannels) {
  auto id = add_output("Stereo", 48000, 2, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Stereo");
  auto heard = host_.render_raw(id, 5, pa::SampleFormat::kF32, {});
  ASSERT_EQ(heard.size(), 5 * sizeof(float));
  float last = 1.0f;
  std::memcpy(&last, heard.data() + 4 * sizeof(float), sizeof(float));
  EXPECT_EQ(last, 0.0f);  // written (silence), not left as the host's fill pattern
  EXPECT_EQ(out.cells.health->last_callback_frames.load(), 3u);
}

class OutputFormatTest : public PlaybackCallbackTest {
 protected:
  // Silence before anything is queued, then 1.0, -1.0, 0.5 and 0.0 once the fade-in is over.
  template <class T>
  void expect_written(const std::vector<T>& want, T silence) {
    const auto format = pa::kFormatOf<T>;
    const std::string name = "Out " + std::string(pa::sample_format_name(format));
    SCOPED_TRACE(name);
    auto id = add_output(name, 48000, 1, format);
    PlaybackStream out = started_output(name);
    EXPECT_EQ(render<T>(id, 2), (std::vector<T>{silence, silence}));
    push(out, std::vector<float>(64, 0.0f));
    push(out, {1.0f, -1.0f, 0.5f, 0.0f});
    auto heard = render<T>(id, 68);
    EXPECT_EQ(std::vector<T>(heard.begin() + 64, heard.end()), want);
  }
};

TEST_F(OutputFormatTest, ConversionTableAndSilenceForAllTenFormats) {
  expect_written<std::int8_t>({127, -128, 64, 0}, 0);
  expect_written<std::int16_t>({32767, -32768, 16384, 0}, 0);
  expect_written<std::int32_t>({2147483647, std::numeric_limits<std::int32_t>::min(), 1 << 30, 0}, 0);
  expect_written<std::int64_t>({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                std::int64_t{1} << 62, 0},
                               0);
  expect_written<std::uint8_t>({255, 0, 192, 128}, 128);
  expect_written<std::uint16_t>({65535, 0, 49152, 32768}, 32768);
  expect_written<std::uint32_t>({0xFFFF'FFFFu, 0, 0xC000'0000u, 0x8000'0000u}, 0x8000'0000u);
  expect_written<std::uint64_t>({0xFFFF'FFFF'FFFF'FFFFull, 0, 0xC000'0000'0000'0000ull, 0x8000'0000'0000'0000ull},
                                0x8000'0000'0000'0000ull);
  expect_written<float>({1.0f, -1.0f, 0.5f, 0.0f}, 0.0f);
  expect_written<double>({1.0, -1.0, 0.5, 0.0}, 0.0);
}

TEST_F(PlaybackCallbackTest, SamplesAreCleanedOnTheWayIn) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(64, 0.0f));
  const float inf = std::numeric_limits<float>::infinity();
  push(out, {std::nanf(""), inf, -inf, 1e-40f, 1.5f, -7.0f, 0.25f});
  auto heard = render<float>(id, 71);
  EXPECT_EQ(std::vector<float>(heard.begin() + 64, heard.end()),
            (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0.25f}));
}

TEST_F(PlaybackCallbackTest, LatencyIsMeasuredAtABlocksFirstSampleAndSkippedBlocksAreInvalidated) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(300, 0.1f), std::nullopt, CapturePair{{9, 0}, {9, 10'000'000}});
  push(out, std::vector<float>(300, 0.1f), std::nullopt, CapturePair{{10, 0}, {10, 10'000'000}});
  // A flush skips the first 192 samples; frame 108 of the call is the second block's first sample.
  out.cells.flush_position->store(192);
  render<float>(id, 256, {10, 100'000'000});
  const LatencyRecorder& latency = *out.cells.latency;
  EXPECT_EQ(latency.invalidated_blocks.load(), 1u);
  EXPECT_EQ(latency.measured_blocks.load(), 1u);
  // Played at 10.1 s + 108 / 48000 s = 10.10225 s.
  EXPECT_EQ(latency.smoothed_last_us.load(), 92250u);
  EXPECT_EQ(latency.smoothed_mid_us.load(), 97250u);
  EXPECT_EQ(latency.smoothed_first_us.load(), 102250u);
  EXPECT_EQ(latency.to_last_us.count(3), 1u);  // <= 120000
}

TEST(RecordBlockLatency, OutOfOrderInstantsAreInvalidAndValuesAreSmoothed) {
  LatencyRecorder recorder;
  record_block_latency(recorder, {5, 0}, {4, 0}, {6, 0});      // captures out of order
  record_block_latency(recorder, {5, 0}, {5, 500}, {5, 100});  // played before the last capture
  EXPECT_EQ(recorder.invalidated_blocks.load(), 2u);
  record_block_latency(recorder, {5, 0}, {5, 0}, {5, 80'000'000});
  record_block_latency(recorder, {5, 0}, {5, 0}, {5, 160'000'000});
  EXPECT_EQ(recorder.measured_blocks.load(), 2u);
  EXPECT_EQ(recorder.smoothed_first_us.load(), (160000u + 7 * 80000u) / 8);
  EXPECT_EQ(recorder.to_first_us.count(2), 1u);  // 80000
  EXPECT_EQ(recorder.to_first_us.count(4), 1u);  // 160000
}

TEST_F(PlaybackCallbackTest, EmptyBufferStillCountsTheCall) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kF32);
  PlaybackStream out = started_output("Cable");
  push(out, std::vector<float>(10, 0.5f));
  host_.render_raw(id, 0, pa::SampleFormat::kF32, {});
  EXPECT_EQ(out.cells.health->callback_tally.load(), 1u);
  EXPECT_EQ(out.cells.callback_heartbeat->load(), 1u);
  EXPECT_EQ(out.cells.health->last_silence_frames.load(), 0u);
  EXPECT_EQ(out.cells.health->last_buffered_samples.load(), 10u);
}

TEST_F(PlaybackCallbackTest, WrongSampleTypeFromTheHostEndsTheStream) {
  auto id = add_output("Cable", 48000, 1, pa::SampleFormat::kI16);
  PlaybackStream out = started_output("Cable");
  host_.render_raw(id, 16, pa::SampleFormat::kF32, {});
  EXPECT_TRUE(out.cells.stream_error->load());
  EXPECT_FALSE(host_.has_playing_stream(id));
  EXPECT_EQ(out.cells.callback_heartbeat->load(), 0u);
}

TEST(CallbackAllocGuard, CountsAllocationsInsideGuardedCallbacksOnly) {
  pa::VirtualAudioHost host;
  auto id = host.add_device({.name = "Out", .direction = pa::Direction::kRender, .channels = 1});
  auto guarded = testing::guard_callbacks(host);
  auto device = find_audio_device(*guarded, "Out", false);
  ASSERT_TRUE(device);
  std::vector<std::unique_ptr<int>> kept;
  auto stream = device->build_output_stream(
      {48000, 1}, pa::SampleFormat::kF32,
      [&kept](pa::OutputBuffer&, const pa::OutputCallbackInfo&) {
        kept.push_back(std::make_unique<int>(1));
        return pa::CallbackStatus{};
      },
      nullptr);
  ASSERT_TRUE(stream && stream->play());
  const std::uint64_t before = testing::callback_allocations();
  kept.push_back(std::make_unique<int>(2));
  EXPECT_EQ(testing::callback_allocations(), before);
  host.render<float>(id, 1, {});
  EXPECT_EQ(testing::callback_allocations(), before + 2);  // the element and the grown vector
}

}  // namespace
}  // namespace kivo::audio::playback_callback_test
