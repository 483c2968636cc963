/*
 * Builds a voice pipeline from a load request and gives it to the worker only after a trial run.
 * handle_load_request parses the message, checks the GPU, prepares the runtime, creates the
 * pipeline, warms it with a synthetic tone, checks the GPU again, then stores the pipeline and
 * replies with its rate and runtime status. Adapter listing, runtime preparation and pipeline
 * creation are reached through WorkerServices, so a caller can supply its own.
 */
#include "app/inference/inference_worker/worker_load.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/inference/gpu/gpu_enumeration.h"
#include "kivo-base/log.h"

namespace kivo::app {

namespace {

constexpr std::string_view kLogTarget = "app.inference_worker";
constexpr std::uint64_t kHopSamples = 160;
constexpr float kToneRate = 16000.0f;

std::unexpected<WorkerFailure> fail(std::string_view code, std::string detail) {
  return std::unexpected(WorkerFailure{std::string(code), std::move(detail)});
}

core::PitchType to_pitch_type(WirePitchType type) {
  return type == WirePitchType::kCrepe ? core::PitchType::CrepeOnnx : core::PitchType::RmvpeOnnx;
}

ExecutionBackend effective(const std::optional<ExecutionBackend>& model, ExecutionBackend general) {
  return model.value_or(general);
}

std::uint64_t round_down(std::uint64_t value, std::uint64_t step) { return value / step * step; }


}  // namespace

// prepare_runtime captures its own copy of the verification, so runtime_verification has to be set
// before the lambda is made, and replacing that field later does not change what prepare_runtime
// uses.
WorkerServices default_worker_services() {
  WorkerServices services;
  services.enumerate_adapters = [] { return enumerate_gpu_adapters(); };
  services.runtime_verification = default_runtime_verification();
  services.prepare_runtime = [verification = services.runtime_verification](const WorkerRuntimeConfig& runtime,
                                                                            const core::RvcPipelineConfig* config) {
    return prepare_worker_runtime(runtime, config, verification);
  };
  services.create_pipeline = [](const core::RvcPipelineConfig& config) { return core::RvcPipeline::create(config); };
  return services;
}

core::RvcPipelineConfig to_pipeline_config(const WirePipelineConfig& wire) {
  core::RvcPipelineConfig config;
  config.pitch_model = wire.pitch_model;
  config.embedder_model = wire.embedder_model;
  config.rvc_model = wire.rvc_model;
  config.rvc_version = wire.rvc_version;
  config.index_path = wire.index_path;
  config.final_proj_path = wire.final_proj_path;
  config.target_sr = wire.target_sr;
  config.directml_device_id = wire.directml_device_id;
  config.cuda_device_id = wire.cuda_device_id;
  config.pitch_type = to_pitch_type(wire.pitch_type);
  config.gpu_preference = wire.gpu_preference;
  config.model_is_half = wire.model_is_half;
  config.execution_backend = wire.execution_backend;
  config.pitch_execution_backend = wire.pitch_execution_backend;
  config.embedder_execution_backend = wire.embedder_execution_backend;
  config.rvc_execution_backend = wire.rvc_execution_backend;
  return config;
}

// Looks for the GPU only when at least one of the three models would run on DirectML: a general
// DirectML backend with all three overridden to CPU needs no check, while a general CPU backend
// with only pitch on DirectML does. On a match, the adapter returned is the one just enumerated,
// not the request's copy.
GpuIdentityCheck verify_worker_gpu_identity(const core::RvcPipelineConfig& config,
                                            const std::optional<DxgiAdapter>& expected,
                                            const std::function<std::vector<DxgiAdapter>()>& enumerate_adapters) {
  const ExecutionBackend general = config.execution_backend;
  const bool required = effective(config.pitch_execution_backend, general) == ExecutionBackend::DirectMl ||
                        effective(config.embedder_execution_backend, general) == ExecutionBackend::DirectMl ||
                        effective(config.rvc_execution_backend, general) == ExecutionBackend::DirectMl;
  if (!required) return {};
  const auto failed = [](std::string text) {
    return GpuIdentityCheck{GpuIdentityCheck::Result::kFailed, std::nullopt, std::move(text)};
  };
  if (!expected) return failed("The selected GPU is unavailable. Reload your voice to refresh GPU selection.");
  // The index given to the pipeline and the adapter the request describes must agree; otherwise
  // the search below could confirm one GPU while the pipeline uses another.
  if (expected->device_id != config.directml_device_id) {
    return failed("The GPU request does not match the selected adapter.");
  }
  for (const DxgiAdapter& adapter : enumerate_adapters()) {
    if (!adapter.is_software && !adapter.is_virtual && same_adapter(adapter, *expected)) {
      return GpuIdentityCheck{GpuIdentityCheck::Result::kMatched, adapter, {}};
    }
  }
  return failed("GPU availability changed while loading your voice. Reload the voice to select an available GPU.");
}

// Leaves silence at the front of the window and puts a faded tone in its last `tone` samples.
// Needs tone to be no larger than window, which warmup_geometry ensures; otherwise the start
// offset would wrap.
std::vector<float> warmup_input(const WarmupGeometry& geometry) {
  std::vector<float> window(geometry.window, 0.0f);
  const std::uint64_t length = geometry.tone;
  // A quarter of the tone, held between 1 and 320 samples so the divisions below never divide by
  // zero: a tone of 4000 gives a ramp of 320, one of 160 gives 40.
  const float ramp = static_cast<float>(std::min<std::uint64_t>(std::max<std::uint64_t>(length / 4, 1), 320));
  float* tone = window.data() + (geometry.window - length);
  for (std::uint64_t j = 0; j < length; ++j) {
    const float t = static_cast<float>(j) / kToneRate;
    // Rises from 0 at the first sample and returns to 0 at the last, so the tone starts and ends
    // without a jump. The two sines together stay within 0.08 * 1.25 = 0.1.
    const float envelope = std::min({static_cast<float>(j) / ramp, static_cast<float>(length - 1 - j) / ramp, 1.0f});
    tone[j] = 0.08f * (std::sin(t * 1382.3008f) + 0.25f * std::sin(t * 2764.6016f)) * envelope;
  }
  return window;
}

// block_size_ms receives a sample count here, and warmup_geometry reads it as samples at 16 kHz,
// not as milliseconds. Settings not assigned here, such as pitch shift and speaker, keep their
// defaults.
MarlquistSettings worker_warmup_settings(const WorkerWarmupConfig& warmup) {
  MarlquistSettings settings = default_voice_pipeline_config();
  settings.block_size_ms = warmup.block_size_samples;
  settings.extra_samples = warmup.extra_samples;
  settings.crossfade_size = warmup.crossfade_samples;
  return settings;
}

// The block is counted at 16 kHz, extra and crossfade at the output rate. With rate 48000, block
// 4000, extra 8000 and crossfade 1920: allowance 576, input_at_rate 12000, total 22496 raised to
// 22528, window 7509 cut to 7360, skip 2666 cut to 2560, tone 4000. A rate of 0 counts as 1 to
// avoid dividing by zero.
WarmupGeometry warmup_geometry(std::uint32_t output_rate_hz, const MarlquistSettings& settings) {
  const std::uint64_t rate = output_rate_hz == 0 ? 1 : output_rate_hz;
  const std::uint64_t block = std::max<std::uint64_t>(settings.block_size_ms, kHopSamples);
  const std::uint64_t extra = settings.extra_samples;
  const std::uint64_t crossfade = settings.crossfade_size;
  WarmupGeometry g;
  const double allowance = std::floor(static_cast<double>(rate) * 0.012);
  g.allowance = allowance <= 0.0 ? 0 : static_cast<std::uint64_t>(allowance);
  g.input_at_rate = block * rate / 16000;
  g.total = (g.allowance + extra + crossfade + g.input_at_rate + 127) / 128 * 128;
  g.window = round_down(g.total * 16000 / rate, kHopSamples);
  // The window is already a multiple of 160, so this is a floor of 1280. It also keeps the
  // subtraction on the next line from wrapping when the cut above gives 0.
  if (g.window < 1281) g.window = 1280;
  g.skip = std::min(g.window - kHopSamples, round_down(extra * 16000 / rate, kHopSamples));
  g.tone = std::min(block, g.window);
  return g;
}

std::expected<WorkerWarmupOutcome, std::string> warm_up_worker_pipeline(core::RvcPipeline& pipeline,
                                                                        std::uint32_t output_rate_hz,
                                                                        const MarlquistSettings& settings) {
  const WarmupGeometry geometry = warmup_geometry(output_rate_hz, settings);
  const std::vector<float> window = warmup_input(geometry);
  const auto started = std::chrono::steady_clock::now();
  std::expected<WorkerWarmupOutcome, std::string> outcome{WorkerWarmupOutcome{}};
  // The condition also tests the outcome, so a failed first pass skips the second; on success the
  // outcome describes the second pass.
  for (std::uint32_t pass = 1; pass <= 2 && outcome; ++pass) {
    auto converted = pipeline.convert_to_pcm16(window, settings.pitch_shift, settings.speaker_id,
                                               core::StreamingHint{.reuse_samples = geometry.skip,
                                                                   .advance_samples = geometry.tone});
    if (!converted) {
      outcome = std::unexpected(
          fmt::format("[VOICE_WARMUP_FAILED] Voice warmup pass {} failed: {}", pass, converted.error().display()));
    } else if (converted->audio.empty()) {
      outcome = std::unexpected(fmt::format("[VOICE_WARMUP_FAILED] Voice warmup pass {} returned no audio", pass));
    } else {
      outcome->passes_completed = pass;
      outcome->output_samples = converted->audio.size();
    }
  }
  // Runs after a failure as well as a success. Without it the first live window would meet rolling
  // state left over from the tone.
  pipeline.reset();
  if (outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    base::logger(kLogTarget)->info("Voice pipeline warmed in {}ms using {} input samples", ms.count(), geometry.window);
  }
  return outcome;
}

WorkerReply handle_load_request(WorkerRequest& request, const WorkerServices& services) {
  auto load = read_worker_message<WorkerLoadRequest>(request.payload);
  if (!load) return fail("WORKER_LOAD_INVALID", std::move(load.error()));
  const core::RvcPipelineConfig config = to_pipeline_config(load->pipeline);

  const GpuIdentityCheck first = verify_worker_gpu_identity(config, load->expected_gpu, services.enumerate_adapters);
  if (first.result == GpuIdentityCheck::Result::kFailed) return fail("WORKER_GPU_IDENTITY_CHANGED", first.failure);

  auto runtime = services.prepare_runtime(load->runtime, &config);
  if (!runtime) return fail("WORKER_RUNTIME_FAILED", std::move(runtime.error()));

  auto pipeline = services.create_pipeline(config);
  if (!pipeline) return fail("WORKER_PIPELINE_FAILED", pipeline.error().display());
  // Conversions may change the rate the pipeline reports; the ready reply and the warm-up use the
  // rate it had when it was created.
  const std::uint32_t output_rate_hz = (*pipeline)->sample_rate();

  if (auto warmed = warm_up_worker_pipeline(**pipeline, output_rate_hz, worker_warmup_settings(load->warmup));
      !warmed) {
    return fail("WORKER_WARMUP_FAILED", std::move(warmed.error()));
  }
  // Building and warming take time in which the adapters can change, so the same check runs again
  // on a new enumeration.
  const GpuIdentityCheck second = verify_worker_gpu_identity(config, load->expected_gpu, services.enumerate_adapters);
  if (second.result == GpuIdentityCheck::Result::kFailed) return fail("WORKER_GPU_IDENTITY_CHANGED", second.failure);

  if (first.adapter) {
    const DxgiAdapter& gpu = *first.adapter;
    base::logger(kLogTarget)->info("Worker GPU verified: {} device_id={} LUID={} driver={}", gpu.name, gpu.device_id,
                                   gpu.adapter_luid, gpu.driver_version.value_or("none"));
  }
  // Until here the pipeline is a local, so each failure above leaves the slot empty and
  // handle_worker_request still accepts another load.
  request.state.pipeline = std::move(*pipeline);

  const WorkerReadyResponse ready{output_rate_hz, load->pipeline.execution_backend, runtime->status,
                                  runtime->bundled_directml_active, first.adapter};
  auto payload = write_worker_message(ready);
  if (!payload) return fail("WORKER_RESPONSE_INVALID", std::move(payload.error()));
  return WorkerSuccess{kWorkerReady, to_bytes(*payload)};
}

}  // namespace kivo::app
