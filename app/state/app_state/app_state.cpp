#include "app/state/app_state/app_state.h"

#include <algorithm>
#include <utility>

#include "kivo-base/panic.h"

namespace kivo::app {
namespace {

std::atomic<std::uint64_t> g_graph_instance_ids{0};
std::atomic<bool> g_app_state_created{false};

constexpr std::uint64_t kDazeBlockSamples = 6144;
constexpr std::uint64_t kDazeExtraSamples = 4096;
constexpr std::uint64_t kDazeCrossfadeSamples = 4096;
constexpr int kPackedCountBits = 21;

std::uint32_t noise_suppression_code(const std::string& backend) {
  if (backend == "auto") return 0;
  if (backend == "nvidia_maxine" || backend == "nvidia" || backend == "maxine") return 1;
  if (backend == "webrtc" || backend == "webrtc_apm") return 2;
  if (backend == "off" || backend == "none") return 4;
  return 3;
}

// The live values at start: the pipeline settings' preprocessing, the default block settings.
LiveParameters initial_live_parameters(const MarlquistSettings& settings) {
  const float threshold = std::clamp(settings.silence_threshold, 0.0f, 1.0f);
  LiveParameters values;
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

std::uint64_t next_graph_instance_id() { return g_graph_instance_ids.fetch_add(1) + 1; }

std::shared_ptr<AppState> AppState::create(const base::Clock& clock) {
  if (g_app_state_created.exchange(true)) base::panic("AppState created twice");
  return std::shared_ptr<AppState>(new AppState(default_voice_pipeline_config(), clock));
}

AppState::AppState(MarlquistSettings pipeline, const base::Clock& clock)
    : clock(&clock),
      live_parameters(std::make_shared<LiveParameterSlot>(initial_live_parameters(pipeline))) {}

}  // namespace kivo::app
