#pragma once
// The output data callback's state and the callback instance for a device sample format.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kivo-audio/playback.h"
#include "scene_route.h"

namespace kivo::audio {

struct StereoPair {
  float mid = 0.0f;
  float side = 0.0f;
};

enum class MarkerState : std::uint8_t { kNone, kPending, kStarted };

// Built by start_playback_stream and moved into the device stream; the output thread is its only
// user. Everything is allocated here, before the device stream exists.
struct PlaybackCallbackState {
  PlaybackCallbackState(SceneRoute route, RingConsumer<float> main_in, RingConsumer<BlockMarker> markers_in,
                        std::optional<RingConsumer<float>> side_in, const PlaybackCells& shared,
                        std::uint64_t channel_count, std::uint32_t rate);

  SceneRoute scene_route;
  bool scene_active = false;
  std::vector<float> widener_line;  // min(trunc(rate x 0.03), 1440) samples
  std::size_t widener_index = 0;
  std::uint64_t hold_frames = 0;
  std::uint64_t fade_remaining = kFadeSteps;
  StereoPair last_out;
  StereoPair fade_from;
  bool interrupted = true;
  BlockMarker marker;
  MarkerState marker_state = MarkerState::kNone;
  RingConsumer<float> main;
  RingConsumer<BlockMarker> markers;
  std::optional<RingConsumer<float>> side;
  // Clones of every shared cell but output_started and stream_error.
  std::shared_ptr<PlaybackHealth> health;
  Cell<std::uint64_t> callback_heartbeat;
  std::shared_ptr<LatencyRecorder> latency;
  std::shared_ptr<PlaybackClock> clock;
  Cell<bool> widener_enabled;
  Cell<std::uint64_t> widener_delay_tenths_ms;
  Cell<std::uint64_t> widener_width_percent;
  Cell<std::uint64_t> fill_targets;
  Cell<std::uint64_t> quiet_shave_request;
  Cell<std::uint64_t> quiet_shave_floor;
  Cell<std::uint64_t> flush_position;
  Cell<std::uint64_t> playback_generation;
  Cell<bool> stereo_output_enabled;
  std::shared_ptr<StereoPlaybackCounters> stereo_counters;
  std::vector<float> scratch_mid;
  std::vector<float> scratch_side;
  std::vector<float> scratch_left;
  std::vector<float> scratch_right;
  std::uint64_t channels;
  std::uint32_t sample_rate;
  std::uint64_t seen_generation;
  std::uint64_t seen_targets;
  std::uint64_t gap_frames = 0;
  std::uint64_t consumed_position = 0;
  // The silence this callback gave the device before the first block of a start came (nothing
  // queued yet): a device with a server buffer may still hold it when the lead and that block come.
  std::uint64_t silence_before_start = 0;
  // The queue's lowest length in the current and the previous trim window (each
  // 250 ms long), and the frames the current one has seen: a queue is trimmed only
  // when it stayed above its maximum for a whole window, never for one large block.
  std::uint64_t trim_window_low = 0;
  std::uint64_t trim_previous_low = 0;
  std::uint64_t trim_window_frames = 0;
  // When the previous call's first frame was due, and its frames (none before the first call):
  // where that call's sound ends is where the next call's should begin.
  std::optional<Instant> previous_playback;
  std::uint64_t previous_frames = 0;
};

// The callback instance for `format`, owning the state.
base::audio::OutputDataCallback playback_callback_for(SampleFormat format,
                                                          std::unique_ptr<PlaybackCallbackState> state);

// Lowers data_horizon to max(requested_frames, data_horizon - dropped) (floor 0); never raises it.
void lower_data_horizon(PlaybackClock& clock, std::uint64_t dropped) noexcept;

// Adds one measured block to the recorder: A and B the capture instants, t the playback instant.
void record_block_latency(LatencyRecorder& recorder, Instant first_capture, Instant last_capture,
                          Instant playback) noexcept;

}  // namespace kivo::audio
