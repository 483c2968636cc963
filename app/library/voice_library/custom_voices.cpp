#include "app/library/voice_library/custom_voices.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "app/base/commands/command_binding.h"
#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/inference/model_downloader/model_downloader.h"
#include "app/library/voice_library/voice_library_commands.h"
#include "app/presets/presets/file_stem.h"
#include "app/state/session_events/session_events.h"
#include "app/state/state/app_state.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

auto custom_voices_log() { return base::logger("app.voice_library"); }

constexpr std::string_view kNameInvalidText =
    "[VOICE_IMPORT_NAME_INVALID] Choose a voice name without file-path characters.";
constexpr std::string_view kUnsupportedGraphText =
    "[VOICE_IMPORT_MODEL_INCOMPATIBLE] This file isn't a compatible AI voice. Choose an RVC voice model and try again.";
constexpr std::string_view kUnreadableModelText =
    "[VOICE_IMPORT_MODEL_INCOMPATIBLE] Kivo couldn't read this AI voice model. It may be damaged or use an "
    "unsupported format.";
constexpr std::string_view kFolderUnavailableText =
    "[VOICE_IMPORT_STORAGE_UNAVAILABLE] Kivo couldn't prepare the voice folder. Free some space or check that the "
    "app data folder is writable, then try again.";
constexpr std::string_view kCopyFailedText =
    "[VOICE_IMPORT_STORAGE_UNAVAILABLE] Kivo couldn't save this voice. Free some space or check that the app data "
    "folder is writable, then try again.";
constexpr std::string_view kLibrarySaveFailedText =
    "[VOICE_IMPORT_LIBRARY_SAVE_FAILED] Kivo copied the voice but couldn't add it to your library. Your original "
    "files were not changed; please try again.";

std::int64_t unix_seconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch()).count();
}

// Creates `folder` itself (its parents may exist); false when it already exists.
std::expected<bool, std::string> create_exclusively(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) return std::unexpected(error.message());
  if (::mkdir(folder.c_str(), 0755) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(std::error_code(errno, std::generic_category()).message());
}

std::expected<void, std::string> copy_into(const std::string& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::string picture_extension(const std::string& source) {
  const std::string name = fs::path(source).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "png";
  const std::string extension = name.substr(dot + 1);
  return base::is_valid_utf8(extension) ? extension : "png";
}

// A folder name that stays inside the voices folder: not empty, no separator, not dots alone.
bool safe_folder_name(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) return false;
  return id.find_first_not_of('.') != std::string::npos;
}

}  // namespace

std::string abandon_custom_voice_import(const fs::path& folder, std::string_view step, std::string_view error) {
  custom_voices_log()->warn("Custom voice import failed while {}: {}", step, error);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return std::string(kCopyFailedText);
}

std::expected<void, std::string> append_voice_entry(const platform::Paths& paths, const VoiceEntry& entry) {
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  const fs::path file = voice_library_path(paths);
  VoiceLibrary library = load_voice_library(file);
  library.voices.push_back(entry);
  if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
  return {};
}

std::expected<VoiceEntry, std::string> import_custom_voice(const platform::Paths& paths, const base::Clock& clock,
                                                           const CustomVoiceProbe& probe, std::string_view name,
                                                           const std::string& model_source,
                                                           const std::optional<std::string>& index_source,
                                                           const std::optional<std::string>& image_source) {
  auto display = sanitize_file_stem(name);
  if (!display) return std::unexpected(std::string(kNameInvalidText));
  auto info = probe(model_source);
  if (!info) {
    custom_voices_log()->warn("Custom voice import rejected during model probe: {}", info.error());
    return std::unexpected(std::string(info.error().find("UNSUPPORTED_RVC_GRAPH") != std::string::npos
                                           ? kUnsupportedGraphText
                                           : kUnreadableModelText));
  }
  custom_voices_log()->info("Probed custom voice: SR={}Hz, f16={}, emb={}, f0={}, style={}, ver={}", info->sample_rate,
                            info->is_half, info->emb_channels, info->requires_f0, info->input_style,
                            info->rvc_version);
  if (info->is_half) {
    custom_voices_log()->warn("Imported model '{}' uses float16 precision and may need backend-specific recovery",
                              *display);
  }
  std::string base_id = base::unicode::to_lower_full(*display);
  std::replace(base_id.begin(), base_id.end(), ' ', '_');
  base_id += fmt::format("_{}", unix_seconds(clock));

  // The first free id: the plain one, then "_2", "_3", ...
  std::string id = base_id;
  fs::path folder;
  for (std::uint64_t n = 1;; ++n) {
    id = n == 1 ? base_id : fmt::format("{}_{}", base_id, n);
    folder = voices_dir(paths) / id;
    auto created = create_exclusively(folder);
    if (!created) {
      custom_voices_log()->warn("Failed to create custom voice directory: {}", created.error());
      return std::unexpected(std::string(kFolderUnavailableText));
    }
    if (*created) break;
  }

  if (auto copied = copy_into(model_source, folder / "model.onnx"); !copied) {
    return std::unexpected(abandon_custom_voice_import(folder, "copying the model", copied.error()));
  }
  VoiceEntry entry;
  entry.id = id;
  entry.name = *display;
  entry.model_path = id + "/model.onnx";
  if (index_source) {
    if (auto copied = copy_into(*index_source, folder / "model.index"); !copied) {
      return std::unexpected(abandon_custom_voice_import(folder, "copying the index", copied.error()));
    }
    entry.index_path = id + "/model.index";
  }
  if (image_source) {
    const std::string avatar = "avatar." + picture_extension(*image_source);
    if (auto copied = copy_into(*image_source, folder / avatar); !copied) {
      return std::unexpected(abandon_custom_voice_import(folder, "copying the image", copied.error()));
    }
    entry.image_path = id + "/" + avatar;
  }
  entry.created_at = voice_created_at_now(&clock);
  entry.pitch_shift = 0;
  entry.source = VoiceSource::kCustom;
  entry.set_model_facts(*info);
  if (auto appended = append_voice_entry(paths, entry); !appended) {
    custom_voices_log()->warn("Failed to register custom voice: {}", appended.error());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return std::unexpected(std::string(kLibrarySaveFailedText));
  }
  custom_voices_log()->info("Created RVC voice '{}' (id: {})", entry.name, entry.id);
  // A model the page converted from a checkpoint has served its purpose once the voice holds a copy.
  if (is_converted_model_temp(paths, model_source)) {
    std::error_code error;
    fs::remove(model_source, error);
    if (error) custom_voices_log()->warn("Failed to remove the converted model {}: {}", model_source, error.message());
  }
  return entry;
}

std::expected<VoiceSource, std::string> delete_rvc_voice(AppState& state, const platform::Paths& paths,
                                                         const std::string& id, const LibraryEventSink& events) {
  if (state.studio_conversion_active.load()) {
    return std::unexpected(std::string("Wait for the Studio conversion to finish before deleting voices."));
  }
  std::lock_guard downloads(MODEL_DOWNLOAD_LOCK);
  bool idle = false;
  if (!state.voice_activation_busy.compare_exchange_strong(idle, true)) {
    return std::unexpected(std::string("[VOICE_ACTIVATION_BUSY] Wait for the current voice to finish loading"));
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{state.voice_activation_busy};

  VoiceSource source = VoiceSource::kUnknown;
  {
    auto change = VoiceSwitchSlot::begin_direct_change(*state.voice_switch_slot);
    if (!change) return std::unexpected(std::string(kVoiceControlUnavailableText));
    *hold(state.active_combination) = std::nullopt;
    bool active_deleted = false;
    {
      std::lock_guard lock(VOICE_LIBRARY_LOCK);
      const fs::path file = voice_library_path(paths);
      VoiceLibrary library = load_voice_library(file);
      auto found = std::find_if(library.voices.begin(), library.voices.end(),
                                [&](const VoiceEntry& entry) { return entry.id == id; });
      if (found == library.voices.end()) return std::unexpected("Voice not found: " + id);
      source = found->source;
      library.voices.erase(found);
      if (library.active_voice_id == id) {
        library.active_voice_id.reset();
        active_deleted = true;
      }
      if (auto saved = save_voice_library(library, file); !saved) return std::unexpected(saved.error().text());
    }
    if (active_deleted) clear_active_ai_voice(state);
  }
  if (events) events("control-state-changed", base::json::Value());
  if (safe_folder_name(id)) {
    const fs::path folder = voices_dir(paths) / id;
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return std::unexpected("Failed to delete voice files: " + error.message());
  }
  custom_voices_log()->info("Deleted RVC voice: {}", id);
  return source;
}

void register_custom_voice_commands(commands::CommandRegistry& registry) {
  using commands::State;
  registry.bind("create_rvc_voice", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "create_rvc_voice", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, AppState& state, platform::Paths& paths,
           std::string name, std::string model, std::optional<std::string> index, std::optional<std::string> image) {
          CustomVoiceProbe probe;
          if (auto* managed = handle.try_state<CustomVoiceProbeOverride>()) {
            probe = managed->probe;
          } else {
            probe = [](const std::string& path) {
              return probe_model_via_worker(probe_runtime_resolver(), path, WorkerSpawnOptions{});
            };
          }
          // The probe blocks for up to its time limit: it runs on the blocking pool.
          reply.runtime().spawn_blocking(
              [&state, paths, probe, name, model, index, image] {
                return import_custom_voice(paths, *state.clock, probe, name, model, index, image);
              },
              [reply](std::expected<std::expected<VoiceEntry, std::string>, base::JobEnded> ended) {
                if (!ended) return reply(commands::fail("Voice import stopped unexpectedly."));
                if (!*ended) return reply(commands::fail(ended->error()));
                reply(commands::Reply::text((*ended)->serialize()));
              });
        },
        commands::Handle{}, State<AppState>{"state"}, State<platform::Paths>{"app"},
        commands::Arg<std::string>{"name"}, commands::Arg<std::string>{"modelSourcePath"},
        commands::OptionalArg<std::string>{"indexSourcePath"}, commands::OptionalArg<std::string>{"imageSourcePath"});
  });
  registry.bind("delete_rvc_voice", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "delete_rvc_voice", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, AppState& state, platform::Paths& paths,
           std::string id) {
          reply.runtime().spawn_blocking(
              [&state, paths, id, events = session_events(handle)] { return delete_rvc_voice(state, paths, id, events); },
              [reply](std::expected<std::expected<VoiceSource, std::string>, base::JobEnded> ended) {
                if (!ended) return reply(commands::fail("Voice deletion stopped unexpectedly."));
                if (!*ended) return reply(commands::fail(ended->error()));
                base::json::Value answer = base::json::Value::object();
                answer["voiceSource"] = std::string(voice_source_text(**ended));
                reply(commands::Reply(std::move(answer)));
              });
        },
        commands::Handle{}, State<AppState>{"state"}, State<platform::Paths>{"app"}, commands::Arg<std::string>{"id"});
  });
}

}  // namespace kivo::app
