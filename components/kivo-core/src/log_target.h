#pragma once
// The log targets of the inference core, one per module; loggers come from kivo-base's registry,
// so the host's filter and sinks apply. Not for real-time threads: logging may block.

#include "kivo-base/log.h"

namespace kivo::core {

inline constexpr const char* kLogPipeline = "rvc_core::pipeline";
inline constexpr const char* kLogSession = "rvc_core::session";
inline constexpr const char* kLogRvcOnnx = "rvc_core::inferencer::rvc_onnx";
inline constexpr const char* kLogContentVec = "rvc_core::embedder::contentvec";
inline constexpr const char* kLogRmvpe = "rvc_core::pitch::rmvpe";
inline constexpr const char* kLogCrepe = "rvc_core::pitch::crepe";
inline constexpr const char* kLogRetrieval = "rvc_core::retrieval::stub_impl";
// ONNX Runtime's own records.
inline constexpr const char* kLogRuntime = "ort";

}  // namespace kivo::core
