// The stand-in for the session's audio-passthrough loop on the virtual host, driven pass by pass
// on a manual clock: its start fallback, the effects block, the monitor route through either path,
// the monitor's health and the capture liveness rule.

#include "support/passthrough_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-audio/output_block.h"
#include "kivo-dsp/effect_factory.h"
#include "support/conversion_fakes.h"
#include "support/tone_measure.h"
#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::passthrough_driver_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::MonitorRoutePhase;
using testing::PassthroughDriver;
using testing::PassthroughSettings;

constexpr std::size_t kFrame = 480;  // 10 ms at 48000 Hz
constexpr std::string_view kFallbackLine =
    "Primary output could not start; keeping capture and monitoring available: ";

std::shared_ptr<ChainSlot> gain_slot(double gain_db) {
  dsp::EffectChain chain;
  auto gain = dsp::create_effect("gain");
  EXPECT_TRUE(gain->set_params(base::json::Value{{"gain_db", gain_db}}));
  chain.add_effect(std::move(gain));
  return std::make_shared<ChainSlot>(std::move(chain));
}

std::vector<std::string> drain_log(RealtimeState& state) {
  std::vector<std::string> lines;
  auto receiver = state.shared->realtime_log.lock();
  while (auto record = receiver->pop()) lines.emplace_back(record->message());
  return lines;
}

bool has_line(const std::vector<std::string>& lines, std::string_view wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Device rates of one run of the effects voice.
struct RateCase {
  const char* name;
  std::uint32_t capture_rate;
  std::uint32_t cable_rate;
  std::uint32_t headphones_rate;
  bool stereo;
};

class PassthroughDriverTest : public testing::VirtualRigTest {
 protected:
  PassthroughDriverTest() {
    mic_ = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
    cable_ = add_output("Cable", 48000, 2, pa::SampleFormat::kF32);
    headphones_ = add_output("Headphones", 48000, 2, pa::SampleFormat::kF32);
  }

  PassthroughSettings settings(bool monitor_opener = false) {
    return {.input_device = "Mic", .output_device = "Cable", .noise_suppression = 0,
            .monitor_opener = monitor_opener};
  }

  std::unique_ptr<PassthroughDriver> started(PassthroughSettings s, double gain_db = 0.0) {
    auto driver = std::make_unique<PassthroughDriver>(std::move(s), shared_host(), clock_, gain_slot(gain_db));
    auto result = driver->start();
    EXPECT_TRUE(result) << result.error().text();
    return driver;
  }

  void deliver(std::span<const float> samples) { deliver(mic_, samples); }
  void deliver(pa::VirtualAudioHost::DeviceId mic, std::span<const float> samples) {
    ASSERT_TRUE(host_.capture<float>(mic, samples, pa::StreamInstant{}));
  }

  // Passes, each with a callback of `headphones` (the fixture's when none), until the route leaves
  // the opening phase. The clock moves in 5 ms steps only while the opener thread waits on it, so
  // the opener's start wait never runs out merely because this thread ran ahead of it; the
  // wall-clock bound only ends a broken run.
  void step_until_route_settles(PassthroughDriver& driver,
                                std::optional<pa::VirtualAudioHost::DeviceId> headphones = std::nullopt) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    auto opening = [&] { return driver.monitor_route().phase == MonitorRoutePhase::kOpening; };
    while (opening() && std::chrono::steady_clock::now() < give_up) {
      host_.render<float>(headphones.value_or(headphones_), kFrame, pa::StreamInstant{});
      if (clock_.waiter_count() > 0) clock_.advance(5ms);
      driver.step();
      if (opening()) std::this_thread::sleep_for(1ms);
    }
  }

  void expect_tone_at_both_outputs(const RateCase& c);

  base::ManualClock clock_;
  pa::VirtualAudioHost::DeviceId mic_;
  pa::VirtualAudioHost::DeviceId cable_;
  pa::VirtualAudioHost::DeviceId headphones_;
};

TEST_F(PassthroughDriverTest, StartKeepsCaptureAndMonitoringWhenOnlyThePrimaryOutputFails) {
  struct Case {
    const char* name;
    const char* output;
    bool fail_play;
    const char* input = "Mic";
    bool starts = true;
    std::string_view error_prefix = "[AUDIO_ROUTE_ROLE=primary_output]";
  };
  const Case cases[] = {
      {"MissingOutput", "Nowhere", false},
      {"OutputThatCannotPlay", "Cable", true},
      {"MissingInput", "Cable", false, "Nowhere", false, "[AUDIO_ROUTE_ROLE=input]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fail_play) host_.fail_next_play(cable_, pa::DeviceError{pa::DeviceErrorKind::kStreamDeviceNotAvailable, {}});
    PassthroughSettings s = settings();
    s.input_device = c.input;
    s.output_device = c.output;
    PassthroughDriver driver(s, shared_host(), clock_, gain_slot(0.0));
    auto result = driver.start();
    ASSERT_EQ(result.has_value(), c.starts);
    if (!c.starts) {
      EXPECT_TRUE(result.error().text().starts_with(c.error_prefix)) << result.error().text();
      EXPECT_FALSE(driver.has_state());
      continue;
    }
    ASSERT_TRUE(driver.primary_output_degraded());
    EXPECT_TRUE(driver.primary_output_degraded()->starts_with(c.error_prefix)) << *driver.primary_output_degraded();
    EXPECT_FALSE(driver.state().primary_output.lock()->has_value());
    EXPECT_TRUE(has_line(drain_log(driver.state()), std::string(kFallbackLine) + *driver.primary_output_degraded()));
    EXPECT_TRUE(host_.has_playing_stream(mic_));
    driver.stop();
  }
}

TEST_F(PassthroughDriverTest, EffectsBlockRunsTheLiveChainAndMutesBlocksPreprocessingCallsSilent) {
  struct Case {
    const char* name;
    float amplitude;   // of a 1 kHz sine
    double gain_db;
    double want_rms;   // at the output meter
  };
  const double sine_rms = 0.5 / std::numbers::sqrt2;
  const Case cases[] = {
      {"LoudBlockThroughTheChain", 0.5f, -6.0, sine_rms * std::pow(10.0, -6.0 / 20.0)},
      {"BlockBelowTheSilenceThresholdIsMuted", 0.0002f, 24.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = started(settings(), c.gain_db);
    const std::vector<float> frame = testing::sine(1000.0, c.amplitude, kFrame, 48000);
    deliver(frame);
    const testing::PassOutcome outcome = driver->step();
    EXPECT_TRUE(outcome.block_written);
    EXPECT_FALSE(outcome.block_error);
    EXPECT_NEAR(driver->state().output_rms->load() / 10000.0, c.want_rms, 0.002);
    EXPECT_FALSE(driver->step().block_written) << "a second block out of one captured frame";
  }
}

// A 1 kHz tone through the effects voice with the capture, the primary output and the monitor at
// their own rates, the devices called back every 10 ms as real ones are: both outputs play the
// tone at the chain's level, and the primary output's queue control drops nothing.
void PassthroughDriverTest::expect_tone_at_both_outputs(const RateCase& c) {
  constexpr float kAmplitude = 0.5f;
  constexpr double kGainDb = -6.0;
  const double want_rms = kAmplitude / std::numbers::sqrt2 * std::pow(10.0, kGainDb / 20.0);
  const std::string suffix = c.name;
  const auto mic = add_input("Mic " + suffix, c.capture_rate, 1, pa::SampleFormat::kF32);
  const auto cable = add_output("Cable " + suffix, c.cable_rate, 2, pa::SampleFormat::kF32);
  const auto headphones = add_output("Headphones " + suffix, c.headphones_rate, 2, pa::SampleFormat::kF32);
  PassthroughSettings s = settings();
  s.input_device = "Mic " + suffix;
  s.output_device = "Cable " + suffix;
  s.stereo_output = c.stereo;
  auto driver = started(s, kGainDb);
  driver->request_monitor("Headphones " + suffix);
  for (int i = 0; i < 100 && driver->monitor_route().phase == MonitorRoutePhase::kOpening; ++i) {
    host_.render<float>(headphones, c.headphones_rate / 100, pa::StreamInstant{});
    driver->step();
  }
  ASSERT_EQ(driver->monitor_route().phase, MonitorRoutePhase::kActive);

  const std::vector<float> tone = testing::sine(1000.0, kAmplitude, c.capture_rate * 2, c.capture_rate);
  std::vector<float> cable_left;
  std::vector<float> headphones_left;
  auto keep_left = [](std::span<const float> interleaved, std::vector<float>& into) {
    for (std::size_t i = 0; i < interleaved.size(); i += 2) into.push_back(interleaved[i]);
  };
  const std::size_t capture_frame = c.capture_rate / 100;
  for (std::size_t at = 0; at + capture_frame <= tone.size(); at += capture_frame) {
    deliver(mic, std::span<const float>(tone).subspan(at, capture_frame));
    EXPECT_TRUE(driver->step().block_written);
    keep_left(host_.render<float>(cable, c.cable_rate / 100, pa::StreamInstant{}), cable_left);
    keep_left(host_.render<float>(headphones, c.headphones_rate / 100, pa::StreamInstant{}), headphones_left);
  }
  EXPECT_FALSE(driver->state().monitor_resample_failed->load());
  EXPECT_EQ((*driver->state().primary_output.lock())->cells.health->drop_count.load(), 0u)
      << "samples trimmed from the primary output's queue";
  const struct {
    const char* name;
    const std::vector<float>& heard;
    std::uint32_t rate;
  } outputs[] = {{"cable", cable_left, c.cable_rate}, {"headphones", headphones_left, c.headphones_rate}};
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.name);
    // The second of the two: past the start of the streams and the resamplers' delay.
    const testing::Measured m = testing::median_over_windows(output.heard, output.heard.size() / 2,
                                                             output.heard.size(), output.rate / 20, output.rate);
    EXPECT_NEAR(m.frequency_hz, 1000.0, 2.0);
    EXPECT_NEAR(testing::to_db(m.rms / want_rms), 0.0, 0.2) << m.rms;
  }
  driver->stop();
}

TEST_F(PassthroughDriverTest, EffectsVoiceReachesBothOutputsAtTheirOwnRates) {
  const RateCase cases[] = {
      {"AllAt48000", 48000, 48000, 48000, false},
      {"MonitorAt44100", 48000, 48000, 44100, false},
      {"StereoMonitorAt44100", 48000, 48000, 44100, true},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_tone_at_both_outputs(c);
  }
}

// Capture and primary output at different rates: the conversion to the output rate must not hand
// the outputs bursts longer than their queue window (20 ms target, 30 ms most) takes.
TEST_F(PassthroughDriverTest, EffectsVoiceBetweenCaptureAndOutputRatesKeepsEverySample) {
  const RateCase cases[] = {
      {"MicAt44100", 44100, 48000, 48000, false},
      {"MicAt44100Stereo", 44100, 48000, 48000, true},
      {"OutputsAt44100", 48000, 44100, 44100, false},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_tone_at_both_outputs(c);
  }
}

// Captured blocks do not arrive like clockwork: a block that comes one period late (and then
// together with the next) must not leave the cable without audio, whichever of the two devices
// is called first in a period, and must not grow the queue past its ceiling either.
TEST_F(PassthroughDriverTest, EffectsVoiceRidesOutACapturedBlockThatComesLate) {
  constexpr int kStartUpPeriods = 5;
  constexpr int kPeriods = 60;
  const struct {
    const char* name;
    bool output_first;  // in each 10 ms period the cable is called before the block is captured
  } cases[] = {{"cable called before the capture", true}, {"cable called after the capture", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = started(settings());
    const std::vector<float> frame = testing::sine(1000.0, 0.5f, kFrame, 48000);
    auto capture = [&](int blocks) {
      for (int i = 0; i < blocks; ++i) {
        deliver(frame);
        ASSERT_TRUE(driver->step().block_written);
      }
    };
    PlaybackHealthSnapshot after_start_up;
    for (int period = 0; period < kPeriods; ++period) {
      if (period == kStartUpPeriods) after_start_up = *snapshot_playback_health(driver->state()).first;
      // Every tenth period's block comes one period late, with the next one.
      const int blocks = period % 10 == 8 ? 0 : period % 10 == 9 ? 2 : 1;
      if (c.output_first) host_.render<float>(cable_, kFrame, pa::StreamInstant{});
      capture(blocks);
      if (!c.output_first) host_.render<float>(cable_, kFrame, pa::StreamInstant{});
    }
    const PlaybackHealthSnapshot end = *snapshot_playback_health(driver->state()).first;
    EXPECT_EQ(end.total_silence_frames - after_start_up.total_silence_frames, 0u);
    EXPECT_EQ(end.drop_count, 0u);
    EXPECT_LE(end.max_buffered_samples, end.max_buffer_fill);
    driver->stop();
  }
}

// An effect that runs `stall` once, on the first block after it is armed: the effects path then
// stands still between taking a captured block and writing it.
class StallingEffect final : public dsp::Effect {
 public:
  StallingEffect(const bool* armed, std::function<void()> stall) : armed_(armed), stall_(std::move(stall)) {}
  void process(std::span<float>, std::uint32_t) noexcept override {
    if (*armed_ && !stalled_) {
      stalled_ = true;
      stall_();
    }
  }
  std::string_view type_id() const noexcept override { return "stall"; }
  std::string_view display_name() const noexcept override { return "Stall"; }
  bool is_enabled() const noexcept override { return true; }
  void set_enabled(bool) noexcept override {}
  base::json::Value params() const override { return base::json::Value::object(); }
  base::Result<void> set_params(base::json::Value) override { return {}; }
  void reset() noexcept override {}

 private:
  const bool* armed_;
  std::function<void()> stall_;
  bool stalled_ = false;
};

// The cable keeps playing for 100 ms while the effects path stands still: the playback health
// counts the frames the captured block should have filled as starved, as on the conversion path.
TEST_F(PassthroughDriverTest, StallOfTheEffectsPathCountsAsStarvation) {
  constexpr std::size_t kStallFrames = 4800;
  bool armed = false;
  dsp::EffectChain chain;
  chain.add_effect(std::make_unique<StallingEffect>(
      &armed, [&] { host_.render<float>(cable_, kStallFrames, pa::StreamInstant{}); }));
  PassthroughDriver driver(settings(), shared_host(), clock_, std::make_shared<ChainSlot>(std::move(chain)));
  ASSERT_TRUE(driver.start());
  const std::vector<float> frame = testing::sine(1000.0, 0.5f, kFrame, 48000);
  auto run_blocks = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      deliver(frame);
      ASSERT_TRUE(driver.step().block_written);
      host_.render<float>(cable_, kFrame, pa::StreamInstant{});
    }
  };
  run_blocks(50);
  const PlaybackHealthSnapshot before = *snapshot_playback_health(driver.state()).first;
  EXPECT_EQ(before.underrun_count, 0u);
  EXPECT_EQ(before.starved_frames, 0u);

  armed = true;
  run_blocks(1);
  run_blocks(20);
  const PlaybackHealthSnapshot after = *snapshot_playback_health(driver.state()).first;
  EXPECT_GE(after.total_silence_frames - before.total_silence_frames, kStallFrames - 2 * kFrame);
  EXPECT_EQ(after.underrun_count, 1u);
  EXPECT_EQ(after.starvation_gaps, 1u);
  EXPECT_GE(after.starved_frames, kFrame);
  EXPECT_LE(after.starved_frames, kStallFrames);
  driver.stop();
}

TEST_F(PassthroughDriverTest, MonitorRouteComesUpThroughTheOpenerOrOnTheLoopThread) {
  struct Case {
    const char* name;
    bool opener;
    const char* device;
    MonitorRoutePhase phase;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"OpenerActivates", true, "Headphones", MonitorRoutePhase::kActive, std::nullopt},
      {"LoopActivates", false, "Headphones", MonitorRoutePhase::kActive, std::nullopt},
      {"OpenerMissingDevice", true, "Nowhere", MonitorRoutePhase::kFailed, testing::kMonitorDeviceNotFound},
      {"LoopMissingDevice", false, "Nowhere", MonitorRoutePhase::kFailed, testing::kMonitorDeviceNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = started(settings(c.opener));
    driver->request_monitor(c.device);
    step_until_route_settles(*driver);
    const testing::MonitorRouteRecord route = driver->monitor_route();
    EXPECT_EQ(route.phase, c.phase);
    EXPECT_EQ(route.failure_code, c.code);
    EXPECT_EQ(driver->state().monitor_enabled->load(), c.phase == MonitorRoutePhase::kActive);
    const std::vector<std::string> log = drain_log(driver->state());
    EXPECT_EQ(has_line(log, std::string("Monitor route activated: ") + c.device + " at 48000Hz"),
              c.phase == MonitorRoutePhase::kActive);
    driver->stop();
  }
}

// Switching the monitor to another device retires the previous output (its counters kept, its
// device stream released, through the opener when there is one); switching it off releases the
// last one.
TEST_F(PassthroughDriverTest, MonitorSwitchRetiresThePreviousOutputAndOffReleasesTheLast) {
  const auto second = add_output("Headphones 2", 48000, 2, pa::SampleFormat::kF32);
  auto released = [this](pa::VirtualAudioHost::DeviceId device) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (host_.live_streams(device) > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return host_.live_streams(device) == 0;
  };
  for (const bool opener : {true, false}) {
    SCOPED_TRACE(opener ? "Opener" : "Loop");
    auto driver = started(settings(opener));
    driver->request_monitor("Headphones");
    step_until_route_settles(*driver);
    ASSERT_EQ(driver->monitor_route().phase, MonitorRoutePhase::kActive);

    driver->request_monitor("Headphones 2");
    step_until_route_settles(*driver, second);
    ASSERT_EQ(driver->monitor_route().phase, MonitorRoutePhase::kActive);
    EXPECT_TRUE(driver->state().retired_monitor_health.lock()->has_value());
    EXPECT_TRUE(released(headphones_)) << "the previous monitor output still plays";
    EXPECT_TRUE(has_line(drain_log(driver->state()), "Monitor route activated: Headphones 2 at 48000Hz"));

    driver->request_monitor(std::nullopt);
    driver->step();
    EXPECT_EQ(driver->monitor_route().phase, MonitorRoutePhase::kDisabled);
    EXPECT_FALSE(driver->state().monitor_enabled->load());
    EXPECT_TRUE(released(second)) << "the monitor output still plays after the route was switched off";
    driver->stop();
  }
}

TEST_F(PassthroughDriverTest, MonitorHealthTakesAFailedOrStalledMonitorDown) {
  struct Case {
    const char* name;
    bool resample_failure;  // else the headphones stop calling back
    std::string_view code;
  };
  const Case cases[] = {
      {"ResampleFailure", true, testing::kMonitorStreamFailed},
      {"Stall", false, testing::kMonitorStreamStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = started(settings());
    driver->request_monitor("Headphones");
    step_until_route_settles(*driver);
    ASSERT_EQ(driver->monitor_route().phase, MonitorRoutePhase::kActive);
    if (c.resample_failure) {
      driver->state().monitor_resample_failed->store(true);
      driver->step();
    } else {
      for (int i = 0; i < 40 && driver->monitor_route().phase == MonitorRoutePhase::kActive; ++i) {
        clock_.advance(100ms);
        driver->step();
      }
    }
    const testing::MonitorRouteRecord route = driver->monitor_route();
    EXPECT_EQ(route.phase, MonitorRoutePhase::kFailed);
    EXPECT_EQ(route.failure_code, c.code);
    EXPECT_FALSE(driver->state().monitor_enabled->load());
    EXPECT_FALSE(driver->state().monitor_output.lock()->has_value());
    EXPECT_TRUE(has_line(drain_log(driver->state()), "Monitor route deactivated"));
    driver->stop();
  }
}

TEST_F(PassthroughDriverTest, StalledMicrophoneIsReopenedOrGivenUp) {
  struct Case {
    const char* name;
    bool unplug;
    std::uint32_t reopen_calls;
    bool gives_up;
  };
  const Case cases[] = {
      {"StillThereIsReopened", false, 1, false},
      {"GoneIsGivenUpAfterTwoCalls", true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = started(settings());
    const std::size_t streams_before = host_.streams_built(mic_);
    const std::vector<float> frame(kFrame, 0.1f);
    deliver(frame);
    clock_.advance(500ms);
    driver->step();  // the first check sees the delivery
    if (c.unplug) host_.unplug(mic_);
    // The reopen's 1 s pause waits on the clock: move it whenever the loop waits on it.
    std::jthread advancer([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (clock_.waiter_count() > 0) clock_.advance(25ms);
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 100 && driver->capture_reopen_calls() < c.reopen_calls && !driver->stop_code(); ++i) {
      clock_.advance(100ms);
      driver->step();
    }
    advancer.request_stop();
    advancer.join();
    EXPECT_EQ(driver->capture_reopen_calls(), c.reopen_calls);
    EXPECT_EQ(driver->stop_code().has_value(), c.gives_up);
    if (c.gives_up) {
      EXPECT_EQ(*driver->stop_code(), kCaptureRecoveryFailedCode);
    } else {
      EXPECT_EQ(host_.streams_built(mic_), streams_before + 1);
      EXPECT_TRUE(host_.has_playing_stream(mic_));
    }
    driver->stop();
  }
}

// The conversion pass: 10 ms frames gather into 100 ms blocks for the worker, the model rate is
// corrected once, a failed conversion resets the output path, and a fault mutes conversion.
TEST_F(PassthroughDriverTest, ConversionPassAssemblesBlocksForTheWorker) {
  auto worker = std::make_shared<testing::FakeWorker>();
  auto slot = std::make_shared<WorkerSlot>(worker);
  PassthroughSettings s = settings();
  testing::ConversionSettings conversion;
  conversion.config.block_size = 1600;  // 100 ms
  conversion.config.extra_samples = 8000;
  conversion.config.crossfade_samples = 1600;
  conversion.worker = slot;
  s.conversion = conversion;
  auto driver = started(s);
  ASSERT_TRUE(driver->state().shared->conversion_enabled.load());

  std::vector<float> tone(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) tone[i] = 0.3f * std::sin(0.0575f * static_cast<float>(i));
  int converted_blocks = 0;
  for (int frame = 0; frame < 30; ++frame) {
    deliver(tone);
    const testing::PassOutcome outcome = driver->step();
    ASSERT_FALSE(outcome.block_error) << outcome.block_error->text();
    if (outcome.block_written) ++converted_blocks;
    EXPECT_EQ(driver->state().shared->pending_capture_samples.lock()->size(), (frame + 1) % 10 * kFrame);
    host_.render<float>(cable_, kFrame, pa::StreamInstant{});
  }
  EXPECT_EQ(converted_blocks, 3);
  EXPECT_EQ(driver->conversions_ok(), 3u);
  ASSERT_EQ(worker->requests.size(), 3u);
  EXPECT_EQ(worker->requests.back().window, driver->state().shared->rolling_input_16k.lock()->size());
  const auto lines = drain_log(driver->state());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Model SR corrected: 40000 -> 48000"); }),
            1);

  // A failed conversion gives silence and resets the output path.
  worker->answer = [](const WorkerConvertRequest&) { return ConvertedAudio{ConvertedAudio::Failed{"no"}}; };
  bool reset_seen = false;
  for (int frame = 0; frame < 10; ++frame) {
    deliver(tone);
    const testing::PassOutcome outcome = driver->step();
    if (outcome.fallback_silence) reset_seen = driver->state().shared->rolling_input.lock()->empty();
  }
  EXPECT_TRUE(reset_seen);
  EXPECT_EQ(driver->conversion_failures(), 1u);

  // A fault inside the conversion mutes it until the voice is reloaded.
  worker->answer = [](const WorkerConvertRequest&) -> ConvertedAudio { throw std::runtime_error("worker state broken"); };
  for (int frame = 0; frame < 20; ++frame) {
    deliver(tone);
    driver->step();
  }
  EXPECT_TRUE(driver->conversion_muted());
  EXPECT_EQ(worker->requests.size(), 5u);  // nothing more was sent once muted
  EXPECT_TRUE(has_line(drain_log(driver->state()),
                       "RVC processing panicked; muting RVC until the voice is reloaded: worker state broken"));
  driver->reload_voice();
  EXPECT_FALSE(driver->conversion_muted());
}

}  // namespace
}  // namespace kivo::audio::passthrough_driver_test
