/*
 * Finds, reports and downloads the model files the AI engine needs. Each command passes through
 * bind_blocking, which builds a ModelDownloadEnvironment and runs the work on the blocking pool.
 * The two download paths hold MODEL_DOWNLOAD_LOCK, look for missing files, refuse early when a
 * file has no source, and hand the rest to download_core_model_batch. That function tries the
 * mirror before the hub and gives a file its final name only after its download succeeded. The
 * status path only reads and takes no lock.
 */
#include "app/inference/core_models/core_models.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The boolean marks the rows needed by default. The CREPE row is false, so its absence neither
// clears `ready` nor adds to the download size, and it is fetched only through
// ensure_selected_pitch_model. The last column is a pointer to a DownloadSources member, so the
// digest is read from the environment at the time of the download and not fixed in the table.
constexpr std::array<CoreModel, 3> kCoreModels{{
    {kContentVecModelFile.filename, "ContentVec Embedder", kContentVecModelFile.size_bytes, true, "/models/core/contentvec.onnx",
     "weights_gpl/resolve/main/content-vec/contentvec-f.onnx", &DownloadSources::contentvec_sha256},
    {kRmvpeModelFile.filename, "RMVPE Pitch Extractor", kRmvpeModelFile.size_bytes, true, "/models/core/rmvpe.onnx",
     "weights_gpl/resolve/main/rmvpe/rmvpe_20231006.onnx", &DownloadSources::rmvpe_sha256},
    {kCrepeModelFile.filename, "CREPE Pitch Extractor", kCrepeModelFile.size_bytes, false, "/models/core/crepe_full.onnx",
     "weights/resolve/main/crepe/onnx/full.onnx", &DownloadSources::crepe_sha256},
}};

constexpr std::string_view kRejectedSource = "[DOWNLOAD_REJECTED] Core model source is not an approved origin.";

std::shared_ptr<spdlog::logger> core_models_log() { return base::logger("app.core_models"); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding, so it cannot wrap itself. With a = max - 10 and b = 20,
  // max - b is max - 20, which is below a, so the result is max rather than the wrapped value 9.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The URL when it lies under the approved prefix with a rest that is not empty and holds neither
// ".." nor "?"; none otherwise.
std::optional<std::string> vetted(const std::optional<std::string>& prefix, std::string_view rest) {
  // A ".." could lead out of the approved folder and a "?" would start a query, so "a/../b.onnx"
  // yields no URL at all instead of a corrected one.
  if (!prefix || rest.empty() || rest.find("..") != std::string_view::npos ||
      rest.find('?') != std::string_view::npos) {
    return std::nullopt;
  }
  return *prefix + std::string(rest);
}

// Gives no URL when the source has no configured origin. Callers take that as "skip this source",
// so a build can carry the mirror, the hub, both or neither.
std::optional<std::string> source_url(CoreModelSource source, const CoreModel& model, const DownloadSources& sources) {
  if (source == CoreModelSource::kMirror) {
    const auto origin = sources.cdn_origin();
    if (!origin) return std::nullopt;
    constexpr std::string_view kMirrorFolder = "/models/core/";
    if (!model.mirror_path.starts_with(kMirrorFolder)) return std::nullopt;
    // The folder becomes part of the prefix and only the remainder is vetted:
    // "/models/core/rmvpe.onnx" leaves "rmvpe.onnx". A row outside that folder was turned away
    // above.
    return vetted(*origin + std::string(kMirrorFolder), model.mirror_path.substr(kMirrorFolder.size()));
  }
  const auto origin = sources.hub_origin();
  // An empty publisher counts as no source, since the address would otherwise contain an empty
  // path segment.
  if (!origin || sources.hub_publisher.empty()) return std::nullopt;
  return vetted(*origin + "/" + sources.hub_publisher + "/", model.hub_path);
}

// "[CODE][DOWNLOAD_SOURCE=name] sentence", or "[DOWNLOAD_SOURCE=name] text" for a text without a code.
std::string tagged_failure(std::string_view failure, CoreModelSource source) {
  const std::string tag = fmt::format("[DOWNLOAD_SOURCE={}]", core_model_source_text(source));
  // The code stays at the front and the source goes right behind it: "[DOWNLOAD_DISK_FULL] text"
  // from the mirror becomes "[DOWNLOAD_DISK_FULL][DOWNLOAD_SOURCE=mirror] text". An opening
  // bracket that is never closed is treated as plain text.
  if (!failure.empty() && failure.front() == '[') {
    const auto close = failure.find(']');
    if (close != std::string_view::npos) {
      return fmt::format("[{}]{}{}", failure.substr(1, close - 1), tag, failure.substr(close + 1));
    }
  }
  return fmt::format("{} {}", tag, failure);
}

std::optional<fs::path> running_executable_dir() {
  std::error_code error;
  // On Linux this link names the running program's file. If it cannot be read, the search for
  // models goes on without an executable folder.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

// Whether a row can be fetched from some source: a vetted URL and, for a row with a digest slot,
// a pinned digest.
bool has_download_source(const CoreModel& model, const DownloadSources& sources) {
  // A null member pointer means that the row has no digest slot and needs none. A slot without a
  // usable digest rules the row out even when a URL exists, so no file is fetched that could not
  // be compared with its digest.
  if (model.sha256 != nullptr && !pinned_digest(sources.*model.sha256)) return false;
  return source_url(CoreModelSource::kMirror, model, sources) || source_url(CoreModelSource::kHuggingface, model, sources);
}

// The refusal for missing rows no source can serve: which files, and the folder they belong in.
std::string core_models_not_set_up(std::span<const CoreModel* const> missing, const fs::path& folder) {
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names give "a and b", three give "a, b and c"; a single name gets no separator.
    if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
    names += missing[i]->filename;
  }
  return download_not_set_up_text(
      fmt::format("The AI engine file{} {}", missing.size() == 1 ? "" : "s", names),
      fmt::format("Place {} in {} (or in the folder KIVORVC_MODELS_DIR names).", missing.size() == 1 ? "it" : "them",
                  base::unicode::to_valid_utf8(folder.string())));
}

// The refusal when some of `missing` has no source; none when every one can be fetched.
std::optional<std::string> refusal_without_source(std::span<const CoreModel* const> missing,
                                                  const ModelDownloadEnvironment& env, const fs::path& folder) {
  // One row without a source refuses the whole batch, and the text names every missing file. The
  // user is told about all of them at once instead of after a partial download.
  for (const CoreModel* model : missing) {
    if (!has_download_source(*model, env.sources)) return core_models_not_set_up(missing, folder);
  }
  return std::nullopt;
}

// Whether the folder the voices load the core models from holds every one of `models`.
bool loaded_folder_holds(const ModelDownloadEnvironment& env, std::span<const CoreModel* const> models) {
  // This folder can differ from the app's own models folder, because the search also takes in
  // KIVORVC_MODELS_DIR and the executable's folder. Files placed there by hand therefore spare a
  // download.
  const std::optional<fs::path> folder = core_models_folder(env);
  if (!folder) return false;
  for (const CoreModel* model : models) {
    if (!is_core_model_present(*folder, *model)) return false;
  }
  return true;
}

// Called only after the check for missing files and sources, so a refused or needless download
// creates no folder.
std::expected<fs::path, std::string> prepared_models_dir(const ModelDownloadEnvironment& env) {
  auto folder = app_models_dir(env.paths);
  if (!folder) return folder;
  std::error_code error;
  base::create_own_folders(*folder, error);
  if (error) return std::unexpected("Failed to create models directory: " + error.message());
  return folder;
}

using BlockingBody = std::function<commands::Outcome(const ModelDownloadEnvironment&, PipelineSettings*)>;

// Runs `body` on the blocking pool with the command's environment and answers with its outcome.
void bind_blocking(std::string_view command, const commands::CommandContext& context, commands::Invocation&& call,
                   BlockingBody body) {
  commands::run_task(
      command, context, std::move(call),
      [body = std::move(body)](commands::TaskReply reply, const commands::AppHandle& handle) {
        // The environment is shared because the pool may run the body after this lambda has
        // returned; the job's copy of the pointer keeps it alive until then.
        auto env = std::make_shared<ModelDownloadEnvironment>(model_download_environment(handle));
        // May be null when the state was never registered, so a body that uses it has to test it
        // first.
        PipelineSettings* pipeline = handle.try_state<PipelineSettings>();
        reply.runtime().spawn_blocking(
            [env, pipeline, body] { return body(*env, pipeline); },
            [reply](std::expected<commands::Outcome, base::JobEnded> outcome) {
              // This is the case where the job gave no outcome of its own; a failure found by the
              // body arrives as an ordinary outcome below.
              if (!outcome) return reply(commands::fail("The model download stopped unexpectedly."));
              reply(*outcome);
            });
      },
      commands::Handle{});
}

}  // namespace

// The rows have static storage, so pointers to them, such as those in the missing lists, stay
// valid for the whole run.
const std::span<const CoreModel> CORE_MODELS{kCoreModels};

std::string_view core_model_source_text(CoreModelSource source) {
  return source == CoreModelSource::kMirror ? "mirror" : "huggingface";
}

// Collects all that the download code takes from outside: folders, sources, free space, events and
// the model probe. The functions below work from this object, so different folders or services can
// be put in without touching them.
ModelDownloadEnvironment model_download_environment(const commands::AppHandle& handle) {
  const platform::Paths* paths = handle.try_state<platform::Paths>();
  ModelDownloadEnvironment env{paths != nullptr ? *paths : platform::Paths::from_process()};
  env.sources = download_sources_from_build();
  env.executable_dir = running_executable_dir();
  // A variable that is set but empty counts as not set; otherwise an empty path would join the
  // folder search.
  if (const char* named = std::getenv("KIVORVC_MODELS_DIR"); named != nullptr && *named != '\0') {
    env.models_dir_variable = fs::path(named);
  }
  if (platform::shell::App* app = handle.app()) {
    env.services.emit = [app](std::string event, json::Value payload) { app->emit(std::move(event), std::move(payload)); };
  }
  env.probe = [](const std::string& model_path) -> std::expected<core::WorkerModelInfo, std::string> {
    return probe_model_via_worker(probe_runtime_resolver(), model_path, WorkerSpawnOptions{});
  };
  // Runs last, so the adjustment sees the finished environment and can replace any field set
  // above.
  if (const auto* setup = handle.try_state<ModelDownloadSetup>(); setup != nullptr && setup->adjust) {
    setup->adjust(env);
  }
  return env;
}

// `sufficient` has three outcomes. Nothing to download is true even when the free space is
// unknown, unknown space otherwise leaves it empty, and known space is compared with the size plus
// the reserve. With 100 bytes to fetch, exactly 100 plus the reserve is enough and one byte less
// is not.
DownloadCapacity download_capacity_for(std::uint64_t bytes, std::optional<std::uint64_t> available) {
  DownloadCapacity capacity;
  capacity.available_bytes = available;
  if (bytes == 0) {
    capacity.sufficient = true;
    return capacity;
  }
  capacity.required_bytes = saturating_add(bytes, kDownloadReserveBytes);
  if (available) capacity.sufficient = *available >= capacity.required_bytes;
  return capacity;
}

void serialize_download_capacity(json::TextWriter& out, const DownloadCapacity& capacity) {
  out.key("downloadCapacity");
  out.begin_object();
  out.key("requiredBytes");
  out.unsigned_integer(capacity.required_bytes);
  out.key("availableBytes");
  if (capacity.available_bytes) {
    out.unsigned_integer(*capacity.available_bytes);
  } else {
    out.null();
  }
  out.key("reserveBytes");
  out.unsigned_integer(capacity.reserve_bytes);
  out.key("sufficient");
  // Null tells the reader that the free space could not be found out, which is not the same as too
  // little.
  if (capacity.sufficient) {
    out.boolean(*capacity.sufficient);
  } else {
    out.null();
  }
  out.end_object();
}

std::string CoreModelsStatus::serialize() const {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("ready");
  out.boolean(ready);
  out.key("modelsDir");
  // A folder name on Linux can hold any bytes, so it is turned into valid UTF-8 before it goes
  // into the JSON text.
  out.string(base::unicode::to_valid_utf8(models_dir.string()));
  out.key("models");
  out.begin_array();
  for (const CoreModelStatus& status : models) {
    out.begin_object();
    out.key("filename");
    out.string(status.model->filename);
    out.key("description");
    out.string(status.model->description);
    out.key("expectedSize");
    out.unsigned_integer(status.model->expected_size);
    out.key("requiredByDefault");
    out.boolean(status.model->required_by_default);
    out.key("exists");
    out.boolean(status.exists);
    out.key("actualSize");
    // The actual size is reported even when `exists` is false, so a file of the wrong size can be
    // told from a missing one.
    if (status.actual_size) {
      out.unsigned_integer(*status.actual_size);
    } else {
      out.null();
    }
    out.end_object();
  }
  out.end_array();
  out.key("totalDownloadSize");
  out.unsigned_integer(total_download_size);
  serialize_download_capacity(out, download_capacity);
  out.end_object();
  return out.take();
}

// Only works out the path and creates nothing; prepared_models_dir does that when a download is
// about to start.
std::expected<fs::path, std::string> app_models_dir(const platform::Paths& paths) {
  const auto roaming = paths.roaming_data_dir();
  if (!roaming) return std::unexpected(std::string("Failed to get app data dir: no data folder could be found"));
  return *roaming / "models";
}

bool is_core_model_present(const fs::path& folder, const CoreModel& model) {
  return holds_core_model_file(folder, CoreModelFile{model.filename, model.expected_size});
}

// Hands the default rows to the search as the files a folder has to hold. Rows that are not needed
// by default are left out, so a folder without CREPE is not passed over for that.
std::optional<fs::path> core_models_folder(const ModelDownloadEnvironment& env) {
  std::vector<CoreModelFile> required;
  for (const CoreModel& model : env.core_models) {
    if (model.required_by_default) required.push_back({model.filename, model.expected_size});
  }
  ModelsDirSearch search = process_models_dir_search(env.paths);
  // Values in the environment replace the process's own only when they are set, so an unset field
  // leaves the normal search as it was.
  if (env.models_dir_variable) search.models_dir_variable = env.models_dir_variable->string();
  if (env.executable_dir) search.executable_dir = env.executable_dir;
  search.required = required;
  return find_models_dir(search);
}

// The result points into `table`, which must outlive it. Only default rows are looked at, so an
// absent CREPE file is never listed here.
std::vector<const CoreModel*> missing_default_models(const fs::path& folder, std::span<const CoreModel> table) {
  std::vector<const CoreModel*> missing;
  for (const CoreModel& model : table) {
    if (model.required_by_default && !is_core_model_present(folder, model)) missing.push_back(&model);
  }
  return missing;
}

std::expected<CoreModelsStatus, std::string> collect_core_models_status(const ModelDownloadEnvironment& env) {
  auto app_folder = app_models_dir(env.paths);
  if (!app_folder) return std::unexpected(app_folder.error());
  // When no folder holds the models, the status describes the app's own folder, which is also
  // where a download would put them.
  const fs::path folder = core_models_folder(env).value_or(*app_folder);

  CoreModelsStatus status;
  status.models_dir = folder;
  for (const CoreModel& model : env.core_models) {
    CoreModelStatus row{&model, false, std::nullopt};
    std::error_code error;
    const fs::path path = folder / model.filename;
    // fs::status follows links, so a link is judged by its target. An entry that cannot be
    // examined leaves the row without a size.
    const auto file_status = fs::status(path, error);
    if (!error && fs::exists(file_status)) {
      // Something that is not a regular file, such as a folder of that name, is shown with size 0
      // and can never count as existing.
      const auto size = fs::is_regular_file(file_status) ? fs::file_size(path, error) : std::uintmax_t{0};
      if (!error) row.actual_size = size;
    }
    // Only the exact size counts: a download cut short has an actual size but does not exist in
    // this sense, and its full size goes into the total.
    row.exists = row.actual_size && fs::is_regular_file(file_status) && *row.actual_size == model.expected_size;
    if (model.required_by_default && !row.exists) {
      status.total_download_size = saturating_add(status.total_download_size, model.expected_size);
      // The flag is only ever turned off here, so one missing default model settles it whatever
      // the later rows say.
      status.ready = false;
    }
    status.models.push_back(row);
  }
  const auto available =
      env.services.free_space ? env.services.free_space(folder) : available_disk_space_for(folder);
  // Only missing default models count, so with all of them in place the total is 0 and the
  // capacity is sufficient even when the free space is unknown.
  status.download_capacity = download_capacity_for(status.total_download_size, available);
  return status;
}

// Downloads the files in order and stops at the first that no source delivers; files finished
// before that stay in place. The folder must already exist. The answer is empty for an empty
// batch, the hub when at least one file came from there, and the mirror otherwise.
std::expected<std::optional<CoreModelSource>, std::string> download_core_model_batch(
    std::span<const CoreModel* const> models, const ModelDownloadEnvironment& env, const fs::path& folder) {
  const std::size_t n = models.size();
  if (n == 0) return std::optional<CoreModelSource>{};

  std::uint64_t total = 0;
  for (const CoreModel* model : models) total = saturating_add(total, model->expected_size);
  const auto available = env.services.free_space ? env.services.free_space(folder) : available_disk_space_for(folder);
  const std::uint64_t required = saturating_add(total, kDownloadReserveBytes);
  // The space for the whole batch is checked before the first request, so a disk with room for one
  // of two files is refused at once and not halfway through. Unknown free space lets the download
  // begin.
  if (available && total != 0 && *available < required) {
    const std::string detail =
        fmt::format("{} bytes available; {} required for all missing models", *available, required);
    core_models_log()->warn("Aggregate model download storage preflight failed: {}", detail);
    return std::unexpected(fmt::format("[DOWNLOAD_DISK_FULL] {}", download_error_message(DownloadFailureKind::DiskFull,
                                                                                         "The AI engine", detail)));
  }

  // One client serves all files and both sources of the batch.
  auto client = download_http_client(env.services);
  if (!client) return std::unexpected(client.error());

  bool from_hub = false;
  for (std::size_t i = 0; i < n; ++i) {
    const CoreModel& model = *models[i];
    const fs::path final_path = folder / model.filename;
    // The partial file sits in the same folder as the final one, so the rename below stays on one
    // file system, and an interrupted download never bears the name the engine loads.
    const fs::path temporary = folder / (std::string(model.filename) + ".downloading");
    core_models_log()->info("Downloading {} ({}/{})", model.description, i + 1, n);

    std::optional<CoreModelSource> served;
    // Declared inside the loop over the models, so a failure is always reported for the file it
    // belongs to.
    std::optional<std::pair<CoreModelSource, std::string>> last_failure;
    for (const CoreModelSource source : {CoreModelSource::kMirror, CoreModelSource::kHuggingface}) {
      const auto url = source_url(source, model, env.sources);
      if (!url) {
        // A source this build has no address for keeps the failure of one that was tried.
        if (!last_failure) last_failure.emplace(source, std::string(kRejectedSource));
        continue;
      }
      // A row with a digest slot passes its pinned digest along; a row without one is checked
      // against the expected size alone. The progress counts files from 1, so the second of three
      // reports 2 of 3.
      auto done = download_file_with_progress(
          env.services, *client,
          DownloadRequest{.url = *url,
                          .temporary_path = temporary,
                          .display_name = std::string(model.description),
                          .expected_size = model.expected_size,
                          .expected_sha256 = model.sha256 != nullptr ? pinned_digest(env.sources.*model.sha256)
                                                                     : std::nullopt,
                          .progress = ModelSetProgress{static_cast<std::uint32_t>(i + 1),
                                                       static_cast<std::uint32_t>(n)},
                          .progress_step_percent = 1.0f});
      if (done) {
        served = source;
        break;
      }
      last_failure.emplace(source, done.error());
      const std::string& text = done.error();
      // A full disk, unusable storage or a cancel would stop the second source in the same way, so
      // it is not tried. The match is on the message text, so these strings must stay equal to the
      // ones the downloader returns.
      if (text.find("[DOWNLOAD_DISK_FULL]") != std::string::npos ||
          text.find("[DOWNLOAD_STORAGE_UNAVAILABLE]") != std::string::npos || text == "Download cancelled") {
        break;
      }
      core_models_log()->warn("Core model source {} failed; trying the next source", core_model_source_text(source));
    }
    // `last_failure` is set on every path that leaves `served` empty: the first source without a
    // URL records a rejection, and each failed download records its own error.
    if (!served) return std::unexpected(tagged_failure(last_failure->second, last_failure->first));
    if (*served == CoreModelSource::kHuggingface) from_hub = true;

    std::error_code error;
    (void)fs::symlink_status(final_path, error);
    // symlink_status looks at the entry itself, so a link whose target is gone is found and
    // removed as well. This happens only after the new file has arrived, so a failed download
    // leaves the old entry alone.
    if (!error && fs::exists(fs::symlink_status(final_path, error))) {
      fs::remove(final_path, error);
      if (error) return std::unexpected(fmt::format("Failed to replace invalid {}: {}", model.filename, error.message()));
    }
    // Looking up a missing entry can leave an error code behind, which is normal for a first
    // download and must not be taken for a failure of the rename.
    error.clear();
    fs::rename(temporary, final_path, error);
    if (error) return std::unexpected(fmt::format("Failed to finalize {}: {}", model.filename, error.message()));
    core_models_log()->info("Downloaded {} ({:.1f} MB)", model.filename,
                static_cast<double>(model.expected_size) / 1'048'576.0);
  }
  // One file from the hub is enough to name the hub: with the first of two from the mirror and the
  // second from the hub, the answer is the hub.
  return from_hub ? CoreModelSource::kHuggingface : CoreModelSource::kMirror;
}

std::expected<std::optional<CoreModelSource>, std::string> download_models(const ModelDownloadEnvironment& env) {
  // Held from the check to the last rename. A second request waits here, then finds the files in
  // place and downloads nothing, and two downloads never write to the same temporary file.
  std::lock_guard lock(MODEL_DOWNLOAD_LOCK);
  const auto planned = app_models_dir(env.paths);
  if (!planned) return std::unexpected(planned.error());
  const auto missing = missing_default_models(*planned, env.core_models);
  // Files missing from the app's folder are no reason to download when the folder the voices load
  // from already holds them. The empty answer means that nothing was fetched.
  if (missing.empty() || loaded_folder_holds(env, missing)) {
    core_models_log()->info("All default models already downloaded");
    return std::optional<CoreModelSource>{};
  }
  // Comes before the folder is created and before any request, so a build without sources leaves
  // no trace on disk.
  if (auto refusal = refusal_without_source(missing, env, *planned)) {
    core_models_log()->info("Core models missing and no download source in this build");
    return std::unexpected(std::move(*refusal));
  }
  auto folder = prepared_models_dir(env);
  if (!folder) return std::unexpected(folder.error());
  auto source = download_core_model_batch(missing, env, *folder);
  if (!source) return source;
  core_models_log()->info("All default models downloaded successfully");
  return source;
}

// Makes sure of the one pitch model the setting calls for, which may be a row the default download
// leaves out. It follows the same steps as download_models with a batch of one.
std::expected<void, std::string> ensure_selected_pitch_model(const ModelDownloadEnvironment& env,
                                                             std::string_view pitch_type) {
  // Compares without regard to ASCII case, so "Crepe" and "CREPE" match. Any other text, the empty
  // one included, falls back to the RMVPE model.
  const bool crepe = pitch_type.size() == 5 && [&] {
    for (std::size_t i = 0; i < 5; ++i) {
      const char c = pitch_type[i] >= 'A' && pitch_type[i] <= 'Z' ? static_cast<char>(pitch_type[i] + 32) : pitch_type[i];
      if (c != "crepe"[i]) return false;
    }
    return true;
  }();
  const std::string_view wanted = crepe ? "crepe_full.onnx" : "rmvpe.onnx";
  const CoreModel* selected = nullptr;
  for (const CoreModel& model : env.core_models) {
    if (model.filename == wanted) selected = &model;
  }
  // The table comes from the environment and need not hold the wanted row, so this is reported
  // before the lock is taken.
  if (selected == nullptr) return std::unexpected(fmt::format("{} is not a core model", wanted));

  std::lock_guard lock(MODEL_DOWNLOAD_LOCK);
  const auto planned = app_models_dir(env.paths);
  if (!planned) return std::unexpected(planned.error());
  const std::array<const CoreModel*, 1> batch{selected};
  // Either folder will do: the app's own or the one the voices load from.
  if (is_core_model_present(*planned, *selected) || loaded_folder_holds(env, batch)) return {};
  if (auto refusal = refusal_without_source(batch, env, *planned)) return std::unexpected(std::move(*refusal));
  auto folder = prepared_models_dir(env);
  if (!folder) return std::unexpected(folder.error());
  auto done = download_core_model_batch(batch, env, *folder);
  if (!done) return std::unexpected(done.error());
  return {};
}

void register_core_models_commands(commands::CommandRegistry& registry) {
  registry.bind("check_models_status", [](const commands::CommandContext& context, commands::Invocation&& call) {
    bind_blocking("check_models_status", context, std::move(call),
                  [](const ModelDownloadEnvironment& env, PipelineSettings*) -> commands::Outcome {
                    auto status = collect_core_models_status(env);
                    if (!status) return commands::fail(status.error());
                    return commands::Reply::text(status->serialize());
                  });
  });
  registry.bind("download_models", [](const commands::CommandContext& context, commands::Invocation&& call) {
    bind_blocking("download_models", context, std::move(call),
                  [](const ModelDownloadEnvironment& env, PipelineSettings*) -> commands::Outcome {
                    auto source = download_models(env);
                    if (!source) return commands::fail(source.error());
                    json::Value reply = json::Value::object();
                    // Null tells the window that all default models were already there and no
                    // source was used.
                    reply["downloadSource"] =
                        *source ? json::Value(std::string(core_model_source_text(**source))) : json::Value(nullptr);
                    return commands::Reply(std::move(reply));
                  });
  });
  registry.bind("ensure_selected_pitch_model", [](const commands::CommandContext& context, commands::Invocation&& call) {
    bind_blocking("ensure_selected_pitch_model", context, std::move(call),
                  [](const ModelDownloadEnvironment& env, PipelineSettings* pipeline) -> commands::Outcome {
                    std::string pitch_type;
                    // The pitch type is copied within this one statement, so whatever `hold`
                    // returns is released before the download starts. Without pipeline settings
                    // the text stays empty, which selects RMVPE.
                    if (pipeline != nullptr) pitch_type = hold(pipeline->voice_pipeline_settings)->pitch_type;
                    auto done = ensure_selected_pitch_model(env, pitch_type);
                    if (!done) return commands::fail(done.error());
                    return commands::Reply();
                  });
  });
}

}  // namespace kivo::app
