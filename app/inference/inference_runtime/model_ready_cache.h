#pragma once
// The model-ready cache: which model files, runtime libraries, adapter, system and program version
// have been brought up before, with the backend and mode that worked. Evidence for diagnostics
// only: a hit changes nothing in an activation, and no cache failure fails one.
//
//   auto identity = build_model_ready_identity(pipeline, settings, "CPU", runtime_library);
//   lookup_model_ready_cache(status, path, *identity);                  // "hit" or "miss"
//   record_model_ready_evidence(status, path, clock, *identity, "CPU", BackendActivationMode::kCpu);
//
// The file is "hardware/model-ready-cache.json" beside the settings file: at most 64 records,
// newest first, replaced in one rename.
//
// Threads: the activation's thread (one activation at a time); the status under its own lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/base/config/marlquist_settings.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "app/inference/inference_runtime/model_fingerprints.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::size_t kModelReadyCacheRecords = 64;

struct AdapterFingerprint {
  std::uint32_t device_id = 0;
  std::string adapter_luid;
  std::string driver_version;
  friend bool operator==(const AdapterFingerprint&, const AdapterFingerprint&) = default;
};

struct ModelReadyIdentity {
  std::uint32_t schema_version = 1;
  std::string app_version;
  std::string os_version;
  std::string architecture = "x86_64";
  std::string requested_backend;
  std::optional<AdapterFingerprint> adapter{};
  std::vector<FileFingerprint> runtime_files{};
  std::vector<FileFingerprint> model_files{};
  std::string pitch_type;
  std::string rvc_version;
  std::optional<std::uint32_t> model_sample_rate{};
  std::optional<bool> model_is_half{};
  friend bool operator==(const ModelReadyIdentity&, const ModelReadyIdentity&) = default;
};

struct ModelReadyEvidence {
  std::string cache_key;
  ModelReadyIdentity identity;
  std::string active_backend;
  BackendActivationMode activation_mode = BackendActivationMode::kCpu;
  std::uint64_t verified_at_unix_seconds = 0;
  friend bool operator==(const ModelReadyEvidence&, const ModelReadyEvidence&) = default;
};

struct ModelReadyCache {
  std::uint32_t schema_version = 1;
  std::vector<ModelReadyEvidence> records;
};

struct ModelReadyCacheStatus {
  std::string status = "not_checked";
  bool exact_match = false;
  std::optional<std::string> prior_active_backend;
  std::optional<BackendActivationMode> prior_activation_mode;
  std::optional<std::uint64_t> prior_verified_at_unix_seconds;
};

// The process's status record (the diagnostics report reads it).
base::PoisonMutex<ModelReadyCacheStatus>& model_ready_cache_status();

std::filesystem::path model_ready_cache_path(const platform::Paths& paths);
std::expected<ModelReadyCache, std::string> read_model_ready_cache(const std::filesystem::path& path);
std::string model_ready_identity_text(const ModelReadyIdentity& identity);  // compact, key order
std::string model_ready_cache_key(const ModelReadyIdentity& identity);
std::string model_ready_cache_text(const ModelReadyCache& cache);            // the written form

// The identity of a load; the adapter from `adapters` (ignored for a CPU label).
std::expected<ModelReadyIdentity, std::string> build_model_ready_identity(
    const WirePipelineConfig& pipeline, const MarlquistSettings& settings, const std::string& requested_backend,
    const std::filesystem::path& runtime_library, const std::vector<DxgiAdapter>& adapters);

void lookup_model_ready_cache(base::PoisonMutex<ModelReadyCacheStatus>& status, const std::filesystem::path& path,
                              const ModelReadyIdentity& identity);
void record_model_ready_evidence(base::PoisonMutex<ModelReadyCacheStatus>& status, const std::filesystem::path& path,
                                 const base::Clock& clock, const ModelReadyIdentity& identity,
                                 const std::string& active_backend, BackendActivationMode mode);

}  // namespace kivo::app
