#pragma once
// Playback streams: the handle of one output device, its lock-free rings and shared cells, and
// the output data callback that drains them.
//
//   auto device = find_audio_device(host, name, /*want_input=*/false);
//   auto output = open_output_device_stream(*device);     // no device stream yet
//   start_playback_stream(*output);                        // fresh rings, device stream playing
//   push_playback_block(*output, block, std::nullopt, CapturePair{first, last});
//   check_playback_progress(output->progress, since_start, output->cells.callback_heartbeat->load());
//
// Producer side. `push_playback_block` runs on one engine thread at a time (the owner keeps the
// handle behind its mutex), never waits, allocates, locks or logs: samples that do not fit are
// dropped and counted. Samples are cleaned on the way in (NaN, infinite, subnormal -> 0, the rest
// clamped to [-1, 1]).
//
// Device side. The output data callback (one instance per sample format) runs on the device's
// output thread and alone decides what is heard: queued samples, 64-frame fades when the queue
// runs dry, changes targets or is trimmed, or silence. It keeps the queue near its target,
// honours flushes and quiet-passage shaves, decodes mid/side stereo or widens mono with a short
// delay, converts to the device format and keeps the health and latency counters. It never
// allocates, locks, blocks or logs.
//
// Shared cells (`PlaybackCells`) are atomics held jointly by the handle, the running callback and
// possibly the owner, who may replace any of them before the first start. Positions and counters
// are u64 and saturate.
//
// Ambient scenes: each start gives the stream a scene route (kivo-audio/scene_route.h) whose
// session ends wait in `scene_route_link`; the callback polls it and mixes the scene under the voice.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-audio/atomic_histogram.h"
#include "kivo-audio/audio_error.h"
#include "kivo-audio/audio_ring.h"
#include "kivo-audio/scene_route.h"

namespace kivo::audio {

using base::audio::AudioDevice;
using base::audio::AudioStream;
using base::audio::SampleFormat;
using base::audio::StreamConfig;
using Instant = base::audio::StreamInstant;

inline constexpr std::size_t kBlockMarkerCapacity = 2048;
inline constexpr std::size_t kPlaybackScratchFrames = 1024;
inline constexpr std::uint64_t kFadeSteps = 64;

// One pushed block: its capture instants and where its samples sit in the main ring.
struct BlockMarker {
  Instant first_capture;
  Instant last_capture;
  std::uint64_t start_position = 0;  // pushed samples before the block
  std::uint64_t end_position = 0;    // start plus the block's queued samples (saturating)
};

// The capture instants a pusher supplies with a block: (first_capture, last_capture).
using CapturePair = std::pair<Instant, Instant>;

// Queue targets in samples, packed into one u64 as bits 0-20, 21-41 and 42-62.
struct PlaybackFillTargets {
  std::uint64_t target_buffer_fill = 18432;
  std::uint64_t resume_hold_frames = 0;
  std::uint64_t max_buffer_fill = 27648;

  static constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << 21) - 1;
  constexpr std::uint64_t pack() const noexcept {
    return (target_buffer_fill & kFieldMask) | ((resume_hold_frames & kFieldMask) << 21) |
           ((max_buffer_fill & kFieldMask) << 42);
  }
  static constexpr PlaybackFillTargets unpack(std::uint64_t word) noexcept {
    return {word & kFieldMask, (word >> 21) & kFieldMask, (word >> 42) & kFieldMask};
  }
  friend bool operator==(const PlaybackFillTargets&, const PlaybackFillTargets&) = default;
};

struct PlaybackHealth {
  PlaybackHealth();

  AtomicHistogram buffer_fill_duration_us;  // queue length after each callback, microseconds
  std::atomic<std::uint64_t> underrun_count{0};
  std::atomic<std::uint64_t> starved_frames{0};
  std::atomic<std::uint64_t> drop_count{0};
  std::atomic<std::uint64_t> last_buffered_samples{0};
  std::atomic<std::uint64_t> max_buffered_samples{0};
  std::atomic<std::uint64_t> last_callback_frames{0};
  std::atomic<std::uint64_t> last_silence_frames{0};
  std::atomic<std::uint64_t> total_silence_frames{0};
  std::atomic<std::uint64_t> callback_tally{0};
  std::atomic<std::uint64_t> starvation_gaps{0};
  std::atomic<std::uint64_t> longest_gap_frames{0};
  std::atomic<std::uint64_t> current_gap_frames{0};
  std::atomic<std::uint64_t> quiet_shaved_frames{0};
  // Underflow notices of the sound server (StreamConfig::server_underflows): the times the server
  // found the device stream empty, which the callback's own counters above cannot see. Raised on
  // the device layer's loop thread.
  std::atomic<std::uint64_t> server_underflows{0};
};

// End-to-end latency: histograms (microseconds) and smoothed values to the block's last capture,
// to the midpoint of its two captures and to its first capture, in that order.
struct LatencyRecorder {
  LatencyRecorder();

  AtomicHistogram to_last_us;
  AtomicHistogram to_mid_us;
  AtomicHistogram to_first_us;
  std::atomic<std::uint64_t> smoothed_last_us{0};
  std::atomic<std::uint64_t> smoothed_mid_us{0};
  std::atomic<std::uint64_t> smoothed_first_us{0};
  std::atomic<std::uint64_t> measured_blocks{0};
  std::atomic<std::uint64_t> invalidated_blocks{0};
};

// Frames the device has asked for, and the position up to which queued data is expected to last.
// A primary output led in with silence (the effects voice's start, output_writer.cpp) also says
// how much it should hold when its device first takes from it, its lead and the block behind the
// lead (`start_level_frames`, 0 once taken), and how many frames of silence the lead put at the
// head of its queue (`lead_frames`): blocks that come before that first request would stay in the
// queue for good, so the device's first request after the lead drops as much of the lead as the
// queue holds above its start level.
struct PlaybackClock {
  std::atomic<std::uint64_t> requested_frames{0};
  std::atomic<std::uint64_t> data_horizon{0};
  std::atomic<bool> horizon_primed{false};
  std::atomic<std::uint64_t> start_level_frames{0};
  std::atomic<std::uint64_t> lead_frames{0};
  // The queue's lowest length before a call in the last whole trim window (250 ms of the device's
  // requests), and how many windows have closed since the stream started.
  std::atomic<std::uint64_t> window_low_frames{0};
  std::atomic<std::uint64_t> closed_windows{0};
  // The frames of the device's fixed cycle at its last request (OutputCallbackInfo::cycle_frames):
  // 0 until a device stream of the output first asks, and for a device whose requests vary.
  std::atomic<std::uint64_t> cycle_frames{0};
};

struct StereoPlaybackCounters {
  std::atomic<std::uint64_t> stereo_frames{0};
  std::atomic<std::uint64_t> side_desync_samples{0};
};

template <class T>
using Cell = std::shared_ptr<std::atomic<T>>;

struct PlaybackCells {
  PlaybackCells();

  Cell<bool> output_started;                 // a device stream has started playing
  Cell<bool> stream_error;                   // set by the error callback, cleared at each start
  std::shared_ptr<PlaybackHealth> health;
  Cell<std::uint64_t> callback_heartbeat;    // +1 at the end of every callback
  std::shared_ptr<LatencyRecorder> latency;
  std::shared_ptr<PlaybackClock> clock;
  Cell<bool> widener_enabled;                // false
  Cell<std::uint64_t> widener_delay_tenths_ms;  // 150 (15.0 ms)
  Cell<std::uint64_t> widener_width_percent;    // 100
  Cell<std::uint64_t> fill_targets;             // PlaybackFillTargets{}.pack()
  Cell<std::uint64_t> quiet_shave_request;      // samples
  Cell<std::uint64_t> quiet_shave_floor;        // samples
  Cell<std::uint64_t> flush_position;           // consumed position to discard up to
  Cell<std::uint64_t> playback_generation;
  Cell<bool> stereo_output_enabled;
  std::shared_ptr<StereoPlaybackCounters> stereo_counters;
  Cell<std::uint32_t> scene_gain_percent;       // percent scaling the scene bed; none: 100 %
};

enum class PlaybackProgress : std::uint8_t { kStarting, kRunning, kStartTimedOut, kStalled };

// Watches the callback heartbeat of the current device stream; durations since `started_at`.
struct PlaybackProgressWatchdog {
  std::chrono::nanoseconds last_progress{0};
  std::chrono::nanoseconds last_check{0};
  std::uint64_t baseline_heartbeat = 0;
  std::uint64_t last_heartbeat = 0;
  bool progressed = false;
};

struct PlaybackStream {
  PlaybackStream(AudioDevice device_in, StreamConfig config_in, SampleFormat format);
  PlaybackStream(PlaybackStream&&) noexcept = default;
  PlaybackStream& operator=(PlaybackStream&&) noexcept = default;
  ~PlaybackStream();  // stops the device stream first

  std::optional<AudioStream> device_stream;
  StreamConfig config;         // the device's default rate and channels
  SampleFormat sample_format;  // the device's default format
  std::optional<base::Clock::MonotonicTime> started_at;  // when the current device stream was built
  PlaybackProgressWatchdog progress;
  AudioDevice device;
  PlaybackCells cells;
  std::optional<RingProducer<float>> main_producer;
  std::optional<RingProducer<BlockMarker>> marker_producer;
  std::uint64_t pushed_position = 0;  // samples written into the main ring since the last start
  std::optional<RingProducer<float>> side_producer;
  std::optional<SceneRouteLink> scene_route_link;  // the current start's scene rings; none before
  std::uint64_t stream_serial = 0;    // 0 until the first start
};

// Main and side ring capacity: max(96000, 3 x rate) samples.
std::size_t playback_ring_capacity(std::uint32_t sample_rate);

// A handle for the device without a device stream. Errors: DefaultConfig.
std::expected<PlaybackStream, PlaybackError> open_output_device_stream(AudioDevice device);

// Builds and plays a new device stream with fresh rings (the scene rings too), replacing the
// running one once the new one plays. When the new stream cannot be built or played the running
// stream, its rings and the producers feeding them stay as they were. `started_at` is read from
// `clock`, the clock the owner measures the progress checks' durations with. Errors: BuildStream,
// PlayStream.
std::expected<void, PlaybackError> start_playback_stream(PlaybackStream& stream,
                                                         const base::Clock& clock = base::real_clock());

// Stops the output: `started_at` none, `output_started` false, the data horizon back at the
// requested frames and unprimed, the device stream dropped. The handle keeps its rings and cells.
void stop_playback_output(PlaybackStream& stream);

// Queues one block (main samples, optional side samples for stereo outputs, optional capture
// instants for latency measurement). Real-time safe.
void push_playback_block(PlaybackStream& stream, std::span<const float> main,
                         std::optional<std::span<const float>> side, std::optional<CapturePair> marker) noexcept;

// The error callback of every device stream of the engine (playback and capture): whatever the
// device layer reports on the running stream sets `stream_error`; nothing else, nothing logged.
base::audio::StreamErrorCallback playback_error_callback(Cell<bool> stream_error);

// Starting until the heartbeat moves, StartTimedOut from 5 s without a move, Running while it
// moved less than 2 s ago, Stalled from 2 s on; two checks more than 3 s apart restart the window.
PlaybackProgress check_playback_progress(PlaybackProgressWatchdog& watchdog, std::chrono::nanoseconds elapsed,
                                         std::uint64_t heartbeat) noexcept;

}  // namespace kivo::audio
