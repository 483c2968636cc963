#pragma once
// The capture stream: the microphone as mono f32 samples at the device's own rate.
//
//   auto capture = create_audio_ring(device);        // rings and counters; opens nothing
//   if (!capture) return capture_error_to_audio_error(capture.error());
//   if (auto started = start_capture_stream(*capture); !started) ...;
//   read_capture(*capture, 480, frame);              // never waits; oldest samples first
//
// Every device buffer becomes mono samples (channels averaged) in a lock-free sample ring of
// max(96000, 4 x rate) samples, plus one `CaptureMarker` with its device-clock capture instant in
// a marker ring of 2048. A full ring drops the newest samples and counts them; nothing on the
// device's capture thread allocates, locks, waits or logs. The callback notifies the stream's
// `CaptureWake` once the ring holds the reader's wanted count, so the reader can sleep until a
// whole chunk is there instead of polling.
//
// Threads: the owner creates, starts, reads and drops the stream on one thread; the device layer
// runs the callback on the stream's own capture thread; `stats` and `stream_error` are shared
// atomics any thread may read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-audio/atomic_histogram.h"
#include "kivo-audio/audio_error.h"
#include "kivo-audio/audio_ring.h"

namespace kivo::audio {

using base::audio::AudioDevice;
using base::audio::AudioStream;
using base::audio::StreamConfig;
using Instant = base::audio::StreamInstant;

inline constexpr std::size_t kCaptureMarkerCapacity = 2048;

// One device buffer that queued at least one sample.
struct CaptureMarker {
  std::uint64_t first_frame = 0;  // frames queued by this stream before the buffer
  std::uint64_t frames = 0;       // frames of the buffer that were queued
  Instant capture_instant;        // the buffer's first frame, on the stream clock
  std::uint32_t sample_rate = 0;  // Hz
  bool complete = false;          // no frame of the buffer was dropped

  friend bool operator==(const CaptureMarker&, const CaptureMarker&) = default;
};

// Counters shared by the callback, the reader and the statistics; every update is atomic.
struct CaptureStats {
  CaptureStats();

  AtomicHistogram backlog_duration_us;  // ring fill after each callback, in microseconds
  std::atomic<std::uint64_t> callback_tally{0};  // since the last statistics snapshot
  std::atomic<std::uint64_t> callback_count{0};  // since creation; never reset
  std::atomic<std::uint64_t> dropped_samples{0};
  std::atomic<std::uint64_t> overrun_callbacks{0};
  std::atomic<std::uint64_t> peak_backlog_samples{0};
};

// The capture's signal to its reader: the callback notifies `word` after every buffer that leaves
// at least `wanted_samples` queued (0: after every buffer). Shared by the callback and the reader;
// the reader may hand the same word to other producers that should end its wait.
struct CaptureWake {
  base::WakeWord word;
  std::atomic<std::uint64_t> wanted_samples{0};
};

// A FIFO of fixed capacity whose storage is reserved at creation; pushing onto a full queue
// discards its oldest element.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : slots_(capacity) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return slots_.size(); }
  const T& front() const noexcept { return slots_[head_]; }
  const T& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) % slots_.size()]; }

  void push_back_evicting(const T& value) noexcept {
    if (size_ == slots_.size()) pop_front();
    slots_[(head_ + size_) % slots_.size()] = value;
    ++size_;
  }
  void pop_front() noexcept {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct CaptureStream {
  CaptureStream(AudioDevice device_in, StreamConfig config_in, base::audio::SampleFormat format);
  CaptureStream(CaptureStream&&) noexcept = default;
  CaptureStream& operator=(CaptureStream&&) noexcept = default;
  ~CaptureStream();  // stops the device stream first

  std::optional<AudioStream> stream;  // the running device stream
  BoundedQueue<CaptureMarker> markers{kCaptureMarkerCapacity};  // the reader's markers
  StreamConfig config;                // the device's default rate and channels
  AudioDevice device;
  std::optional<RingConsumer<float>> samples_out;
  std::optional<RingConsumer<CaptureMarker>> markers_out;
  std::shared_ptr<std::atomic<bool>> stream_error;
  std::shared_ptr<CaptureStats> stats;
  std::shared_ptr<CaptureWake> wake;  // set before the start to share one signal across streams
  std::optional<RingProducer<float>> samples_in;           // until the start moves it away
  std::optional<RingProducer<CaptureMarker>> markers_in;   // until the start moves it away
  std::uint64_t consumed_samples = 0;                      // saturating
  base::audio::SampleFormat sample_format;
};

// Reads the device's default input configuration and creates the rings and shared state.
// Errors: DefaultConfig (also for a device that is not a capture endpoint).
std::expected<CaptureStream, CaptureError> create_audio_ring(AudioDevice device);

// Builds and starts the device input stream. At most once per stream object: a second call is a
// contract violation that ends the program with "start() called twice without stop()".
// Errors: BuildStream, PlayStream; after a failure the object can be read and dropped, not started.
std::expected<void, CaptureError> start_capture_stream(CaptureStream& capture);

// Clears `out` and moves up to `max_samples` queued samples into it, oldest first; drains the
// marker ring into `markers` and drops the markers whose samples have all been read. Every sample
// the ring held at the call (`samples_out->cached_len()` afterwards) has its marker in `markers`
// then, unless the marker ring was full. Never waits; allocates only when `out` must grow.
void read_capture(CaptureStream& capture, std::size_t max_samples, std::vector<float>& out);

// Stops the device stream; what is queued stays readable.
void release_capture_stream(CaptureStream& capture);

}  // namespace kivo::audio
