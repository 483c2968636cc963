// Thirty-two soundboard plays at once on the private PulseAudio server of scripts/pulse-test-daemon:
// each plays its own tone on the default output ("Kivo Test Sink") and on the cable ("Kivo Test
// Cable"), and the cable's monitor, recorded from outside the soundboard, carries all 32 tones at
// once; a 33rd play is refused as busy. Real time, so it runs alone. Skips when no server is
// reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "platform/event_payload.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"

namespace kivo::app::soundboard_pulse_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr int kPlays = 32;
constexpr float kToneAmplitude = 0.02f;

double tone_hz(int play) { return 400.0 + 100.0 * play; }  // 400 … 3500 Hz, 100 Hz apart

// The amplitude of `hz` over the samples (a single-bin DFT over whole 100 Hz periods).
double amplitude_at(const std::vector<float>& x, std::size_t begin, std::size_t length, double hz) {
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
    re += x[begin + i] * std::cos(phase);
    im -= x[begin + i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(length);
}

void write_tone(const fs::path& path, double hz, double seconds) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr);
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = kToneAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  sf_writef_float(out, samples.data(), static_cast<sf_count_t>(frames));
  sf_close(out);
}

// The suite's managed states, on one server connection.
class SoundboardPulseTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  static void SetUpTestSuite() {
    pulse_ = pa::make_pulse_audio_host();
    routing_ = AudioRouting::create(base::real_clock(), pulse_);
    pipeline_ = PipelineSettings::create();
    devices_ = std::make_shared<DeviceCatalogue>(base::real_clock());
  }
  static void TearDownTestSuite() {
    devices_.reset();
    routing_.reset();
    pipeline_.reset();
    pulse_.reset();
  }
  static inline std::shared_ptr<pa::AudioHost> pulse_;
  static inline std::shared_ptr<AudioRouting> routing_;
  static inline std::shared_ptr<PipelineSettings> pipeline_;
  static inline std::shared_ptr<DeviceCatalogue> devices_;
};

TEST_F(SoundboardPulseTest, ThirtyTwoPlaysAreAllHeardOnTheCable) {
  const std::shared_ptr<pa::AudioHost>& pulse = pulse_;
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable";
  auto monitor = audio::find_audio_device(*pulse, "Monitor of Kivo Test Cable", true);
  auto speakers = audio::find_audio_device(*pulse, "Kivo Test Sink", false);
  if (!monitor || !speakers) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  write_catalogue(R"({"sounds":[],"boards":["default"]})");
  fs::create_directories(user_dir() / "imports");
  SoundboardOverlayV2 document = soundboard_testing::empty_document();
  for (int play = 0; play < kPlays; ++play) {
    const std::string name = "tone-" + std::to_string(play);
    write_tone(user_dir() / "imports" / (name + ".wav"), tone_hz(play), 8.0);
    document.user_sounds.push_back(soundboard_testing::user_sound("user-" + name, "imports/" + name + ".wav"));
  }
  ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());

  // The default output is whatever the server says; the cable route names the test cable.
  {
    auto settings = hold(pipeline_->voice_pipeline_settings);
    settings->output_device = "Kivo Test Cable";
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  auto recorder = audio::testing::SignalRecorder::start(*monitor, 20 * kRate);
  ASSERT_TRUE(recorder) << recorder.error();
  SoundboardState soundboard(devices_);
  for (int play = 0; play < kPlays; ++play) {
    auto started = start_sound_playback(paths(), {}, "user-tone-" + std::to_string(play), soundboard, *pipeline_, *routing_,
                                        soundboard.stop_generation.load());
    ASSERT_TRUE(started) << play << ": " << started.error().text();
  }
  auto refused = start_sound_playback(paths(), {}, "user-tone-0", soundboard, *pipeline_, *routing_, soundboard.stop_generation.load());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kSoundsBusy);

  std::this_thread::sleep_for(4s);  // every route has opened its stream and plays
  EXPECT_EQ(hold(*soundboard.sessions)->size(), static_cast<std::size_t>(kPlays));
  const std::vector<float> heard = recorder->samples();
  ASSERT_GT(heard.size(), kRate);
  const std::size_t begin = heard.size() - kRate;  // the last second, whole 100 Hz periods
  const double expected = kToneAmplitude * 0.8;    // the soundboard's gain
  for (int play = 0; play < kPlays; ++play) {
    EXPECT_NEAR(amplitude_at(heard, begin, kRate, tone_hz(play)), expected, expected * 0.25) << tone_hz(play) << " Hz";
  }
  EXPECT_LT(amplitude_at(heard, begin, kRate, 350.0), expected * 0.1);  // between the tones: nothing
  stop_all_sound_sessions(soundboard);
  recorder->stop();
}

// The cable route of a play under each state of the live voice route, heard on the cable's monitor:
// a route that names the cable plays there; a route that lost its cable output (the way a device
// step that saves no output leaves it), or that names a cable that is gone, is a failed
// "virtual_cable" in the final event and a warning in the log, while the default output still
// plays; with no cable anywhere the play has only the default route.
TEST_F(SoundboardPulseTest, ACableRouteThatCannotPlayIsAFailureRouteAndAWarning) {
  const std::shared_ptr<pa::AudioHost>& pulse = pulse_;
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable";
  auto monitor = audio::find_audio_device(*pulse, "Monitor of Kivo Test Cable", true);
  if (!monitor || !audio::find_audio_device(*pulse, "Kivo Test Sink", false)) {
    GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  }
  constexpr double kHz = 700.0;
  write_catalogue(R"({"sounds":[],"boards":["default"]})");
  fs::create_directories(user_dir() / "imports");
  write_tone(user_dir() / "imports" / "tone.wav", kHz, 0.8);
  SoundboardOverlayV2 document = soundboard_testing::empty_document();
  document.user_sounds.push_back(soundboard_testing::user_sound("user-tone", "imports/tone.wav"));
  ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());

  struct Case {
    const char* name;
    std::optional<std::string> output_device;
    std::optional<std::string> provider;
    std::optional<std::string> detected_cable;
    bool cable_hears;
    std::string phase;
    std::vector<std::string> failure_routes;
    std::string warning;  // part of the logged line; empty: nothing logged
  };
  const std::string cable = "Kivo Test Cable";
  const std::string provider = "linux_kivo_daze_sink";
  const Case cases[] = {
      {"the route names the cable", cable, provider, cable, true, "completed", {}, ""},
      {"the route lost its output", std::nullopt, std::nullopt, cable, false, "failed", {"virtual_cable"},
       "route virtual_cable of sound 'user-tone' failed: the live voice route has no output device, so nothing "
       "reaches the virtual cable 'Kivo Test Cable'"},
      {"the route kept only its provider", std::nullopt, provider, cable, false, "failed", {"virtual_cable"},
       "but no output device"},
      {"the route kept only its device", cable, std::nullopt, cable, false, "failed", {"virtual_cable"},
       "but no cable provider"},
      {"the route names a cable that is gone", "Kivo Gone Cable", provider, cable, false, "failed", {"virtual_cable"},
       "no output device's name contains 'Kivo Gone Cable'"},
      {"no cable at all", std::nullopt, std::nullopt, std::nullopt, false, "completed", {}, ""},
  };
  // One recording for every case, running before the first play.
  auto recorder = audio::testing::SignalRecorder::start(*monitor, 90 * kRate);
  ASSERT_TRUE(recorder) << recorder.error();
  for (int i = 0; i < 100 && recorder->recorded_frames() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(recorder->recorded_frames(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto settings = hold(pipeline_->voice_pipeline_settings);
      settings->output_device = c.output_device;
      settings->virtual_cable_provider = c.provider;
    }
    *hold(devices_->detected_cable_name) = c.detected_cable;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<base::json::Value> final_event;
    const BackendEventSink events = [&](std::string event, base::json::Value written) {
      if (event != "soundboard-playback-state") return;
      base::json::Value payload = platform::shell::event_payload_value(written);
      if (payload["phase"] == "started") return;
      std::lock_guard lock(mutex);
      final_event = std::move(payload);
      changed.notify_all();
    };
    auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    log->set_pattern("%l|%v");
    base::set_log_sinks({log});
    const std::size_t from = recorder->recorded_frames();
    SoundboardState soundboard(devices_);
    auto started = start_sound_playback(paths(), events, "user-tone", soundboard, *pipeline_, *routing_, soundboard.stop_generation.load());
    ASSERT_TRUE(started) << started.error().text();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return final_event.has_value(); }));
    }
    std::this_thread::sleep_for(500ms);  // the monitor's last blocks
    const std::vector<float> heard = recorder->samples();
    base::set_log_sinks({});
    EXPECT_EQ((*final_event)["phase"], c.phase);
    EXPECT_EQ((*final_event)["failureRoutes"].get<std::vector<std::string>>(), c.failure_routes);
    ASSERT_GT(heard.size(), from + kRate);
    double loudest = 0.0;
    for (std::size_t at = from; at + kRate / 10 <= heard.size(); at += kRate / 10) {
      loudest = std::max(loudest, amplitude_at(heard, at, kRate / 10, kHz));
    }
    if (c.cable_hears) {
      EXPECT_NEAR(loudest, kToneAmplitude * 0.8, kToneAmplitude * 0.2);
    } else {
      EXPECT_LT(loudest, kToneAmplitude * 0.05);
    }
    std::string warnings;
    for (const std::string& line : log->last_formatted()) {
      if (line.starts_with("warning|")) warnings += line;
    }
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
  }
}

}  // namespace
}  // namespace kivo::app::soundboard_pulse_test
