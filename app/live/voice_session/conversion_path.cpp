/*
 * Pairs the voice pipeline with the generation it was loaded under, and sends reset and convert
 * jobs through the bridge by reusing a spare job record. With no record in the spare slot, a
 * submit fails without waiting.
 */
#include "app/live/voice_session/conversion_path.h"

#include <utility>

#include "app/inference/inference_protocol/worker_client.h"

namespace kivo::app {

LoadedPipeline load_conversion_pipeline(const PipelineHandles& handles) {
  while (true) {
    const std::uint64_t before = handles.generation->load(std::memory_order_acquire);
    ConversionPipeline pipeline;
    pipeline.client = *hold(*handles.client);
    pipeline.model = *hold(*handles.model);
    // Client and model are copied under separate locks, so a generation that moves from 4 to 5 in
    // between discards both copies and starts over.
    if (handles.generation->load(std::memory_order_acquire) == before) return {before, std::move(pipeline)};
  }
}

bool submit_bridge_job(audio::BridgeState& bridge, std::shared_ptr<audio::InferenceWorkerClient> client,
                       std::uint64_t tag, std::uint8_t kind) {
  if (!bridge.endpoint) return false;
  // A deadline already passed: only what is waiting in the result ring.
  if (auto returned = bridge.endpoint->recv_bridge_result(base::Clock::MonotonicTime{})) {
    audio::replace_bridge_state(bridge, std::move(returned));
  }
  if (!bridge.spare) return false;
  std::unique_ptr<audio::BridgeJob> job = std::move(bridge.spare);
  job->job_id = bridge.job_counter++;
  job->tag = tag;
  job->job_kind = kind;
  job->worker = std::move(client);
  job->audio.reset();
  job->reset_outcome.reset();
  if (auto refused = bridge.endpoint->push_bridge_job(std::move(job))) {
    refused->worker.reset();
    bridge.spare = std::move(refused);
    return false;
  }
  // Set only after an accepted push; a refused job leaves the state alone, though its job id stays
  // used up.
  bridge.exchange_state.store(kind);
  return true;
}

}  // namespace kivo::app
