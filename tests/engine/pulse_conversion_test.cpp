// The RVC voice end to end on a real PulseAudio server (the private one of
// scripts/pulse-test-daemon): the conversion pass of the loop stand-in sends every block's window
// to a worker converting in process with the inference core's pipeline over generated models
// whose voice answers every window with a 440 Hz tone at 48000 Hz. A tone played into "Kivo Test
// Mic" must leave "Kivo Test Cable" as one continuous 440 Hz tone after one model-rate correction;
// a silent microphone must give a silent cable. What the microphone source carried is recorded as
// well: a loaded machine can starve the player, and a hole in the input is a hole the voice keeps
// (the volume-aware profile answers silence with silence), so continuity is judged only where the
// input was continuous. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/live_retry.h"
#include "support/passthrough_driver.h"
#include "support/pipeline_worker.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"
#include "kivo_test_paths.h"

namespace kivo::audio::pulse_conversion_test {

// ONNX Runtime is not built with the sanitizers; what it keeps until exit is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kVoiceHz = 440.0;
constexpr std::size_t kToneFrames = 4 * kRate;
constexpr std::size_t kRecordFrames = 16 * kRate;
constexpr std::size_t kQuietFrames = kRate;
constexpr std::size_t kWindowFrames = kRate / 50;  // 20 ms
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr float kAudible = 0.02f;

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

// Whether every 20 ms window of `x` in [begin, end) reaches `level` in RMS.
bool continuous(std::span<const float> x, std::size_t begin, std::size_t end, float level);

float rms(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

bool continuous(std::span<const float> x, std::size_t begin, std::size_t end, float level) {
  for (std::size_t at = begin; at + kWindowFrames <= std::min(end, x.size()); at += kWindowFrames) {
    if (rms(x.subspan(at, kWindowFrames)) < level) return false;
  }
  return true;
}

// [first, last) of the samples of x[0, limit) whose magnitude reaches kAudible.
std::pair<std::size_t, std::size_t> audible_stretch(const std::vector<float>& x, std::size_t limit) {
  std::size_t first = 0;
  while (first < limit && std::fabs(x[first]) < kAudible) ++first;
  std::size_t last = limit;
  while (last > first && std::fabs(x[last - 1]) < kAudible) --last;
  return {first, last};
}

TEST(PulseConversionTest, ToneInGivesTheVoicesContinuousToneOutAndSilenceGivesSilence) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto mic_monitor = find_audio_device(*pulse, kMicSource, true);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !mic_monitor || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  testing::run_live_once_more([&] {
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
                                      std::shared_ptr<pa::AudioHost>(pa::make_pulse_audio_host()), base::real_clock(),
                                      std::make_shared<ChainSlot>());
    auto started = driver.start();
    ASSERT_TRUE(started) << started.error().text();
    std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

    auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
    ASSERT_TRUE(recorder) << recorder.error();
    auto input = testing::SignalRecorder::start(*mic_monitor, kRecordFrames);
    ASSERT_TRUE(input) << input.error();
    wait_for([&] { return recorder->recorded_frames() >= kWindowFrames && input->recorded_frames() >= kWindowFrames; },
             5s);
    const std::vector<float> tone = testing::sine(1000.0, 0.25f, kToneFrames, kRate);
    auto player = testing::SignalPlayer::start(*mic, tone);
    ASSERT_TRUE(player) << player.error();
    wait_for([&] { return player->finished(); }, 15s);
    ASSERT_TRUE(player->finished()) << "the mic sink did not take the tone in time";
    // The sink plays out what it still holds of the tone; then the cable must fall silent and stay
    // so for a second while the microphone is silent (a voice answering silence would not).
    wait_for([&] {
      const std::vector<float> heard = input->samples();
      const std::size_t n = heard.size();
      return n > kRate / 2 && audible_stretch(heard, n).second < n - kRate / 2;
    }, 10s);
    std::size_t quiet_from = 0;
    wait_for([&] {
      const std::vector<float> out = recorder->samples();
      quiet_from = audible_stretch(out, out.size()).second;
      return out.size() >= quiet_from + kQuietFrames;
    }, 10s);
    loop.request_stop();
    loop.join();
    recorder->stop();
    input->stop();
    const std::vector<std::string> log = drain_log(driver.state());
    const std::uint32_t converted = driver.conversions_ok();
    const std::uint32_t failed = driver.conversion_failures();
    const std::uint64_t underruns = [&] {
      auto primary = driver.state().primary_output.lock();
      return primary->has_value() ? (*primary)->cells.health->underrun_count.load() : 0;
    }();
    driver.stop();

    EXPECT_GT(converted, 30u);
    const auto corrected = [](const std::string& line) {
      return line.starts_with("Model SR corrected: 40000 -> 48000");
    };
    EXPECT_EQ(std::count_if(log.begin(), log.end(), corrected), 1);

    const std::vector<float> recording = recorder->samples();
    ASSERT_GE(recording.size(), quiet_from + kQuietFrames) << "the cable did not fall silent with the microphone";
    // The voice: where the cable is audible, minus its first and last 300 ms.
    const auto [first, last] = audible_stretch(recording, quiet_from);
    ASSERT_GT(last, first + 2 * kRate) << "too little of the voice reached the cable";
    const std::size_t begin = first + kRate * 3 / 10;
    const std::size_t end = last - kRate * 3 / 10;
    // its level
    const testing::Measured voice = testing::median_over_windows(recording, begin, end, kRate / 10, kRate);

    // Continuous: no 20 ms stretch of the voice drops far below its level, as long as the
    // microphone's own tone had no hole. The frequency is the median over 20 ms windows at the
    // voice's level, so that the few windows a hole or a dropped recording cuts do not move it.
    const float level = 0.5f * static_cast<float>(voice.rms);
    const std::vector<float> heard = input->samples();
    const auto [heard_first, heard_last] = audible_stretch(heard, heard.size());
    std::vector<double> frequencies;
    for (std::size_t at = begin; at + kWindowFrames <= end; at += kWindowFrames) {
      if (continuous(recording, at, at + kWindowFrames, level)) {
        frequencies.push_back(testing::measure(recording, at, kWindowFrames, kRate).frequency_hz);
      }
    }
    ASSERT_GE(frequencies.size(), 50u) << "too few whole windows of the voice";
    EXPECT_NEAR(testing::median(frequencies), kVoiceHz, 5.0);
    if (continuous(heard, heard_first + kWindowFrames, heard_last - kWindowFrames, 0.05f)) {
      EXPECT_TRUE(continuous(recording, begin, end, level))
          << "a gap in the voice (level " << voice.rms << "; " << underruns << " underruns, " << converted
          << " blocks converted, " << failed << " failed)";
    } else {
      std::printf("The microphone's tone had a hole (a starved player): continuity not judged.\n");
    }
  });
}

}  // namespace
}  // namespace kivo::audio::pulse_conversion_test
