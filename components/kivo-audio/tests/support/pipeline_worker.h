#pragma once
// A worker client that converts in this process with the inference core's pipeline, as the
// inference worker does: the whole 16 kHz window in one call, 16-bit or float replies, failures as
// their display texts. For end-to-end tests and benchmarks of the conversion path.
//
//   auto worker = PipelineWorker::open(config);          // RvcPipelineConfig of the voice
//   if (!worker) FAIL() << worker.error();
//   auto slot = std::make_shared<WorkerSlot>(*worker);

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo-audio/conversion_services.h"
#include "kivo-audio/rvc_block.h"
#include "kivo-core/pipeline.h"

namespace kivo::audio::testing {

class PipelineWorker : public InferenceWorkerClient {
 public:
  static std::expected<std::shared_ptr<PipelineWorker>, std::string> open(const core::RvcPipelineConfig& config) {
    auto pipeline = core::RvcPipeline::create(config);
    if (!pipeline) return std::unexpected(pipeline.error().display());
    return std::make_shared<PipelineWorker>(std::move(*pipeline));
  }

  explicit PipelineWorker(std::unique_ptr<core::RvcPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  ConvertedAudio convert_block_via_worker(const WorkerConvertRequest& request) override {
    auto converted = pipeline_->convert_chunk(request.samples, request.pitch_semitones,
                                              static_cast<std::int64_t>(request.speaker_id), std::nullopt);
    if (!converted) return {ConvertedAudio::Failed{converted.error().display()}};
    if (request.float_output) return {ConvertedAudio::Float{std::move(converted->audio)}};
    ConvertedAudio::Pcm16 pcm;
    floats_to_pcm16(converted->audio, pcm.samples);
    return {std::move(pcm)};
  }
  std::unique_ptr<WorkerFault> take_pending_fault() override { return nullptr; }
  std::uint32_t reported_model_rate() const override { return pipeline_->sample_rate(); }

  core::RvcPipeline& pipeline() { return *pipeline_; }

 private:
  std::unique_ptr<core::RvcPipeline> pipeline_;
};

}  // namespace kivo::audio::testing
