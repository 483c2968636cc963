// The cable signal check: the analysis of recordings as a table, and whole checks on the virtual
// host with a thread in the place of the sound server and the test's hand on the clock.
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/devices/device_routes/cable_signal_check.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "platform/virtual_audio_host.h"

namespace kivo::app::cable_signal_check_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = kRate / 20;

// Windows of 1 kHz at these levels relative to the sent amplitude (0: silence), with optional
// noise-like content at 3.7 kHz added to every window.
std::vector<float> windows(const std::vector<double>& levels, double other = 0.0) {
  std::vector<float> out;
  for (double level : levels) {
    for (std::size_t i = 0; i < kWindow; ++i) {
      const double t = static_cast<double>(i) / kRate;
      out.push_back(static_cast<float>(0.05 * level * std::sin(2 * std::numbers::pi * 1000 * t) +
                                       other * std::sin(2 * std::numbers::pi * 3700 * t)));
    }
  }
  return out;
}

TEST(CableSignalAnalysis, CountsStrongAndWeakToneWindows) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string outcome;
    std::optional<double> level_db;
  };
  const Case cases[] = {
      {"FourStrong", windows({1, 1, 1, 1, 0}), "tone_detected", 0.0},
      {"ThreeStrongOneWeak", windows({1, 1, 1, 0.1}), "tone_weak", 0.0},
      {"TwoStrongOneWeak", windows({1, 1, 0.1}), "no_signal", std::nullopt},
      {"TwentyDecibelsLower", windows({0.1, 0.1, 0.1, 0.1, 0.1, 0.1}), "tone_weak", -20.0},
      {"SpeechOutweighsTheTone", windows({1, 1, 1, 1, 1}, 0.2), "no_signal", std::nullopt},
      {"Silence", std::vector<float>(kRate, 0.0f), "no_signal", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CableSignalCheckReport report = analyse_tone_recording(c.samples, kRate);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(report.mode, "tone");
    ASSERT_EQ(report.tone_level_db.has_value(), c.level_db.has_value());
    if (c.level_db) {
      EXPECT_NEAR(*report.tone_level_db, *c.level_db, 0.05);
    }
    EXPECT_EQ(report.capture_sample_rate, kRate);
  }
  EXPECT_EQ(analyse_tone_recording(std::vector<float>(kRate, 0.0f), kRate).capture_peak_dbfs, -180.0);
}

TEST(CableSignalAnalysis, ListeningComparesThePeakWithMinus45Dbfs) {
  EXPECT_EQ(analyse_listen_recording(std::vector<float>(100, 0.0f), kRate).serialize(),
            R"({"outcome":"silent","mode":"listen","toneLevelDb":null,"capturePeakDbfs":-180.0,"captureSampleRate":48000})");
  EXPECT_EQ(analyse_listen_recording(std::vector<float>(100, 0.005f), kRate).outcome, "silent");
  EXPECT_EQ(analyse_listen_recording(std::vector<float>(100, 0.01f), kRate).outcome, "voice_detected");
}

TEST(CableSignalAnalysis, TheToneHasItsLeadInFadesAndLevel) {
  const std::vector<float> tone = build_cable_test_tone(kRate);
  ASSERT_EQ(tone.size(), kRate * 150 / 1000 + kRate * 700 / 1000);
  for (std::size_t i = 0; i < kRate * 150 / 1000; ++i) ASSERT_EQ(tone[i], 0.0f);
  float peak = 0.0f;
  for (float s : tone) peak = std::max(peak, std::fabs(s));
  EXPECT_NEAR(peak, 0.05f, 1e-4f);
  EXPECT_EQ(tone.back(), 0.0f);
}

class CableSignalCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clock_ = new base::ManualClock();
    host_ = std::make_shared<pa::VirtualAudioHost>();
    routing_ = AudioRouting::create(*clock_, host_);
  }

  // Runs the check on a thread; this thread stands in for the sound server: once `start_delay`
  // has passed on the check's clock after the check began to wait, it delivers a block of 10 ms
  // every 10 ms of that clock, feeding the capture device what the render device plays (scaled by
  // `gain`), or `listen` samples when nothing plays.
  CableSignalCheckReport run(const EndpointRef& render, const EndpointRef& capture, pa::VirtualAudioHost::DeviceId in,
                             std::optional<pa::VirtualAudioHost::DeviceId> out, float gain, float listen = 0.0f,
                             std::chrono::milliseconds start_delay = 0ms) {
    std::optional<CableSignalCheckReport> report;
    std::atomic<bool> done{false};
    std::thread check([&] {
      report = run_cable_signal_check(*routing_, *clock_, render, capture);
      done.store(true);
    });
    // Whether the check was seen waiting on the clock before it finished. Seen once is enough: the
    // check may already have woken from the last step by the time the count is read again.
    const auto waiting = [&] {
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (!done.load() && std::chrono::steady_clock::now() < give_up) {
        if (clock_->waiter_count() > 0) return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    constexpr std::size_t kFrames = 480;
    constexpr auto kBlock = 10ms;
    const std::int64_t stream_start_ns = stream_instant_ns(pa::StreamInstant::now());
    std::int64_t block = 0;
    for (auto elapsed = 0ms; waiting() && elapsed < 20s; elapsed += kBlock) {
      if (elapsed >= start_delay) {
        const std::int64_t at_ns = stream_start_ns + block++ * std::chrono::nanoseconds(kBlock).count();
        const pa::StreamInstant at{at_ns / 1'000'000'000, static_cast<std::uint32_t>(at_ns % 1'000'000'000)};
        std::vector<float> heard(kFrames, listen);
        // Empty when no stream plays, which the check may have stopped at any moment meanwhile.
        const auto played = out ? host_->render<float>(*out, kFrames, at) : std::span<const float>{};
        if (played.size() >= 2 * kFrames) {
          for (std::size_t i = 0; i < kFrames; ++i) heard[i] = gain * played[2 * i];
        }
        host_->capture<float>(in, heard, at);
      }
      clock_->advance(kBlock);
    }
    // A check still waiting now gets its time, so that it ends and its report is judged.
    while (!done.load()) {
      clock_->advance(kBlock);
      std::this_thread::sleep_for(1ms);
    }
    check.join();
    return *report;
  }

  static inline base::ManualClock* clock_ = nullptr;
  static inline std::shared_ptr<pa::VirtualAudioHost> host_;
  static inline std::shared_ptr<AudioRouting> routing_;
};

TEST_F(CableSignalCheckTest, ChecksTheCableEndToEndAndFallsBackToListening) {
  const auto sink = host_->add_device({.name = "Kivo Daze Virtual Cable", .direction = pa::Direction::kRender});
  const auto mic = host_->add_device({.name = "Kivo Daze Virtual Microphone", .direction = pa::Direction::kCapture,
                                      .channels = 1});
  host_->add_device({.name = "Twice", .direction = pa::Direction::kCapture});
  host_->add_device({.name = "Twice", .direction = pa::Direction::kCapture});
  host_->add_device({.name = "Bytes", .direction = pa::Direction::kCapture, .format = pa::SampleFormat::kU8});
  const EndpointRef render{"kivo_daze_sink", "Kivo Daze Virtual Cable"};
  const EndpointRef capture{"kivo_daze_mic", "Kivo Daze Virtual Microphone"};

  // However late the sound server starts the streams, the recording holds the whole tone.
  for (const auto start_delay : {0ms, 1500ms}) {
    SCOPED_TRACE(start_delay.count());
    const CableSignalCheckReport unity = run(render, capture, mic, sink, 1.0f, 0.0f, start_delay);
    EXPECT_EQ(unity.outcome, "tone_detected");
    ASSERT_TRUE(unity.tone_level_db.has_value());
    EXPECT_NEAR(*unity.tone_level_db, 0.0, 1.0);
  }

  const CableSignalCheckReport weak = run(render, capture, mic, sink, 0.1f);
  EXPECT_EQ(weak.outcome, "tone_weak");
  ASSERT_TRUE(weak.tone_level_db.has_value());
  EXPECT_NEAR(*weak.tone_level_db, -20.0, 1.0);

  const CableSignalCheckReport listening = run({std::nullopt, "Gone"}, capture, mic, std::nullopt, 0.0f, 0.2f);
  EXPECT_EQ(listening.outcome, "voice_detected");
  EXPECT_EQ(listening.mode, "listen");
  EXPECT_EQ(listening.tone_level_db, std::nullopt);

  const CableSignalCheckReport unavailable{"capture_unavailable", "tone"};
  EXPECT_EQ(run(render, {std::nullopt, "Gone"}, mic, sink, 1.0f), unavailable);
  EXPECT_EQ(run({std::nullopt, "Gone"}, {std::nullopt, "Gone"}, mic, std::nullopt, 1.0f), unavailable);
  EXPECT_EQ(run(render, {std::nullopt, "Twice"}, mic, sink, 1.0f), unavailable);
  EXPECT_EQ(run(render, {std::nullopt, "Bytes"}, mic, sink, 1.0f), unavailable);
}

}  // namespace kivo::app::cable_signal_check_test
