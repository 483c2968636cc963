#pragma once
// Checks run before a runtime or a voice model is committed to, each in a process of its own.
//
//   if (auto ok = kivo::core::probe_execution_provider(ExecutionBackend::Cuda, 0); !ok) ...
//   auto probe = kivo::core::probe_rvc_model(path, "v2");
//   std::string reply = kivo::core::write_worker_model_info(to_worker_model_info(*probe));
//   // {"sampleRate":48000,"isHalf":false,"embChannels":768,"requiresF0":true,"rvcVersion":"v2",...}
//
// The provider probe registers a backend's providers without loading a model: Cpu always
// succeeds without touching ONNX Runtime, Auto means Cuda, CoreML is not part of this build, and
// unlike session creation a GPU provider that cannot be registered is an error
// ("Execution provider error: {e}"). No optimisation level is set.
//
// The model probe always opens the model CPU-only, derives its properties (rvc_model.h) and runs
// one synthetic inference of 64 frames (features ((17 i + 13 j) mod 101) / 500 - 0.1, coarse
// pitch 128, pitch 220 Hz, speaker 0) so that the graph's "sr" output or its samples per frame
// confirm the output rate. A failed probe inference is a warning, never a failure; a width too
// large for the probe's features fails the probe. Errors are ModelLoad `RvcError`s; the probes
// keep no state and may run on any thread. Records go to rvc_core::inferencer::rvc_onnx and
// rvc_core::session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-base/json_record.h"
#include "kivo-core/error.h"
#include "kivo-core/session.h"

namespace kivo::core {

RvcResult<void> probe_execution_provider(ExecutionBackend backend, std::int32_t device_index);

struct RvcModelProbe {
  std::string version;                       // "v1", "v1.1", "v2", "v2.1", "v2.2"
  std::string input_style;                   // "web", "okada", "unknown"
  std::optional<std::string> metadata_text;  // raw "metadata" value; "" when missing, none when unreadable
  std::size_t input_count = 0;
  std::size_t output_count = 0;
  std::uint32_t sample_rate = 0;  // Hz, after the probe inference
  std::uint32_t emb_channels = 0;
  bool is_half = false;
  bool requires_f0 = false;
};

RvcResult<RvcModelProbe> probe_rvc_model(const std::string& path, std::string_view configured_version);

// The model probe's reply record (worker reply kind 104): the probe without its metadata text.
struct WorkerModelInfo {
  std::uint32_t sample_rate = 0;
  bool is_half = false;
  std::uint32_t emb_channels = 0;
  bool requires_f0 = false;
  std::string rvc_version;
  std::string input_style;
  std::size_t input_count = 0;
  std::size_t output_count = 0;

  friend bool operator==(const WorkerModelInfo&, const WorkerModelInfo&) = default;
};

WorkerModelInfo to_worker_model_info(const RvcModelProbe& probe);

// Compact JSON with the members in the record's order (sampleRate, isHalf, embChannels,
// requiresF0, rvcVersion, inputStyle, inputCount, outputCount), each key and value written by the
// strict JSON layer.
std::string write_worker_model_info(const WorkerModelInfo& info);

}  // namespace kivo::core

template <>
struct kivo::base::json::RecordTraits<kivo::core::WorkerModelInfo> {
  static constexpr std::string_view kName = "WorkerModelInfo";
  static const FieldTable<kivo::core::WorkerModelInfo>& fields();
};
