/*
 * Builds the record a live parameter slot starts from and holds the range rules for what the
 * engine is given. `create` turns the default pipeline settings into a LiveParameters; the slot's
 * constructor and each later `update` then pass the record through `validated`.
 */
#include "app/state/app_state/live_parameters.h"

#include <algorithm>
#include <string>

#include "app/base/config/marlquist_settings.h"

namespace kivo::app {
namespace {

constexpr std::uint64_t kDazeBlockSamples = 6144;
constexpr std::uint64_t kDazeExtraSamples = 4096;
constexpr std::uint64_t kDazeCrossfadeSamples = 4096;
constexpr int kPackedCountBits = 21;

// A name that is not listed, a misspelt one included, becomes 3 (rnnoise), not 0 (auto).
std::uint32_t noise_suppression_code(const std::string& backend) {
  if (backend == "auto") return 0;
  if (backend == "nvidia_maxine" || backend == "nvidia" || backend == "maxine") return 1;
  if (backend == "webrtc" || backend == "webrtc_apm") return 2;
  if (backend == "off" || backend == "none") return 4;
  return 3;
}

// The live values at start: the pipeline settings' preprocessing, the default block settings.
LiveParameters initial_live_parameters(const MarlquistSettings& settings) {
  // Clamped before the cast below, as converting a negative float to an unsigned integer is
  // undefined.
  const float threshold = std::clamp(settings.silence_threshold, 0.0f, 1.0f);
  LiveParameters values;
  // Each count must stay below 2^21, or it would spill into the field above it.
  values.block_settings =
      kDazeBlockSamples | (kDazeExtraSamples << kPackedCountBits) | (kDazeCrossfadeSamples << (2 * kPackedCountBits));
  values.noise_suppression = settings.neural_denoise_enabled;
  values.noise_suppression_backend = noise_suppression_code(settings.noise_suppression_backend);
  values.silence_threshold_e4 = static_cast<std::uint32_t>(threshold * 10000.0f);
  values.high_pass = settings.highpass_enabled;
  values.echo_cancellation = settings.echo_cancellation_enabled;
  return values;
}

}  // namespace

LiveParameters validated(LiveParameters values) {
  values.output_volume_percent = std::min(values.output_volume_percent, kMaxOutputVolumePercent);
  values.monitor_volume_percent = std::min(values.monitor_volume_percent, kMaxMonitorVolumePercent);
  // Capping as for the volumes would turn a bad code into 4, which is off.
  if (values.noise_suppression_backend >= kNoiseSuppressionBackendCount) values.noise_suppression_backend = 0;
  values.silence_threshold_e4 = std::min(values.silence_threshold_e4, kMaxSilenceThresholdE4);
  return values;
}

std::shared_ptr<LiveParameterSlot> LiveParameterSlot::create() {
  return std::make_shared<LiveParameterSlot>(initial_live_parameters(default_voice_pipeline_config()));
}

}  // namespace kivo::app
