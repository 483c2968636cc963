#pragma once
// This program as a preflight child: the command line "<program> <mode flag> <request path>" runs
// one check, writes result.json beside the request and gives the exit status (0 passed, 2 in every
// other case). Nothing is logged or shown; the parent reads only the report and the status.
//
//   if (auto status = run_runtime_preflight_mode(command_line)) std::exit(*status);
//
// Runs on the process's main thread before anything of the application is built. ONNX Runtime
// and the package's libraries, once loaded, stay loaded until the process ends.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "app/gpu_runtime/runtime_preflight/preflight_child.h"

namespace kivo::app {

inline constexpr int kPreflightChildPassed = 0;
inline constexpr int kPreflightChildFailed = 2;

// None when the command line (program path first) names no preflight as its second argument; else
// the exit status: 2 at once for a wrong argument count, else the child's.
std::optional<int> run_runtime_preflight_mode(std::span<const std::string> command_line);

// A checked run folder: the canonical runtime package root and run folder, and the request text.
struct PreflightChildLayout {
  std::filesystem::path root;
  std::filesystem::path run_directory;
  std::string request_text;
};

// The request is a real file named exactly "request.json" in a real run folder named with the
// kind's prefix (bounded length), directly inside a real folder named "runtime-packs"; nothing
// exists at result.json; the request is 1 byte to the kind's cap of UTF-8. The reason otherwise.
std::expected<PreflightChildLayout, std::string> check_preflight_child_layout(const std::filesystem::path& request_path,
                                                                              const PreflightKind& kind);

// The provider child's whole run; its exit status.
int run_provider_preflight_child(const std::filesystem::path& request_path);

}  // namespace kivo::app
