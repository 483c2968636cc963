#pragma once
// The worker's preparation of its inference runtime before a load or a probe.
//
//   auto prepared = prepare_worker_runtime(request.runtime, &config, default_runtime_verification());
//   if (!prepared) return fail("WORKER_RUNTIME_FAILED", prepared.error());
//
// Steps: the runtime selection (verification seam; "runtime selection failed: <text>"); the
// selection must use the optional runtime exactly when the request asks for it ("runtime
// selection changed before worker startup"). On the base runtime, DirectML is needed when a
// configuration is given whose GPU preference is not cpu_only and whose general or per-model
// backends name direct_ml; then the DirectML preload must have become active ("bundled DirectML
// preload did not become active: <outcome>"), which on this system it never does. On the
// optional runtime its verified package is preloaded ("optional runtime verification was not
// retained", "optional runtime preload failed: <text>"). Last the selection's library becomes the
// process's ONNX Runtime ("ONNX Runtime initialization failed: <core error display>").
// Process-wide effects stay after a failure (see runtime_preload.h and init_onnx_runtime).
//
// Thread-safe as its parts are; the worker calls it from its one loop thread.

#include <expected>
#include <string>

#include "app/inference/inference_protocol/worker_messages.h"
#include "app/inference/inference_runtime/runtime_preload.h"
#include "kivo-core/pipeline.h"

namespace kivo::app {

struct RuntimePreparation {
  std::string status;  // "base_cpu_loaded", "bundled_loaded", "bundled_already_loaded", "optional_runtime_loaded"
  bool bundled_directml_active = false;

  friend bool operator==(const RuntimePreparation&, const RuntimePreparation&) = default;
};

// `config` is null for the model probe.
std::expected<RuntimePreparation, std::string> prepare_worker_runtime(const WorkerRuntimeConfig& runtime,
                                                                      const core::RvcPipelineConfig* config,
                                                                      const RuntimeVerification& verification);

}  // namespace kivo::app
