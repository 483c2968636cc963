#pragma once
// The values the live engine follows while it runs, one record handed to the engine whole. The
// application builder makes the one LiveParameterSlot of the run and manages it; the live voice is
// handed it at set-up, and the commands that set or read these values bind to it.
//
//   auto live_parameters = kivo::app::LiveParameterSlot::create();      // the application builder, once
//   live_parameters->set(&LiveParameters::pitch_semitones, 3);          // a command's setter
//   const LiveParameters now = live_parameters->current();              // what a status reads
//   const LiveParameters& taken = live_parameters->engine().take();     // the loop, per pass
//
// The slot keeps the record for the control side and publishes a validated copy through a
// single-writer latest-value slot each time a setter changes it; the passthrough loop takes the
// newest at the start of every pass. Ranges are enforced here, once, when the record is
// published: the engine applies what it takes as it is.
//
// Threads: `current`, `set`, `exchange` and `update` from any control thread (they serialise on
// the slot's own mutex, never held by the audio thread); `engine().take()` only from the one
// thread that runs the live session at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "kivo-base/latest_value.h"

namespace kivo::app {

struct LiveParameters {
  // The AI voice's pitch shift in semitones, handed to the pitch tracker; the active range
  // (12, 25 or 50) is checked by the setters.
  std::int32_t pitch_semitones = 0;
  // The formant shift of the voice in hundredths of a semitone, -200 ... 200.
  std::int32_t formant_hundredths = 0;
  std::uint32_t output_volume_percent = 100;   // at most kMaxOutputVolumePercent
  std::uint32_t monitor_volume_percent = 100;  // at most kMaxMonitorVolumePercent
  // The output-channel switch: the engine's stereo stage runs while it is on.
  bool stereo_output = false;
  // The output volume mode: 0 unlimited, any other value puts the engine's output limiter in
  // front of the outputs.
  std::uint32_t output_volume_mode = 1;
  // Three 21-bit sample counts at 16 kHz: bits 0-20 block, 21-41 extra, 42-62 crossfade.
  std::uint64_t block_settings = 0;
  // Whether the automatic block step-up made the last change of block_settings: a block change
  // then ends the voice's telemetry segment as automatically adjusted.
  bool block_settings_automatic = false;
  // The RVC processing choices: tail clean-up 0 legacy, 1 soft fade, 2 fade and reset,
  // 3 aggressive; the energy gate (1) or the preprocessor's voice detection (0); the volume-aware
  // profile (1) or the gate-based one (0).
  std::uint32_t tail_cleanup_mode = 1;
  std::uint32_t silence_gate_mode = 0;
  std::uint32_t volume_aware = 1;
  // Preprocessing: neural noise suppression, its backend (0 auto, 1 nvidia_maxine, 2 webrtc,
  // 3 rnnoise, 4 off), the silence threshold x 10000, the high-pass filter and echo cancellation.
  bool noise_suppression = false;
  std::uint32_t noise_suppression_backend = 0;
  std::uint32_t silence_threshold_e4 = 0;
  bool high_pass = false;
  bool echo_cancellation = false;

  friend bool operator==(const LiveParameters&, const LiveParameters&) = default;
};

inline constexpr std::uint32_t kMaxOutputVolumePercent = 400;
inline constexpr std::uint32_t kMaxMonitorVolumePercent = 200;
inline constexpr std::uint32_t kNoiseSuppressionBackendCount = 5;
inline constexpr std::uint32_t kMaxSilenceThresholdE4 = 10000;

// `values` with every field in its range: volumes and the silence threshold capped, a backend
// code out of range taken as auto.
LiveParameters validated(LiveParameters values);

class LiveParameterSlot {
 public:
  // A slot that starts from the default voice pipeline settings (those a PipelineSettings starts
  // with): their preprocessing and the default block settings.
  static std::shared_ptr<LiveParameterSlot> create();

  explicit LiveParameterSlot(const LiveParameters& initial)
      : record_(validated(initial)), published_(record_) {}
  LiveParameterSlot(const LiveParameterSlot&) = delete;
  LiveParameterSlot& operator=(const LiveParameterSlot&) = delete;

  // The record as the setters left it (before validation caps it for the engine).
  LiveParameters current() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  // Changes the record through `edit` (called under the slot's mutex, so it must not call back
  // into the slot) and publishes the validated result. Returns what `edit` returns.
  template <class Edit>
  decltype(auto) update(Edit&& edit) {
    std::lock_guard lock(mutex_);
    struct Publish {
      LiveParameterSlot& slot;
      ~Publish() { slot.published_.publish(validated(slot.record_)); }
    } publish{*this};
    return std::forward<Edit>(edit)(record_);
  }

  template <class V, class U>
  void set(V LiveParameters::*field, U value) {
    update([&](LiveParameters& record) { record.*field = static_cast<V>(value); });
  }

  // Sets the field and returns what it held.
  template <class V, class U>
  V exchange(V LiveParameters::*field, U value) {
    return update([&](LiveParameters& record) { return std::exchange(record.*field, static_cast<V>(value)); });
  }

  // The engine's side: `take()` on the session's thread only.
  base::LatestValue<LiveParameters>& engine() noexcept { return published_; }

 private:
  mutable std::mutex mutex_;
  LiveParameters record_;
  base::LatestValue<LiveParameters> published_;
};

}  // namespace kivo::app
