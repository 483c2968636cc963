#pragma once
// The process's ONNX Runtime: the library loaded with dlopen, its C API table (ORT_API_VERSION of
// the headers we build with), one environment whose records go to the log target "ort", the CPU
// memory description and the default allocator. Loaded on the first call of `runtime()`, kept
// until the process ends; a failed load is not remembered, so a later call tries again.
//
// The C API in brief, as used by this component: every fallible call returns an OrtStatus*, null
// for success; a non-null status carries a message and must be released. Strings the runtime
// allocates (names, metadata values, profile names) are freed through the allocator that produced
// them. Tensors made by CreateTensorWithDataAsOrtValue borrow the caller's buffer.

#include <filesystem>
#include <optional>
#include <string>

#include <onnxruntime_c_api.h>

#include "kivo-core/error.h"

namespace kivo::core::ort {

// Registers the CPU provider with or without its memory arena (exported by the library beside the
// API table, declared in cpu_provider_factory.h).
using AppendCpuProvider = OrtStatus* (*)(OrtSessionOptions* options, int use_arena);

struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu_memory = nullptr;
  OrtAllocator* allocator = nullptr;
  AppendCpuProvider append_cpu_provider = nullptr;  // null when the library does not export it
};

// The loaded runtime, or an `Ort` error with the loader's message.
RvcResult<const Runtime*> runtime();

// Whether the library has been loaded in this process.
bool is_loaded();

// See use_onnxruntime_library (session.h).
RvcResult<void> use_library(std::filesystem::path library);

// The status's message, releasing the status; none for success.
std::optional<std::string> take_error(const Runtime& rt, OrtStatus* status);

// Frees a string the runtime allocated with the default allocator.
void free_string(const Runtime& rt, char* text);

}  // namespace kivo::core::ort
