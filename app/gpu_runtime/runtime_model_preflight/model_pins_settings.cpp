// The pinned pitch tracker and content encoder of this build: the model download table's sizes
// and this build's digests (empty unless a packager pins them, and then no request validates). A
// unit of its own: test programs link the fixture models' identities in its place.
#include "app/gpu_runtime/runtime_preflight/model_preflight_documents.h"
#include "app/inference/core_models/core_models.h"
#include "app/inference/core_models/download_sources.h"

namespace kivo::app {

const PinnedModelIdentities& pinned_model_identities() {
  static const PinnedModelIdentities pins = [] {
    PinnedModelIdentities built{{"rmvpe-20231006", 0, {}}, {"contentvec-f", 0, {}}};
    const DownloadSources& sources = download_sources_from_build();
    for (const CoreModel& model : CORE_MODELS) {
      if (model.filename == "rmvpe.onnx") built.pitch = {"rmvpe-20231006", model.expected_size, sources.*model.sha256};
      if (model.filename == "contentvec.onnx") {
        built.embedder = {"contentvec-f", model.expected_size, sources.*model.sha256};
      }
    }
    return built;
  }();
  return pins;
}

}  // namespace kivo::app
