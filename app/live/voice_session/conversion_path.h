#pragma once
// The live session's RVC conversion path: the voice pipeline the loop converts with (picked up
// when its generation moves), the reset and convert jobs that travel through "rvc-bridge", and the
// worker resets the loop requests after a capture recovery.
//
//   auto [generation, pipeline] = load_conversion_pipeline(handles);     // generation is the tag
//   submit_bridge_job(bridge, client, generation, 0);                    // a reset through the bridge
//
// Threads: the audio-passthrough thread; the pipeline's lock is held only to copy two handles.

#include <cstdint>
#include <memory>

#include "app/voice_setup/app_state/cells_and_locks.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-audio/conversion_services.h"

namespace kivo::app {

class InferenceWorkerClient;

// What the loop converts with: the worker client and the voice it was loaded for.
struct ConversionPipeline {
  std::shared_ptr<InferenceWorkerClient> client;
  std::shared_ptr<const LoadedVoiceModel> model;
};

struct PipelineHandles {
  Cell<std::uint64_t> generation;  // LiveVoice::ai_voice_generation
  SharedLock<std::shared_ptr<InferenceWorkerClient>> client;
  SharedLock<std::shared_ptr<const LoadedVoiceModel>> model;
};

struct LoadedPipeline {
  std::uint64_t generation = 0;
  ConversionPipeline pipeline;
};

// The pipeline with the generation it belongs to: the generation is read before and after the
// handles are copied, and the copy repeats until both reads agree.
LoadedPipeline load_conversion_pipeline(const PipelineHandles& handles);

// Queues one job through the bridge: a result still waiting is taken back first; then the spare
// record gets the next sequence, `tag`, `kind` (2 converts, any other kind resets) and the client,
// and is pushed. False when no spare record is there or the bridge hands the job back (the record
// returns to the slot without the client).
bool submit_bridge_job(audio::BridgeState& bridge, std::shared_ptr<audio::InferenceWorkerClient> client,
                       std::uint64_t tag, std::uint8_t kind);

}  // namespace kivo::app
