#pragma once
// How the speech engine opens its ONNX graphs and words the runtime's failures.
//
// Every graph opens as a CPU session of the inference core's binding: graph optimisation level 3,
// "session.intra_op.allow_spinning" and "session.inter_op.allow_spinning" set to "0" (idle runtime
// threads wait instead of spinning), no execution provider of our own, thread counts left to the
// runtime. Synchronous; may take seconds for a large graph; any thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kivo-base/error.h"
#include "kivo-core/error.h"

namespace kivo::core {
class Session;
}

namespace kivo::tts {

// "ONNX runtime error: {the runtime's own message}".
std::string onnx_error_text(std::string_view runtime_message);
// The same for a failure of the binding (its carried text, without the kind's prefix).
std::string onnx_error_text(const core::RvcError& error);

// "model file is missing: {path}" when the path cannot be queried, else the open session or
// onnx_error_text of the runtime's failure.
base::Result<std::unique_ptr<core::Session>> open_model_session(const std::filesystem::path& path);

}  // namespace kivo::tts
