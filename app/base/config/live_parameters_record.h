#pragma once
// LiveParameters: the values the live engine follows, one plain record the engine takes whole
// (app/voice_setup/app_state/live_parameters.h publishes it), with the engine's ranges. The settings
// the settings file stores for it are declared by the table in live_settings.h.
//
// Plain value; any thread.

#include <cstdint>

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
  // The conversion's three sample counts at 16 kHz: the block converted at a time, the context
  // before it and the crossfade between blocks, each 1 ... kMaxSampleCount once a setter or the
  // restore has set them.
  std::uint32_t block_samples = 0;
  std::uint32_t extra_samples = 0;
  std::uint32_t crossfade_samples = 0;
  // Whether the automatic block step-up made the last change of the sample counts: a change then
  // ends the voice's telemetry segment as automatically adjusted.
  bool sample_counts_automatic = false;
  // The RVC processing choices: tail clean-up 0 legacy, 1 soft fade, 2 fade and reset,
  // 3 aggressive; the energy gate (1) or the preprocessor's voice detection (0); the volume-aware
  // profile (1) or the gate-based one (0).
  std::uint32_t tail_cleanup_mode = 1;
  std::uint32_t silence_gate_mode = 0;
  std::uint32_t volume_aware = 1;
  // Preprocessing: neural noise suppression, its backend (0 auto, 1 nvidia_maxine, 2 webrtc,
  // 3 rnnoise, 4 off), the silence threshold in units of 1e-4 of full scale, the high-pass filter
  // and echo cancellation.
  bool noise_suppression = false;
  std::uint32_t noise_suppression_backend = 0;
  std::uint32_t silence_threshold_e4 = 0;
  bool high_pass = false;
  bool echo_cancellation = false;

  friend bool operator==(const LiveParameters&, const LiveParameters&) = default;
};

// The conversion's sample counts as one value, to compare and copy them together.
struct SampleCounts {
  std::uint32_t block = 0;
  std::uint32_t extra = 0;
  std::uint32_t crossfade = 0;

  friend bool operator==(const SampleCounts&, const SampleCounts&) = default;
};

inline SampleCounts sample_counts(const LiveParameters& values) {
  return {values.block_samples, values.extra_samples, values.crossfade_samples};
}
inline void set_sample_counts(LiveParameters& values, const SampleCounts& counts) {
  values.block_samples = counts.block;
  values.extra_samples = counts.extra;
  values.crossfade_samples = counts.crossfade;
}

// The engine's ranges. Volumes in percent; the silence threshold in units of 1e-4, so 10000 is
// full scale; backend codes 0 ... kNoiseSuppressionBackendCount - 1.
inline constexpr std::uint32_t kMaxOutputVolumePercent = 400;
inline constexpr std::uint32_t kMaxMonitorVolumePercent = 200;
inline constexpr std::uint32_t kNoiseSuppressionBackendCount = 5;
inline constexpr std::uint32_t kMaxSilenceThresholdE4 = 10000;

}  // namespace kivo::app
