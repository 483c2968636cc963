/*
 * Turns the worker's control records into size-checked JSON payloads and defines, for each ordered
 * record, the table that ties its JSON keys to its struct members. Writing goes from
 * write_worker_message to the ordered writer, or to the core writer for WorkerModelInfo, and then
 * through within_limit. Reading uses the same tables, because the reader traits in the header
 * return table().fields, so one edit here changes both directions. Each table is a function-local
 * static, built on first use and then shared by reference.
 */
#include "app/inference/inference_protocol/worker_messages.h"

#include <array>

namespace kivo::app {

namespace {

// Checks the finished text, so an oversized record is built in full before it is refused. The
// comparison is strict: 524,288 bytes pass and 524,289 do not. Value and error are both strings
// here, so only the std::unexpected wrapper marks the failure.
std::expected<std::string, std::string> within_limit(std::string text) {
  if (text.size() > kMaxWorkerControlPayloadBytes) return std::unexpected("worker control payload is too large");
  return text;
}

}  // namespace

std::string_view execution_backend_label(ExecutionBackend backend) {
  // The enum value is the index, so this order must follow the enumerators, and the caller must
  // pass a value from 0 to 4. Index 2 gives "DirectML" here and "direct_ml" in the function below,
  // which is why the two lists must be extended together.
  static constexpr std::array<std::string_view, 5> kLabels{"Auto", "CPU", "DirectML", "CUDA", "CoreML"};
  return kLabels[static_cast<std::size_t>(backend)];
}

std::string_view execution_backend_word(ExecutionBackend backend) {
  // Takes the word from the EnumTraits names that the JSON code uses, so there is no second list
  // to keep in step with the payloads.
  return base::json::EnumTraits<ExecutionBackend>::kNames[static_cast<std::size_t>(backend)];
}

// The body lives here and not in the header, so other translation units can link only against the
// record types instantiated below.
template <class R>
std::expected<std::string, std::string> write_worker_message(const R& record) {
  return within_limit(write_ordered_json(record));
}

// WorkerModelInfo has no ordered table in this protocol, so it needs its own path through the core
// writer. The size limit still applies.
template <>
std::expected<std::string, std::string> write_worker_message(const WorkerModelInfo& record) {
  return within_limit(core::write_worker_model_info(record));
}

// A new top-level record needs a line here, or its callers fail to link. WorkerRuntimeConfig and
// the other nested records need none, since they are written as part of the request that holds
// them.
template std::expected<std::string, std::string> write_worker_message(const WorkerLoadRequest&);
template std::expected<std::string, std::string> write_worker_message(const WorkerReadyResponse&);
template std::expected<std::string, std::string> write_worker_message(const WorkerProbeRequest&);
template std::expected<std::string, std::string> write_worker_message(const WorkerProviderProbeRequest&);
template std::expected<std::string, std::string> write_worker_message(const WorkerErrorResponse&);

}  // namespace kivo::app

const kivo::app::OrderedTable<kivo::app::WorkerRuntimeConfig>&
kivo::app::OrderedRecordTraits<kivo::app::WorkerRuntimeConfig>::table() {
  using R = WorkerRuntimeConfig;
  // Building the table on the first call avoids depending on the initialisation order of other
  // translation units. C++ makes that first initialisation thread-safe, and the reference stays
  // valid until the program shuts down.
  static const OrderedTable<R> table({
      ordered("baseRuntimeDll", &R::base_runtime_dll),
      ordered("runtimePacksRoot", &R::runtime_packs_root),
      ordered("useOptionalRuntime", &R::use_optional_runtime),
  });
  return table;
}

const kivo::app::OrderedTable<kivo::app::WirePipelineConfig>&
kivo::app::OrderedRecordTraits<kivo::app::WirePipelineConfig>::table() {
  using R = WirePipelineConfig;
  // The keys are wire names and the members are C++ names, so a member can be renamed without
  // changing the protocol, while changing a key breaks the other side. An entry's position matters
  // too, because the array form is read by position.
  static const OrderedTable<R> table({
      ordered("pitchModel", &R::pitch_model),
      ordered("pitchType", &R::pitch_type),
      ordered("embedderModel", &R::embedder_model),
      ordered("rvcModel", &R::rvc_model),
      ordered("rvcVersion", &R::rvc_version),
      ordered("targetSr", &R::target_sr),
      ordered("gpuPreference", &R::gpu_preference),
      ordered("executionBackend", &R::execution_backend),
      ordered("pitchExecutionBackend", &R::pitch_execution_backend),
      ordered("embedderExecutionBackend", &R::embedder_execution_backend),
      ordered("rvcExecutionBackend", &R::rvc_execution_backend),
      ordered("directmlDeviceId", &R::directml_device_id),
      ordered("cudaDeviceId", &R::cuda_device_id),
      ordered("indexPath", &R::index_path),
      ordered("finalProjPath", &R::final_proj_path),
      ordered("modelIsHalf", &R::model_is_half),
  });
  return table;
}

const kivo::app::OrderedTable<kivo::app::WorkerWarmupConfig>&
kivo::app::OrderedRecordTraits<kivo::app::WorkerWarmupConfig>::table() {
  using R = WorkerWarmupConfig;
  // All three members are uint32, so swapping two entries would raise no type error. An array
  // [480, 96, 64] would then silently load 96 as the block size.
  static const OrderedTable<R> table({
      ordered("blockSizeSamples", &R::block_size_samples),
      ordered("extraSamples", &R::extra_samples),
      ordered("crossfadeSamples", &R::crossfade_samples),
  });
  return table;
}

const kivo::app::OrderedTable<kivo::app::WorkerLoadRequest>&
kivo::app::OrderedRecordTraits<kivo::app::WorkerLoadRequest>::table() {
  using R = WorkerLoadRequest;
  // The first three members are records with tables of their own, so a change to one of those
  // tables also changes the load request.
  static const OrderedTable<R> table({
      ordered("runtime", &R::runtime),
      ordered("pipeline", &R::pipeline),
      ordered("warmup", &R::warmup),
      ordered("expectedGpu", &R::expected_gpu),
  });
  return table;
}

const kivo::app::OrderedTable<kivo::app::WorkerReadyResponse>&
kivo::app::OrderedRecordTraits<kivo::app::WorkerReadyResponse>::table() {
  using R = WorkerReadyResponse;
  static const OrderedTable<R> table({
      ordered("targetSampleRate", &R::target_sample_rate),
      ordered("activeBackend", &R::active_backend),
      ordered("runtimeStatus", &R::runtime_status),
      ordered("bundledDirectmlActive", &R::bundled_directml_active),
      ordered("activeGpu", &R::active_gpu),
  });
  return table;
}

const kivo::app::OrderedTable<kivo::app::WorkerProbeRequest>&
kivo::app::OrderedRecordTraits<kivo::app::WorkerProbeRequest>::table() {
  using R = WorkerProbeRequest;
  static const OrderedTable<R> table({
      ordered("runtime", &R::runtime),
      ordered("modelPath", &R::model_path),
      ordered("version", &R::version),
  });
  return table;
}

const kivo::app::OrderedTable<kivo::app::WorkerProviderProbeRequest>&
kivo::app::OrderedRecordTraits<kivo::app::WorkerProviderProbeRequest>::table() {
  using R = WorkerProviderProbeRequest;
  // deviceId is unsigned here, unlike the signed device ids of the pipeline record, so a value
  // cannot be passed between the two without a conversion.
  static const OrderedTable<R> table({
      ordered("runtime", &R::runtime),
      ordered("backend", &R::backend),
      ordered("deviceId", &R::device_id),
  });
  return table;
}

const kivo::app::OrderedTable<kivo::app::WorkerErrorResponse>&
kivo::app::OrderedRecordTraits<kivo::app::WorkerErrorResponse>::table() {
  using R = WorkerErrorResponse;
  static const OrderedTable<R> table({
      ordered("code", &R::code),
      ordered("detail", &R::detail),
  });
  return table;
}
