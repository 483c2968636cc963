/*
 * Builds the JSON replies for two commands that report how the live voice is doing. The
 * noise-suppression status is worked out from the live settings alone: the switch and the backend
 * text are copied under their lock, the text is parsed to a code, and a fixed table of cases gives
 * the active backend and any fallback reason. The quality metrics join that status with the loaded
 * model's backend and two counters that are emptied by reading them. The speed sample reads a
 * histogram and leaves it unchanged.
 */
#include "app/live/voice_session/session_metrics.h"

#include <memory>

#include "app/base/commands/command_binding.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-audio/preprocessing.h"

namespace kivo::app {
namespace {

// Indexed by the requested backend code, so the order of the words must follow the codes 0 to 4.
constexpr const char* kBackendWords[] = {"auto", "nvidia_maxine", "webrtc", "rnnoise", "off"};

// Writes only the value; the caller must have written the key just before.
void write_optional(base::json::TextWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

NoiseSuppressionStatus resolve_noise_suppression_status(bool neural_denoise_enabled, std::uint8_t requested_backend) {
  // Keeps the index inside the five words: a request of 7 becomes 0 and is reported as "auto".
  const std::uint8_t code = requested_backend > 4 ? 0 : requested_backend;
  NoiseSuppressionStatus status;
  status.preferred_backend = kBackendWords[code];
  status.neural_denoise_enabled = neural_denoise_enabled;
  // The switch outranks the requested backend. With (false, 2) the preferred backend still reads
  // "webrtc", while the active one is "off" with a reason.
  if (!neural_denoise_enabled) {
    status.active_backend = "off";
    status.fallback_reason = "neural_denoise_disabled";
    return status;
  }
  switch (code) {
    case 1:
      status.active_backend = "rnnoise";
      // The only case with denoising enabled that gives a reason, since the request names one
      // backend and another is reported as active.
      status.fallback_reason = "maxine_not_linked";
      break;
    case 2: status.active_backend = "webrtc"; break;
    // No reason is set here, because "off" is what was asked for.
    case 4: status.active_backend = "off"; break;
    // Covers codes 0 and 3: "auto" resolves to rnnoise, which does not count as a fallback.
    default: status.active_backend = "rnnoise"; break;
  }
  return status;
}

NoiseSuppressionStatus live_noise_suppression_status(PipelineSettings& pipeline) {
  bool enabled = false;
  std::string backend;
  {
    // Both values are copied under one hold, so they belong to the same state of the settings.
    // Parsing waits until the lock is released.
    auto live = hold(pipeline.voice_pipeline_settings);
    enabled = live->neural_denoise_enabled;
    backend = live->noise_suppression_backend;
  }
  const auto code = static_cast<std::uint8_t>(audio::parse_noise_suppression_backend(backend));
  return resolve_noise_suppression_status(enabled, code);
}

std::string noise_suppression_status_json(const NoiseSuppressionStatus& status) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("neuralDenoiseEnabled");
  out.boolean(status.neural_denoise_enabled);
  out.key("preferredBackend");
  out.string(status.preferred_backend);
  out.key("activeBackend");
  out.string(status.active_backend);
  out.key("fallbackReason");
  write_optional(out, status.fallback_reason);
  out.key("maxineAvailable");
  out.boolean(status.maxine_available);
  out.key("webrtcAvailable");
  out.boolean(status.webrtc_available);
  out.key("rnnoiseAvailable");
  out.boolean(status.rnnoise_available);
  out.end_object();
  return out.take();
}

std::string session_quality_metrics_json(LiveVoice& live) {
  std::string backend;
  {
    const auto model = hold(*live.state().active_ai_model);
    // With no model loaded, `backend` stays empty and the reply carries an empty string, not null.
    if (*model) backend = (*model)->backend;
  }
  // Reading and zeroing in one atomic step loses no increment that arrives in between. Each reply
  // therefore covers the time since the previous one, and two callers polling at once would split
  // the counts between them. The two counters are taken separately, so they are not an exact
  // snapshot of one moment.
  const std::uint32_t errors = live.state().engine.conversion_error_count->exchange(0);
  const std::uint32_t frames_ok = live.state().engine.converted_frame_count->exchange(0);
  const NoiseSuppressionStatus status = live_noise_suppression_status(*live.state().pipeline);

  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  // The keys are written by hand in ascending order, so a new key has to be inserted at its sorted
  // place.
  out.key("backend");
  out.string(backend);
  out.key("errors");
  out.unsigned_integer(errors);
  out.key("frames_ok");
  out.unsigned_integer(frames_ok);
  out.key("preproc_active_backend");
  out.string(status.active_backend);
  out.key("preproc_fallback_reason");
  write_optional(out, status.fallback_reason);
  out.key("preproc_maxine_available");
  out.boolean(status.maxine_available);
  out.key("preproc_neural_denoise_enabled");
  out.boolean(status.neural_denoise_enabled);
  out.key("preproc_preferred_backend");
  out.string(status.preferred_backend);
  out.key("preproc_rnnoise_available");
  out.boolean(status.rnnoise_available);
  out.key("preproc_webrtc_available");
  out.boolean(status.webrtc_available);
  out.end_object();
  return out.take();
}

std::string hyperlite_speed_sample_json() {
  const audio::FastVoiceSpeedHistogram& histogram = audio::fast_voice_speed_histogram();
  base::json::TextWriter out(base::json::Layout::kCompact);
  std::uint64_t total = 0;
  out.begin_object();
  out.key("bucketsMs");
  out.begin_array();
  for (const std::atomic<std::uint64_t>& bucket : histogram) {
    // Each bucket is loaded once and that same value is both summed and written, so `inferences`
    // equals the sum of the listed buckets even while other threads keep counting.
    const std::uint64_t count = bucket.load();
    total += count;
    out.unsigned_integer(count);
  }
  out.end_array();
  out.key("inferences");
  out.unsigned_integer(total);
  out.end_object();
  return out.take();
}

// Calling the first command has a side effect, as it resets the two frame counters; the second
// only loads its counters and can be repeated freely.
void register_session_metrics_commands(commands::CommandRegistry& registry) {
  registry.bind("get_session_quality_metrics", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_session_quality_metrics", context, std::move(call),
        [](LiveVoice& live) -> commands::Outcome {
          return commands::Reply::text(session_quality_metrics_json(live));
        },
        commands::State<LiveVoice>{"live"});
  });
  registry.bind("get_hyperlite_speed_sample", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_hyperlite_speed_sample", context, std::move(call),
        []() -> commands::Outcome { return commands::Reply::text(hyperlite_speed_sample_json()); });
  });
}

}  // namespace kivo::app
