/*
 * Builds ONNX Runtime sessions and wraps the C API around them. Session options are created and
 * configured first, then given to `open_model`, which creates the session and records the names,
 * types and shapes of its inputs and outputs; `run` later relies on that record. `create_session`
 * picks the CPU, DirectML or CUDA path, and the GPU paths may end in a plain CPU session if the
 * caller allows it. Internal helpers return an optional error text, where none means success, and
 * the public functions turn it into an RvcError with context.
 */
#include "kivo-core/session.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log_target.h"
#include "session/session_impl.h"
#include "tensor/value_impl.h"

namespace kivo::core {

namespace {

// ONNX Runtime configuration keys. The value "0" makes idle pool threads block instead of
// busy-waiting for work, which saves CPU time between runs.
constexpr const char* kIntraOpSpinning = "session.intra_op.allow_spinning";
constexpr const char* kInterOpSpinning = "session.inter_op.allow_spinning";
constexpr const char* kDirectMlUnavailable = "DirectML is available on Windows only";

std::string onnx_type_name(ONNXType type) {
  switch (type) {
    case ONNX_TYPE_TENSOR:
      return "tensor";
    case ONNX_TYPE_SEQUENCE:
      return "sequence";
    case ONNX_TYPE_MAP:
      return "map";
    case ONNX_TYPE_OPAQUE:
      return "opaque";
    case ONNX_TYPE_SPARSETENSOR:
      return "sparse tensor";
    case ONNX_TYPE_OPTIONAL:
      return "optional";
    case ONNX_TYPE_UNKNOWN:
      break;
  }
  return "unknown";
}

// Describes one input or output from its type information.
std::optional<std::string> describe(const ort::Runtime& rt, OrtTypeInfo* type_info, ValueInfo& info) {
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  // A returned text is an error. None means success, also for a value that is not a tensor, in
  // which case just `onnx_type` has been filled in.
  if (auto e = ort::take_error(rt, rt.api->GetOnnxTypeFromTypeInfo(type_info, &onnx_type))) return e;
  info.onnx_type = onnx_type_name(onnx_type);
  if (onnx_type != ONNX_TYPE_TENSOR) return std::nullopt;
  // This is a view into `type_info`, so it is not released here and must not be used after the
  // caller releases `type_info`.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto e = ort::take_error(rt, rt.api->CastTypeInfoToTensorInfo(type_info, &tensor))) return e;
  if (tensor == nullptr) return std::nullopt;
  info.is_tensor = true;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto e = ort::take_error(rt, rt.api->GetTensorElementType(tensor, &element))) return e;
  // The cast relies on ElementType using the same numbers as ONNX Runtime's element type enum.
  info.element_type = static_cast<ElementType>(element);
  std::size_t rank = 0;
  if (auto e = ort::take_error(rt, rt.api->GetDimensionsCount(tensor, &rank))) return e;
  // The vector must have its final size before GetDimensions writes into it. A scalar has rank 0
  // and keeps an empty shape; a dimension without a fixed size is reported as -1.
  info.shape.resize(rank);
  return ort::take_error(rt, rt.api->GetDimensions(tensor, info.shape.data(), rank));
}

using NameGetter = OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using TypeGetter = OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**);
using CountGetter = OrtStatus* (*)(const OrtSession*, std::size_t*);

// The three getters are parameters so that one loop serves both inputs and outputs. On an error
// `out` may be partly filled, and the caller is expected to discard it.
std::optional<std::string> read_value_infos(const ort::Runtime& rt, const OrtSession* session, CountGetter count_of,
                                            NameGetter name_of, TypeGetter type_of, std::vector<ValueInfo>& out) {
  std::size_t count = 0;
  if (auto e = ort::take_error(rt, count_of(session, &count))) return e;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto e = ort::take_error(rt, name_of(session, i, rt.allocator, &name))) return e;
    out[i].name = name;
    // The name has been copied into `out`, so the runtime's own string can go back to its
    // allocator.
    ort::free_string(rt, name);
    OrtTypeInfo* type_info = nullptr;
    if (auto e = ort::take_error(rt, type_of(session, i, &type_info))) return e;
    auto failed = describe(rt, type_info, out[i]);
    // Released before the result is checked, so that a failed `describe` does not leak the type
    // information.
    rt.api->ReleaseTypeInfo(type_info);
    if (failed) return failed;
  }
  return std::nullopt;
}

// Opens the model with the options; the error is the detail text that stands for "{e}".
std::expected<Session, std::string> open_model(SessionOptions options, const std::string& path) {
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined is reported as
  // missing too.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("File at `{}` does not exist", path));
  const ort::Runtime& rt = *options.impl().rt;
  auto impl = std::make_unique<Session::Impl>();
  impl->rt = &rt;
  impl->path = path;
  // The options were taken by value and end with this function, which is fine because ONNX Runtime
  // does not need them once the session exists. From here on `impl` holds the session, also on the
  // early returns below.
  if (auto e = ort::take_error(rt, rt.api->CreateSession(rt.env, path.c_str(), options.impl().options,
                                                         &impl->session))) {
    return std::unexpected(*e);
  }
  if (auto e = read_value_infos(rt, impl->session, rt.api->SessionGetInputCount, rt.api->SessionGetInputName,
                                rt.api->SessionGetInputTypeInfo, impl->inputs)) {
    return std::unexpected(*e);
  }
  if (auto e = read_value_infos(rt, impl->session, rt.api->SessionGetOutputCount, rt.api->SessionGetOutputName,
                                rt.api->SessionGetOutputTypeInfo, impl->outputs)) {
    return std::unexpected(*e);
  }
  return Session(std::move(impl));
}

// `context` is put directly in front of the runtime's message, so it has to bring its own
// separator, as in "config error: ".
RvcResult<void> add_config_entry(SessionOptions& options, const char* key, const char* value,
                                 std::string_view context) {
  const ort::Runtime& rt = *options.impl().rt;
  if (auto e = ort::take_error(rt, rt.api->AddSessionConfigEntry(options.impl().options, key, value))) {
    return std::unexpected(RvcError::model_load(fmt::format("{}{}", context, *e)));
  }
  return {};
}

// Common starting point of the GPU, CPU-only and CPU fallback options, so the same optimization
// level applies to all three.
RvcResult<SessionOptions> options_with_level() {
  auto options = SessionOptions::create();
  if (!options) return options;
  if (auto set = options->set_graph_optimization_level(kGraphOptimizationLevel); !set) {
    return std::unexpected(set.error());
  }
  return options;
}

// Registers the CUDA provider with `device_id`; the error is the runtime's message.
std::optional<std::string> append_cuda(const ort::Runtime& rt, OrtSessionOptions* options,
                                       std::int32_t device_index) {
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  if (auto e = ort::take_error(rt, rt.api->CreateCUDAProviderOptions(&cuda))) return e;
  // `values` points into this string, so it must outlive the update call below.
  const std::string device = std::to_string(device_index);
  const char* keys[] = {"device_id"};
  const char* values[] = {device.c_str()};
  auto failed = ort::take_error(rt, rt.api->UpdateCUDAProviderOptions(cuda, keys, values, 1));
  // The provider is appended only if the device was accepted. Both outcomes continue to the
  // release below, and `failed` keeps the first error.
  if (!failed) failed = ort::take_error(rt, rt.api->SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda));
  rt.api->ReleaseCUDAProviderOptions(cuda);
  return failed;
}

}  // namespace

std::string_view to_string(ExecutionBackend backend) {
  switch (backend) {
    case ExecutionBackend::Auto:
      return "Auto";
    case ExecutionBackend::Cpu:
      return "Cpu";
    case ExecutionBackend::DirectMl:
      return "DirectMl";
    case ExecutionBackend::Cuda:
      return "Cuda";
    case ExecutionBackend::CoreMl:
      return "CoreMl";
  }
  // Reached only for a value outside the enumeration.
  return "Auto";
}

std::string_view to_string(GpuPreference preference) {
  switch (preference) {
    case GpuPreference::Required:
      return "Required";
    case GpuPreference::Preferred:
      return "Preferred";
    case GpuPreference::CpuOnly:
      return "CpuOnly";
  }
  return "Required";
}

// Forwards to the loader and changes the error kind to a model load error, keeping the text.
RvcResult<void> use_onnxruntime_library(std::filesystem::path library) {
  auto used = ort::use_library(std::move(library));
  if (!used) return std::unexpected(RvcError::model_load(used.error().text));
  return {};
}

// These members are defined here because Impl is complete in this file, which the unique_ptr needs
// in order to destroy it.
SessionOptions::SessionOptions(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionOptions::SessionOptions(SessionOptions&&) noexcept = default;
SessionOptions& SessionOptions::operator=(SessionOptions&&) noexcept = default;
SessionOptions::~SessionOptions() = default;

// Creating options is what loads ONNX Runtime if nothing has done so yet, so a library that cannot
// be loaded is reported from here as a "Session builder error".
RvcResult<SessionOptions> SessionOptions::create() {
  auto rt = ort::runtime();
  if (!rt) return std::unexpected(RvcError::model_load("Session builder error: " + rt.error().text));
  auto impl = std::make_unique<Impl>();
  impl->rt = *rt;
  // `rt` is an expected holding a pointer, hence the double dereference to reach the Runtime.
  if (auto e = ort::take_error(**rt, (*rt)->api->CreateSessionOptions(&impl->options))) {
    return std::unexpected(RvcError::model_load("Session builder error: " + *e));
  }
  return SessionOptions(std::move(impl));
}

RvcResult<void> SessionOptions::set_graph_optimization_level(int level) {
  const ort::Runtime& rt = *impl_->rt;
  if (auto e = ort::take_error(rt, rt.api->SetSessionGraphOptimizationLevel(
                                       impl_->options, static_cast<GraphOptimizationLevel>(level)))) {
    return std::unexpected(RvcError::model_load("Optimization level error: " + *e));
  }
  return {};
}

// A missing key and a failed query both give none, so callers cannot tell them apart. An entry
// that exists but is empty gives an empty string.
std::optional<std::string> SessionOptions::config_entry(const std::string& key) const {
  const ort::Runtime& rt = *impl_->rt;
  int has = 0;
  if (ort::take_error(rt, rt.api->HasSessionConfigEntry(impl_->options, key.c_str(), &has)) || has == 0) {
    return std::nullopt;
  }
  std::size_t size = 0;
  // The call with a null buffer asks for the size, and the second call fills a buffer of that
  // size. For the value "0" the size is 2, and the final resize leaves one character.
  if (ort::take_error(rt, rt.api->GetSessionConfigEntry(impl_->options, key.c_str(), nullptr, &size))) {
    return std::nullopt;
  }
  std::string value(size, '\0');
  if (ort::take_error(rt, rt.api->GetSessionConfigEntry(impl_->options, key.c_str(), value.data(), &size))) {
    return std::nullopt;
  }
  value.resize(size > 0 ? size - 1 : 0);  // the size counts the terminating NUL
  return value;
}

std::string ValueInfo::description() const {
  // Element type and shape are meaningful for tensors only, so other values are described by their
  // kind alone.
  if (!is_tensor) return onnx_type;
  return fmt::format("tensor {} {}", element_type_name(element_type), shape_text(shape));
}

// A moved-from Session has no Impl. The accessors and `run` dereference it without a check, so
// such an object may only be assigned to or destroyed.
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const std::string& Session::model_path() const { return impl_->path; }
const std::vector<ValueInfo>& Session::inputs() const { return impl_->inputs; }
const std::vector<ValueInfo>& Session::outputs() const { return impl_->outputs; }

// Three outcomes are kept apart: an error if the metadata cannot be read, an empty optional if the
// key is absent, and the text otherwise, which may itself be empty.
RvcResult<std::optional<std::string>> Session::custom_metadata(const std::string& key) const {
  const ort::Runtime& rt = *impl_->rt;
  OrtModelMetadata* metadata = nullptr;
  if (auto e = ort::take_error(rt, rt.api->SessionGetModelMetadata(impl_->session, &metadata))) {
    return std::unexpected(RvcError::ort(*e));
  }
  char* value = nullptr;
  auto failed =
      ort::take_error(rt, rt.api->ModelMetadataLookupCustomMetadataMap(metadata, rt.allocator, key.c_str(), &value));
  // Released before the error check so that both paths free it. `value` stays usable, because the
  // lookup allocated it separately through the default allocator.
  rt.api->ReleaseModelMetadata(metadata);
  if (failed) return std::unexpected(RvcError::ort(*failed));
  if (value == nullptr) return std::optional<std::string>{};
  std::string text = value;
  ort::free_string(rt, value);
  return std::optional<std::string>{std::move(text)};
}

// Runs the model with the given inputs and returns its outputs by name. The inputs may come in any
// order, since each is passed together with its name.
RvcResult<RunOutputs> Session::run(std::span<const NamedValue> inputs) {
  const ort::Runtime& rt = *impl_->rt;
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  input_names.reserve(inputs.size());
  input_values.reserve(inputs.size());
  // Only pointers are collected, so the caller's names and values must stay alive and unchanged
  // until Run returns. `input.value` is dereferenced here and must not be null.
  for (const NamedValue& input : inputs) {
    input_names.push_back(input.name.c_str());
    input_values.push_back(input.value->impl().value);
  }
  std::vector<const char*> output_names;
  output_names.reserve(impl_->outputs.size());
  // Every output recorded when the model was opened is requested, in that order, so index i means
  // the same output in `produced` and in `impl_->outputs`.
  for (const ValueInfo& output : impl_->outputs) output_names.push_back(output.name.c_str());
  // Null entries tell ONNX Runtime to allocate the output values itself.
  std::vector<OrtValue*> produced(output_names.size(), nullptr);
  auto failed = ort::take_error(rt, rt.api->Run(impl_->session, nullptr, input_names.data(), input_values.data(),
                                                input_values.size(), output_names.data(), output_names.size(),
                                                produced.data()));
  RunOutputs outputs;
  // This comes before the check of `failed`, so that values produced by a run that then failed are
  // also handed over and not left as raw pointers in the vector.
  for (std::size_t i = 0; i < produced.size(); ++i) {
    if (produced[i] != nullptr) outputs.add(impl_->outputs[i].name, adopt_value(rt, produced[i]));
  }
  if (failed) return std::unexpected(RvcError::ort(*failed));
  return outputs;
}

RvcResult<std::string> Session::end_profiling() {
  const ort::Runtime& rt = *impl_->rt;
  char* name = nullptr;
  if (auto e = ort::take_error(rt, rt.api->SessionEndProfiling(impl_->session, rt.allocator, &name))) {
    return std::unexpected(RvcError::ort(*e));
  }
  // A null name becomes an empty string, and `free_string` accepts null as well.
  std::string text = name != nullptr ? name : "";
  ort::free_string(rt, name);
  return text;
}

// Adds the GPU provider first and the CPU provider second, because ONNX Runtime prefers providers
// in the order they were registered. The flag decides whether a GPU failure ends the call or is
// logged and skipped; a CPU failure is logged in either case.
RvcResult<void> register_gpu_providers(SessionOptions& options, GpuProvider provider, std::int32_t device_index,
                                       bool gpu_failure_is_error) {
  const ort::Runtime& rt = *options.impl().rt;
  OrtSessionOptions* raw = options.impl().options;
  const char* provider_name = provider == GpuProvider::DirectMl ? "DmlExecutionProvider" : "CUDAExecutionProvider";
  // For DirectML no registration is attempted: the fixed message stands in as the failure and then
  // follows the same path as a CUDA error.
  std::optional<std::string> gpu_failure = provider == GpuProvider::DirectMl
                                               ? std::optional<std::string>(kDirectMlUnavailable)
                                               : append_cuda(rt, raw, device_index);
  if (gpu_failure) {
    if (gpu_failure_is_error) return std::unexpected(RvcError::model_load("Execution provider error: " + *gpu_failure));
    base::logger(kLogSession)->warn("{} could not be registered and is skipped: {}", provider_name, *gpu_failure);
  }
  // Both branches turn off the CPU memory arena. If the library does not export the registration
  // function, the arena is disabled on the options instead, and ONNX Runtime adds its CPU provider
  // on its own.
  std::optional<std::string> cpu_failure =
      rt.append_cpu_provider != nullptr
          ? ort::take_error(rt, rt.append_cpu_provider(raw, /*use_arena=*/0))
          : ort::take_error(rt, rt.api->DisableCpuMemArena(raw));
  if (cpu_failure) {
    base::logger(kLogSession)->warn("CPUExecutionProvider could not be registered and is skipped: {}", *cpu_failure);
  }
  return {};
}

// Sets the optimization level and nothing else. Unlike `cpu_only_options`, it leaves thread
// spinning at the runtime's default.
RvcResult<SessionOptions> cpu_fallback_options() { return options_with_level(); }

// The DirectML provider supports neither memory patterns nor parallel execution, so both settings
// must be in place before the session is created.
RvcResult<void> prepare_directml_options(SessionOptions& options) {
  const ort::Runtime& rt = *options.impl().rt;
  if (auto e = ort::take_error(rt, rt.api->DisableMemPattern(options.impl().options))) {
    return std::unexpected(RvcError::model_load("Memory pattern config error: " + *e));
  }
  if (auto e = ort::take_error(rt, rt.api->SetSessionExecutionMode(options.impl().options, ORT_SEQUENTIAL))) {
    return std::unexpected(RvcError::model_load("Execution mode config error: " + *e));
  }
  return {};
}

// Turns spinning off for both thread pools. No provider is registered, because ONNX Runtime falls
// back to its CPU provider when none is named.
RvcResult<SessionOptions> cpu_only_options(const std::string& path) {
  auto options = options_with_level();
  if (!options) return options;
  base::logger(kLogSession)->info("Creating CPU-only session for {}", path);
  if (auto set = add_config_entry(*options, kIntraOpSpinning, "0", "CPU intra-op thread config error: "); !set) {
    return std::unexpected(set.error());
  }
  if (auto set = add_config_entry(*options, kInterOpSpinning, "0", "CPU inter-op thread config error: "); !set) {
    return std::unexpected(set.error());
  }
  return options;
}

// Opens a CPU session and reports the runtime's own message without a prefix, with the failing
// step given separately. `failed_step` may be null, and it is written on failure only, so its
// value after a success is whatever the caller put there.
RvcResult<Session> open_cpu_session_unwrapped(const std::string& path, const CpuSessionSetup& setup,
                                              SessionStep* failed_step) {
  auto fail_at = [failed_step](SessionStep step, std::string message) {
    if (failed_step != nullptr) *failed_step = step;
    return std::unexpected(RvcError::ort(std::move(message)));
  };
  auto rt = ort::runtime();
  if (!rt) return fail_at(SessionStep::Builder, rt.error().text);
  // The options are assembled by hand, since `SessionOptions::create` and its setters would put
  // their own prefixes in front of the messages.
  auto impl = std::make_unique<SessionOptions::Impl>();
  impl->rt = *rt;
  const ort::Runtime& runtime = **rt;
  if (auto e = ort::take_error(runtime, runtime.api->CreateSessionOptions(&impl->options))) {
    return fail_at(SessionStep::Builder, *e);
  }
  // A plain copy of the pointer for the calls below; `impl` still owns the options until it is
  // moved into `open_model`.
  OrtSessionOptions* options = impl->options;
  if (auto e = ort::take_error(runtime, runtime.api->SetSessionGraphOptimizationLevel(
                                            options, static_cast<GraphOptimizationLevel>(kGraphOptimizationLevel)))) {
    return fail_at(SessionStep::OptimizationLevel, *e);
  }
  if (setup.spinning_off) {
    for (const char* key : {kIntraOpSpinning, kInterOpSpinning}) {
      if (auto e = ort::take_error(runtime, runtime.api->AddSessionConfigEntry(options, key, "0"))) {
        return fail_at(SessionStep::Spinning, *e);
      }
    }
  }
  // A count that is not set leaves the runtime's default in place. A count of 0 is still passed
  // on, and ONNX Runtime then picks the number of threads itself.
  if (setup.intra_op_threads) {
    if (auto e = ort::take_error(runtime, runtime.api->SetIntraOpNumThreads(options, *setup.intra_op_threads))) {
      return fail_at(SessionStep::IntraOpThreads, *e);
    }
  }
  if (setup.inter_op_threads) {
    if (auto e = ort::take_error(runtime, runtime.api->SetInterOpNumThreads(options, *setup.inter_op_threads))) {
      return fail_at(SessionStep::InterOpThreads, *e);
    }
  }
  if (setup.sequential_execution) {
    if (auto e = ort::take_error(runtime, runtime.api->SetSessionExecutionMode(options, ORT_SEQUENTIAL))) {
      return fail_at(SessionStep::SequentialExecution, *e);
    }
  }
  auto session = open_model(SessionOptions(std::move(impl)), path);
  if (!session) return fail_at(SessionStep::Load, session.error());
  return std::move(*session);
}

// Chooses how to open a model. CpuOnly overrides the backend, and the Cpu backend overrides the
// preference, so either one alone is enough to avoid the GPU paths. Otherwise Auto and Cuda both
// lead to a CUDA attempt.
RvcResult<Session> create_session(const std::string& path, ExecutionBackend backend, GpuPreference preference,
                                  std::int32_t device_index) {
  base::logger(kLogSession)
      ->debug("Creating session for {} with backend {}, preference {}, device_id={}", path, to_string(backend),
              to_string(preference), device_index);
  if (preference == GpuPreference::CpuOnly || backend == ExecutionBackend::Cpu) {
    auto options = cpu_only_options(path);
    if (!options) return std::unexpected(options.error());
    auto session = open_model(std::move(*options), path);
    if (!session) return std::unexpected(RvcError::model_load(fmt::format("Failed to load model {}: {}", path, session.error())));
    return std::move(*session);
  }
  auto options = options_with_level();
  if (!options) return std::unexpected(options.error());
  // Preferred is the one preference that permits a CPU session after the GPU attempt fails to open
  // the model.
  const bool allow_cpu_fallback = preference == GpuPreference::Preferred;
  switch (backend) {
    case ExecutionBackend::CoreMl:
      return std::unexpected(
          RvcError::model_load("[BACKEND_NOT_COMPILED] CoreML support is not included in this build"));
    case ExecutionBackend::DirectMl:
      return create_directml_session(std::move(*options), path, allow_cpu_fallback, device_index);
    case ExecutionBackend::Auto:
    case ExecutionBackend::Cuda:
    // Already handled by the CPU branch above; it is listed so that the switch names each backend.
    case ExecutionBackend::Cpu:
      break;
  }
  return create_cuda_session(std::move(*options), path, allow_cpu_fallback, device_index);
}

// Takes ownership of the options and adds the DirectML settings to them. Errors from preparing or
// registering are returned at once; `allow_cpu_fallback` is consulted only when opening the model
// fails.
RvcResult<Session> create_directml_session(SessionOptions options, const std::string& path,
                                           bool allow_cpu_fallback, std::int32_t device_index) {
  base::logger(kLogSession)->info("Attempting DirectML session for {} on device {}", path, device_index);
  if (auto prepared = prepare_directml_options(options); !prepared) return std::unexpected(prepared.error());
  if (auto registered = register_gpu_providers(options, GpuProvider::DirectMl, device_index, true); !registered) {
    return std::unexpected(registered.error());
  }
  auto session = open_model(std::move(options), path);
  if (session) {
    base::logger(kLogSession)->info("DirectML session created successfully for {}", path);
    return std::move(*session);
  }
  if (!allow_cpu_fallback) {
    return std::unexpected(
        RvcError::model_load(fmt::format("DirectML session creation failed for {}: {}", path, session.error())));
  }
  base::logger(kLogSession)->warn("DirectML failed for {}, falling back to CPU: {}", path, session.error());
  return create_cpu_fallback_session(path);
}

RvcResult<Session> create_cuda_session(SessionOptions options, const std::string& path, bool allow_cpu_fallback,
                                       std::int32_t device_index) {
  base::logger(kLogSession)->info("Attempting CUDA session for {}", path);
  // The last argument is false, so a failed CUDA registration is logged as a warning and opening
  // the model is still tried.
  if (auto registered = register_gpu_providers(options, GpuProvider::Cuda, device_index, false); !registered) {
    return std::unexpected(registered.error());
  }
  auto session = open_model(std::move(options), path);
  if (session) {
    base::logger(kLogSession)->info("CUDA session created successfully for {}", path);
    return std::move(*session);
  }
  if (!allow_cpu_fallback) {
    return std::unexpected(
        RvcError::model_load(fmt::format("CUDA session creation failed for {}: {}", path, session.error())));
  }
  base::logger(kLogSession)->warn("CUDA failed for {}, falling back to CPU: {}", path, session.error());
  return create_cpu_fallback_session(path);
}

// Last resort of both GPU paths. It builds new options because the earlier ones were moved into
// `open_model` and carried GPU settings. An error from here concerns the CPU attempt; the GPU
// error was logged by the caller.
RvcResult<Session> create_cpu_fallback_session(const std::string& path) {
  base::logger(kLogSession)->info("Creating CPU fallback session for {}", path);
  auto options = cpu_fallback_options();
  if (!options) return std::unexpected(options.error());
  auto session = open_model(std::move(*options), path);
  if (!session) {
    return std::unexpected(RvcError::model_load(fmt::format("Failed to load model {}: {}", path, session.error())));
  }
  return std::move(*session);
}

}  // namespace kivo::core
