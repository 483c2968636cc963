#pragma once
// The guide voice and the model files of a model check: which library voices may serve as guide,
// the identity (id, size, SHA-256) of a guide voice's model, the proof on disk that the three
// files are exactly the ones a request names, and the package checks before a model check.
//
//   auto candidates = model_preflight_candidates(library);          // the active voice first
//   auto assets = prepare_model_preflight_request(data, candidates[0], pins.pitch, pins.embedder);
//   auto paths = verify_model_preflight_assets(data, *assets, candidates[0].contract);
//
// Layout under the application data folder (the one holding voices.json):
//   models/rmvpe.onnx, models/contentvec.onnx, voices/<voice id>/model.onnx
// Every folder and file is checked to be real (no link) and directly inside its parent; files are
// hashed in 1 MiB chunks. Nothing is written. Synchronous, no locks (voices.json is read with the
// plain reader); any thread, and the model child.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/gpu_runtime/runtime_preflight/model_preflight_documents.h"
#include "app/inference/runtime_package/installed_runtime_package.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "app/library/voice_library/voice_library.h"

namespace kivo::app {

// unavailable: a file or folder is missing or unreadable; rejected: it exists but is not acceptable.
enum class ModelAssetOutcome : std::uint8_t { unavailable, rejected };

struct ModelPreflightCandidate {
  std::string voice_id;
  std::string model_path;
  RuntimeRvcModelContract contract;

  // A voice qualifies with a voice id by the rule, a model path of exactly "<id>/model.onnx"
  // (either separator), all eight model facts present, version "v1" or "v2", input style "okada" or
  // "web", and facts within the contract rules.
  static std::optional<ModelPreflightCandidate> from_voice(const VoiceEntry& entry);
  friend bool operator==(const ModelPreflightCandidate&, const ModelPreflightCandidate&) = default;
};

// The qualifying voices: the active one first (when it qualifies), then the others in library
// order, each id once.
std::vector<ModelPreflightCandidate> model_preflight_candidates(const VoiceLibrary& library);

std::expected<RuntimeModelPreflightAssets, ModelAssetOutcome> prepare_model_preflight_request(
    const std::filesystem::path& app_data_dir, const ModelPreflightCandidate& candidate,
    const RuntimeModelAssetIdentity& pitch, const RuntimeModelAssetIdentity& embedder);

struct VerifiedModelAssetPaths {
  std::filesystem::path pitch;
  std::filesystem::path embedder;
  std::filesystem::path rvc;
};
std::expected<VerifiedModelAssetPaths, ModelAssetOutcome> verify_model_preflight_assets(
    const std::filesystem::path& app_data_dir, const RuntimeModelPreflightAssets& assets,
    const RuntimeRvcModelContract& contract);

std::expected<std::filesystem::path, ModelAssetOutcome> open_model_directory(const std::filesystem::path& base,
                                                                             const std::string& name);
std::expected<std::filesystem::path, ModelAssetOutcome> verify_model_asset_file(
    const std::filesystem::path& folder, const std::string& file_name, const RuntimeModelAssetIdentity& identity);

// 64 lower-case hexadecimal characters; none when the file cannot be opened or read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// A valid state in provider_ready with its package version; then that installed package, verified.
RuntimePackageResult<InstalledRuntimePackage> check_model_preflight_preconditions(
    const std::filesystem::path& package_root, const RuntimeSelectionState& state);

// The SHA-256 of the package folder's runtime-manifest.json (a real file of 1 byte to 1 MiB).
std::optional<std::string> installed_runtime_manifest_digest(const std::filesystem::path& package_folder);

}  // namespace kivo::app
