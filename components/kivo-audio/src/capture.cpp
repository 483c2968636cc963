/*
 * Carries sound from the device callback to a reader thread over two rings, one with mono samples
 * and one with markers that tell when each buffer was captured. `create_audio_ring` builds the
 * rings and shared counters, and `start_capture_stream` moves the writing ends into the callback
 * and starts the device. The callback mixes each frame down to mono, queues it and wakes the
 * reader once enough is waiting. `read_capture` then takes samples out and discards the markers
 * they have used up.
 */
#include "kivo-audio/capture.h"

#include <algorithm>
#include <utility>

#include "fatal.h"
#include "kivo-audio/playback.h"
#include "sample_convert.h"

namespace kivo::audio {

namespace {

using base::audio::CallbackStatus;
using base::audio::DeviceErrorKind;
using base::audio::InputBuffer;
using base::audio::InputCallbackInfo;
using base::audio::SampleType;

// Four seconds of mono sound, but at least 96000 samples: 48000 Hz gives 192000, while 16000 Hz
// gets the minimum, which is six seconds there. The minimum applies below 24000 Hz.
constexpr std::size_t sample_ring_capacity(std::uint32_t sample_rate) {
  return std::max<std::size_t>(96000, 4 * static_cast<std::size_t>(sample_rate));
}

// Owned by the device stream; the capture thread is its only user.
struct CaptureCallbackState {
  RingProducer<float> samples_in;
  RingProducer<CaptureMarker> markers_in;
  std::shared_ptr<CaptureStats> stats;
  std::shared_ptr<CaptureWake> wake;
  // Counts the frames that entered the ring, not those the device delivered, so it runs on the
  // same scale as the reader's `consumed_samples`.
  std::uint64_t pushed_frames = 0;
  std::uint64_t channels = 1;
  std::uint32_t sample_rate = 0;
};

template <SampleFormat F>
CallbackStatus capture_data_callback(CaptureCallbackState& state, const InputBuffer& buffer,
                                     const InputCallbackInfo& info) noexcept {
  using T = typename SampleType<F>::type;
  // Reading the buffer as `T` is only valid for the format this instance was built for, so any
  // other is refused before a sample is touched.
  if (buffer.format() != F) return CallbackStatus{kWrongSampleType};
  const T* samples = buffer.as<T>();
  const std::size_t n = buffer.size();
  const std::uint64_t channels = state.channels;
  const auto divisor = static_cast<float>(channels);
  CaptureStats& stats = *state.stats;

  if (n > 0) {
    // The marker goes into its ring before the samples go into theirs, so that a reader that sees
    // a sample also finds its capture instant. The room the reader has left can only grow while
    // the samples go in, so every frame counted as queued here finds its place.
    const std::uint64_t frames = (n + channels - 1) / channels;
    // Works out the room once, up front, so that the marker can state the exact number of frames
    // before they are queued. Frames are rounded up: 5 samples in 2 channels make 3 frames, the
    // last one incomplete.
    const std::uint64_t pushed = std::min<std::uint64_t>(frames, state.samples_in.refresh_free());
    const std::uint64_t dropped = frames - pushed;
    const std::uint64_t first_frame = state.pushed_frames;
    state.pushed_frames = saturating_add(first_frame, pushed);
    if (pushed > 0) {
      // The last field is true only when the whole buffer fitted. Dropped frames are the newest
      // ones of the buffer, and they leave no gap in the frame numbering.
      state.markers_in.try_push(CaptureMarker{first_frame, pushed, info.capture, state.sample_rate, dropped == 0});
    }
    for (std::size_t start = 0, frame = 0; frame < pushed; start += channels, ++frame) {
      const std::size_t end = std::min<std::size_t>(n, start + channels);
      float sum = 0.0f;
      for (std::size_t i = start; i < end; ++i) sum += sample_to_f32(samples[i]);
      // Divides by the full channel count even for an incomplete last frame, as if its absent
      // channels were silent.
      state.samples_in.try_push(sum / divisor);
    }
    if (dropped > 0) {
      // Counted in mono frames, like everything that goes into the ring, not in interleaved device
      // samples.
      stats.dropped_samples.fetch_add(dropped);
      stats.overrun_callbacks.fetch_add(1);
    }
  }

  const std::uint64_t fill = state.samples_in.refresh_queued();
  raise_to(stats.peak_backlog_samples, fill);
  // Converts the backlog to microseconds: 4800 samples at 48000 Hz are 100000, which falls into
  // the fourth bucket. A rate of zero is treated as 1 to avoid dividing by zero.
  stats.backlog_duration_us.record(fill * 1'000'000 / std::max<std::uint64_t>(state.sample_rate, 1));
  stats.callback_tally.fetch_add(1);
  stats.callback_count.fetch_add(1);
  // Notifies only when the backlog reaches what is wanted, so that a small device buffer does not
  // wake a waiting thread for nothing.
  if (fill >= state.wake->wanted_samples.load(std::memory_order_relaxed)) state.wake->word.notify();
  return {};
}

// Moves every record of the marker ring into the reader's queue, oldest first; a full queue
// discards its oldest record.
void drain_capture_markers(CaptureStream& capture) {
  CaptureMarker marker;
  while (capture.markers_out->try_pop(marker)) capture.markers.push_back_evicting(marker);
}

// Picks the callback instance for the format once, when the stream is built, so the callback need
// not branch on it for each sample. The lambda is mutable because it owns the state and updates
// the rings and the frame count.
base::audio::InputDataCallback capture_callback_for(SampleFormat format, CaptureCallbackState state) {
  return with_format(format, [&]<SampleFormat F>() -> base::audio::InputDataCallback {
    return [s = std::move(state)](const InputBuffer& buffer, const InputCallbackInfo& info) mutable noexcept {
      return capture_data_callback<F>(s, buffer, info);
    };
  });
}

}  // namespace

CaptureStats::CaptureStats()
    : backlog_duration_us{10000, 20000, 50000, 100000, 200000, 400000, 800000, 1200000, 2000000, kU64Max} {}

CaptureStream::CaptureStream(AudioDevice device_in, StreamConfig config_in, base::audio::SampleFormat format)
    : config(config_in), device(std::move(device_in)), sample_format(format) {}

// Destroys the stream ahead of the other members, whatever order they are declared in.
CaptureStream::~CaptureStream() { stream.reset(); }

std::expected<CaptureStream, CaptureError> create_audio_ring(AudioDevice device) {
  if (!device.is_capture()) {
    return std::unexpected(CaptureError{
        CaptureError::DefaultConfig{DeviceError{DeviceErrorKind::kStreamTypeNotSupported, {}}}});
  }
  auto config = device.default_input_config();
  if (!config) return std::unexpected(CaptureError{CaptureError::DefaultConfig{config.error()}});

  CaptureStream capture(std::move(device), config->stream_config(), config->sample_format);
  auto [samples_in, samples_out] = make_audio_ring<float>(sample_ring_capacity(config->sample_rate));
  auto [markers_in, markers_out] = make_audio_ring<CaptureMarker>(kCaptureMarkerCapacity);
  capture.samples_in.emplace(std::move(samples_in));
  capture.samples_out.emplace(std::move(samples_out));
  capture.markers_in.emplace(std::move(markers_in));
  capture.markers_out.emplace(std::move(markers_out));
  capture.stream_error = std::make_shared<std::atomic<bool>>(false);
  capture.stats = std::make_shared<CaptureStats>();
  capture.wake = std::make_shared<CaptureWake>();
  return capture;
}

// Takes the writing ends out of `capture`, and they are used up even when building or playing
// fails. Another start therefore needs a new `CaptureStream` from `create_audio_ring`; a second
// call on this one ends in `contract_violation`.
std::expected<void, CaptureError> start_capture_stream(CaptureStream& capture) {
  constexpr std::string_view kTwice = "start() called twice without stop()";
  if (!capture.samples_in) contract_violation(kTwice);
  RingProducer<float> samples_in = std::move(*capture.samples_in);
  capture.samples_in.reset();
  if (!capture.markers_in) contract_violation(kTwice);
  RingProducer<CaptureMarker> markers_in = std::move(*capture.markers_in);
  capture.markers_in.reset();

  capture.stream_error->store(false);
  if (!capture.wake) capture.wake = std::make_shared<CaptureWake>();
  CaptureCallbackState state{std::move(samples_in), std::move(markers_in), capture.stats, capture.wake, 0,
                             std::max<std::uint64_t>(capture.config.channels, 1), capture.config.sample_rate};
  auto stream = capture.device.build_input_stream(
      capture.config, capture.sample_format, capture_callback_for(capture.sample_format, std::move(state)),
      playback_error_callback(capture.stream_error));
  if (!stream) return std::unexpected(CaptureError{CaptureError::BuildStream{stream.error()}});
  // The stream is stored in `capture` only after it plays, so a failure here destroys it on return
  // and leaves `capture.stream` as it was.
  if (auto played = stream->play(); !played) {
    return std::unexpected(CaptureError{CaptureError::PlayStream{played.error()}});
  }
  capture.stream.reset();
  capture.stream.emplace(std::move(*stream));
  return {};
}

// Replaces the contents of `out` with at most `max_samples` samples and does not wait for more; an
// empty ring gives an empty `out`.
void read_capture(CaptureStream& capture, std::size_t max_samples, std::vector<float>& out) {
  out.clear();
  RingConsumer<float>& samples = *capture.samples_out;
  const std::size_t k = std::min(max_samples, samples.refresh_len());
  for (std::size_t i = 0; i < k; ++i) {
    float x = 0.0f;
    samples.try_pop(x);
    out.push_back(x);
    capture.consumed_samples = saturating_add(capture.consumed_samples, 1);
  }
  // After the count: the callback queues a buffer's marker before its samples, so every sample
  // counted above has its marker among those drained here.
  drain_capture_markers(capture);
  // Drops a marker once its last frame has been read. One that covers frames 0 to 479 stays while
  // 479 samples are consumed and goes at 480, so the front marker covers the next sample to read,
  // if its record is held.
  while (!capture.markers.empty() &&
         saturating_add(capture.markers.front().first_frame, capture.markers.front().frames) <=
             capture.consumed_samples) {
    capture.markers.pop_front();
  }
}

void release_capture_stream(CaptureStream& capture) { capture.stream.reset(); }

}  // namespace kivo::audio
