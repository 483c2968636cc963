/*
 * Opens a model file as a CPU inference session and gives runtime errors one common wording, which
 * the synthesis code reuses for its own failures.
 */
#include "kivo-tts/model_session.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "kivo-core/session.h"

namespace kivo::tts {

std::string onnx_error_text(std::string_view runtime_message) {
  return fmt::format("ONNX runtime error: {}", runtime_message);
}

std::string onnx_error_text(const core::RvcError& error) { return onnx_error_text(error.text); }

base::Result<std::unique_ptr<core::Session>> open_model_session(const std::filesystem::path& path) {
  struct stat info {};
  // The stat comes first so that an absent file is reported as missing, not as a runtime error.
  if (::stat(path.c_str(), &info) != 0) return base::fail(fmt::format("model file is missing: {}", path.string()));
  auto session = core::open_cpu_session_unwrapped(path.string());
  if (!session) return base::fail(onnx_error_text(session.error()));
  return std::make_unique<core::Session>(std::move(*session));
}

}  // namespace kivo::tts
