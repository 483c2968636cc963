/*
 * Chooses the guide voices a model check may use, records the size and digest of the chosen model,
 * and later proves that the files on disk still match. A library entry becomes a candidate,
 * prepare_model_preflight_request turns the candidate into asset identities, and
 * verify_model_preflight_assets goes through the folders again and hashes all three files against
 * them. Both stages share the folder and file checks, so they refuse links and misplaced files
 * alike. Two further functions look at the runtime package: whether its state allows a model
 * check, and the digest of its manifest.
 */
#include "app/gpu_runtime/runtime_preflight/model_preflight_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/files.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using AssetOutcome = ModelAssetOutcome;

constexpr std::string_view kModelDirectoryLabel = "model preflight directory";
constexpr std::string_view kModelAssetLabel = "model preflight asset";
constexpr std::size_t kModelHashChunkBytes = 1'048'576;

// "<id>/model.onnx" or "<id>\model.onnx", nothing else.
bool is_voice_model_path(std::string_view path, std::string_view id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final part is pushed as well. With id "a",
  // "a/model.onnx" splits into "a" and "model.onnx" and passes; "a//model.onnx" has an empty part
  // in the middle, three in all, and fails.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts.size() == 2 && parts[0] == id && parts[1] == "model.onnx";
}

// Checks the resolved path, not the one passed in, and returns it so that callers open the file
// that was checked.
std::expected<fs::path, AssetOutcome> real_model_file_inside(const fs::path& folder, const fs::path& file) {
  auto real = ensure_real_file(file, kModelAssetLabel);
  if (!real || !ensure_path_within(folder, *real, kModelAssetLabel)) return std::unexpected(AssetOutcome::rejected);
  return *real;
}

}  // namespace

std::optional<ModelPreflightCandidate> ModelPreflightCandidate::from_voice(const VoiceEntry& entry) {
  if (!is_preflight_voice_id(entry.id) || !is_voice_model_path(entry.model_path, entry.id)) return std::nullopt;
  // All eight are optional in the library entry, so this has to come before the dereferences
  // below.
  if (!entry.sample_rate || !entry.emb_channels || !entry.is_half || !entry.requires_f0 || !entry.rvc_version ||
      !entry.input_style || !entry.input_count || !entry.output_count) {
    return std::nullopt;
  }
  if ((*entry.rvc_version != "v1" && *entry.rvc_version != "v2") ||
      (*entry.input_style != "okada" && *entry.input_style != "web")) {
    return std::nullopt;
  }
  RuntimeRvcModelContract contract{*entry.sample_rate, *entry.is_half,     *entry.emb_channels, *entry.requires_f0,
                                   *entry.rvc_version, *entry.input_style, *entry.input_count,  *entry.output_count};
  if (!is_acceptable_rvc_contract(contract)) return std::nullopt;
  return ModelPreflightCandidate{entry.id, entry.model_path, std::move(contract)};
}

std::vector<ModelPreflightCandidate> model_preflight_candidates(const VoiceLibrary& library) {
  std::vector<ModelPreflightCandidate> candidates;
  // Puts the active voice first by a separate search. If it does not qualify, nothing is added and
  // the second pass refuses it again. With qualifying voices a, b, c and b active, the result is
  // b, a, c.
  if (library.active_voice_id) {
    for (const auto& voice : library.voices) {
      if (voice.id != *library.active_voice_id) continue;
      if (auto candidate = ModelPreflightCandidate::from_voice(voice)) candidates.push_back(std::move(*candidate));
      break;
    }
  }
  for (const auto& voice : library.voices) {
    auto candidate = ModelPreflightCandidate::from_voice(voice);
    if (!candidate) continue;
    // Skips the active voice already added, and also a later entry that repeats an id: the first
    // qualifying one stays.
    const bool listed = std::ranges::any_of(candidates, [&](const auto& c) { return c.voice_id == candidate->voice_id; });
    if (!listed) candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

std::expected<fs::path, AssetOutcome> open_model_directory(const fs::path& base, const std::string& name) {
  const fs::path joined = base / name;
  struct stat info{};
  // stat follows links, so a link with a missing target is unavailable, while a link to an
  // existing folder gets past this line and is refused by ensure_real_directory.
  if (::stat(joined.c_str(), &info) != 0) return std::unexpected(AssetOutcome::unavailable);
  auto real = ensure_real_directory(joined, kModelDirectoryLabel);
  if (!real || !ensure_path_within(base, *real, kModelDirectoryLabel)) return std::unexpected(AssetOutcome::rejected);
  return *real;
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  std::vector<char> chunk(kModelHashChunkBytes, '\0');
  base::Sha256Stream hasher;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    // A read interrupted by a signal is repeated. Short reads need no care, as the digest does not
    // depend on how the bytes are split; only a count of 0 marks the end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return base::sha256_hex(hasher.finish());
}

// Goes from cheap to costly: kind and size are compared first, so a file of the wrong length is
// refused without being hashed.
std::expected<fs::path, AssetOutcome> verify_model_asset_file(const fs::path& folder, const std::string& file_name,
                                                         const RuntimeModelAssetIdentity& identity) {
  const fs::path file = folder / file_name;
  struct stat info{};
  if (::lstat(file.c_str(), &info) != 0) return std::unexpected(AssetOutcome::unavailable);
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::unexpected(AssetOutcome::rejected);
  if (static_cast<std::uint64_t>(info.st_size) != identity.size_bytes) return std::unexpected(AssetOutcome::rejected);
  auto real = real_model_file_inside(folder, file);
  if (!real) return real;
  auto digest = file_sha256_hex(*real);
  if (!digest) return std::unexpected(AssetOutcome::unavailable);
  if (*digest != identity.sha256) return std::unexpected(AssetOutcome::rejected);
  return *real;
}

std::expected<RuntimeModelPreflightAssets, AssetOutcome> prepare_model_preflight_request(
    const fs::path& app_data_dir, const ModelPreflightCandidate& candidate, const RuntimeModelAssetIdentity& pitch,
    const RuntimeModelAssetIdentity& embedder) {
  auto data = ensure_real_directory(app_data_dir, "application data directory");
  if (!data) return std::unexpected(AssetOutcome::unavailable);
  auto voices = open_model_directory(*data, "voices");
  if (!voices) return std::unexpected(voices.error());
  // The candidate is a plain struct that a caller can fill in without from_voice, so its rules are
  // checked again before its id becomes a folder name.
  if (!is_preflight_voice_id(candidate.voice_id) || !is_voice_model_path(candidate.model_path, candidate.voice_id) ||
      !is_acceptable_rvc_contract(candidate.contract)) {
    return std::unexpected(AssetOutcome::rejected);
  }
  auto voice = open_model_directory(*voices, candidate.voice_id);
  if (!voice) return std::unexpected(voice.error());
  const fs::path model = *voice / "model.onnx";
  struct stat info{};
  if (::lstat(model.c_str(), &info) != 0) {
    // Here only a missing file is unavailable and another lookup error rejects the voice, whereas
    // verify_model_asset_file calls both unavailable.
    return std::unexpected(errno == ENOENT ? AssetOutcome::unavailable : AssetOutcome::rejected);
  }
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::unexpected(AssetOutcome::rejected);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < 1 || size > kMaxGuideVoiceModelBytes) return std::unexpected(AssetOutcome::rejected);
  auto real = real_model_file_inside(*voice, model);
  if (!real) return std::unexpected(real.error());
  auto digest = file_sha256_hex(*real);
  if (!digest) return std::unexpected(AssetOutcome::unavailable);
  // The pitch and embedder identities are passed through without a look at their files;
  // verify_model_preflight_assets holds them against the pins and the disk.
  return RuntimeModelPreflightAssets{pitch, embedder, {candidate.voice_id, size, std::move(*digest)}};
}

std::expected<VerifiedModelAssetPaths, AssetOutcome> verify_model_preflight_assets(const fs::path& app_data_dir,
                                                                              const RuntimeModelPreflightAssets& assets,
                                                                              const RuntimeRvcModelContract& contract) {
  // Refuses unacceptable identities before the disk is touched, including a bad voice id, which
  // would be used as a folder name below.
  if (!RuntimeModelPreflightAssets::validate(assets, contract)) return std::unexpected(AssetOutcome::rejected);
  auto data = ensure_real_directory(app_data_dir, "application data directory");
  if (!data) return std::unexpected(AssetOutcome::unavailable);
  // The library is read afresh, so a voice removed since the request was prepared is unavailable,
  // and one whose model facts have changed is rejected.
  const VoiceLibrary library = load_voice_library(*data / "voices.json");
  const auto voice = std::ranges::find_if(library.voices, [&](const VoiceEntry& v) { return v.id == assets.rvc.id; });
  if (voice == library.voices.end()) return std::unexpected(AssetOutcome::unavailable);
  const auto candidate = ModelPreflightCandidate::from_voice(*voice);
  if (!candidate || candidate->contract != contract) return std::unexpected(AssetOutcome::rejected);
  auto models = open_model_directory(*data, "models");
  if (!models) return std::unexpected(models.error());
  auto voices = open_model_directory(*data, "voices");
  if (!voices) return std::unexpected(voices.error());
  auto voice_dir = open_model_directory(*voices, assets.rvc.id);
  if (!voice_dir) return std::unexpected(voice_dir.error());
  // The file names are fixed, the voice's too, since from_voice accepts no path other than the
  // id's model.onnx. The folders are all opened above, so a missing one is found before the first
  // long hash.
  auto pitch = verify_model_asset_file(*models, "rmvpe.onnx", assets.pitch);
  if (!pitch) return std::unexpected(pitch.error());
  auto embedder = verify_model_asset_file(*models, "contentvec.onnx", assets.embedder);
  if (!embedder) return std::unexpected(embedder.error());
  auto rvc = verify_model_asset_file(*voice_dir, "model.onnx", assets.rvc);
  if (!rvc) return std::unexpected(rvc.error());
  return VerifiedModelAssetPaths{std::move(*pitch), std::move(*embedder), std::move(*rvc)};
}

RuntimePackageResult<InstalledRuntimePackage> check_model_preflight_preconditions(const fs::path& package_root,
                                                                                const RuntimeSelectionState& state) {
  // As the provider check's twin: the two named refusals come before the state's general validation.
  if (state.state != RuntimePackageState::provider_ready) {
    return std::unexpected(invalid_manifest("model preflight requires provider_ready state"));
  }
  if (!state.selected_package_version) {
    return std::unexpected(invalid_manifest("provider-ready runtime state requires a package version"));
  }
  if (auto valid = RuntimeSelectionState::validate(state); !valid) return std::unexpected(valid.error());
  return read_installed_runtime_manifest(package_root, *state.selected_package_version);
}

// Hashes the file's raw bytes, not its parsed content, so a mere change of spacing gives another
// digest.
std::optional<std::string> installed_runtime_manifest_digest(const fs::path& package_folder) {
  auto manifest = ensure_real_file(package_folder / kRuntimeManifestFileName, "runtime manifest");
  if (!manifest) return std::nullopt;
  auto bytes = base::read_file_capped(*manifest, kRuntimeManifestMaxBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  return base::sha256_hex(base::sha256(*bytes));
}

}  // namespace kivo::app
