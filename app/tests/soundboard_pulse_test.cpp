// Thirty-two soundboard plays at once on the private PulseAudio server of scripts/pulse-test-daemon:
// each plays its own tone on the default output ("Kivo Test Sink") and on the cable ("Kivo Test
// Cable"), and the cable's monitor, recorded from outside the soundboard, carries all 32 tones at
// once; a 33rd play is refused as busy. Real time, so it runs alone. Skips when no server is
// reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "app/soundboard/soundboard/soundboard_playback.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/soundboard_test_support.h"
#include "platform/pulse_audio_host.h"
#include "rvc-audio/device_selection.h"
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

class SoundboardPulseTest : public soundboard_testing::SoundboardFolderTest {};

TEST_F(SoundboardPulseTest, ThirtyTwoPlaysAreAllHeardOnTheCable) {
  std::shared_ptr<pa::AudioHost> pulse = pa::make_pulse_audio_host();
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
  std::shared_ptr<AppState> state = AppState::create(base::real_clock(), pulse);
  {
    auto settings = hold(state->voice_pipeline_settings);
    settings->output_device = "Kivo Test Cable";
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  auto recorder = audio::testing::SignalRecorder::start(*monitor, 20 * kRate);
  ASSERT_TRUE(recorder) << recorder.error();
  SoundboardState soundboard;
  for (int play = 0; play < kPlays; ++play) {
    auto started = start_sound_playback(paths(), {}, "user-tone-" + std::to_string(play), soundboard, *state,
                                        soundboard.stop_generation.load());
    ASSERT_TRUE(started) << play << ": " << started.error().text();
  }
  auto refused = start_sound_playback(paths(), {}, "user-tone-0", soundboard, *state, soundboard.stop_generation.load());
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

}  // namespace
}  // namespace kivo::app::soundboard_pulse_test
