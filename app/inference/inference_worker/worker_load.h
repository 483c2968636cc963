#pragma once
// The worker's load request (kind 1): GPU identity, runtime, pipeline, warm-up, ready reply.
//
// Order, the first failure answering: payload above 524,288 bytes (WORKER_LOAD_INVALID "worker
// control payload is too large"); the strict JSON reading of WorkerLoadRequest
// (WORKER_LOAD_INVALID, the reader's message); the GPU identity check (WORKER_GPU_IDENTITY_CHANGED);
// the runtime (WORKER_RUNTIME_FAILED); the pipeline (WORKER_PIPELINE_FAILED, the core's display
// text); the two warm-up passes (WORKER_WARMUP_FAILED); the identity check again; then the
// pipeline goes into the worker's slot and the ready reply is answered (101; its targetSampleRate
// is the pipeline's output rate read right after creation). Nothing of a failed load stays but
// the process-wide runtime choices.
//
// The warm-up converts one window shaped like the live stream's at the pipeline's output rate R
// (1 when 0), from the block B (at least 160), extra E and crossfade X samples, in 64 bits:
//   A = floor(0.012 R), I = B R / 16000, T = A + E + X + I rounded up to 128,
//   N = T 16000 / R rounded down to 160 (1280 when below 1281),
//   S = min(N - 160, E 16000 / R rounded down to 160), L = min(B, N);
// the window is N samples at 16 kHz, silent but for a faded 220 Hz + 440 Hz tone in its last L,
// converted twice with the streaming window (skip S, return L); then the pipeline is reset.
//
// Runs on the worker's loop thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/config/marlquist_settings.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "app/inference/inference_worker/worker_loop.h"
#include "app/inference/inference_worker/worker_runtime.h"
#include "kivo-core/pipeline.h"

namespace kivo::app {

// The seams of the worker's handlers; default_worker_services() gives the live ones.
struct WorkerServices {
  std::function<std::vector<DxgiAdapter>()> enumerate_adapters;
  RuntimeVerification runtime_verification;
  // (runtime section, configuration or null) -> status; prepare_worker_runtime by default.
  std::function<std::expected<RuntimePreparation, std::string>(const WorkerRuntimeConfig&,
                                                               const core::RvcPipelineConfig*)>
      prepare_runtime;
  std::function<core::RvcResult<std::unique_ptr<core::RvcPipeline>>(const core::RvcPipelineConfig&)> create_pipeline;
};

WorkerServices default_worker_services();

core::RvcPipelineConfig to_pipeline_config(const WirePipelineConfig& wire);

struct GpuIdentityCheck {
  enum class Result { kNotRequired, kMatched, kFailed };
  Result result = Result::kNotRequired;
  std::optional<DxgiAdapter> adapter;  // kMatched: the enumerated adapter
  std::string failure;                 // kFailed: the text
};

// Required when the effective backend of the pitch model, the embedder or the voice model is
// direct_ml. Then: no expected adapter, "The selected GPU is unavailable. Reload your voice to
// refresh GPU selection."; a device id other than the configuration's DirectML id, "The GPU
// request does not match the selected adapter."; no enumerated hardware adapter that is the same
// adapter (same_adapter), "GPU availability changed while loading your voice. Reload the voice
// to select an available GPU."
GpuIdentityCheck verify_worker_gpu_identity(const core::RvcPipelineConfig& config,
                                            const std::optional<DxgiAdapter>& expected,
                                            const std::function<std::vector<DxgiAdapter>()>& enumerate_adapters);

// default_voice_pipeline_config() with the block, extra and crossfade of the request.
MarlquistSettings worker_warmup_settings(const WorkerWarmupConfig& warmup);

struct WarmupGeometry {
  std::uint64_t allowance = 0;        // A
  std::uint64_t input_at_rate = 0;    // I
  std::uint64_t total = 0;            // T
  std::uint64_t window = 0;           // N, at 16 kHz
  std::uint64_t skip = 0;             // S
  std::uint64_t tone = 0;             // L

  friend bool operator==(const WarmupGeometry&, const WarmupGeometry&) = default;
};

WarmupGeometry warmup_geometry(std::uint32_t output_rate_hz, const MarlquistSettings& settings);

// The warm-up's input: N samples at 16 kHz, zero but for the last L, which carry
// 0.08 (sin(2 pi 220 t) + 0.25 sin(2 pi 440 t)) faded in and out over min(max(L / 4, 1), 320)
// samples, computed in single precision.
std::vector<float> warmup_input(const WarmupGeometry& geometry);

// What a warm-up did: the passes completed (2 after a success) and the second pass's output length.
struct WorkerWarmupOutcome {
  std::uint32_t passes_completed = 0;
  std::uint64_t output_samples = 0;
};

// The two passes at `output_rate_hz`; "[VOICE_WARMUP_FAILED] Voice warmup pass <n> failed: <core
// text>" or "... pass <n> returned no audio". Resets the pipeline in every case.
std::expected<WorkerWarmupOutcome, std::string> warm_up_worker_pipeline(core::RvcPipeline& pipeline,
                                                                        std::uint32_t output_rate_hz,
                                                                        const MarlquistSettings& settings);

// Request kind 1 on an empty worker.
WorkerReply handle_load_request(WorkerRequest& request, const WorkerServices& services);

}  // namespace kivo::app
