/*
 * Manages what speech synthesis keeps on disk and in memory: the folders, the installed models,
 * the loaded engine and the running downloads. The folder functions build on each other, from
 * tts_data_dir to tts_model_dir, and each call creates what is absent, so callers need no setup
 * step. The model list joins catalogue entries with what is found on disk and with the last choice
 * from the settings. The engine cache and the download registry are single objects for the
 * process, each guarded by its own mutex.
 */
#include "app/speech/tts/tts_store.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>

#include "app/base/config/app_config.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreLogTarget = "app.tts";

std::string error_text(const std::error_code& error) { return platform::system_error_text(error.value()); }

void write_optional_text(base::json::TextWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

// The installed state, the byte count and the folder come from the caller's look at the disk;
// everything else is copied from the catalogue entry. Optional values are written as null, so each
// key is present in every entry.
void write_model(base::json::TextWriter& out, const tts::TtsModelSpec& model, bool installed, std::uint64_t bytes,
                 const std::optional<fs::path>& folder) {
  out.begin_object();
  out.key("id");
  out.string(model.id);
  out.key("name");
  out.string(model.name);
  out.key("tagline");
  out.string(model.tagline);
  out.key("developer");
  out.string(model.developer);
  out.key("license");
  out.string(model.license);
  out.key("huggingFaceRepo");
  out.string(model.huggingFaceRepo);
  out.key("huggingFaceRevision");
  out.string(model.huggingFaceRevision);
  out.key("engine");
  out.string(tts::to_string(model.engine));
  out.key("tier");
  out.string(tts::to_string(model.tier));
  out.key("tierLabel");
  out.string(model.tierLabel);
  out.key("downloadMb");
  out.unsigned_integer(model.downloadMb);
  out.key("sampleRateHz");
  out.unsigned_integer(model.sampleRateHz);
  out.key("qualityRank");
  out.unsigned_integer(model.qualityRank);
  out.key("languages");
  out.begin_array();
  for (const std::string& language : model.languages) out.string(language);
  out.end_array();
  out.key("description");
  out.string(model.description);
  out.key("artifacts");
  out.begin_array();
  for (const tts::TtsArtifact& artifact : model.artifacts) {
    out.begin_object();
    out.key("filename");
    out.string(artifact.filename);
    out.key("url");
    out.string(artifact.url);
    out.key("sizeBytes");
    out.unsigned_integer(artifact.sizeBytes);
    out.key("sha256");
    out.string(artifact.sha256);
    out.key("kind");
    out.string(artifact.kind);
    out.end_object();
  }
  out.end_array();
  out.key("voices");
  out.begin_array();
  for (const tts::TtsVoiceSpec& voice : model.voices) {
    out.begin_object();
    out.key("id");
    out.string(voice.id);
    out.key("label");
    out.string(voice.label);
    out.key("gender");
    out.string(voice.gender);
    out.key("language");
    out.string(voice.language);
    out.key("file");
    write_optional_text(out, voice.file);
    out.key("sizeBytes");
    if (voice.sizeBytes) {
      out.unsigned_integer(*voice.sizeBytes);
    } else {
      out.null();
    }
    out.key("sha256");
    write_optional_text(out, voice.sha256);
    out.key("url");
    write_optional_text(out, voice.url);
    out.end_object();
  }
  out.end_array();
  out.key("defaultVoiceId");
  out.string(model.defaultVoiceId);
  out.key("defaultF0Hz");
  out.f32(model.defaultF0Hz);
  out.key("recommended");
  out.boolean(model.recommended);
  out.key("installed");
  out.boolean(installed);
  out.key("installedBytes");
  out.unsigned_integer(bytes);
  // Where the model's files belong; a model placed there by hand is listed as installed.
  out.key("modelDir");
  if (folder) {
    // A Linux path may hold bytes that are not UTF-8, while JSON text must be valid, so the path
    // is converted for display.
    out.string(base::unicode::to_valid_utf8(folder->string()));
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace

// The id becomes a folder name, so this check keeps it to a single component: "kokoro-fp32"
// passes, while "../x" fails at its first character because "." and "/" are not allowed. The
// explicit ranges do not depend on the locale.
bool is_valid_tts_model_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Runs its folder creation on every call, so even a caller that only wants to read brings the
// folders into being. It returns the parent of both subfolders, and only after both creations
// succeeded.
std::expected<fs::path, std::string> tts_data_dir(const platform::Paths& paths) {
  const auto app_data = paths.roaming_data_dir();
  if (!app_data) {
    return std::unexpected(
        std::string("Failed to get app data dir: neither XDG_DATA_HOME nor HOME names an absolute folder"));
  }
  const fs::path folder = *app_data / "tts";
  std::error_code error;
  base::create_own_folders(folder / "models", error);
  if (error) return std::unexpected("Failed to create TTS models folder: " + error_text(error));
  base::create_own_folders(folder / "outputs", error);
  if (error) return std::unexpected("Failed to create TTS output folder: " + error_text(error));
  return folder;
}

std::expected<fs::path, std::string> tts_outputs_dir(const platform::Paths& paths) {
  auto folder = tts_data_dir(paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / "outputs";
}

std::expected<fs::path, std::string> tts_model_dir(const platform::Paths& paths, std::string_view model_id) {
  // Must come before the id is joined to a path. It checks the form only: a well-formed id that is
  // in no catalogue still gets a folder.
  if (!is_valid_tts_model_id(model_id)) return std::unexpected(std::string(kUnknownTtsModelText));
  auto data = tts_data_dir(paths);
  if (!data) return std::unexpected(std::move(data.error()));
  const fs::path folder = *data / "models" / std::string(model_id);
  std::error_code error;
  base::create_own_folders(folder, error);
  if (error) return std::unexpected("Failed to create model folder: " + error_text(error));
  return folder;
}

// Counts the model's artifacts and not the separate files of its voices. One missing artifact
// gives 0 instead of a partial sum, so a half-finished download does not look like a size; a model
// without artifacts gives 0 too.
std::uint64_t installed_tts_bytes(const tts::TtsModelSpec& model_entry, const fs::path& folder) {
  std::uint64_t total = 0;
  for (const tts::TtsArtifact& artifact : model_entry.artifacts) {
    struct stat info {};
    if (::stat((folder / artifact.filename).c_str(), &info) != 0) return 0;
    total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

std::string tts_list_models_json(const platform::Paths& paths, std::span<const tts::TtsModelSpec> catalogue) {
  // Read once before the loop, so both last choices in the reply come from the same state of the
  // settings.
  const AppConfig config = read_app_config_locked(paths);
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("models");
  out.begin_array();
  for (const tts::TtsModelSpec& model : catalogue) {
    bool installed = false;
    std::uint64_t bytes = 0;
    std::optional<fs::path> placed;
    // When the folder cannot be had, the model is still listed, with installed false, 0 bytes and
    // a null modelDir. One bad entry therefore does not fail the whole list.
    if (auto folder = tts_model_dir(paths, model.id)) {
      installed = tts::is_tts_model_installed(model, *folder);
      bytes = installed_tts_bytes(model, *folder);
      placed = *folder;
    }
    write_model(out, model, installed, bytes, placed);
  }
  out.end_array();
  out.key("lastModelId");
  write_optional_text(out, config.tts.last_model_id);
  out.key("lastVoiceId");
  write_optional_text(out, config.tts.last_voice_id);
  out.key("defaultModelId");
  out.string(kDefaultTtsModelId);
  out.end_object();
  return out.take();
}

// Built on the first call and shared from then on. tts_delete_model uses it by default, and its
// parameter lets a caller pass another cache.
TtsEngineCache& tts_engine_cache() {
  static TtsEngineCache cache;
  return cache;
}

// Destroys the engine in place and does nothing when none is loaded. It does not lock, because
// tts_delete_model calls it with the mutex already held.
void release_cached_tts_engine(TtsEngineCache& cache) { cache.engine.reset(); }

std::expected<void, std::string> tts_delete_model(const platform::Paths& paths, std::string_view model_id,
                                                  TtsEngineCache& cache) {
  // This call creates the folder if it is absent, so deleting a model that was never installed
  // makes an empty folder, removes it and succeeds.
  auto folder = tts_model_dir(paths, model_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  struct stat info {};
  // lstat looks at the entry itself, so a link whose target is gone is still found. remove_all
  // does not follow links either: a linked model folder loses the link and not the files behind
  // it.
  if (::lstat(folder->c_str(), &info) == 0) {
    std::error_code error;
    fs::remove_all(*folder, error);
    if (error) return std::unexpected("Failed to delete TTS model: " + error_text(error));
  }
  // Taken only after the files are gone, so the disk work does not hold up users of the cache. If
  // the removal failed, the function has already returned and the engine stays loaded.
  std::lock_guard lock(cache.mutex);
  // An engine loaded for another model is left alone.
  if (cache.engine && cache.engine->model_id == model_id) release_cached_tts_engine(cache);
  return {};
}

// The test and the insert happen under one lock, so of two callers starting the same model one
// gets the flag and the other gets null. The caller with the flag must call end on every way out,
// or the id stays taken. Shared ownership keeps the flag alive for the download even after its
// entry is erased.
std::shared_ptr<std::atomic<bool>> TtsDownloadRegistry::begin(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  if (running_.contains(model_id)) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  running_.emplace(model_id, flag);
  return flag;
}

// Erasing an id that is not there does nothing. A caller that got null from begin must not call
// this, because it would remove the entry of the download that is running.
void TtsDownloadRegistry::end(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  running_.erase(model_id);
}

bool TtsDownloadRegistry::cancel(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  const auto found = running_.find(model_id);
  if (found == running_.end()) return false;
  // Only raises the flag; the download has to read it and stop by itself. The entry stays until
  // end, so running still answers true and begin still refuses this id in the meantime.
  found->second->store(true);
  base::logger(kStoreLogTarget)->info("Cancelled TTS download for {}", model_id);
  return true;
}

// The answer can be out of date as soon as the lock is released. To claim an id, rely on the
// result of begin.
bool TtsDownloadRegistry::running(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  return running_.contains(model_id);
}

// One registry for the process, built on the first call, so a cancel finds downloads that were
// started elsewhere.
TtsDownloadRegistry& tts_download_registry() {
  static TtsDownloadRegistry registry;
  return registry;
}

}  // namespace kivo::app
