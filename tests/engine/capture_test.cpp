/*
 * Pushes buffers into a virtual device, lets the stream's callback convert and queue them, and
 * reads them back with read_capture, which also moves the markers from their ring into the
 * stream's own list. The tests cover conversion and averaging of channels, the markers that tie
 * queued frames to their capture instants, full rings, the backlog histogram, and errors before
 * and during a run. Several tests ask read_capture for zero samples, which fetches the markers and
 * consumes nothing.
 */
#include "kivo-audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "support/virtual_rig.h"
#include "platform/device_interface.h"

namespace kivo::audio::capture_test {
namespace {

namespace pa = platform::audio;
using testing::VirtualRigTest;

class CaptureTest : public VirtualRigTest {
 protected:
  // Feeds one buffer of T to the capture device and reads back everything queued.
  template <class T>
  std::vector<float> convert(std::vector<T> samples, std::uint16_t channels) {
    // Streams are started by device name and one test converts many times, so each call adds a
    // device with a name of its own.
    const std::string name = "Mic " + std::to_string(devices_added_++);
    auto id = add_input(name, 48000, channels, pa::kFormatOf<T>);
    CaptureStream capture = started_capture(name);
    EXPECT_TRUE(host_.capture<T>(id, samples, {}));
    std::vector<float> out;
    read_capture(capture, 1000, out);
    return out;
  }

  int devices_added_ = 0;

  std::vector<float> read_all(CaptureStream& capture) {
    std::vector<float> out;
    read_capture(capture, std::numeric_limits<std::size_t>::max(), out);
    return out;
  }
};

TEST_F(CaptureTest, ConversionTableForAllTenFormats) {
  using V = std::vector<float>;
  // Signed integers are divided by 2 to the power of their bits less one: 64 / 128 is 0.5 and -128
  // gives exactly -1. The largest value, 127, stays just below 1.
  EXPECT_EQ(convert<std::int8_t>({-128, 0, 64, 127}, 1), (V{-1.0f, 0.0f, 0.5f, 127.0f / 128}));
  EXPECT_EQ(convert<std::int16_t>({-32768, 0, 16384, 32767}, 1), (V{-1.0f, 0.0f, 0.5f, 32767.0f / 32768}));
  EXPECT_EQ(convert<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 0, 1 << 30}, 1), (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<std::int64_t>({std::numeric_limits<std::int64_t>::min(), 0, std::int64_t{1} << 62}, 1),
            (V{-1.0f, 0.0f, 0.5f}));
  // Unsigned samples have their silence at mid-range, which is subtracted first: 192 - 128 = 64,
  // and 64 / 128 is 0.5.
  EXPECT_EQ(convert<std::uint8_t>({0, 128, 192, 255}, 1), (V{-1.0f, 0.0f, 0.5f, 127.0f / 128}));
  EXPECT_EQ(convert<std::uint16_t>({0, 32768, 49152}, 1), (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<std::uint32_t>({0, 0x8000'0000u, 0xC000'0000u}, 1), (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<std::uint64_t>({0, 0x8000'0000'0000'0000ull, 0xC000'0000'0000'0000ull}, 1),
            (V{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(convert<float>({-3.0f, 0.25f}, 1), (V{-3.0f, 0.25f}));  // not clamped
  EXPECT_EQ(convert<double>({2.5, 0.1}, 1), (V{2.5f, 0.1f}));
  // Values that are not finite pass through unchanged. They are checked one by one because a NaN
  // equals nothing, not even itself.
  auto special = convert<float>({std::numeric_limits<float>::infinity(), std::nanf("")}, 1);
  ASSERT_EQ(special.size(), 2u);
  EXPECT_TRUE(std::isinf(special[0]));
  EXPECT_TRUE(std::isnan(special[1]));
}

TEST_F(CaptureTest, ChannelsAreAveragedAndAShortLastFrameDividedAllTheSame) {
  // The first frame is (32767 / 32768 - 1) / 2 = -1 / 65536, which a float holds exactly;
  // averaging in 16-bit integers would lose it.
  EXPECT_EQ(convert<std::int16_t>({32767, -32768, 0, 0}, 2), (std::vector<float>{-0.0000152587890625f, 0.0f}));
  // Five samples on two channels leave 0.8 alone in the last frame; it is still divided by 2 and
  // gives 0.4.
  EXPECT_EQ(convert<float>({0.5f, 0.25f, 0.1f, 0.3f, 0.8f}, 2), (std::vector<float>{0.375f, 0.2f, 0.4f}));
}

TEST_F(CaptureTest, MarkersCountQueuedFramesAndTheirCaptureInstants) {
  auto id = add_input("Mic", 48000, 2, pa::SampleFormat::kI16);
  CaptureStream capture = started_capture("Mic");
  // Two channels interleaved, so this is 480 frames; markers and the queue count frames after
  // averaging, not device samples.
  const std::vector<std::int16_t> first(2 * 480, 100);
  const std::vector<std::int16_t> second(2 * 240, 100);
  ASSERT_TRUE(host_.capture<std::int16_t>(id, first, {10, 500}));
  ASSERT_TRUE(host_.capture<std::int16_t>(id, second, {10, 10'000'500}));
  std::vector<float> out;
  read_capture(capture, 479, out);
  EXPECT_EQ(out.size(), 479u);
  ASSERT_EQ(capture.markers.size(), 2u);  // one sample of the first buffer is still unread
  EXPECT_EQ(capture.markers[0], (CaptureMarker{0, 480, {10, 500}, 48000, true}));
  EXPECT_EQ(capture.markers[1], (CaptureMarker{480, 240, {10, 10'000'500}, 48000, true}));
  read_capture(capture, 1, out);
  // A marker leaves the list once its last frame, here number 479, has been read.
  ASSERT_EQ(capture.markers.size(), 1u);
  EXPECT_EQ(capture.markers.front().first_frame, 480u);
  EXPECT_EQ(capture.consumed_samples, 480u);
  EXPECT_EQ(capture.stats->callback_count.load(), 2u);
}

// The device's thread queues buffer after buffer while the reader takes what the ring holds the
// way a recording does: every sample it takes must already have the capture instant of its buffer,
// or a take right after a quiet stretch is placed by when it arrived instead of when it was heard.
TEST_F(CaptureTest, EverySampleTheRingHoldsHasItsCaptureInstantAlready) {
  auto id = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
  CaptureStream capture = started_capture("Mic");
  constexpr std::uint64_t kFrames = 48;
  constexpr std::uint64_t kBuffers = 20000;
  const std::vector<float> buffer(kFrames, 0.1f);
  // What the reader has consumed, published for the device's thread. It cannot exceed the i * 48
  // samples queued before buffer i, so the unsigned difference in the loop below does not wrap,
  // and at most 101 buffers, 4848 samples, are ever waiting.
  std::atomic<std::uint64_t> read{0};
  std::thread device([&] {
    for (std::uint64_t i = 0; i < kBuffers; ++i) {
      // Far below both rings' room, so that nothing is dropped for want of it.
      while (i * kFrames - read.load() > 100 * kFrames) std::this_thread::yield();
      host_.capture<float>(id, buffer, {static_cast<std::int64_t>(i), 0});
    }
  });
  std::uint64_t without_instant = 0;
  std::vector<float> out;
  while (capture.consumed_samples < kBuffers * kFrames) {
    // Takes no samples but fetches the markers and renews the reader's view of the ring. The
    // samples in that view are the ones whose instants must already be known.
    read_capture(capture, 0, out);
    const std::size_t held = capture.samples_out->cached_len();
    if (held == 0) continue;
    const std::uint64_t next = capture.consumed_samples;
    // The front marker has to cover the next unread sample, first_frame <= next < first_frame +
    // frames. The device has one channel, so samples and frames are the same number.
    if (capture.markers.empty() || capture.markers.front().first_frame > next ||
        capture.markers.front().first_frame + capture.markers.front().frames <= next) {
      ++without_instant;
    }
    // Exactly the samples seen above, not those that arrived since, whose markers may not have
    // been fetched yet.
    read_capture(capture, held, out);
    read.store(capture.consumed_samples);
  }
  device.join();
  EXPECT_EQ(without_instant, 0u);
  EXPECT_EQ(capture.stats->dropped_samples.load(), 0u);
}

TEST_F(CaptureTest, AFullRingDropsTheNewestSamplesAndCountsThem) {
  auto id = add_input("Mic", 16000, 1, pa::SampleFormat::kF32);
  CaptureStream capture = started_capture("Mic");
  EXPECT_EQ(capture.samples_out->capacity(), 96000u);  // max(96000, 4 x 16000)
  const std::vector<float> almost(95999, 0.1f);
  ASSERT_TRUE(host_.capture<float>(id, almost, {}));
  const std::vector<float> ten(10, 0.2f);
  ASSERT_TRUE(host_.capture<float>(id, ten, {1, 0}));
  ASSERT_TRUE(host_.capture<float>(id, ten, {2, 0}));  // every frame dropped: no marker
  const CaptureStats& stats = *capture.stats;
  // The ring had room for one more sample: the second buffer lost nine of its ten and the third
  // all ten, 19 in two callbacks.
  EXPECT_EQ(stats.dropped_samples.load(), 19u);
  EXPECT_EQ(stats.overrun_callbacks.load(), 2u);
  EXPECT_EQ(stats.peak_backlog_samples.load(), 96000u);
  EXPECT_EQ(stats.callback_count.load(), 3u);
  std::vector<float> out;
  read_capture(capture, 0, out);
  ASSERT_EQ(capture.markers.size(), 2u);
  // The last field is false here, where one frame of ten fitted, and true for buffers that were
  // queued whole.
  EXPECT_EQ(capture.markers[1], (CaptureMarker{95999, 1, {1, 0}, 16000, false}));
  out = read_all(capture);
  ASSERT_EQ(out.size(), 96000u);
  // The one sample of the second buffer that fitted; what does not fit is dropped at the new end
  // and queued samples are not overwritten.
  EXPECT_EQ(out.back(), 0.2f);
  EXPECT_TRUE(capture.markers.empty());
}

TEST_F(CaptureTest, FullMarkerRingSkipsAndFullReaderQueueEvictsTheOldest) {
  auto id = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
  CaptureStream capture = started_capture("Mic");
  const float one = 0.1f;
  // One buffer more than the marker ring's 2048 places. The samples all fit, so the last one is
  // queued without a marker.
  for (int i = 0; i < 2049; ++i) ASSERT_TRUE(host_.capture<float>(id, std::span(&one, 1), {}));
  std::vector<float> out;
  read_capture(capture, 0, out);
  ASSERT_EQ(capture.markers.size(), 2048u);
  EXPECT_EQ(capture.markers[2047].first_frame, 2047u);  // the 2049th marker found the ring full
  // The read above emptied the marker ring, so this buffer, frame 2049, gets a marker again. The
  // reader's list is still full, as no sample has been consumed, and gives up its oldest entry.
  ASSERT_TRUE(host_.capture<float>(id, std::span(&one, 1), {}));
  read_capture(capture, 0, out);
  ASSERT_EQ(capture.markers.size(), 2048u);
  EXPECT_EQ(capture.markers.front().first_frame, 1u);
  // Frame 2048 stays without a marker: the list holds 1 to 2047 and then 2049, again 2048 entries.
  EXPECT_EQ(capture.markers[2047].first_frame, 2049u);
}

TEST_F(CaptureTest, BacklogHistogramBucketsByQueuedDuration) {
  struct Case {
    std::size_t queued;
    std::size_t bucket;
  };
  // Upper bounds belong to their bucket. At 48000 Hz 480 samples are 10 ms and fall in the first,
  // 481 in the second; 96000 are 2 s, and one more lands in the last, open bucket.
  const Case cases[] = {{480, 0}, {481, 1}, {96000, 8}, {96001, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    const std::string name = "Mic" + std::to_string(c.queued);
    auto id = add_input(name, 48000, 1, pa::SampleFormat::kF32);
    CaptureStream capture = started_capture(name);
    ASSERT_TRUE(host_.capture<float>(id, std::vector<float>(c.queued, 0.0f), {}));
    EXPECT_EQ(capture.stats->backlog_duration_us.count(c.bucket), 1u);
  }
}

TEST_F(CaptureTest, EmptyBufferCountsTheCallbackButQueuesNothing) {
  auto id = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
  CaptureStream capture = started_capture("Mic");
  ASSERT_TRUE(host_.capture<float>(id, std::span<const float>{}, {}));
  EXPECT_EQ(capture.stats->callback_count.load(), 1u);
  EXPECT_EQ(capture.stats->callback_tally.load(), 1u);
  // A backlog of zero is recorded as well, in the first bucket.
  EXPECT_EQ(capture.stats->backlog_duration_us.count(0), 1u);
  EXPECT_TRUE(read_all(capture).empty());
  EXPECT_TRUE(capture.markers.empty());
}

TEST_F(CaptureTest, ReleasedStreamKeepsItsQueueReadable) {
  auto id = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
  CaptureStream capture = started_capture("Mic");
  ASSERT_TRUE(host_.capture<float>(id, std::vector<float>(3, 0.5f), {}));
  release_capture_stream(capture);
  EXPECT_EQ(host_.live_streams(id), 0u);
  // The device has no stream left to take this buffer, so only the three samples queued before the
  // release are read below.
  EXPECT_FALSE(host_.capture<float>(id, std::vector<float>(3, 0.5f), {}));
  EXPECT_EQ(read_all(capture).size(), 3u);
}

TEST_F(CaptureTest, DeviceErrorsBecomeCaptureErrors) {
  auto id = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
  add_output("Speakers", 48000, 2, pa::SampleFormat::kF32);
  // The speakers were added second, so they are at index 1; an output has no input configuration
  // to offer.
  auto speakers = host_.devices()->at(1);
  EXPECT_EQ(create_audio_ring(speakers).error().text(),
            "Failed to get default config: The requested stream type is not supported by the device.");

  host_.fail_next_config(id, pa::DeviceError{pa::DeviceErrorKind::kDeviceNotAvailable, {}});
  EXPECT_EQ(create_audio_ring(device("Mic", true)).error().text(),
            "Failed to get default config: The requested device is no longer available. For example, it has been "
            "unplugged.");

  // The fault set above hit one call only, so this one succeeds; the next two faults strike at
  // building and at playing the stream.
  auto capture = create_audio_ring(device("Mic", true));
  ASSERT_TRUE(capture);
  host_.fail_next_build(id, pa::DeviceError{pa::DeviceErrorKind::kStreamIdOverflow, {}});
  EXPECT_EQ(start_capture_stream(*capture).error().text(),
            "Failed to build stream: Adding a new stream ID would cause an overflow");

  auto second = create_audio_ring(device("Mic", true));
  host_.fail_next_play(id, pa::DeviceError{pa::DeviceErrorKind::kStreamDeviceNotAvailable, {}});
  EXPECT_EQ(start_capture_stream(*second).error().text(),
            "Failed to play stream: the device associated with the stream is no longer available");
  // The second stream was built before playing failed and must not stay behind on the device.
  EXPECT_EQ(host_.live_streams(id), 0u);
}

TEST_F(CaptureTest, RunningErrorsOnlySetTheFlagUntilTheNextStart) {
  auto id = add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
  CaptureStream capture = started_capture("Mic");
  EXPECT_FALSE(capture.stream_error->load());
  host_.raise_stream_error(id, pa::DeviceError{pa::DeviceErrorKind::kBackendSpecific, "xrun"});
  EXPECT_TRUE(capture.stream_error->load());
  host_.unplug(id);
  EXPECT_TRUE(capture.stream_error->load());
}

TEST_F(CaptureTest, WrongSampleTypeFromTheHostEndsTheStream) {
  auto id = add_input("Mic", 48000, 1, pa::SampleFormat::kI16);
  CaptureStream capture = started_capture("Mic");
  const std::vector<float> wrong(4, 0.5f);
  // The host passes the floats on although the stream was opened for 16-bit integers. Reading
  // their bytes as integers would queue noise, so the stream raises its flag, ends and queues
  // nothing.
  ASSERT_TRUE(host_.capture_raw(id, std::as_bytes(std::span(wrong)), pa::SampleFormat::kF32, {}));
  EXPECT_TRUE(capture.stream_error->load());
  EXPECT_FALSE(host_.has_playing_stream(id));
  EXPECT_TRUE(read_all(capture).empty());
}

using CaptureDeathTest = CaptureTest;

TEST_F(CaptureDeathTest, StartingTwiceIsAContractViolation) {
  add_input("Mic", 48000, 1, pa::SampleFormat::kF32);
  // The first start is inside the statement too, so the stream exists only in the child process
  // that dies.
  EXPECT_DEATH(
      {
        CaptureStream capture = started_capture("Mic");
        (void)start_capture_stream(capture);
      },
      "start\\(\\) called twice without stop\\(\\)");
}

}  // namespace
}  // namespace kivo::audio::capture_test
