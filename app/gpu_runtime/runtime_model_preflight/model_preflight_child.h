#pragma once
// This program as the model check's child, after the run folder's layout was checked: the request
// is validated against the state file and the installed package, the three model files are
// verified, the package's ONNX Runtime is loaded, the voice model is opened and must show the
// request's facts, and a pipeline (pitch tracker and voice model on CUDA, content encoder on the
// CPU) is warmed twice. One report goes to result.json, or none when the run is not trustworthy.
//
// Exit status 0 when the report says model_ready, else 2. Runs on the process's main thread;
// nothing is logged and nothing but result.json is written.

#include "app/gpu_runtime/runtime_model_preflight/preflight_child_mode.h"

namespace kivo::app {

int run_model_preflight_child(const PreflightChildLayout& layout);

}  // namespace kivo::app
