// The engine's streams: opening the devices into the real-time state, starting and stopping them,
// the per-block helpers and reopening the microphone.

#include "kivo-audio/realtime_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/output_block.h"
#include "kivo-audio/output_latency.h"
#include "kivo-audio/output_writer.h"
#include "support/callback_alloc_guard.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::realtime_streams_test {
namespace {

namespace pa = platform::audio;
using testing::VirtualRigTest;

constexpr std::string_view kNotFoundAsInput =
    "[AUDIO_ROUTE_ROLE=input] Device error: [AUDIO_DEVICE_NOT_FOUND] The selected device is not available.";
constexpr std::string_view kNotFoundAsPrimary =
    "[AUDIO_ROUTE_ROLE=primary_output] Device error: [AUDIO_DEVICE_NOT_FOUND] The selected device is not available.";
constexpr std::string_view kStreamingModeLine = "[AUDIO] Streaming mode \u2014 no pre-fill (sub-ms processing)";

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> samples(n);
  std::iota(samples.begin(), samples.end(), start);
  for (float& s : samples) s /= 100000.0f;
  return samples;
}

class RealtimeStreamsTest : public VirtualRigTest {
 protected:
  std::unique_ptr<RealtimeState> make_state(bool with_host = true) {
    RealtimeStateHandles handles;
    handles.clock = &clock_;
    if (with_host) handles.host = shared_host();
    return build_realtime_state(std::move(handles));
  }

  pa::VirtualAudioHost::DeviceId add_mic(const std::string& name, std::uint32_t rate = 48000) {
    return add_input(name, rate, 1, pa::SampleFormat::kF32);
  }
  pa::VirtualAudioHost::DeviceId add_cable(const std::string& name, std::uint32_t rate = 48000) {
    return add_output(name, rate, 2, pa::SampleFormat::kF32);
  }

  // Every log line the state has queued since the last call.
  static std::vector<std::string> drain_log(RealtimeState& state) {
    std::vector<std::string> lines;
    auto receiver = state.shared->realtime_log.lock();
    while (auto record = receiver->pop()) {
      EXPECT_EQ(record->level, spdlog::level::info);
      EXPECT_EQ(record->target, kRealtimeLogTarget);
      lines.emplace_back(record->message());
    }
    return lines;
  }
  static bool logged(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static std::uint32_t capture_slot_rate(RealtimeState& state) {
    auto capture = state.capture.lock();
    return capture->has_value() ? (*capture)->config.sample_rate : 0;
  }

  base::ManualClock clock_;
};

TEST_F(RealtimeStreamsTest, InitWithoutNamesCapturesFromTheDefaultInputAndHasNoPrimary) {
  const auto mic = add_mic("Headset", 44100);
  host_.set_default_input(mic);
  auto state = make_state();

  ASSERT_TRUE(init(*state, std::nullopt, std::nullopt));

  EXPECT_EQ(capture_slot_rate(*state), 44100u);
  EXPECT_FALSE(state->primary_output.lock()->has_value());
  EXPECT_EQ(state->capture_rate, 44100u);
  EXPECT_EQ(state->output_rate, 44100u);
  EXPECT_FALSE(host_.has_playing_stream(mic)) << "init starts nothing";
  EXPECT_EQ(drain_log(*state), (std::vector<std::string>{"Initializing default capture device",
                                                         "Audio initialized - Capture: 44100Hz, Playback: 44100Hz"}));
}

TEST_F(RealtimeStreamsTest, InitWithNamesOpensBothAndTheOutputSharesTheStatesCells) {
  const auto mic = add_mic("Mic", 48000);
  const auto cable = add_cable("Cable", 44100);
  auto state = make_state();

  ASSERT_TRUE(init(*state, "Mic", "Cable"));

  EXPECT_EQ(state->capture_rate, 48000u);
  EXPECT_EQ(state->output_rate, 44100u);
  {
    auto primary = state->primary_output.lock();
    ASSERT_TRUE(primary->has_value());
    const PlaybackCells& cells = (*primary)->cells;
    EXPECT_EQ(cells.widener_enabled, state->widener_settings.enabled);
    EXPECT_EQ(cells.widener_delay_tenths_ms, state->widener_settings.delay_tenths_ms);
    EXPECT_EQ(cells.widener_width_percent, state->widener_settings.width_percent);
    EXPECT_EQ(cells.latency, state->primary_latency);
    EXPECT_EQ(cells.stereo_output_enabled, state->stereo_output);
    EXPECT_EQ(cells.scene_gain_percent, state->output_volume_percent) << "the bed follows the output volume";
  }
  EXPECT_FALSE(host_.has_playing_stream(mic));
  EXPECT_FALSE(host_.has_playing_stream(cable));
  EXPECT_EQ(drain_log(*state),
            (std::vector<std::string>{"Initializing capture device: Mic", "Initializing playback device: Cable",
                                      "Audio initialized - Capture: 48000Hz, Playback: 44100Hz"}));
}

TEST_F(RealtimeStreamsTest, FailedInitIsRoutedAndLeavesTheStateAsItWas) {
  add_mic("Old Mic", 44100);
  add_cable("Old Cable", 44100);
  const auto mic = add_mic("Mic");
  const auto cable = add_cable("Cable");

  const struct {
    const char* name;
    std::optional<std::string_view> input;
    std::optional<std::string_view> output;
    bool with_host;
    std::string_view want;
  } cases[] = {
      {"unknown input", "Nope", "Cable", true, kNotFoundAsInput},
      {"unknown output", "Mic", "Nope", true, kNotFoundAsPrimary},
      {"output named as input", "Mic", "Mic", true, kNotFoundAsPrimary},
      {"no default input", std::nullopt, std::nullopt, true, "[AUDIO_ROUTE_ROLE=input] No input device available"},
      {"no host, default input", std::nullopt, std::nullopt, false,
       "[AUDIO_ROUTE_ROLE=input] No input device available"},
      {"no host, named input", "Mic", std::nullopt, false, kNotFoundAsInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    ASSERT_TRUE(init(*state, "Old Mic", "Old Cable"));
    if (!c.with_host) state->host.reset();

    auto result = init(*state, c.input, c.output);

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<AudioError::Routed>());
    EXPECT_EQ(result.error().text(), c.want);
    EXPECT_EQ(state->capture_rate, 44100u);
    EXPECT_EQ(state->output_rate, 44100u);
    EXPECT_EQ(capture_slot_rate(*state), 44100u);
    auto primary = state->primary_output.lock();
    ASSERT_TRUE(primary->has_value());
    EXPECT_EQ((*primary)->config.sample_rate, 44100u);
  }
  EXPECT_EQ(host_.live_streams(mic), 0u);
  EXPECT_EQ(host_.live_streams(cable), 0u);
}

TEST_F(RealtimeStreamsTest, InitOnARunningStateStopsTheOldStreams) {
  const auto old_mic = add_mic("Old Mic");
  const auto old_cable = add_cable("Old Cable");
  const auto mic = add_mic("Mic", 44100);
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Old Mic", "Old Cable"));
  ASSERT_TRUE(start_audio_streams(*state));

  ASSERT_TRUE(init(*state, "Mic", std::nullopt));

  EXPECT_EQ(host_.live_streams(old_mic), 0u);
  EXPECT_EQ(host_.live_streams(old_cable), 0u);
  EXPECT_FALSE(state->primary_output.lock()->has_value());
  EXPECT_EQ(state->output_rate, 44100u);
  ASSERT_TRUE(start_audio_streams(*state));
  EXPECT_TRUE(host_.has_playing_stream(mic));
}

TEST_F(RealtimeStreamsTest, StartWithoutInitIsCaptureNotInitialized) {
  auto state = make_state();
  auto result = start_audio_streams(*state);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<AudioError::CaptureNotInitialized>());
  EXPECT_EQ(result.error().text(), "Audio capture not initialized");
}

TEST_F(RealtimeStreamsTest, StartWithoutPrimaryRunsTheCaptureAlone) {
  const auto mic = add_mic("Mic");
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", std::nullopt));
  drain_log(*state);

  ASSERT_TRUE(start_audio_streams(*state));

  EXPECT_TRUE(host_.has_playing_stream(mic));
  EXPECT_EQ(drain_log(*state), std::vector<std::string>{"Audio streams started"});
}

TEST_F(RealtimeStreamsTest, StartPlaysThePrimaryWithTheCurrentTargetsFromAnEmptyRing) {
  const auto mic = add_mic("Mic");
  const auto cable = add_cable("Cable");
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", "Cable"));
  // A mode chosen after init, which the installed output has not seen yet.
  *state->latency_mode.lock() = OutputLatencyMode::fixed_ms(40);
  state->jitter_mode.store(JitterMode::kAggressive);
  drain_log(*state);

  ASSERT_TRUE(start_audio_streams(*state));

  EXPECT_TRUE(host_.has_playing_stream(mic));
  EXPECT_TRUE(host_.has_playing_stream(cable));
  {
    auto primary = state->primary_output.lock();
    EXPECT_EQ(PlaybackFillTargets::unpack((*primary)->cells.fill_targets->load()),
              compute_fill_targets(OutputLatencyMode::fixed_ms(40), JitterMode::kAggressive, 48000));
    EXPECT_EQ((*primary)->pushed_position, 0u);
  }
  EXPECT_EQ(drain_log(*state), (std::vector<std::string>{std::string(kStreamingModeLine), "Audio streams started"}));
}

TEST_F(RealtimeStreamsTest, PrimaryThatFailsToStartLeavesTheCaptureUnstartedForTheFallback) {
  const auto mic = add_mic("Mic");
  const auto cable = add_cable("Cable");
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", "Cable"));
  host_.fail_next_play(cable, {pa::DeviceErrorKind::kStreamDeviceNotAvailable, {}});

  auto result = start_audio_streams(*state);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "[AUDIO_ROUTE_ROLE=primary_output] Failed to start audio stream: the device associated with the stream "
            "is no longer available");
  // The primary plays first, so the microphone has captured nothing that would wait for it.
  EXPECT_FALSE(host_.has_playing_stream(mic));
  EXPECT_FALSE(host_.has_playing_stream(cable));
  EXPECT_FALSE(logged(drain_log(*state), "Audio streams started"));

  // The session's fallback: a fresh state capturing without a primary output.
  drop_realtime_state(std::move(state));
  auto fallback = make_state();
  ASSERT_TRUE(init(*fallback, "Mic", std::nullopt));
  ASSERT_TRUE(start_audio_streams(*fallback));
  EXPECT_TRUE(host_.has_playing_stream(mic));
}

TEST_F(RealtimeStreamsTest, CaptureThatFailsToStartLeavesThePrimaryUnstarted) {
  const auto mic = add_mic("Mic");
  const auto cable = add_cable("Cable");
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", "Cable"));
  host_.fail_next_build(mic, {pa::DeviceErrorKind::kStreamConfigNotSupported, {}});

  auto result = start_audio_streams(*state);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "[AUDIO_ROUTE_ROLE=input] Failed to build audio stream: The requested stream configuration is not "
            "supported by the device.");
  EXPECT_EQ(host_.live_streams(cable), 0u);
  EXPECT_FALSE((*state->primary_output.lock())->cells.output_started->load());
}

TEST_F(RealtimeStreamsTest, StopStopsEveryStreamAndKeepsTheHandles) {
  const auto mic = add_mic("Mic");
  const auto cable = add_cable("Cable");
  const auto phones = add_cable("Phones");
  const auto pending = add_cable("Pending");
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", "Cable"));
  ASSERT_TRUE(start_audio_streams(*state));
  state->monitor_output.lock()->emplace(started_output("Phones"));
  state->pending_monitor.emplace(PendingMonitor{started_output("Pending"), "Pending"});
  drain_log(*state);

  stop_audio_streams(*state);

  for (const auto id : {mic, cable, phones, pending}) EXPECT_EQ(host_.live_streams(id), 0u);
  EXPECT_FALSE(state->pending_monitor.has_value());
  {
    auto capture = state->capture.lock();
    ASSERT_TRUE(capture->has_value());
    EXPECT_FALSE((*capture)->stream.has_value());
  }
  for (auto* slot : {&state->primary_output, &state->monitor_output}) {
    auto output = slot->lock();
    ASSERT_TRUE(output->has_value());
    EXPECT_FALSE((*output)->started_at.has_value());
    EXPECT_FALSE((*output)->cells.output_started->load());
    EXPECT_FALSE((*output)->cells.clock->horizon_primed.load());
  }
  EXPECT_EQ(drain_log(*state), std::vector<std::string>{"Audio streams stopped"});

  auto empty = make_state();
  stop_audio_streams(*empty);
  EXPECT_EQ(drain_log(*empty), std::vector<std::string>{"Audio streams stopped"});
}

TEST_F(RealtimeStreamsTest, ReadCaptureFrameHandsOutWhole10MsFramesOnly) {
  const struct {
    std::uint32_t rate;
    std::size_t frame;
  } cases[] = {{44100, 441}, {48000, 480}, {16000, 160}, {22050, 221}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string name = "Mic " + std::to_string(c.rate);
    const auto mic = add_mic(name, c.rate);
    auto state = make_state();
    ASSERT_TRUE(init(*state, name, std::nullopt));
    ASSERT_TRUE(start_audio_streams(*state));
    const std::vector<float> queued = ramp(2 * c.frame + c.frame - 1);
    ASSERT_TRUE(host_.capture<float>(mic, queued, {}));

    std::vector<float> out;
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(read_capture_frame(*state, out));
      ASSERT_EQ(out.size(), c.frame);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), queued.begin() + static_cast<std::ptrdiff_t>(i * c.frame)));
    }
    // One sample short of a frame: nothing now, the whole frame once it completes.
    ASSERT_TRUE(read_capture_frame(*state, out));
    EXPECT_TRUE(out.empty());
    const float last = 1.0f;
    ASSERT_TRUE(host_.capture<float>(mic, std::span(&last, 1), {}));
    ASSERT_TRUE(read_capture_frame(*state, out));
    ASSERT_EQ(out.size(), c.frame);
    EXPECT_EQ(out.front(), queued[2 * c.frame]);
    EXPECT_EQ(out.back(), last);
  }
}

// A reader that sleeps until the capture holds its next frame is woken once per whole frame,
// however small the device's buffers are, and a larger buffer wakes it once for all the frames it
// completes. Each buffer is delivered only once the reader sleeps again on what it has seen.
TEST_F(RealtimeStreamsTest, AWaitingReaderWakesOncePerFrameWhateverTheDeviceBufferSize) {
  constexpr std::size_t kFrame = 480;
  constexpr std::size_t kFrames = 6;
  const struct {
    std::size_t buffer;
    std::size_t wakes;
  } cases[] = {{48, 6}, {240, 6}, {480, 6}, {960, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    const std::string name = "Mic " + std::to_string(c.buffer);
    const auto mic = add_mic(name);
    auto state = make_state();
    ASSERT_TRUE(init(*state, name, std::nullopt));
    ASSERT_TRUE(start_audio_streams(*state));
    base::WakeWord& word = state->capture_wake->word;

    std::atomic<std::uint32_t> sleeping_on{word.count() + 1};
    std::atomic<bool> done{false};
    std::size_t wakes = 0;
    std::vector<float> read;
    std::jthread reader([&] {
      std::vector<float> frame;
      frame.reserve(kFrame);
      while (read.size() < kFrames * kFrame) {
        const std::uint32_t seen = word.count();
        ASSERT_TRUE(read_capture_frame(*state, frame));
        if (!frame.empty()) {
          read.insert(read.end(), frame.begin(), frame.end());
          continue;
        }
        sleeping_on.store(seen);
        wait_for_capture_frame(*state, seen, clock_.now_monotonic() + std::chrono::hours(1));
        ++wakes;
      }
      done.store(true);
    });
    const std::vector<float> sent = ramp(kFrames * kFrame);
    for (std::size_t at = 0; at < sent.size(); at += c.buffer) {
      while (!done.load() && !(clock_.waiter_count() == 1 && sleeping_on.load() == word.count())) {
        std::this_thread::yield();
      }
      ASSERT_FALSE(done.load());
      ASSERT_TRUE(host_.capture<float>(mic, std::span(sent).subspan(at, c.buffer), {}));
    }
    reader.join();
    EXPECT_EQ(read, sent);
    EXPECT_EQ(wakes, c.wakes);
  }
}

TEST_F(RealtimeStreamsTest, ReadCaptureFrameWithoutCaptureIsCaptureNotInitialized) {
  auto state = make_state();
  std::vector<float> out{1.0f};
  auto result = read_capture_frame(*state, out);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<AudioError::CaptureNotInitialized>());
}

// The cable plays on for 100 ms while the path stands still between taking a captured frame and
// writing its block. On the effects voice the engine owes the cable that frame from the moment it
// handed it out, so the frame's worth the cable then plays empty counts as one underrun, also when
// the caller announces the frame itself as well; the conversion voices announce their input per
// processed block, so a frame read while the outputs play a conversion block owes nothing yet.
TEST_F(RealtimeStreamsTest, StallAfterReadingAnEffectsFrameCountsAsStarvation) {
  constexpr std::size_t kFrame = 480;        // 10 ms at 48000 Hz
  constexpr std::size_t kStallFrames = 4800;  // 100 ms
  const struct {
    const char* name;
    bool caller_announces;  // the caller also calls advance_playback_horizons for the frame
    bool conversion_mode;   // the outputs play a conversion block (written by write_output_block)
    std::uint64_t want_underruns;
    std::uint64_t want_starved_frames;
  } cases[] = {
      {"effects voice", false, false, 1, kFrame},
      {"effects voice, caller announces too", true, false, 1, kFrame},
      {"conversion block mode", false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mic_name = std::string("Mic, ") + c.name;
    const std::string cable_name = std::string("Cable, ") + c.name;
    const auto mic = add_mic(mic_name);
    const auto cable = add_cable(cable_name);
    auto state = make_state();
    ASSERT_TRUE(init(*state, mic_name, cable_name));
    ASSERT_TRUE(start_audio_streams(*state));
    if (c.conversion_mode) set_output_latency_mode(*state, OutputLatencyMode::conversion_block(3200));

    const std::vector<float> tone(kFrame, 0.25f);
    std::vector<float> frame;
    auto read_frame = [&] {
      ASSERT_TRUE(host_.capture<float>(mic, tone, {}));
      ASSERT_TRUE(read_capture_frame(*state, frame));
      ASSERT_EQ(frame.size(), kFrame);
      if (c.caller_announces) advance_playback_horizons(*state, frame.size(), state->capture_rate);
    };
    auto write_frame = [&] {
      if (c.conversion_mode) {
        write_output_block(*state, frame, std::nullopt);
      } else {
        write_effects_block(*state, frame);
      }
    };
    auto run_blocks = [&](int blocks) {
      for (int i = 0; i < blocks; ++i) {
        read_frame();
        write_frame();
        host_.render<float>(cable, kFrame, {});
      }
    };

    run_blocks(50);
    const PlaybackHealthSnapshot before = snapshot_playback_health(*state).first.value();
    EXPECT_EQ(before.underrun_count, 0u);
    EXPECT_EQ(before.starved_frames, 0u);

    read_frame();
    host_.render<float>(cable, kStallFrames, {});  // the stall
    write_frame();
    host_.render<float>(cable, kFrame, {});
    run_blocks(20);

    const PlaybackHealthSnapshot after = snapshot_playback_health(*state).first.value();
    EXPECT_GE(after.total_silence_frames - before.total_silence_frames, kStallFrames - 2 * kFrame)
        << "the cable played the stall empty";
    EXPECT_EQ(after.underrun_count, c.want_underruns);
    EXPECT_EQ(after.starvation_gaps, c.want_underruns);
    EXPECT_EQ(after.starved_frames, c.want_starved_frames);
  }
}

TEST_F(RealtimeStreamsTest, ConvertToOutputRate) {
  auto state = make_state();
  const std::vector<float> block = ramp(480);
  std::vector<float> out{9.0f};

  // Equal rates: a copy, the resampler slot untouched.
  const std::uint64_t generation = state->shared->effects_follow_resampler.lock()->generation();
  ASSERT_TRUE(convert_to_output_rate(*state, block, out));
  EXPECT_EQ(out, block);
  {
    auto slot = state->shared->effects_follow_resampler.lock();
    EXPECT_EQ(slot->generation(), generation);
    EXPECT_EQ(slot->input_rate(), 0u);
    EXPECT_EQ(slot->fed_samples(), 0u);
  }

  // Different rates go through the slot: 48000 -> 24000 halves every block, none held back
  // (a burst would overfill the effects voice's 20 ms queue).
  state->output_rate = 24000;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(convert_to_output_rate(*state, block, out));
    EXPECT_EQ(out.size(), 240u) << "block " << i;
  }
  EXPECT_EQ(state->shared->effects_follow_resampler.lock()->input_rate(), 48000u);

  // A rate the resampler cannot take: the error, and no block.
  state->output_rate = 0;
  auto failed = convert_to_output_rate(*state, block, out);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<AudioError::Resample>());
  EXPECT_TRUE(failed.error().text().starts_with("Resampling failed (48000Hz \u2192 0Hz): Resampler construction error: "))
      << failed.error().text();
  EXPECT_TRUE(out.empty());
}

// The mono effects voice follows the primary output's clock: a queue whose lowest length before a
// request stays below half its fill target gets more output per block (its device runs faster
// than the microphone), one that stays above gets less, and at the set point the ratio stays
// nominal. A start's windows, before the device took its lead, leave the ratio alone. At equal
// rates (a PipeWire graph's microphone and cable) too, where a low beyond the band around the set
// point is taken back: 5 to 12.5 ms, and 10 ms more for this cable, whose requests vary.
TEST_F(RealtimeStreamsTest, TheMonoEffectsVoiceFollowsTheOutputsClock) {
  add_mic("Mic");
  add_cable("Cable", 24000);
  add_cable("Cable 48k", 48000);
  const struct {
    const char* name;
    const char* cable;
    std::uint32_t rate;
    double low_ms;  // the queue's lowest length in each window
    bool started;   // the device took the lead
    int want_sign;  // of the output's count against `rate` samples a second
  } cases[] = {
      {"runs low", "Cable", 24000, 2.0, true, +1},
      {"at the set point", "Cable", 24000, 10.0, true, 0},
      {"runs high", "Cable", 24000, 18.0, true, -1},
      {"before the device took the lead", "Cable", 24000, 2.0, false, 0},
      {"equal rates, runs low", "Cable 48k", 48000, 2.0, true, +1},
      {"equal rates, runs high", "Cable 48k", 48000, 28.0, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    ASSERT_TRUE(init(*state, "Mic", c.cable));
    ASSERT_EQ(state->output_rate, c.rate);
    PlaybackCells& cells = (*state->primary_output.lock())->cells;
    cells.fill_targets->store(compute_fill_targets(OutputLatencyMode{}, JitterMode::kOff, c.rate).pack());  // 20 ms
    PlaybackClock& clock = *cells.clock;
    clock.horizon_primed.store(true);
    clock.start_level_frames.store(c.started ? 0 : 720);
    clock.window_low_frames.store(static_cast<std::uint64_t>(c.low_ms * c.rate / 1000.0));
    const std::vector<float> block = ramp(480);
    std::vector<float> out;
    std::size_t produced = 0;
    // Four seconds, a window closing every 250 ms; the first second settles the ratio's glide.
    for (int i = 0; i < 400; ++i) {
      if (i % 25 == 0) clock.closed_windows.fetch_add(1);
      ASSERT_TRUE(convert_to_output_rate(*state, block, out));
      if (i >= 100) produced += out.size();
    }
    const long difference = static_cast<long>(produced) - 3 * static_cast<long>(c.rate);
    const long per_mille = 3 * static_cast<long>(c.rate) / 1000;  // 0.1 % of the three seconds
    if (c.want_sign == 0) {
      EXPECT_LE(std::labs(difference), 2) << produced;
    } else {
      // At least 0.1 %: well beyond the ratio's rounding, and within the 0.2 % bound.
      EXPECT_GE(difference * c.want_sign, per_mille) << produced;
      EXPECT_LE(difference * c.want_sign, 2 * per_mille + 1) << produced;
    }
  }
}

// A queue that a stall left above its band for two whole windows (a server that found the stream
// empty plays the microphone's held-back sound that much later) asks the output to shave its
// quiet passages down to the set point: half the 20 ms target, and a capture frame more while a
// device whose requests vary asks for whole frames. Within the band and its margin the following
// alone brings it back, and so it does for one high window (right after a stall the server still
// asks for what it owes its buffer); a request still open comes down with the queue, and none is
// asked for after a window that was shaved in, whose low is not the queue's own.
TEST_F(RealtimeStreamsTest, AQueueAStallLeftAboveItsBandIsShavedDownToTheSetPoint) {
  add_mic("Mic");
  add_cable("Cable 48k", 48000);
  add_cable("Cable", 24000);
  const struct {
    const char* name;
    const char* cable;
    std::uint32_t rate;
    double first_low_ms;    // the queue's lowest length in the first window
    double low_ms;          // and in the second
    double request_ms;      // the device's last request
    double open_ms;         // a shave still asked for when the second window closes
    bool shaved_in_window;  // the callback shaved quiet frames in the second window
    double want_ms;         // what is asked for after it
  } cases[] = {
      {"after a stall", "Cable 48k", 48000, 25.0, 25.0, 5.0, 0.0, false, 15.0},
      {"after a stall, at another rate", "Cable", 24000, 25.0, 25.0, 5.0, 0.0, false, 15.0},
      {"the lower window counts", "Cable 48k", 48000, 20.0, 25.0, 5.0, 0.0, false, 10.0},
      {"one high window alone", "Cable 48k", 48000, 10.0, 25.0, 5.0, 0.0, false, 0.0},
      {"a device asking for whole frames keeps a frame more", "Cable 48k", 48000, 25.0, 25.0, 10.0, 0.0, false, 5.0},
      {"within the band's margin", "Cable 48k", 48000, 13.0, 13.0, 5.0, 0.0, false, 0.0},
      {"at the set point", "Cable 48k", 48000, 10.0, 10.0, 5.0, 0.0, false, 0.0},
      {"an open request comes down with the queue", "Cable 48k", 48000, 16.0, 16.0, 5.0, 15.0, false, 6.0},
      {"an open request below what is left stays", "Cable 48k", 48000, 25.0, 25.0, 5.0, 4.0, false, 4.0},
      {"an open request ends once the queue is back", "Cable 48k", 48000, 9.0, 9.0, 5.0, 6.0, true, 0.0},
      {"none after a window that was shaved in", "Cable 48k", 48000, 25.0, 25.0, 5.0, 0.0, true, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    ASSERT_TRUE(init(*state, "Mic", c.cable));
    PlaybackCells& cells = (*state->primary_output.lock())->cells;
    const auto frames = [&](double ms) { return static_cast<std::uint64_t>(ms * c.rate / 1000.0); };
    cells.fill_targets->store(compute_fill_targets(OutputLatencyMode{}, JitterMode::kOff, c.rate).pack());
    PlaybackClock& clock = *cells.clock;
    clock.horizon_primed.store(true);
    cells.health->last_callback_frames.store(frames(c.request_ms));
    std::vector<float> out;
    const auto close_window = [&](double low_ms) {
      clock.window_low_frames.store(frames(low_ms));
      clock.closed_windows.fetch_add(1);
      ASSERT_TRUE(convert_to_output_rate(*state, ramp(480), out));
    };
    close_window(c.first_low_ms);
    cells.quiet_shave_request->store(frames(c.open_ms));
    if (c.shaved_in_window) cells.health->quiet_shaved_frames.store(96);
    close_window(c.low_ms);
    EXPECT_EQ(cells.quiet_shave_request->load(), frames(c.want_ms));
    if (c.want_ms > 0 && c.open_ms == 0) {
      EXPECT_EQ(cells.quiet_shave_floor->load(), frames(c.request_ms >= 10.0 ? 20.0 : 10.0));
    }
  }
}

TEST_F(RealtimeStreamsTest, PrepareFastVoiceInputWithAnEmptyBlockChangesNothing) {
  add_cable("Cable");
  add_mic("Mic");
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", "Cable"));
  const std::uint64_t generation = (*state->primary_output.lock())->cells.playback_generation->load();

  auto result = prepare_fast_voice_input(*state, {}, std::nullopt);

  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(*state->latency_mode.lock(), OutputLatencyMode{});
  EXPECT_EQ((*state->primary_output.lock())->cells.playback_generation->load(), generation);
  EXPECT_EQ(state->shared->total_input_samples.load(), 0u);
  EXPECT_EQ(state->shared->fast_voice_resampler.lock()->fed_samples(), 0u);
}

TEST_F(RealtimeStreamsTest, PrepareFastVoiceInputBringsTheBlockTo16kHz) {
  add_cable("Cable");
  add_mic("Mic");
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", "Cable"));
  state->shared->pitch_semitones.store(-4);
  clock_.advance(std::chrono::seconds(7));
  const CaptureBlockMarker marker = CapturePair{{1, 2}, {3, 4}};

  std::size_t produced = 0;
  for (int i = 0; i < 10; ++i) {
    auto result = prepare_fast_voice_input(*state, ramp(960, static_cast<float>(i)), marker);
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->has_value());
    const FastVoiceInput& input = **result;
    EXPECT_EQ(input.capture_marker, marker);
    EXPECT_EQ(input.prepared_at, clock_.now_monotonic());
    EXPECT_FLOAT_EQ(input.block_seconds, 0.02f);
    EXPECT_EQ(input.pitch_semitones, -4);
    produced += input.samples.size();
  }
  EXPECT_LE(produced, 10u * 320u);
  EXPECT_GE(produced, 10u * 320u - 320u);
  EXPECT_EQ(state->shared->total_input_samples.load(), 9600u);
  EXPECT_EQ(*state->latency_mode.lock(), OutputLatencyMode::fixed_ms(40));
  EXPECT_EQ(PlaybackFillTargets::unpack((*state->primary_output.lock())->cells.fill_targets->load()),
            compute_fill_targets(OutputLatencyMode::fixed_ms(40), JitterMode::kOff, 48000));
}

// The audio thread prepares every fast-voice block into one kept input: after the first blocks it
// must neither allocate nor free, and it must hand out what the allocating form does.
TEST_F(RealtimeStreamsTest, PreparingIntoAKeptInputAllocatesNothingOnceWarm) {
  add_cable("Cable");
  add_mic("Mic");
  auto reused = make_state();
  auto fresh = make_state();
  ASSERT_TRUE(init(*reused, "Mic", "Cable"));
  ASSERT_TRUE(init(*fresh, "Mic", "Cable"));
  FastVoiceInput kept;
  const auto prepare = [&](int i) {
    const std::vector<float> block = ramp(960, static_cast<float>(i));
    auto into = prepare_fast_voice_input_into(*reused, block, std::nullopt, kept);
    ASSERT_TRUE(into && *into);
    auto expected = prepare_fast_voice_input(*fresh, block, std::nullopt);
    ASSERT_TRUE(expected && expected->has_value());
    EXPECT_EQ(kept.samples, (*expected)->samples);
  };
  for (int i = 0; i < 10; ++i) prepare(i);

  const std::vector<float> block = ramp(960, 3.0f);
  const std::uint64_t allocations = testing::callback_allocations();
  const std::uint64_t frees = testing::callback_frees();
  for (int i = 0; i < 20; ++i) {
    testing::DeviceThreadScope audio_thread;
    auto into = prepare_fast_voice_input_into(*reused, block, std::nullopt, kept);
    ASSERT_TRUE(into && *into);
  }
  EXPECT_EQ(testing::callback_allocations() - allocations, 0u);
  EXPECT_EQ(testing::callback_frees() - frees, 0u);
}

// A reopen's steps on one thread: the stalled stream taken out and released, the replacement
// opened, started and installed.
std::expected<void, AudioError> reopen_capture_here(RealtimeState& state, std::optional<std::string_view> device) {
  take_capture(state).reset();
  auto opened = open_started_capture(capture_opening(state), device);
  if (!opened) return std::unexpected(std::move(opened.error()));
  EXPECT_FALSE(install_capture(state, std::move(*opened)).has_value()) << "the slot was empty";
  return {};
}

TEST_F(RealtimeStreamsTest, AReopenedCaptureReplacesTheStreamWithAStartedOne) {
  const auto mic = add_mic("Mic");
  const auto other = add_mic("Other Mic");
  host_.set_default_input(other);
  auto state = make_state();
  ASSERT_TRUE(init(*state, "Mic", std::nullopt));
  ASSERT_TRUE(start_audio_streams(*state));
  ASSERT_TRUE(host_.capture<float>(mic, ramp(300), {}));
  state->shared->pending_capture_samples.lock()->assign(10, 0.5f);

  ASSERT_TRUE(reopen_capture_here(*state, "Mic"));

  EXPECT_EQ(host_.streams_built(mic), 2u);
  EXPECT_EQ(host_.live_streams(mic), 1u);
  EXPECT_TRUE(host_.has_playing_stream(mic));
  EXPECT_TRUE(state->shared->pending_capture_samples.lock()->empty()) << "the output path is reset";
  // The new ring starts empty and receives the device's buffers.
  const std::vector<float> frame = ramp(480, 7.0f);
  ASSERT_TRUE(host_.capture<float>(mic, frame, {}));
  std::vector<float> out;
  ASSERT_TRUE(read_capture_frame(*state, out));
  EXPECT_EQ(out, frame);

  ASSERT_TRUE(reopen_capture_here(*state, std::nullopt));
  EXPECT_EQ(host_.live_streams(mic), 0u);
  EXPECT_TRUE(host_.has_playing_stream(other));
}

TEST_F(RealtimeStreamsTest, FailedReopenLeavesTheEngineWithoutCapture) {
  const auto mic = add_mic("Mic");
  add_mic("Mic 44k", 44100);

  const struct {
    const char* name;
    std::optional<std::string_view> device;
    bool fail_build;
    std::string_view want;
  } cases[] = {
      {"rate changed", "Mic 44k", false,
       "[AUDIO_ROUTE_ROLE=input] Device configuration error: Microphone format changed; select the microphone "
       "again."},
      {"unknown name", "Nope", false, kNotFoundAsInput},
      {"no default input", std::nullopt, false, "[AUDIO_ROUTE_ROLE=input] No input device available"},
      {"device refuses the stream", "Mic", true,
       "[AUDIO_ROUTE_ROLE=input] Failed to build audio stream: The requested device is no longer available. For "
       "example, it has been unplugged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    ASSERT_TRUE(init(*state, "Mic", std::nullopt));
    ASSERT_TRUE(start_audio_streams(*state));
    state->shared->pending_capture_samples.lock()->assign(10, 0.5f);
    if (c.fail_build) host_.fail_next_build(mic, {pa::DeviceErrorKind::kDeviceNotAvailable, {}});

    auto result = reopen_capture_here(*state, c.device);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.want);
    EXPECT_FALSE(state->capture.lock()->has_value());
    EXPECT_EQ(host_.live_streams(mic), 0u);
    EXPECT_EQ(state->capture_rate, 48000u);
    if (!c.fail_build) {
      EXPECT_EQ(state->shared->pending_capture_samples.lock()->size(), 10u) << "nothing reset";
    }
    std::vector<float> out;
    EXPECT_FALSE(read_capture_frame(*state, out));
  }
}

}  // namespace
}  // namespace kivo::audio::realtime_streams_test
