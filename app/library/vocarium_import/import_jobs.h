#pragma once
// Importing a model from the outside catalogue, as one job the front end names by a UUID:
// preparation (manifest, artifact download, extraction), the checkpoint hand-out, the converted
// model's write-back, then commit or cancel.
//
//   ImportState& state = vocarium_import_state();
//   auto prepared = prepare_import_job(state, services, catalog_id_text, job_id_text);   // {jobId, ...}
//   auto bytes = read_import_checkpoint(state, services, job_id_text);
//   auto written = write_import_onnx(state, services, headers, body);                   // {sizeBytes, sha256}
//   auto entry = commit_import_job(state, services, job_id_text, "Alto Two");
//
// Failures are bare codes ("VOCARIUM_IMPORT_BUSY", ...). The jobs live under `voices_dir` in
// "_vocarium_import_jobs/<job id>"; prepared jobs are kept in memory for at most an hour. Every
// function here blocks (locks served in order, network, disk, the model probe): call them on the
// blocking pool.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/inference/model_downloader/model_downloader.h"
#include "app/library/vocarium_import/import_manifest.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-core/probe.h"

namespace kivo::app::vocarium {

inline constexpr std::string_view kImportInvalidRequest = "VOCARIUM_IMPORT_INVALID_REQUEST";
inline constexpr std::string_view kImportJobInvalid = "VOCARIUM_IMPORT_JOB_INVALID";
inline constexpr std::string_view kImportJobExpired = "VOCARIUM_IMPORT_JOB_EXPIRED";
inline constexpr std::string_view kImportBusy = "VOCARIUM_IMPORT_BUSY";
inline constexpr std::string_view kImportCancelled = "VOCARIUM_IMPORT_CANCELLED";
inline constexpr std::string_view kImportDownloadOffline = "VOCARIUM_IMPORT_DOWNLOAD_OFFLINE";
inline constexpr std::string_view kImportDownloadRejected = "VOCARIUM_IMPORT_DOWNLOAD_REJECTED";
inline constexpr std::string_view kImportArtifactMismatch = "VOCARIUM_IMPORT_ARTIFACT_MISMATCH";
inline constexpr std::string_view kImportDiskFull = "VOCARIUM_IMPORT_DISK_FULL";
inline constexpr std::string_view kImportStorageUnavailable = "VOCARIUM_IMPORT_STORAGE_UNAVAILABLE";
inline constexpr std::string_view kImportArchiveInvalid = "VOCARIUM_IMPORT_ARCHIVE_INVALID";
inline constexpr std::string_view kImportConverterInvalid = "VOCARIUM_IMPORT_CONVERTER_INVALID";
inline constexpr std::string_view kImportModelIncompatible = "VOCARIUM_IMPORT_MODEL_INCOMPATIBLE";
inline constexpr std::string_view kImportNameInvalid = "VOCARIUM_IMPORT_NAME_INVALID";
inline constexpr std::string_view kImportLibrarySaveFailed = "VOCARIUM_IMPORT_LIBRARY_SAVE_FAILED";

inline constexpr std::string_view kImportProgressEvent = "vocarium-import-progress";
inline constexpr std::uint64_t kImportReserveBytes = 134'217'728;
inline constexpr std::chrono::seconds kImportJobLife{3'600};
inline constexpr std::chrono::seconds kStaleImportDirAge{7'200};
inline constexpr std::size_t kMaxCancelledImports = 16;
inline constexpr std::uint64_t kMinConvertedBytes = 1'024;
inline constexpr std::uint64_t kMaxConvertedBytes = 2'147'483'648;

using ImportJobId = std::array<std::uint8_t, 16>;

// Any of the four UUID text forms; kImportJobInvalid otherwise.
std::expected<ImportJobId, std::string_view> parse_import_job_id(std::string_view text);
// 36 lower-case characters with hyphens.
std::string import_job_id_text(const ImportJobId& id);

struct SelectedArchiveFile {
  std::filesystem::path file;
  std::string entry;
  std::uint64_t size = 0;
};

struct ConvertedModel {
  std::filesystem::path file;
  std::string sha256;
};

struct ImportJob {
  ImportManifest manifest;
  std::string artifact_sha256;
  std::filesystem::path folder;
  SelectedArchiveFile model;
  std::optional<SelectedArchiveFile> index;
  std::optional<ConvertedModel> converted;
  std::chrono::system_clock::time_point created_at;
};

// The process-wide state of imports: one preparation at a time (served in order), the prepared
// jobs, the cancellation marks of jobs still being prepared, and the jobs whose write-back is in
// flight. Each mutex is held for one lookup or change only.
class ImportState {
 public:
  TicketLock prepare_lock;
  std::mutex jobs_mutex;
  std::map<ImportJobId, ImportJob> jobs;
  std::set<ImportJobId> writing;
  std::mutex cancelled_mutex;
  std::set<ImportJobId> cancelled;

  bool is_cancelled(const ImportJobId& id);
  void clear_cancelled(const ImportJobId& id);
};

ImportState& vocarium_import_state();

using ImportModelProbe = std::function<std::expected<core::WorkerModelInfo, std::string>(const std::string& path)>;

// What an import reaches outside itself; tests replace each.
struct ImportServices {
  std::filesystem::path voices_dir;          // the voice model folder
  std::filesystem::path voice_library_file;  // voices.json
  ManifestNetwork manifest{};                // the catalogue host, the site and hub hosts, the HTTP seams
  std::string hub_short_host;                // the hub's short domain (its storage hosts are under it)
  std::string converter_revision;            // 40 lower-case hex digits
  const base::Clock* clock = nullptr;        // none: the real clock
  std::function<void(std::string event, base::json::Value payload)> emit{};
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space{};  // none: the volume's
  std::function<void(std::chrono::milliseconds)> pause{};  // between download attempts; none: on `clock`
  ImportModelProbe probe{};
  std::chrono::milliseconds download_connect_timeout{15'000};
  std::chrono::milliseconds download_timeout{1'200'000};

  const base::Clock& clock_or_real() const { return clock != nullptr ? *clock : base::real_clock(); }
};

// The build's converter revision (KIVO_VOCARIUM_CONVERTER_REVISION) and the hub's short domain
// (KIVO_MODEL_HUB_SHORT_HOST).
std::string_view vocarium_converter_revision_from_build();
std::string_view model_hub_short_host_from_build();

// ---- Workspace ------------------------------------------------------------------------------------

std::filesystem::path vocarium_import_jobs_root(const std::filesystem::path& voices_dir);
// Passes when the need (plus 128 MiB) fits or the free space is unknown; kImportDiskFull otherwise.
std::expected<void, std::string_view> check_import_storage(const ImportServices& services,
                                                           const std::filesystem::path& path, std::uint64_t need);
// Writes, flushes to stable storage (fsync) and closes; kImportStorageUnavailable on any failure.
std::expected<void, std::string_view> write_file_durably(const std::filesystem::path& path, std::string_view bytes);
// A real directory (a link to one is not) last written at least two hours before `now`.
bool is_stale_import_dir(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
// Removes abandoned job folders and staging folders, then the jobs older than an hour.
void clean_up_import_work(ImportState& state, const ImportServices& services);
// "createdAt" form: "+00:00", fewest exact fraction digits.
std::string import_time_text(std::chrono::system_clock::time_point time);

// ---- Extraction ------------------------------------------------------------------------------------

struct ExtractedArtifact {
  SelectedArchiveFile model;
  std::optional<SelectedArchiveFile> index;
};

bool is_nested_archive_name(std::string_view name);
std::expected<ExtractedArtifact, std::string_view> extract_import_artifact(const std::filesystem::path& archive,
                                                                           const std::filesystem::path& job_folder,
                                                                           const ImportManifest& manifest);

// ---- Preparation, hand-out, write-back, commit, cancel ---------------------------------------------

bool is_allowed_artifact_download_url(std::string_view url, std::string_view hub_host, std::string_view short_host);

// The result {jobId, suggestedName, modelSizeBytes, hasIndex} as compact JSON.
std::expected<std::string, std::string_view> prepare_import_job(ImportState& state, const ImportServices& services,
                                                                std::string_view catalog_id, std::string_view job_id);

std::expected<std::string, std::string_view> read_import_checkpoint(ImportState& state, const ImportServices& services,
                                                                    std::string_view job_id);

// `headers`: the request's headers as received (names compared without regard to ASCII case).
std::expected<std::string, std::string_view> write_import_onnx(
    ImportState& state, const ImportServices& services,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// The new voice's entry as compact JSON.
std::expected<std::string, std::string_view> commit_import_job(ImportState& state, const ImportServices& services,
                                                               std::string_view job_id, std::string_view name);

std::expected<void, std::string_view> cancel_import_job(ImportState& state, std::string_view job_id);

// The voice folder name stem of a catalogue id: the hex digits of its text (a "urn:uuid:" prefix
// and braces dropped, then the hyphens), first 12 kept as written.
std::string catalog_id_folder_stem(std::string_view catalog_id);

}  // namespace kivo::app::vocarium
