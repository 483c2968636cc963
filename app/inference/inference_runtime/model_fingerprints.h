#pragma once
// Fingerprints (role, size, SHA-256) of model and runtime files, remembered for the process: an
// unchanged file (same canonical path, modification time in nanoseconds and size) is hashed once.
// One file is hashed at a time in the process; a file that changes while it is hashed is refused
// and nothing is remembered.
//
//   auto print = fingerprint_model_files("pitch", models / "rmvpe.onnx");   // reads 64 KiB at a time
//
// Thread-safe; blocks on reading the file (and on another thread's hashing).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app {

struct FileFingerprint {
  std::string role;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex digits

  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// Failure texts: "failed to open {path} for fingerprinting: {error}", "failed to inspect {path}:
// {error}", "failed to resolve {path}: {error}", "invalid {path} modification time: {error}",
// "failed to fingerprint {path}: {error}", "failed to recheck {path}: {error}",
// "{path} changed while its model-ready fingerprint was being calculated".
std::expected<FileFingerprint, std::string> fingerprint_model_files(std::string_view role,
                                                                    const std::filesystem::path& path);

// The runtime library ("onnxruntime", required) and, in its folder, the provider libraries that are
// regular files: "onnxruntime_providers_cuda" as "cuda_provider" and "onnxruntime_providers_shared"
// as "shared_provider" (the ".so" names). DirectML does not exist on this system.
std::expected<std::vector<FileFingerprint>, std::string> fingerprint_runtime_files(
    const std::filesystem::path& runtime_library);

// How many files were hashed (not answered from the memo) in this process; for tests.
std::uint64_t fingerprint_hash_count();

}  // namespace kivo::app
