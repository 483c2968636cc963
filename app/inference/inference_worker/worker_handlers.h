#pragma once
// The worker's request handlers behind its loop (worker_loop.h).
//
//   run_inference_worker(in, out, [&](WorkerRequest& r) { return handle_worker_request(r, services); });
//
// Dispatch by kind, the pipeline slot checked before the payload is looked at:
//   1 load (empty worker, else WORKER_ALREADY_LOADED "worker already owns a pipeline"; worker_load.h)
//   2, 9 convert a live window with the streaming window (skip head, return length): 102 i16, 106 f32
//   3 convert a file window whole: 103 with the core's five stage times
//   4 reset the pipeline's rolling state: 105
//     (2, 3, 4, 9 need a pipeline, else WORKER_NOT_READY "worker has no loaded pipeline")
//   5 model probe, 8 provider probe (empty worker, else WORKER_ALREADY_LOADED "loaded workers
//     cannot probe another model" / "... another provider"): 104 WorkerModelInfo, 105
//   6 shutdown, 7 ping: 105, payload ignored
//   anything else: WORKER_REQUEST_UNSUPPORTED "worker request type is unsupported"
// Failures: WORKER_CONVERT_INVALID (payload layout), WORKER_CONVERT_FAILED (core error),
// WORKER_RESPONSE_INVALID (a reply beyond its limit), WORKER_PROBE_INVALID (payload above 524,288
// bytes or not the probe record), WORKER_RUNTIME_FAILED, WORKER_MODEL_PROBE_FAILED,
// WORKER_PROVIDER_PROBE_FAILED. A loaded pipeline stays loaded after any of them.
//
// Runs on the worker's loop thread, one request at a time.

#include <string_view>

#include "app/inference/inference_worker/worker_load.h"
#include "app/inference/inference_worker/worker_loop.h"
#include "kivo-core/error.h"

namespace kivo::app {

WorkerReply handle_worker_request(WorkerRequest& request, const WorkerServices& services);

// The failure `code` with the core error's display text as its detail.
WorkerFailure worker_error_from_rvc_error(const core::RvcError& error, std::string_view code);

}  // namespace kivo::app
