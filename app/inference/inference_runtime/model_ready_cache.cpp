/*
 * Remembers on disk which combinations of models, runtime libraries, adapter and settings have
 * evidence of an activation, so that a later run can look its own combination up. An identity is
 * gathered first, and its compact JSON is hashed into the key of its record. Lookup reads the file
 * and publishes a hit, a miss or an error; recording reads it again, replaces the record with the
 * same key and writes the whole file back. Both report through the mutex-held status they are
 * given, and log cache file failures instead of returning them.
 */
#include "app/inference/inference_runtime/model_ready_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/base/config/settings_file.h"
#include "app/base/logging/startup_state.h"
#include "app/inference/gpu/system_facts.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/sha256.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

auto cache_log() { return base::logger("app.voice_activation"); }

constexpr std::uint64_t kCacheReadLimit = 64ull << 20;

void write_file(base::json::TextWriter& out, const FileFingerprint& file) {
  out.begin_object();
  out.key("role");
  out.string(file.role);
  out.key("sizeBytes");
  out.unsigned_integer(file.size_bytes);
  out.key("sha256");
  out.string(file.sha256);
  out.end_object();
}

// Feeds both the stored record and the cache key. Changing a member's name, order or form changes
// the hash, so records already on disk would stop matching. Absent values are written as null,
// which keeps the member list the same for each identity.
void write_identity(base::json::TextWriter& out, const ModelReadyIdentity& identity) {
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(identity.schema_version);
  out.key("appVersion");
  out.string(identity.app_version);
  out.key("osVersion");
  out.string(identity.os_version);
  out.key("architecture");
  out.string(identity.architecture);
  out.key("requestedBackend");
  out.string(identity.requested_backend);
  out.key("adapter");
  if (identity.adapter) {
    out.begin_object();
    out.key("deviceId");
    out.unsigned_integer(identity.adapter->device_id);
    out.key("adapterLuid");
    out.string(identity.adapter->adapter_luid);
    out.key("driverVersion");
    out.string(identity.adapter->driver_version);
    out.end_object();
  } else {
    out.null();
  }
  for (const auto& [name, files] : {std::pair<std::string_view, const std::vector<FileFingerprint>*>{
                                        "runtimeFiles", &identity.runtime_files},
                                    {"modelFiles", &identity.model_files}}) {
    out.key(name);
    out.begin_array();
    for (const FileFingerprint& file : *files) write_file(out, file);
    out.end_array();
  }
  out.key("pitchType");
  out.string(identity.pitch_type);
  out.key("rvcVersion");
  out.string(identity.rvc_version);
  out.key("modelSampleRate");
  if (identity.model_sample_rate) {
    out.unsigned_integer(*identity.model_sample_rate);
  } else {
    out.null();
  }
  out.key("modelIsHalf");
  if (identity.model_is_half) {
    out.boolean(*identity.model_is_half);
  } else {
    out.null();
  }
  out.end_object();
}

// Decoding: every failure is one text naming the member.
struct Decode {
  // The first failure sticks: once it is set, member() returns null and the readers built on it
  // return empty values. Callers can therefore decode a whole record without checking each step,
  // and test this text once at the end.
  std::string failure;

  // Points into the object passed in, so the result must not outlive the parsed document. With
  // required off, an absent member gives null without setting a failure.
  const Value* member(const Value& object, std::string_view name, bool required = true) {
    if (!failure.empty()) return nullptr;
    if (!object.is_object()) {
      failure = "expected an object";
      return nullptr;
    }
    auto found = object.find(std::string(name));
    if (found == object.end()) {
      if (required) failure = fmt::format("missing field `{}`", name);
      return nullptr;
    }
    return &*found;
  }
  std::string text(const Value& object, std::string_view name) {
    const Value* value = member(object, name);
    if (!value) return {};
    if (!value->is_string()) {
      failure = fmt::format("`{}` is not a string", name);
      return {};
    }
    return value->get<std::string>();
  }
  std::uint64_t unsigned_number(const Value& object, std::string_view name, std::uint64_t max) {
    const Value* value = member(object, name);
    if (!value) return 0;
    // The range check comes before the callers' narrowing casts: 4294967296 for a 32-bit member is
    // refused here, where the cast would turn it into 0.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
      failure = fmt::format("`{}` is not an unsigned integer", name);
      return 0;
    }
    return value->get<std::uint64_t>();
  }
  std::vector<FileFingerprint> files(const Value& object, std::string_view name) {
    std::vector<FileFingerprint> out;
    const Value* value = member(object, name);
    if (!value) return out;
    if (!value->is_array()) {
      failure = fmt::format("`{}` is not an array", name);
      return out;
    }
    for (const Value& item : *value) {
      FileFingerprint file;
      file.role = text(item, "role");
      file.size_bytes = unsigned_number(item, "sizeBytes", UINT64_MAX);
      file.sha256 = text(item, "sha256");
      out.push_back(std::move(file));
    }
    return out;
  }
  ModelReadyIdentity identity(const Value& object) {
    ModelReadyIdentity id;
    id.schema_version = static_cast<std::uint32_t>(unsigned_number(object, "schemaVersion", UINT32_MAX));
    id.app_version = text(object, "appVersion");
    id.os_version = text(object, "osVersion");
    id.architecture = text(object, "architecture");
    id.requested_backend = text(object, "requestedBackend");
    if (const Value* adapter = member(object, "adapter", false); adapter && !adapter->is_null()) {
      AdapterFingerprint a;
      a.device_id = static_cast<std::uint32_t>(unsigned_number(*adapter, "deviceId", UINT32_MAX));
      a.adapter_luid = text(*adapter, "adapterLuid");
      a.driver_version = text(*adapter, "driverVersion");
      id.adapter = a;
    }
    id.runtime_files = files(object, "runtimeFiles");
    id.model_files = files(object, "modelFiles");
    id.pitch_type = text(object, "pitchType");
    id.rvc_version = text(object, "rvcVersion");
    // Looked at first as an optional member, because unsigned_number() treats absence as a failure
    // and null as a wrong type.
    if (const Value* rate = member(object, "modelSampleRate", false); rate && !rate->is_null()) {
      id.model_sample_rate = static_cast<std::uint32_t>(unsigned_number(object, "modelSampleRate", UINT32_MAX));
    }
    if (const Value* half = member(object, "modelIsHalf", false); half && !half->is_null()) {
      if (!half->is_boolean()) {
        failure = "`modelIsHalf` is not a boolean";
      } else {
        id.model_is_half = half->get<bool>();
      }
    }
    return id;
  }
};

// Compares against the words the writer uses, so both directions share one mapping. A mode missing
// from this list would be written but refused on reading, and that refusal rejects the whole file.
std::optional<BackendActivationMode> mode_from_word(const std::string& word) {
  for (auto mode : {BackendActivationMode::kFullGpu, BackendActivationMode::kHybridCpuContentVec,
                    BackendActivationMode::kCpu}) {
    if (backend_activation_mode_word(mode) == word) return mode;
  }
  return std::nullopt;
}

bool regular_file(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<void, std::string> write_cache(const fs::path& path, const ModelReadyCache& cache) {
  if (!path.has_parent_path()) return std::unexpected(std::string("model-ready cache path has no parent directory"));
  std::error_code error;
  base::create_own_folders(path.parent_path(), error);
  if (error) return std::unexpected("failed to create model-ready cache directory: " + error.message());
  // One rename replaces the file, so a crash leaves either the old or the new cache.
  auto written = base::write_file_atomic(path, model_ready_cache_text(cache), 0644);
  if (!written) return std::unexpected("failed to write model-ready cache: " + written.error().text());
  return {};
}

}  // namespace

base::PoisonMutex<ModelReadyCacheStatus>& model_ready_cache_status() {
  static base::PoisonMutex<ModelReadyCacheStatus> status;
  return status;
}

// Places the cache beside the configuration: /cfg/config.json gives
// /cfg/hardware/model-ready-cache.json, and a bare config.json gives
// ./hardware/model-ready-cache.json.
fs::path model_ready_cache_path(const platform::Paths& paths) {
  const fs::path config = config_path(paths);
  const fs::path folder = config.has_parent_path() ? config.parent_path() : fs::path(".");
  return folder / "hardware" / "model-ready-cache.json";
}

std::string model_ready_identity_text(const ModelReadyIdentity& identity) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  write_identity(out, identity);
  return out.take();
}

// The active backend and the activation mode are not part of the identity, so a new result for the
// same combination gets the same key and replaces the old one.
std::string model_ready_cache_key(const ModelReadyIdentity& identity) {
  return base::sha256_hex(base::sha256(model_ready_identity_text(identity)));
}

std::string model_ready_cache_text(const ModelReadyCache& cache) {
  base::json::TextWriter out(base::json::Layout::kPretty);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(cache.schema_version);
  out.key("records");
  out.begin_array();
  for (const ModelReadyEvidence& record : cache.records) {
    out.begin_object();
    out.key("cacheKey");
    out.string(record.cache_key);
    out.key("identity");
    write_identity(out, record.identity);
    out.key("activeBackend");
    out.string(record.active_backend);
    out.key("activationMode");
    out.string(backend_activation_mode_word(record.activation_mode));
    out.key("verifiedAtUnixSeconds");
    out.unsigned_integer(record.verified_at_unix_seconds);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take() + "\n";
}

// A file that is missing, is not an object or has another schema version counts as an empty cache.
// Unparsable JSON or a malformed member is an error instead: lookup reports it, and recording
// starts over from an empty cache.
std::expected<ModelReadyCache, std::string> read_model_ready_cache(const fs::path& path) {
  if (!regular_file(path)) return ModelReadyCache{};
  auto bytes = base::read_file_capped(path, kCacheReadLimit);
  if (!bytes) return std::unexpected("failed to read model-ready cache: " + bytes.error().text());
  auto document = base::json::parse(*bytes);
  if (!document) return std::unexpected("failed to parse model-ready cache: " + document.error().text());
  if (!document->is_object()) return ModelReadyCache{};
  auto version = document->find("schemaVersion");
  if (version == document->end() || !version->is_number_integer() || *version != 1) return ModelReadyCache{};
  Decode decode;
  ModelReadyCache cache;
  const Value* records = decode.member(*document, "records");
  if (records && !records->is_array()) decode.failure = "`records` is not an array";
  if (records && records->is_array()) {
    for (const Value& item : *records) {
      ModelReadyEvidence record;
      record.cache_key = decode.text(item, "cacheKey");
      if (const Value* identity = decode.member(item, "identity")) record.identity = decode.identity(*identity);
      record.active_backend = decode.text(item, "activeBackend");
      const std::string mode = decode.text(item, "activationMode");
      // After an earlier failure the mode text may be empty, and looking it up would overwrite the
      // message that names the real cause.
      if (decode.failure.empty()) {
        if (auto known = mode_from_word(mode)) {
          record.activation_mode = *known;
        } else {
          decode.failure = fmt::format("unknown activation mode `{}`", mode);
        }
      }
      record.verified_at_unix_seconds = decode.unsigned_number(item, "verifiedAtUnixSeconds", UINT64_MAX);
      cache.records.push_back(std::move(record));
    }
  }
  // One bad record rejects the file as a whole; the records decoded before it are dropped.
  if (!decode.failure.empty()) return std::unexpected("failed to parse model-ready cache: " + decode.failure);
  return cache;
}

// Collects what must be unchanged for earlier evidence to count. A model file or main runtime
// library that cannot be fingerprinted fails the whole identity. Unchanged files are answered from
// the fingerprint memo, so repeated calls in one process do not read them again.
std::expected<ModelReadyIdentity, std::string> build_model_ready_identity(
    const WirePipelineConfig& pipeline, const MarlquistSettings& settings, const std::string& requested_backend,
    const fs::path& runtime_library, const std::vector<DxgiAdapter>& adapters) {
  ModelReadyIdentity identity;
  // The lower-cased copy serves this comparison alone; the identity stores the caller's spelling,
  // so "CPU" and "cpu" both skip the adapter but hash to different keys.
  std::string lower = requested_backend;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (lower != "cpu") {
    auto found = std::find_if(adapters.begin(), adapters.end(),
                              [&](const DxgiAdapter& a) { return a.device_id == pipeline.directml_device_id; });
    // Without the adapter there is no LUID or driver version to tie the evidence to, so no
    // identity is built for a GPU backend.
    if (found == adapters.end()) {
      return std::unexpected(
          fmt::format("selected adapter {} disappeared before model fingerprinting", pipeline.directml_device_id));
    }
    identity.adapter = AdapterFingerprint{static_cast<std::uint32_t>(found->device_id), found->adapter_luid,
                                          found->driver_version.value_or("unknown")};
  }
  // The order is part of the identity, since the list is compared and hashed in sequence. The
  // optional final projection goes last, and its absence shortens the list, so adding that file
  // later gives a new key.
  std::vector<std::pair<std::string_view, std::string>> models{
      {"pitch", pipeline.pitch_model}, {"embedder", pipeline.embedder_model}, {"rvc", pipeline.rvc_model}};
  if (pipeline.final_proj_path) models.emplace_back("final_projection", *pipeline.final_proj_path);
  for (const auto& [role, file] : models) {
    auto print = fingerprint_model_files(role, file);
    if (!print) return std::unexpected(std::move(print.error()));
    identity.model_files.push_back(std::move(*print));
  }
  identity.app_version = std::string(app_version());
  identity.os_version = read_windows_version().value_or("unknown");
  identity.requested_backend = requested_backend;
  auto runtime = fingerprint_runtime_files(runtime_library);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  identity.runtime_files = std::move(*runtime);
  identity.pitch_type = settings.pitch_type;
  identity.rvc_version = settings.rvc_version;
  identity.model_sample_rate = settings.model_sample_rate;
  identity.model_is_half = settings.model_is_half;
  return identity;
}

// Reading and matching happen before the status is locked, so other users of the status do not
// wait for the disk.
void lookup_model_ready_cache(base::PoisonMutex<ModelReadyCacheStatus>& status, const fs::path& path,
                              const ModelReadyIdentity& identity) {
  ModelReadyCacheStatus outcome;
  auto cache = read_model_ready_cache(path);
  if (!cache) {
    cache_log()->warn("Model-ready cache load failed: {}", cache.error());
    outcome.status = "error";
  } else {
    const std::string key = model_ready_cache_key(identity);
    outcome.status = "miss";
    for (const ModelReadyEvidence& record : cache->records) {
      // The key is taken from the file as it stands, not recomputed, so the full identity is
      // compared too. A record whose driver version was edited but which kept its old key is
      // passed over.
      if (record.cache_key != key || record.identity != identity) continue;
      outcome = ModelReadyCacheStatus{"hit", true, record.active_backend, record.activation_mode,
                                      record.verified_at_unix_seconds};
      break;
    }
  }
  auto held = status.lock();
  // A poisoned lock is taken over rather than refused: the status is replaced as a whole, so
  // nothing left by the earlier holder remains.
  auto guard = held ? std::move(*held) : std::move(held.error()).into_guard();
  *guard = std::move(outcome);
}

// Reads the file afresh instead of relying on an earlier lookup, so records of other identities on
// disk are carried over. When the file cannot be read, the new record becomes the sole one.
void record_model_ready_evidence(base::PoisonMutex<ModelReadyCacheStatus>& status, const fs::path& path,
                                 const base::Clock& clock, const ModelReadyIdentity& identity,
                                 const std::string& active_backend, BackendActivationMode mode) {
  auto cache = read_model_ready_cache(path);
  if (!cache) {
    cache_log()->warn("Replacing unreadable model-ready cache: {}", cache.error());
    cache = ModelReadyCache{};
  }
  // A clock set before 1970 gives 0 instead of wrapping to a huge number; otherwise fractions are
  // cut, so 1700000000.9 seconds is stored as 1700000000.
  const auto since = clock.now_wall().time_since_epoch();
  const std::uint64_t now =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const std::string key = model_ready_cache_key(identity);
  std::erase_if(cache->records, [&](const ModelReadyEvidence& record) { return record.cache_key == key; });
  cache->records.push_back(ModelReadyEvidence{key, identity, active_backend, mode, now});
  // Newest first, so the trim below drops the oldest. Sorting, rather than inserting at the front,
  // copes with a clock that moved back: 300 and 100 on disk plus a new 200 become 300, 200, 100.
  // Equal times keep their order.
  std::stable_sort(cache->records.begin(), cache->records.end(),
                   [](const ModelReadyEvidence& a, const ModelReadyEvidence& b) {
                     return a.verified_at_unix_seconds > b.verified_at_unix_seconds;
                   });
  if (cache->records.size() > kModelReadyCacheRecords) cache->records.resize(kModelReadyCacheRecords);
  cache->schema_version = 1;
  // On a failed write the status stays as it was, so "recorded" is published after the file has
  // been replaced.
  if (auto written = write_cache(path, *cache); !written) {
    cache_log()->warn("Model-ready cache save failed: {}", written.error());
    return;
  }
  auto held = status.lock();
  auto guard = held ? std::move(*held) : std::move(held.error()).into_guard();
  *guard = ModelReadyCacheStatus{"recorded", true, active_backend, mode, now};
}

}  // namespace kivo::app
