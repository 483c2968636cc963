// The engine's capture and playback streams on a real PulseAudio server: the private one that
// scripts/pulse-test-daemon starts for CTest (PULSE_SERVER), with its null sink "Kivo Test Sink"
// (48000 Hz, stereo, f32). Skips when no server is reachable.
//
// On a loaded machine a real stream can lose a fragment now and then: the sine starts only once
// the monitor delivers at the pace of real time, it is measured as medians over 100 ms windows of
// its unbroken cycles, and a round trip whose measurement misses is made once more before the
// test fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-audio/capture.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/playback.h"
#include "support/callback_alloc_guard.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_round_trip_test {
namespace {

namespace pa = platform::audio;

constexpr double kFrequencyHz = 440.0;
constexpr float kAmplitude = 0.5f;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;      // 10 ms
constexpr std::size_t kBlocks = 150;           // 1.5 s of sine
constexpr std::uint64_t kLeadFrames = 9600;    // 200 ms kept queued ahead of the device, below the trim level

// One round trip; what its measurement finds wrong goes to `misses`, anything else fails at once.
void round_trip(const pa::AudioDevice& sink, const pa::AudioDevice& monitor,
                std::vector<std::string>& misses) {
  const std::uint64_t allocations_before = testing::callback_allocations();

  auto capture = create_audio_ring(monitor);
  ASSERT_TRUE(capture) << capture.error().text();
  ASSERT_EQ(capture->config.sample_rate, kRate);
  ASSERT_TRUE(start_capture_stream(*capture));
  auto output = open_output_device_stream(sink);
  ASSERT_TRUE(output) << output.error().text();
  ASSERT_TRUE(start_playback_stream(*output));

  std::vector<float> captured;
  std::vector<float> chunk;
  {
    // The monitor delivers at least 90 % of real time over 500 ms before the sine starts.
    std::vector<std::size_t> totals;
    std::size_t total = 0;
    const auto settle_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      read_capture(*capture, kRate, chunk);
      total += chunk.size();
      totals.push_back(total);
      constexpr std::size_t kSpan = 10;  // reads 50 ms apart
      if (totals.size() > kSpan && total - totals[totals.size() - 1 - kSpan] >= kRate / 2 * 9 / 10) break;
      ASSERT_LT(std::chrono::steady_clock::now(), settle_deadline)
          << "the monitor did not deliver at the pace of real time within 10 s (" << total << " frames)";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::vector<float> block(kBlockFrames);
  std::size_t blocks = 0;
  std::uint64_t phase = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  const std::size_t wanted = kRate * 3;
  while (std::chrono::steady_clock::now() < deadline && (blocks < kBlocks || captured.size() < wanted)) {
    const std::uint64_t requested = output->cells.clock->requested_frames.load();
    if (blocks < kBlocks && output->pushed_position < requested + kLeadFrames) {
      for (auto& x : block) {
        x = kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * kFrequencyHz * static_cast<double>(phase++) /
                                                     static_cast<double>(kRate)));
      }
      const Instant now = Instant::now();
      push_playback_block(*output, block, std::nullopt, CapturePair{now, now});
      ++blocks;
      continue;
    }
    read_capture(*capture, kRate, chunk);
    captured.insert(captured.end(), chunk.begin(), chunk.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(blocks, kBlocks) << "the device did not pull the sine in time";

  // The sine's stretch in the capture: from the first to the last sample above a tenth of its level.
  std::size_t first = 0;
  while (first < captured.size() && std::fabs(captured[first]) < 0.05f) ++first;
  std::size_t last = captured.size();
  while (last > first && std::fabs(captured[last - 1]) < 0.05f) --last;
  const std::uint64_t underruns = output->cells.health->underrun_count.load();
  if (last - first <= kRate) {
    misses.push_back("less than 1 s of the sine came back (" + std::to_string(underruns) + " underruns)");
    return;
  }
  // Medians over 100 ms windows: a loaded machine may glitch a window or two of a real stream.
  constexpr std::size_t kWindow = kRate / 10;
  std::vector<double> frequencies;
  std::vector<double> levels;
  for (std::size_t begin = first + kWindow; begin + 2 * kWindow <= last; begin += kWindow) {
    const testing::Measured m = testing::measure_whole_cycles(captured, begin, kWindow, kRate);
    frequencies.push_back(m.frequency_hz);
    levels.push_back(m.rms);
  }
  ASSERT_GE(frequencies.size(), 8u);
  if (const double f = testing::median(frequencies); std::fabs(f - kFrequencyHz) > 0.1) {
    misses.push_back("the sine came back at " + std::to_string(f) + " Hz, not within 0.1 Hz of " +
                     std::to_string(kFrequencyHz) + " Hz (" + std::to_string(underruns) + " underruns)");
  }
  if (const double level = testing::median(levels); std::fabs(level - kAmplitude / std::numbers::sqrt2) > 0.002) {
    misses.push_back("the sine came back at RMS " + std::to_string(level) + ", not within 0.002 of " +
                     std::to_string(kAmplitude / std::numbers::sqrt2) + " (" + std::to_string(underruns) +
                     " underruns)");
  }

  // Instants of both streams are on one clock: the measured latency is positive and plausible.
  EXPECT_GT(output->cells.latency->measured_blocks.load(), 0u);
  EXPECT_LT(output->cells.latency->smoothed_first_us.load(), 1'000'000u);

  output->device_stream.reset();
  release_capture_stream(*capture);
  EXPECT_GT(testing::guarded_callbacks(), 0u);
  EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
}

TEST(PulseRoundTrip, SineThroughANullSinkComesBackFromItsMonitorAtTheSameFrequencyAndLevel) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  auto host = testing::guard_callbacks(*pulse);
  auto sink = find_audio_device(*host, "Kivo Test Sink", false);
  auto monitor = find_audio_device(*host, "Monitor of Kivo Test Sink", true);
  if (!sink || !monitor) GTEST_SKIP() << "the server lacks the null sink of scripts/pulse-test-daemon";

  std::vector<std::string> misses;
  round_trip(*sink, *monitor, misses);
  if (HasFatalFailure()) return;
  if (!misses.empty()) {
    std::printf("[ RETRY    ] the first round trip's measurement missed (%s); once more\n", misses.front().c_str());
    misses.clear();
    round_trip(*sink, *monitor, misses);
    if (HasFatalFailure()) return;
  }
  for (const std::string& miss : misses) ADD_FAILURE() << miss;
}

}  // namespace
}  // namespace kivo::audio::pulse_round_trip_test
