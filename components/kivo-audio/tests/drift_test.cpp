/*
 * Feeds buffer levels to the drift monitor, first alone and then through the capture conversion
 * path. Levels go in through record_sample, update_correction turns their trend into a factor near
 * 1, and scale_rate applies such a factor to a sample rate; capture_source_rate and
 * resample_capture_block work on the same monitor one capture block at a time. Tests that read log
 * lines set the filter before the monitor runs and declare the log ahead of the monitor, which
 * keeps a pointer to its sender. The manual clock is not advanced in any of these tests.
 */
#include "kivo-audio/drift.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-base/log.h"
#include "kivo-audio/realtime_log.h"

namespace kivo::audio::drift_test {
namespace {

// Lets the drift target through at `level` for the test's lifetime.
class DriftLogLevel {
 public:
  // The parse result is dereferenced unchecked, so the filter text must be valid.
  explicit DriftLogLevel(const char* filter) { base::set_log_filter(*base::LogFilter::parse(filter)); }
  ~DriftLogLevel() { base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter)); }
};

// Empties the ring, so a second call returns just what was logged since. Each message is copied
// into a string because the record lives for one loop turn.
std::vector<std::string> drain(RealtimeLogReceiver& receiver) {
  std::vector<std::string> lines;
  while (auto record = receiver.pop()) lines.emplace_back(record->message());
  return lines;
}

TEST(DriftMonitor, FewerThanTenLevelsRelaxTowardsOne) {
  base::ManualClock clock;
  DriftMonitor monitor(DriftMonitor::kCaptureConfig, clock);
  // Nine levels that swing between 10 and 100000 would be a huge drift if they were judged; one
  // short of ten, they leave the factor at exactly 1.
  for (int i = 0; i < 9; ++i) monitor.record_sample(i % 2 == 0 ? 10 : 100000);
  EXPECT_EQ(monitor.update_correction(), 1.0f);
  EXPECT_EQ(monitor.drift(), 0.0f);
  EXPECT_EQ(monitor.corrections(), 0u);
}

TEST(DriftMonitor, GrowingCaptureBufferWarnsEveryTenthDetectionAndLowersTheRate) {
  const DriftLogLevel level("off,rvc_audio::drift=warn");
  base::ManualClock clock;
  auto log = make_realtime_log(kDriftLogTarget, 64);
  DriftMonitor monitor(DriftMonitor::kCaptureConfig, clock, &log.sender);
  // The older half averages 1000 and the newer half 1100, so the drift is 100 / 1000 = 0.1. The
  // factor still moves by just 1%, to 0.99, and 48000 x 0.99 gives 47520.
  for (int i = 0; i < 50; ++i) monitor.record_sample(1000);
  for (int i = 0; i < 50; ++i) monitor.record_sample(1100);
  // No level is added between these calls, so the same trend is detected 21 times; that is what
  // spaces out the three warnings.
  for (int i = 0; i < 21; ++i) EXPECT_EQ(monitor.update_correction(), 0.99f);
  EXPECT_NEAR(monitor.drift(), 0.1f, 1e-6f);
  EXPECT_EQ(monitor.detections(), 21u);
  EXPECT_EQ(monitor.corrections(), 21u);
  EXPECT_EQ(scale_rate(48000, monitor.factor()), 47520u);

  std::vector<std::string> warnings;
  for (const auto& line : drain(log.receiver)) {
    if (line.starts_with("Clock drift detected")) warnings.push_back(line);
  }
  // The 1st, 11th and 21st detections.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Clock drift detected: 10.00% (buffer trend: growing)");

  const DriftSnapshot snap = monitor.snapshot();
  EXPECT_EQ(snap.count, 100u);
  EXPECT_FLOAT_EQ(snap.mean_level, 1050.0f);

  monitor.reset();
  EXPECT_EQ(monitor.snapshot(), (DriftSnapshot{}));
}

// A rise from 1000 to 1030 is a 3% drift: enough to count as a detection, too little to count as a
// correction, so the factor stays at 1.
TEST(DriftMonitor, DetectionWithoutCorrectionKeepsRelaxing) {
  base::ManualClock clock;
  DriftMonitor monitor(DriftMonitor::kCaptureConfig, clock);
  for (int i = 0; i < 10; ++i) monitor.record_sample(1000);
  for (int i = 0; i < 10; ++i) monitor.record_sample(1030);
  monitor.update_correction();
  EXPECT_EQ(monitor.detections(), 1u);
  EXPECT_EQ(monitor.corrections(), 0u);
  EXPECT_EQ(monitor.factor(), 1.0f);
}

TEST(DriftMonitor, MonitorFactorStaysWithinItsBoundAndNeverWarns) {
  const DriftLogLevel level("off,rvc_audio::drift=debug");
  base::ManualClock clock;
  auto log = make_realtime_log(kDriftLogTarget, 256);
  DriftMonitor monitor(DriftMonitor::kMonitorConfig, clock, &log.sender);
  // Samples 1 to 32 are low and 33 to 64 high, two equal halves. Even this hundredfold growth
  // moves the factor by 0.0005 at most; the mirrored run after reset gives the same step upwards.
  for (std::uint64_t i = 1; i <= 64; ++i) monitor.record_sample(i < 33 ? 100 : 10000);
  EXPECT_FLOAT_EQ(monitor.update_correction(), 0.9995f);
  monitor.reset();
  for (std::uint64_t i = 1; i <= 64; ++i) monitor.record_sample(i < 33 ? 10000 : 100);
  EXPECT_FLOAT_EQ(monitor.update_correction(), 1.0005f);
  EXPECT_EQ(monitor.detections(), 0u);
  for (const auto& line : drain(log.receiver)) EXPECT_FALSE(line.starts_with("Clock drift detected")) << line;
}

// Converting a negative, NaN or too large float to an unsigned integer is undefined in C++, so
// scale_rate has to catch these itself: the first two give 0, the last the largest 32-bit value.
TEST(CaptureDrift, RateScalingSaturates) {
  EXPECT_EQ(scale_rate(48000, -0.5f), 0u);
  EXPECT_EQ(scale_rate(48000, std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(scale_rate(4294967295u, 2.0f), 4294967295u);
  EXPECT_EQ(scale_rate(48000, 1.0f), 48000u);
}

// A steady capture stream: the conversion window holds its length after every update and the
// backlog of captured samples jitters with the device's delivery, never trending.
TEST(CaptureDrift, SteadyStreamIsNeverCorrected) {
  base::ManualClock clock;
  DriftMonitor monitor(DriftMonitor::kCaptureConfig, clock);
  BlockResampler resampler;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint64_t> backlog(0, 960);
  std::vector<float> out;
  std::uint64_t generation = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Start and every reset of the conversion path: the window is empty for the first block.
    CaptureDriftLevel level{0, backlog(rng)};
    for (int block = 0; block < 400; ++block) {
      const auto done = resample_capture_block(monitor, resampler, true, 48000, level,
                                               std::vector<float>(480, 0.1f), 40000, out);
      ASSERT_TRUE(done);
      // Taken after the first block, so that building the resampler for the first time does not
      // count as a rebuild.
      if (cycle == 0 && block == 0) generation = resampler.generation();
      level = {19200, backlog(rng)};
    }
  }
  EXPECT_EQ(monitor.corrections(), 0u);
  EXPECT_EQ(monitor.detections(), 0u);
  EXPECT_EQ(monitor.factor(), 1.0f);
  EXPECT_EQ(resampler.input_rate(), 48000u);
  EXPECT_EQ(resampler.generation(), generation);  // never rebuilt
}

// A level joins the window length and the backlog converted to the output rate: 19200 + 480 x
// 40000 / 48000 = 19600. An empty window, or a false flag, returns the nominal rate and records
// nothing.
TEST(CaptureDrift, EmptyWindowIsNotRecorded) {
  base::ManualClock clock;
  DriftMonitor monitor(DriftMonitor::kCaptureConfig, clock);
  EXPECT_EQ(capture_source_rate(monitor, true, 48000, 40000, {0, 480}), 48000u);
  EXPECT_EQ(monitor.level_count(), 0u);
  EXPECT_EQ(capture_source_rate(monitor, true, 48000, 40000, {19200, 480}), 48000u);
  EXPECT_EQ(monitor.snapshot().mean_level, 19600.0f);
  EXPECT_EQ(capture_source_rate(monitor, false, 48000, 40000, {19200, 480}), 48000u);
  EXPECT_EQ(monitor.level_count(), 1u);
}

TEST(CaptureDrift, GrowingBacklogLowersTheSourceRate) {
  base::ManualClock clock;
  DriftMonitor monitor(DriftMonitor::kCaptureConfig, clock);
  std::uint32_t rate = 48000;
  for (std::uint64_t block = 0; block < 100; ++block) {
    // The backlog grows by 48 captured samples a block, which is 40 at the output rate. The result
    // must drop below 48000 but by no more than 1%, hence the floor of 47520.
    rate = capture_source_rate(monitor, true, 48000, 40000, {19200, block * 48});
  }
  EXPECT_GT(monitor.corrections(), 0u);
  EXPECT_LT(rate, 48000u);
  EXPECT_GE(rate, 47520u);
}

TEST(CaptureDrift, ResampleFailureKeepsTheRecordedLevel) {
  base::ManualClock clock;
  DriftMonitor monitor(DriftMonitor::kCaptureConfig, clock);
  BlockResampler resampler;
  std::vector<float> out;
  const auto failed =
      resample_capture_block(monitor, resampler, true, 48000, {19200, 0}, std::vector<float>(480, 0.0f), 0, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Resampling failed (48000Hz → 0Hz): Resampler construction error: Input and output sample rates must "
            "both be > 0. Provided input: 48000, provided output: 0");
  EXPECT_EQ(monitor.level_count(), 1u);
}

}  // namespace
}  // namespace kivo::audio::drift_test
