// The RVC voice end to end on a real PulseAudio server (the private one of
// scripts/pulse-test-daemon): the conversion pass of the loop stand-in sends every block's window
// to a worker converting in process with the inference core's pipeline over generated models
// whose voice answers every window with a 440 Hz tone at 48000 Hz. A tone played into "Kivo Test
// Mic" must leave "Kivo Test Cable" as one continuous 440 Hz tone after one model-rate correction;
// a silent microphone must give a silent cable. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "rvc-audio/device_selection.h"
#include "support/passthrough_driver.h"
#include "support/pipeline_worker.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kVoiceHz = 440.0;
constexpr std::size_t kToneFrames = 4 * kRate;
constexpr std::size_t kRecordFrames = 8 * kRate;
constexpr std::size_t kQuietFrames = kRate;
constexpr std::size_t kWindowFrames = kRate / 50;  // 20 ms
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

std::string fixture(const std::string& name) { return std::string(KIVO_CORE_FIXTURE_DIR) + "/" + name; }

core::RvcPipelineConfig tone_voice() {
  core::RvcPipelineConfig config;
  config.pitch_model = fixture("rmvpe_constant.onnx");
  config.embedder_model = fixture("contentvec_unit12.onnx");
  config.rvc_model = fixture("voice_tone_440.onnx");
  config.rvc_version = "v2";
  config.execution_backend = core::ExecutionBackend::Cpu;
  config.gpu_preference = core::GpuPreference::CpuOnly;
  return config;
}

std::vector<std::string> drain_log(RealtimeState& state) {
  std::vector<std::string> lines;
  auto receiver = state.shared->realtime_log.lock();
  while (auto record = receiver->pop()) lines.emplace_back(record->message());
  return lines;
}

template <class Ready>
void wait_for(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

float rms(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

TEST(PulseConversionTest, ToneInGivesTheVoicesContinuousToneOutAndSilenceGivesSilence) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  auto worker = testing::PipelineWorker::open(tone_voice());
  ASSERT_TRUE(worker) << worker.error();
  testing::ConversionSettings conversion;
  conversion.config.block_size = 1600;  // 100 ms
  conversion.config.extra_samples = 8000;
  conversion.config.crossfade_samples = 1600;
  conversion.config.target_sample_rate = 40000;
  conversion.worker = std::make_shared<WorkerSlot>(*worker);
  testing::PassthroughDriver driver({.input_device = kMicSource,
                                     .output_device = kCable,
                                     .noise_suppression = 0,
                                     .high_pass = 0,
                                     .monitor_opener = false,
                                     .conversion = conversion},
                                    std::shared_ptr<pa::AudioHost>(std::move(pulse)), base::real_clock(),
                                    std::make_shared<ChainSlot>());
  auto started = driver.start();
  ASSERT_TRUE(started) << started.error().text();
  std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

  auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
  ASSERT_TRUE(recorder) << recorder.error();
  wait_for([&] { return recorder->recorded_frames() >= kWindowFrames; }, 5s);
  const std::vector<float> tone = testing::sine(1000.0, 0.25f, kToneFrames, kRate);
  auto player = testing::SignalPlayer::start(*mic, tone);
  ASSERT_TRUE(player) << player.error();
  wait_for([&] { return player->finished(); }, 15s);
  ASSERT_TRUE(player->finished()) << "the mic sink did not take the tone in time";
  // The voice's tail passes, then the cable is listened to while the microphone is silent.
  std::this_thread::sleep_for(1500ms);
  const std::size_t quiet_from = recorder->recorded_frames();
  wait_for([&] { return recorder->recorded_frames() >= quiet_from + kQuietFrames; }, 5s);
  loop.request_stop();
  loop.join();
  recorder->stop();
  const std::vector<std::string> log = drain_log(driver.state());
  const std::uint32_t converted = driver.conversions_ok();
  driver.stop();

  EXPECT_GT(converted, 30u);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.starts_with("Model SR corrected: 40000 -> 48000"); }),
            1);

  const std::vector<float> recording = recorder->samples();
  ASSERT_GE(recording.size(), quiet_from + kQuietFrames);
  // The voice: where the cable is audible before the quiet stretch, minus its first and last 300 ms.
  std::size_t first = 0;
  while (first < quiet_from && std::fabs(recording[first]) < 0.02f) ++first;
  std::size_t last = quiet_from;
  while (last > first && std::fabs(recording[last - 1]) < 0.02f) --last;
  ASSERT_GT(last, first + 2 * kRate) << "too little of the voice reached the cable";
  const std::size_t begin = first + kRate * 3 / 10;
  const std::size_t end = last - kRate * 3 / 10;
  const testing::Measured voice = testing::median_over_windows(recording, begin, end, kRate / 10, kRate);
  EXPECT_NEAR(voice.frequency_hz, kVoiceHz, 5.0);
  // Continuous: no 20 ms stretch of the voice drops far below its level.
  float quietest = 1.0f;
  for (std::size_t at = begin; at + kWindowFrames <= end; at += kWindowFrames) {
    quietest = std::min(quietest, rms(std::span<const float>(recording).subspan(at, kWindowFrames)));
  }
  EXPECT_GT(quietest, 0.5f * static_cast<float>(voice.rms)) << "a gap in the voice (level " << voice.rms << ")";

  const auto quiet = std::span<const float>(recording).subspan(quiet_from, kQuietFrames);
  float peak = 0.0f;
  for (float x : quiet) peak = std::max(peak, std::fabs(x));
  EXPECT_LT(peak, 0.001f) << "the cable was not silent while the microphone was";
}

}  // namespace
}  // namespace kivo::audio
