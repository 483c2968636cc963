#pragma once
// The conversion pipeline of one voice: pitch tracker, ContentVec and the RVC voice model.
//
//   auto pipeline = kivo::core::RvcPipeline::create(config);
//   if (!pipeline) return fail(pipeline.error().display());
//   auto out = (*pipeline)->convert_to_pcm16(chunk_16k, /*pitch_semitones=*/0, /*speaker_id=*/0,
//                                            StreamingHint{.reuse_samples = 9600, .advance_samples = 3200});
//   // out->audio is at (*pipeline)->sample_rate() Hz
//
// Construction opens the voice model first (and checks its graph, rvc_model.h), then ContentVec,
// then the pitch tracker, each with its own backend (the per-model override or the default) and
// the device id that backend uses: DirectMl the DirectML id, Auto and Cuda the CUDA id, Cpu and
// CoreMl 0. A 256-wide voice switches ContentVec to 256 channels (through the final projection
// when one is configured). A feature index is not available in this build: one that is configured
// is reported in two warnings and conversion runs without it. Failures are ModelLoad errors whose
// text starts with the stage code ("[RVC_SESSION_CREATE_FAILED] ", "[CONTENTVEC_SESSION_CREATE_FAILED] ",
// "[CONTENTVEC_FEATURE_DIMENSION_UNAVAILABLE] ", "[PITCH_SESSION_CREATE_FAILED] ") followed by the
// inner error's display text; nothing is kept of a failed construction.
//
// Conversion of a chunk of 16 kHz mono audio: pitch (one-shot on the whole chunk, or streaming,
// where frames before the reusable prefix come from the rolling cache of the previous window,
// moved by the advance, and only the rest is tracked), ContentVec features repeated to one frame
// per 160 samples, all three cut to the shortest, one voice model run. Failures are Inference
// errors carrying "[PITCH_INFERENCE_FAILED] ", "[CONTENTVEC_INFERENCE_FAILED] " or
// "[RVC_INFERENCE_FAILED] " and the inner display text, except an empty streaming chunk
// (InvalidAudio) and a poisoned model lock ("Lock error: ...", no code). Callers classify
// failures by these codes.
//
// Thread safety: every operation may be called from any thread through a shared reference. The
// pitch tracker, the pitch state, ContentVec and the voice model each have their own lock; a
// conversion takes them one at a time in that order and never holds two, and `reset` takes only
// the pitch-state lock. One pitch cache per pipeline: two interleaved streams on one pipeline make
// it follow whichever updated it last. Conversions block for the model runs; not for real-time
// threads. Records go to rvc_core::pipeline and the models' own targets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/contentvec.h"
#include "kivo-core/error.h"
#include "kivo-core/pitch.h"
#include "kivo-core/rvc_inferencer.h"
#include "kivo-core/session.h"

namespace kivo::core {

struct RvcPipelineConfig {
  std::string pitch_model;     // ONNX file of the pitch tracker
  std::string embedder_model;  // ONNX file of ContentVec
  std::string rvc_model;       // ONNX file of the voice model
  std::string rvc_version;     // used when the voice model's metadata names no version
  std::optional<std::string> index_path;
  std::optional<std::string> final_proj_path;  // opened for 256-wide voices only
  std::uint32_t target_sr = 0;                 // logged only; the output rate is the voice model's
  std::int32_t directml_device_id = 0;
  std::int32_t cuda_device_id = 0;
  PitchType pitch_type = PitchType::RmvpeOnnx;
  GpuPreference gpu_preference = GpuPreference::Preferred;
  std::optional<bool> model_is_half;  // precision stored for the voice; the graph's wins
  ExecutionBackend execution_backend = ExecutionBackend::Auto;
  std::optional<ExecutionBackend> pitch_execution_backend;
  std::optional<ExecutionBackend> embedder_execution_backend;
  std::optional<ExecutionBackend> rvc_execution_backend;
};

// Window geometry of a streaming call: the first `reuse_samples` samples were covered by the
// previous call, and the window moved by `advance_samples` since then.
struct StreamingHint {
  std::uint64_t reuse_samples = 0;
  std::uint64_t advance_samples = 0;
};

// Converted audio and the stage times in microseconds (monotonic clock): pitch from the call's
// start, ContentVec and voice model with their lock waits, feature upsampling, and the whole call.
template <class Sample>
struct ConvertOutput {
  std::vector<Sample> audio;
  std::uint64_t pitch_us = 0;
  std::uint64_t embed_us = 0;
  std::uint64_t prep_us = 0;
  std::uint64_t rvc_us = 0;
  std::uint64_t total_us = 0;
};

class RvcPipeline {
 public:
  static RvcResult<std::unique_ptr<RvcPipeline>> create(const RvcPipelineConfig& config);

  // A pipeline over models the caller built; `sample_rate` is the starting output rate. For
  // hosts that bring their own models, and for tests.
  RvcPipeline(std::unique_ptr<PitchExtractor> pitch, std::unique_ptr<Embedder> embedder,
              std::unique_ptr<RvcInferencer> voice, std::uint32_t sample_rate);
  ~RvcPipeline();
  RvcPipeline(const RvcPipeline&) = delete;
  RvcPipeline& operator=(const RvcPipeline&) = delete;

  // The voice model's output rate: set by construction, then by every successful run.
  std::uint32_t sample_rate() const;

  // `audio` 16 kHz mono; `pitch_semitones` whole semitones; `speaker_id` goes to the voice model as is.
  RvcResult<ConvertOutput<float>> convert_chunk(std::span<const float> audio, std::int32_t pitch_semitones,
                                                std::int64_t speaker_id, std::optional<StreamingHint> hint);
  // convert_chunk, then `to_pcm16` of the audio; times and errors unchanged.
  RvcResult<ConvertOutput<std::int16_t>> convert_to_pcm16(std::span<const float> audio, std::int32_t pitch_semitones,
                                                          std::int64_t speaker_id, std::optional<StreamingHint> hint);
  // Empties the rolling pitch cache (keeping its storage) and forgets its shift; also clears a
  // poisoned pitch-state lock. Never fails.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::core
