#pragma once
// Quick health figures of the live voice for the window: the noise-suppression status (which
// backend the user asked for, which one runs and why they differ), the session quality metrics and
// the fast-voice speed sample.
//
//   NoiseSuppressionStatus status = resolve_noise_suppression_status(true, 1);   // active "rnnoise"
//   reply = Reply::text(session_quality_metrics_json(live));                     // resets two counters
//
// Counters are read with atomic loads or exchanges, never under a lock; the live settings are read
// under their own lock. Any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "app/base/commands/command_table.h"
#include "app/voice_setup/app_state/pipeline_settings.h"

namespace kivo::app {

struct LiveVoice;

struct NoiseSuppressionStatus {
  std::string preferred_backend;               // "auto", "nvidia_maxine", "webrtc", "rnnoise", "off"
  std::string active_backend;                  // "webrtc", "rnnoise", "off"
  std::optional<std::string> fallback_reason;  // "neural_denoise_disabled", "maxine_not_linked"
  bool neural_denoise_enabled = false;
  bool maxine_available = false;
  bool webrtc_available = true;
  bool rnnoise_available = true;
};

// `requested_backend`: 0 auto, 1 nvidia_maxine, 2 webrtc, 3 rnnoise, 4 off; above 4 reads as 0.
NoiseSuppressionStatus resolve_noise_suppression_status(bool neural_denoise_enabled, std::uint8_t requested_backend);

// The status of the live settings' neural-denoise switch and backend text (read under their lock).
NoiseSuppressionStatus live_noise_suppression_status(PipelineSettings& pipeline);

// {neuralDenoiseEnabled, preferredBackend, activeBackend, fallbackReason, maxineAvailable,
// webrtcAvailable, rnnoiseAvailable}, in that order.
std::string noise_suppression_status_json(const NoiseSuppressionStatus& status);

// The metrics object, keys ascending; takes the conversion error and converted frame counts
// (leaving 0 behind).
std::string session_quality_metrics_json(LiveVoice& live);

// {bucketsMs: the 101 fast-voice speed counters, inferences: their sum}.
std::string hyperlite_speed_sample_json();

// Binds get_session_quality_metrics and get_hyperlite_speed_sample.
void register_session_metrics_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
