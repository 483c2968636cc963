#pragma once
// The JSON control records of the inference worker protocol (requests 1, 5, 8; replies 101, 104,
// 199) and the execution backend's words and labels.
//
//   auto load = read_worker_message<WorkerLoadRequest>(payload);   // strict, see below
//   auto text = write_worker_message(ready);                        // keys in writing order
//
// Writers emit one compact object, keys in the order the structs list their members, absent
// optionals as null. Readers take an object with the keys in any order or an array of the
// values in that order; they refuse an unknown key (DxgiAdapter excepted), a repeated key, a
// missing required key, a mistyped value, an unknown variant and anything but blanks after the
// value. Syntax and duplicate-key messages end in " at line L column C"; messages about a typed
// value carry no position. Both directions refuse a payload above 524,288 bytes with "worker
// control payload is too large". Enumerations read a string or {"variant": null}.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/inference/gpu/gpu_adapter_json.h"
#include "app/inference/gpu/ordered_record.h"
#include "app/inference/inference_protocol/worker_frame.h"
#include "kivo-core/probe.h"
#include "kivo-core/session.h"

namespace kivo::app {

using core::ExecutionBackend;
using core::GpuPreference;

// "Auto", "CPU", "DirectML", "CUDA", "CoreML": the texts of recovery reports.
std::string_view execution_backend_label(ExecutionBackend backend);
// The protocol's word: "auto", "cpu", "direct_ml", "cuda", "core_ml".
std::string_view execution_backend_word(ExecutionBackend backend);

enum class WirePitchType { kRmvpe, kCrepe };

struct WorkerRuntimeConfig {
  std::string base_runtime_dll;    // the base ONNX Runtime library
  std::string runtime_packs_root;  // folder of the optional runtime packages
  bool use_optional_runtime = false;

  friend bool operator==(const WorkerRuntimeConfig&, const WorkerRuntimeConfig&) = default;
};

struct WirePipelineConfig {
  std::string pitch_model;
  WirePitchType pitch_type = WirePitchType::kRmvpe;
  std::string embedder_model;
  std::string rvc_model;
  std::string rvc_version;
  std::uint32_t target_sr = 0;  // Hz
  GpuPreference gpu_preference = GpuPreference::Preferred;
  ExecutionBackend execution_backend = ExecutionBackend::Auto;
  std::optional<ExecutionBackend> pitch_execution_backend;
  std::optional<ExecutionBackend> embedder_execution_backend;
  std::optional<ExecutionBackend> rvc_execution_backend;
  std::int32_t directml_device_id = 0;
  std::int32_t cuda_device_id = 0;
  std::optional<std::string> index_path;
  std::optional<std::string> final_proj_path;
  std::optional<bool> model_is_half;

  friend bool operator==(const WirePipelineConfig&, const WirePipelineConfig&) = default;
};

struct WorkerWarmupConfig {
  std::uint32_t block_size_samples = 0;
  std::uint32_t extra_samples = 0;
  std::uint32_t crossfade_samples = 0;

  friend bool operator==(const WorkerWarmupConfig&, const WorkerWarmupConfig&) = default;
};

struct WorkerLoadRequest {
  WorkerRuntimeConfig runtime;
  WirePipelineConfig pipeline;
  WorkerWarmupConfig warmup;
  std::optional<DxgiAdapter> expected_gpu;

  friend bool operator==(const WorkerLoadRequest&, const WorkerLoadRequest&) = default;
};

struct WorkerReadyResponse {
  std::uint32_t target_sample_rate = 0;  // Hz of the audio the loaded pipeline produces
  ExecutionBackend active_backend = ExecutionBackend::Auto;
  std::string runtime_status;  // "base_cpu_loaded", "bundled_loaded", ...
  bool bundled_directml_active = false;
  std::optional<DxgiAdapter> active_gpu;

  friend bool operator==(const WorkerReadyResponse&, const WorkerReadyResponse&) = default;
};

struct WorkerProbeRequest {
  WorkerRuntimeConfig runtime;
  std::string model_path;
  std::string version;

  friend bool operator==(const WorkerProbeRequest&, const WorkerProbeRequest&) = default;
};

struct WorkerProviderProbeRequest {
  WorkerRuntimeConfig runtime;
  ExecutionBackend backend = ExecutionBackend::Cpu;
  std::uint32_t device_id = 0;  // a negative index is refused on read

  friend bool operator==(const WorkerProviderProbeRequest&, const WorkerProviderProbeRequest&) = default;
};

struct WorkerErrorResponse {
  std::string code;  // WORKER_* in upper snake case
  std::string detail;

  friend bool operator==(const WorkerErrorResponse&, const WorkerErrorResponse&) = default;
};

using core::WorkerModelInfo;

// The record as a payload, or "worker control payload is too large".
template <class R>
std::expected<std::string, std::string> write_worker_message(const R& record);
template <>
std::expected<std::string, std::string> write_worker_message(const WorkerModelInfo& record);

// The record from a payload: "worker control payload is too large" first, then the JSON reader.
template <class R>
std::expected<R, std::string> read_worker_message(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxWorkerControlPayloadBytes) return std::unexpected("worker control payload is too large");
  return read_ordered_json<R>(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace kivo::app

// Tables and reader traits of the records above.
#define KIVO_WORKER_RECORD(Type)                                                    \
  template <>                                                                       \
  struct kivo::app::OrderedRecordTraits<kivo::app::Type> {                          \
    static const OrderedTable<kivo::app::Type>& table();                            \
  };                                                                                \
  template <>                                                                       \
  struct kivo::base::json::RecordTraits<kivo::app::Type> {                          \
    static constexpr std::string_view kName = #Type;                                \
    static constexpr RecordOptions kOptions = kivo::app::kWorkerRecordOptions;      \
    static const FieldTable<kivo::app::Type>& fields() {                            \
      return kivo::app::OrderedRecordTraits<kivo::app::Type>::table().fields;       \
    }                                                                               \
  };
KIVO_WORKER_RECORD(WorkerRuntimeConfig)
KIVO_WORKER_RECORD(WirePipelineConfig)
KIVO_WORKER_RECORD(WorkerWarmupConfig)
KIVO_WORKER_RECORD(WorkerLoadRequest)
KIVO_WORKER_RECORD(WorkerReadyResponse)
KIVO_WORKER_RECORD(WorkerProbeRequest)
KIVO_WORKER_RECORD(WorkerProviderProbeRequest)
KIVO_WORKER_RECORD(WorkerErrorResponse)
#undef KIVO_WORKER_RECORD

template <>
struct kivo::base::json::EnumTraits<kivo::core::ExecutionBackend> {
  static constexpr std::array<std::string_view, 5> kNames{"auto", "cpu", "direct_ml", "cuda", "core_ml"};
};
template <>
struct kivo::base::json::EnumTraits<kivo::core::GpuPreference> {
  static constexpr std::array<std::string_view, 3> kNames{"required", "preferred", "cpu_only"};
};
template <>
struct kivo::base::json::EnumTraits<kivo::app::WirePitchType> {
  static constexpr std::array<std::string_view, 2> kNames{"rmvpe", "crepe"};
};
