#pragma once
// ONNX Runtime sessions for every model of the inference core, and the execution-provider rules.
//
//   auto session = kivo::core::create_session("rmvpe.onnx", ExecutionBackend::Auto,
//                                             GpuPreference::Preferred, /*device_index=*/0);
//   if (!session) log(session.error().display());
//
// ONNX Runtime is loaded with dlopen on first use, from the library `use_onnxruntime_library`
// named or else from the build's default (third_party/onnxruntime/lib/libonnxruntime.so), and one
// runtime environment serves the whole process. If it cannot be loaded, every operation fails
// with the loader's message in the place of the runtime's ("Session builder error: ...").
//
// Options of every session: graph optimisation level 3 (not 99, "all"); intra- and inter-op
// thread counts are never set.
//   CPU-only path (preference CpuOnly, or backend Cpu): spinning switched off for both thread
//     pools ("session.intra_op.allow_spinning" = "0", then "session.inter_op.allow_spinning"),
//     no provider list, the runtime's default CPU provider and arena.
//   GPU paths: providers [GPU, CPU with its memory arena disabled]. DirectML also disables the
//     memory pattern and runs sequentially. A DirectML registration failure is an error; a CUDA or
//     CPU one is logged and skipped, so a CUDA session without a usable CUDA provider opens on the
//     CPU and still counts as a CUDA success. DirectML exists on Windows only: here its
//     registration always fails. Backend Auto means Cuda; CoreML is not part of this build.
//   CPU fall-back (after a GPU session failed under Preferred): fresh options with level 3 only.
// A path that names no existing file fails before the runtime is asked, with the detail
// "File at `{path}` does not exist".
//
// Every failure is an `RvcError` of kind ModelLoad. The operations are synchronous, may take
// seconds (graph optimisation) and may run on any thread; they log to rvc_core::session.
//
// A `Session` is used by one thread at a time (callers serialise runs); it is movable, and
// releasing it closes the model.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/error.h"
#include "kivo-core/tensors.h"

namespace kivo::core {

enum class ExecutionBackend { Auto, Cpu, DirectMl, Cuda, CoreMl };
enum class GpuPreference { Required, Preferred, CpuOnly };

// The value's name as log texts write it ("Auto", "DirectMl", "CpuOnly", ...).
std::string_view to_string(ExecutionBackend backend);
std::string_view to_string(GpuPreference preference);

// The graph optimisation level of every session.
inline constexpr int kGraphOptimizationLevel = 3;

// Names the ONNX Runtime library to load. Call before the first session or tensor; fails once
// the runtime is loaded from another path.
RvcResult<void> use_onnxruntime_library(std::filesystem::path library);

// Fixes the process's ONNX Runtime to the library file `library` (links followed) and loads it,
// committing the runtime's environment (named "default"); the first success holds for the rest
// of the process. Later calls succeed for the same file, however its path is spelt, and fail for
// another with "[ORT_RUNTIME_ALREADY_INITIALIZED] ONNX Runtime is already fixed to {fixed};
// restart before selecting {requested}". Other failures: "ONNX Runtime DLL not found: {path}"
// (no regular file there), "Failed to resolve ONNX Runtime DLL {path}: {error}", "Failed to load
// ONNX Runtime DLL {path}: {error}", "ONNX Runtime initialization lock is poisoned". Every failure
// is a ModelLoad error and fixes nothing. Thread-safe; a fixed path is read without the lock.
RvcResult<void> init_onnx_runtime(const std::filesystem::path& library);

// Session options under construction; consumed by opening a session.
class SessionOptions {
 public:
  // ModelLoad "Session builder error: {e}".
  static RvcResult<SessionOptions> create();
  // ModelLoad "Optimization level error: {e}".
  RvcResult<void> set_graph_optimization_level(int level);
  // The value of a session configuration entry, when set.
  std::optional<std::string> config_entry(const std::string& key) const;

  SessionOptions(SessionOptions&&) noexcept;
  SessionOptions& operator=(SessionOptions&&) noexcept;
  ~SessionOptions();

  // The binding's state, defined in src/; for the core's own code.
  struct Impl;
  explicit SessionOptions(std::unique_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One graph input or output as the session describes it.
struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  ElementType element_type = ElementType::Undefined;  // tensors only
  std::vector<std::int64_t> shape;                     // tensors only; -1 for a dynamic dimension
  std::string onnx_type;                               // "tensor", "sequence", "map", ...

  // "tensor f32 [1, -1, 768]", or "sequence" for a value that is not a tensor.
  std::string description() const;
};

struct NamedValue {
  std::string name;
  const Value* value = nullptr;
};

class Session {
 public:
  const std::string& model_path() const;
  const std::vector<ValueInfo>& inputs() const;
  const std::vector<ValueInfo>& outputs() const;

  // The value of a key of the model's custom metadata map; none when the key is absent.
  // An `Ort` error when the metadata cannot be read.
  RvcResult<std::optional<std::string>> custom_metadata(const std::string& key) const;

  // Runs with the given inputs (bound by exact name) and returns every output of the graph in its
  // output order. An `Ort` error carries the runtime's message.
  RvcResult<RunOutputs> run(std::span<const NamedValue> inputs);

  // Ends the runtime's profiling of this session and returns the profile file name (empty when
  // profiling was not enabled). An `Ort` error carries the runtime's message.
  RvcResult<std::string> end_profiling();

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // The binding's state, defined in src/; for the core's own code.
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The general entry: opens `path` for the backend, preference and device index.
RvcResult<Session> create_session(const std::string& path, ExecutionBackend backend, GpuPreference preference,
                                  std::int32_t device_index);

// Open on DirectML or CUDA with options that already carry the optimisation level. With
// `allow_cpu_fallback` a model that does not open is retried once on the CPU fall-back and that
// result is returned. `create_session` calls them with fallback = (preference is Preferred).
RvcResult<Session> create_directml_session(SessionOptions options, const std::string& path,
                                           bool allow_cpu_fallback, std::int32_t device_index);
RvcResult<Session> create_cuda_session(SessionOptions options, const std::string& path, bool allow_cpu_fallback,
                                       std::int32_t device_index);

// A plain CPU session with fresh options (level 3, nothing else).
RvcResult<Session> create_cpu_fallback_session(const std::string& path);

// Opens `path` on the CPU path of create_session(path, Cpu, CpuOnly, 0) (level 3, both spinning
// entries "0", no provider list), for callers that show the runtime's own message under their
// own prefix: every failure is an `Ort` error whose text is the runtime's message unchanged (the
// options builder's too), or "File at `{path}` does not exist" for a path that names no file.
//
// `setup` adds what a caller states beyond that: intra- and inter-op thread counts, sequential
// execution, or the spinning entries left alone. When `failed_step` is given it names the step a
// failure came from, for callers that word each step themselves.
struct CpuSessionSetup {
  bool spinning_off = true;  // both spinning entries "0"
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  bool sequential_execution = false;
};
enum class SessionStep { Builder, OptimizationLevel, Spinning, IntraOpThreads, InterOpThreads, SequentialExecution, Load };
RvcResult<Session> open_cpu_session_unwrapped(const std::string& path, const CpuSessionSetup& setup = {},
                                              SessionStep* failed_step = nullptr);

}  // namespace kivo::core
