// The effects voice end to end on a real PulseAudio server: the private one that
// scripts/pulse-test-daemon starts for CTest (PULSE_SERVER). A tone played into the null sink
// "Kivo Test Mic" is captured by the engine from "Monitor of Kivo Test Mic", runs through the live
// chain and reaches the primary output "Kivo Test Cable" and the monitor "Kivo Test Headphones";
// both sinks' monitors are recorded and compared with the same chain run offline. Skips when no
// server is reachable.
//
// On a loaded machine a real stream can lose a fragment now and then: the recordings start only
// once both sinks' monitors deliver at the pace of real time, the tone is measured as medians over
// 100 ms windows of its unbroken cycles, and a run whose measurement misses is played and measured
// once more before the test fails; what a run must show is the same every time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/json.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/realtime_log.h"
#include "kivo-dsp/input_level_agc.h"
#include "support/callback_alloc_guard.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_engine_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kToneHz = 1000.0;
const float kToneAmplitude = static_cast<float>(std::pow(10.0, -12.0 / 20.0));  // -12 dBFS peak
constexpr std::size_t kToneFrames = 4 * kRate;
constexpr std::size_t kBlockFrames = 480;
constexpr std::size_t kRecordFrames = 10 * kRate;
// The input AGC (300 ms window, 10 ms attack, 100 ms release) has settled 1 s into the tone.
constexpr std::size_t kSettleFrames = kRate;
constexpr std::size_t kTailMarginFrames = kRate / 5;
constexpr std::size_t kWindowFrames = kRate / 10;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr char kHeadphones[] = "Kivo Test Headphones";
constexpr char kHeadphonesMonitor[] = "Monitor of Kivo Test Headphones";

// The one-gain-effect live chain, with the input AGC and the output protection it carries.
std::unique_ptr<dsp::EffectChain> gain_chain() {
  dsp::EffectConfig gain;
  gain.type = "gain";
  gain.params = base::json::Value{{"gain_db", 6.0}};
  auto chain = dsp::build_input_level_agc(std::vector<dsp::EffectConfig>{gain});
  if (!chain) {
    ADD_FAILURE() << chain.error().text();
    return nullptr;
  }
  return std::make_unique<dsp::EffectChain>(std::move(*chain));
}

// The chain run offline over `input` in 10 ms blocks.
std::vector<float> run_offline(dsp::EffectChain& chain, std::vector<float> input) {
  for (std::size_t at = 0; at < input.size(); at += kBlockFrames) {
    const std::size_t n = std::min(kBlockFrames, input.size() - at);
    chain.process_in_place(std::span<float>(input).subspan(at, n), kRate);
  }
  return input;
}

// [first, last) of the samples whose magnitude reaches `level`.
std::pair<std::size_t, std::size_t> audible_stretch(const std::vector<float>& x, float level) {
  std::size_t first = 0;
  while (first < x.size() && std::fabs(x[first]) < level) ++first;
  std::size_t last = x.size();
  while (last > first && std::fabs(x[last - 1]) < level) --last;
  return {first, last};
}

// The settled level and frequency of the tone in a recording, or none when too little came back.
std::optional<testing::Measured> settled_tone(const std::vector<float>& x) {
  const auto [first, last] = audible_stretch(x, 0.02f);
  if (last < first + kSettleFrames + kTailMarginFrames + 8 * kWindowFrames) return std::nullopt;
  return testing::median_over_windows(x, first + kSettleFrames, last - kTailMarginFrames, kWindowFrames, kRate);
}

std::vector<std::string> drain_log(RealtimeState& state) {
  std::vector<std::string> lines;
  auto receiver = state.shared->realtime_log.lock();
  while (auto record = receiver->pop()) lines.emplace_back(record->message());
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Waits until every recorder has delivered at least 90 % of real time over the last 500 ms; false
// when that does not happen within 10 s.
bool wait_until_delivering(std::initializer_list<const testing::SignalRecorder*> recorders) {
  constexpr auto kStep = 50ms;
  constexpr std::size_t kSpan = 10;  // steps: 500 ms
  constexpr std::size_t kWanted = kRate / 2 * 9 / 10;
  std::vector<std::vector<std::size_t>> history(recorders.size());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    std::size_t r = 0;
    for (const testing::SignalRecorder* recorder : recorders) {
      auto& counts = history[r++];
      counts.push_back(recorder->recorded_frames());
      all = all && counts.size() > kSpan && counts.back() - counts[counts.size() - 1 - kSpan] >= kWanted;
    }
    if (all) return true;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

// One run of the tone through the engine, the monitor opened through the opener or on the loop's
// own thread. The runs share the sinks, so they run one after another. What the measurement of the
// two recordings finds wrong goes to `misses` (a run may be repeated for them); everything else
// fails the test at once.
void run_tone_through_engine(pa::AudioHost& pulse, bool monitor_opener, const pa::AudioDevice& mic,
                             const pa::AudioDevice& cable_monitor, const pa::AudioDevice& headphones_monitor,
                             std::vector<std::string>& misses) {
  std::shared_ptr<pa::AudioHost> engine_host = testing::guard_callbacks(pulse);
  const std::uint64_t allocations_before = testing::callback_allocations();

  auto live_chain = gain_chain();
  ASSERT_TRUE(live_chain);
  auto slot = std::make_shared<ChainSlot>(std::move(*live_chain));
  testing::PassthroughDriver driver({.input_device = kMicSource,
                                     .output_device = kCable,
                                     .noise_suppression = 0,
                                     .high_pass = 0,
                                     .monitor_opener = monitor_opener},
                                    engine_host, base::real_clock(), slot);
  auto started = driver.start();
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_FALSE(driver.primary_output_degraded());
  driver.request_monitor(kHeadphones);
  std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

  // The monitor route comes up within the opener's 8 s start wait.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (driver.monitor_route().phase == testing::MonitorRoutePhase::kOpening &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const testing::MonitorRouteRecord route = driver.monitor_route();
  ASSERT_EQ(route.phase, testing::MonitorRoutePhase::kActive) << route.failure_code.value_or("");

  auto cable_recorder = testing::SignalRecorder::start(cable_monitor, kRecordFrames);
  ASSERT_TRUE(cable_recorder) << cable_recorder.error();
  auto headphones_recorder = testing::SignalRecorder::start(headphones_monitor, kRecordFrames);
  ASSERT_TRUE(headphones_recorder) << headphones_recorder.error();
  // Both recordings deliver steadily before the tone starts, so neither misses its beginning.
  ASSERT_TRUE(wait_until_delivering({&*cable_recorder, &*headphones_recorder}))
      << "the sinks' monitors did not deliver at the pace of real time within 10 s (" << cable_recorder->recorded_frames()
      << " and " << headphones_recorder->recorded_frames() << " frames)";
  const std::vector<float> tone = testing::sine(kToneHz, kToneAmplitude, kToneFrames, kRate);
  auto player = testing::SignalPlayer::start(mic, tone);
  ASSERT_TRUE(player) << player.error();

  // The tone, then half a second for the engine and the sinks to pass on its end.
  deadline = std::chrono::steady_clock::now() + 15s;
  while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(player->finished()) << "the mic sink did not take the tone in time";
  std::this_thread::sleep_for(500ms);
  loop.request_stop();
  loop.join();
  cable_recorder->stop();
  headphones_recorder->stop();
  const std::vector<std::string> log = drain_log(driver.state());
  const std::uint64_t underruns = [&] {
    auto primary = driver.state().primary_output.lock();
    return primary->has_value() ? (*primary)->cells.health->underrun_count.load() : 0;
  }();
  driver.stop();

  auto reference_chain = gain_chain();
  ASSERT_TRUE(reference_chain);
  const auto offline = settled_tone(run_offline(*reference_chain, tone));
  ASSERT_TRUE(offline);

  const struct {
    const char* name;
    std::vector<float> recording;
  } outputs[] = {{"cable", cable_recorder->samples()}, {"headphones", headphones_recorder->samples()}};
  for (const auto& output : outputs) {
    const std::string where = std::string(output.name) + ": ";
    const auto measured = settled_tone(output.recording);
    if (!measured) {
      misses.push_back(where + "too little of the tone reached the sink (" + std::to_string(output.recording.size()) +
                       " frames recorded, " + std::to_string(underruns) + " primary underruns)");
      continue;
    }
    if (std::fabs(measured->frequency_hz - kToneHz) > 5.0) {
      misses.push_back(where + "the tone measured " + std::to_string(measured->frequency_hz) + " Hz, not " +
                       std::to_string(kToneHz) + " Hz within 5 Hz");
    }
    if (const double db = testing::to_db(measured->rms / offline->rms); std::fabs(db) > 0.5) {
      misses.push_back(where + "engine RMS " + std::to_string(measured->rms) + " is " + std::to_string(db) +
                       " dB from the offline RMS " + std::to_string(offline->rms) + " (more than 0.5 dB), " +
                       std::to_string(underruns) + " primary underruns");
    }
  }

  EXPECT_TRUE(has_line(log, "Audio initialized - Capture: 48000Hz, Playback: 48000Hz"));
  EXPECT_TRUE(has_line(log, std::string("Monitor route activated: ") + kHeadphones + " at 48000Hz"));
  EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
}

TEST(PulseEngineTest, ToneReachesCableAndMonitorAtTheLevelTheChainGivesOffline) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  auto headphones_monitor = find_audio_device(*pulse, kHeadphonesMonitor, true);
  if (!mic || !cable_monitor || !headphones_monitor) {
    GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  }
  const struct {
    const char* name;
    bool monitor_opener;
  } cases[] = {{"MonitorThroughTheOpener", true}, {"MonitorOnTheLoopThread", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> misses;
    run_tone_through_engine(*pulse, c.monitor_opener, *mic, *cable_monitor, *headphones_monitor, misses);
    if (::testing::Test::HasFatalFailure()) return;
    if (!misses.empty()) {
      std::string first;
      for (const std::string& miss : misses) first += "\n  " + miss;
      std::printf("[ RETRY    ] %s: the first run's measurement missed; playing the tone once more:%s\n", c.name,
                  first.c_str());
      misses.clear();
      run_tone_through_engine(*pulse, c.monitor_opener, *mic, *cable_monitor, *headphones_monitor, misses);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (const std::string& miss : misses) ADD_FAILURE() << miss;
  }
}

}  // namespace
}  // namespace kivo::audio::pulse_engine_test
