#pragma once
// The AI runtime report: one JSON document of everything that decides whether and how the AI voice
// runs here (settings, the live voice's audio settings, the backend activation record, the last
// model-ready cache lookup, the inference worker's runtime facts, the GPUs and the runtime library
// files), for the diagnostics and the support bundle.
//
//   base::json::Value report = collect_ai_runtime_report(pipeline, switching, running_voice, paths, enumerate_gpu_adapters());
//
// The document carries no paths or user data: the voice model only as whether one is configured
// and its file's extension, the runtime files by name, presence and size. Its objects keep their
// members sorted by key, as every stored JSON value does. The runtime files are looked up in the
// folder of the selected ONNX Runtime library: that library's own file and "DirectML.dll", which
// this edition never ships.
//
// Threads: a blocking thread; takes each lock alone and only while copying. Starts no worker,
// emits nothing and never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/diagnostics/running_voice.h"
#include "app/inference/gpu/gpu_adapter.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

struct PipelineSettings;
struct VoiceSwitching;

// The lower-case extension of a model path's file name: none without a path, without a dot, with
// the only dot first or a name of ".."; "" for a name that ends in a dot.
std::optional<std::string> model_file_type(const std::optional<std::string>& model_path);

// {"exists", "name", "sizeBytes"} of `folder` / `name`; "exists" only for a regular file.
base::json::Value runtime_file_json(const std::filesystem::path& folder, std::string_view name);

// The runtime library of the process's selection, none when it cannot be selected.
std::optional<std::filesystem::path> selected_runtime_library();

base::json::Value collect_ai_runtime_report(PipelineSettings& pipeline, VoiceSwitching& switching,
                                            const RunningVoiceProbe& running_voice,
                                            const platform::Paths& paths,
                                            const std::vector<DxgiAdapter>& adapters,
                                            const std::optional<std::filesystem::path>& runtime_library);

}  // namespace kivo::app
