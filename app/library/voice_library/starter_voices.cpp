/*
 * Installs a table of ready-made voices and reports whether all of them are in place. The check
 * reads one snapshot of the library and compares it with the model files on disk. The download
 * holds the model download lock throughout, walks the table, fetches or reuses each model, probes
 * it and collects finished entries, then merges them into a freshly loaded library under the
 * library lock. Both commands hand this work to a blocking job and answer through the task's
 * reply. A voice counts as installed only when its model file and its library entry are both
 * complete, so the same pass also repairs half-finished installs.
 */
#include "app/library/voice_library/starter_voices.h"

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// The last member is a pointer to a field of DownloadSources, not a digest: the value is read from
// env.sources when a download is prepared. The sizes are exact byte counts, and a model of any
// other size counts as absent.
constexpr std::array<StarterVoice, 2> kStarterVoices{{
    {"starter_female_demo", "Female Demo", "/voices/female_demo.onnx", "/voices/female_demo_avatar.png", 114'919'540,
     &DownloadSources::starter_female_sha256},
    {"starter_male_demo", "Male Demo", "/voices/male_demo.onnx", "/voices/male_demo_avatar.png", 113'013'710,
     &DownloadSources::starter_male_sha256},
}};

std::shared_ptr<spdlog::logger> starter_log() { return base::logger("app.starter_voices"); }

// Compares the size only and reads no content, so it is cheap enough for each check. A missing
// file, a folder or a failed query gives false, which leads the download to fetch the model again.
bool model_file_present(const fs::path& model, std::uint64_t expected_size) {
  std::error_code error;
  if (!fs::is_regular_file(model, error) || error) return false;
  const auto size = fs::file_size(model, error);
  return !error && size == expected_size;
}

// The avatar when none is there yet; failures leave the voice without one.
void fetch_avatar(const DownloadClient& client, const std::string& url, const fs::path& file, std::string_view name) {
  std::string body;
  // Stays false when the connection fails before a response head arrives, so that case takes the
  // same "skipped" path as a status outside 200 to 299.
  bool ok_status = false;
  bool too_large = false;
  auto done = client.http.stream(
      {.method = "GET", .url = url, .connect_timeout = client.connect_timeout, .timeout = client.whole_timeout},
      {.on_head = [&](const base::HttpStreamHead& head) {
         ok_status = head.status >= 200 && head.status <= 299;
         return ok_status ? base::StreamStep::kGoOn : base::StreamStep::kEnd;
       },
       .on_chunk = [&](std::string_view chunk) {
         // The sum is tested before appending, so body never grows past the limit; a picture of
         // exactly 8,388,608 bytes is still accepted.
         if (body.size() + chunk.size() > kVoicePictureLimitBytes) {
           too_large = true;
           return base::StreamStep::kEnd;
         }
         body.append(chunk);
         return base::StreamStep::kGoOn;
       },
       .stall_limit = client.stall_limit});
  if (!ok_status) {
    starter_log()->info("[starter] Avatar download skipped for {}", name);
    return;
  }
  // A broken or oversized transfer leaves only the leading chunks in body. Returning before the
  // file is opened keeps a partial picture from being taken for a finished avatar on the next run.
  if (!done || too_large) return;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(body.data(), static_cast<std::streamsize>(body.size()));
  starter_log()->info("[starter] Downloaded avatar for {}", name);
}

}  // namespace

const std::span<const StarterVoice> STARTER_VOICES{kStarterVoices};

// Needs the model file and a usable entry together. The first entry with the voice's id decides.
// The two counts are tested separately because model_class() does not look at them; they only have
// to be present, so a stored 0 passes.
bool is_starter_voice_installed(const StarterVoice& voice, const VoiceLibrary& library, const fs::path& voices_folder) {
  if (!model_file_present(voices_folder / voice.id / "model.onnx", voice.expected_size)) return false;
  for (const VoiceEntry& entry : library.voices) {
    if (entry.id != voice.id) continue;
    return entry.model_class() != "unclassified" && entry.input_count && entry.output_count;
  }
  return false;
}

// Stops at the first voice that is not installed; an empty table gives true. All voices are judged
// against one library snapshot.
bool check_starter_voices(const ModelDownloadEnvironment& env, std::span<const StarterVoice> table) {
  const fs::path voices = voices_dir(env.paths);
  const VoiceLibrary library = load_voice_library_locked(env.paths);
  for (const StarterVoice& voice : table) {
    if (!is_starter_voice_installed(voice, library, voices)) return false;
  }
  return true;
}

std::expected<void, std::string> download_starter_voices(const ModelDownloadEnvironment& env,
                                                         std::span<const StarterVoice> table) {
  std::lock_guard download_lock(MODEL_DOWNLOAD_LOCK);
  const fs::path voices = voices_dir(env.paths);
  auto client = download_http_client(env.services);
  if (!client) return std::unexpected(client.error());
  // This copy only decides what to skip. The library lock is released again right away, so other
  // code can change voices.json during the long downloads; the merge below therefore loads the
  // file anew.
  const VoiceLibrary snapshot = load_voice_library_locked(env.paths);
  const auto origin = env.sources.cdn_origin();
  // Entries wait here until the whole table is done. If a later voice fails, the function returns
  // without saving them, but their models stay on disk, and the next call restores the entries
  // without downloading again.
  std::vector<VoiceEntry> pending;

  const std::size_t n = table.size();
  for (std::size_t i = 0; i < n; ++i) {
    const StarterVoice& voice = table[i];
    const fs::path folder = voices / voice.id;
    const fs::path model = folder / "model.onnx";
    if (is_starter_voice_installed(voice, snapshot, voices)) {
      starter_log()->info("[starter] {} already installed, skipping", voice.name);
      continue;
    }
    std::error_code error;
    const bool has_model = model_file_present(model, voice.expected_size);
    // A model already on disk needs neither origin nor digest. Otherwise this test ensures that
    // origin holds a value before the request below dereferences it. A row whose sha256 pointer is
    // null passes without a digest.
    if (!has_model && (!origin || (voice.sha256 != nullptr && !pinned_digest(env.sources.*voice.sha256)))) {
      // Without a delivery network or a pinned digest nothing is requested and no folder is made.
      return std::unexpected(download_not_set_up_text(
          fmt::format("The starter voice {}", voice.name),
          "Add a voice file of your own (.onnx or .pth) in the Voice Library instead."));
    }
    base::create_own_folders(folder, error);
    if (error) return std::unexpected("Failed to create voice dir: " + error.message());

    if (has_model) {
      starter_log()->info("[starter] Restoring missing library entry for {}", voice.name);
    } else {
      // symlink_status looks at the link itself, so a dangling link named model.onnx is also found
      // and removed before the new file takes its place.
      if (fs::exists(fs::symlink_status(model, error))) {
        fs::remove(model, error);
        if (error) return std::unexpected(fmt::format("Failed to replace invalid {}: {}", voice.name, error.message()));
      }
      starter_log()->info("[starter] Downloading {} ({}/{})", voice.name, i + 1, n);
      // The transfer goes to a second name in the same folder and is renamed only after it
      // succeeds, so an interrupted download does not appear as model.onnx.
      const fs::path temporary = folder / "model.onnx.downloading";
      auto done = download_file_with_progress(
          env.services, *client,
          DownloadRequest{.url = *origin + std::string(voice.model_path),
                          .temporary_path = temporary,
                          .display_name = fmt::format("Voice: {}", voice.name),
                          .expected_size = voice.expected_size,
                          .expected_sha256 = voice.sha256 != nullptr ? pinned_digest(env.sources.*voice.sha256)
                                                                     : std::nullopt,
                          .progress = ModelSetProgress{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(n)},
                          .progress_step_percent = 2.0f});
      if (!done) return std::unexpected(done.error());
      fs::rename(temporary, model, error);
      if (error) return std::unexpected(fmt::format("Failed to finalize {}: {}", voice.name, error.message()));
      starter_log()->info("[starter] Downloaded {} ({:.1f} MB)", voice.name, static_cast<double>(voice.expected_size) / 1'048'576.0);
    }

    const fs::path avatar = folder / "avatar.png";
    // An avatar already there is kept, even a dangling link. Without an origin the step is
    // skipped, which can happen only when the model was already on disk.
    if (!fs::exists(fs::symlink_status(avatar, error)) && origin) {
      fetch_avatar(*client, *origin + std::string(voice.avatar_path), avatar, voice.name);
    }

    VoiceEntry entry{.id = std::string(voice.id),
                     .name = std::string(voice.name),
                     .model_path = std::string(voice.id) + "/model.onnx",
                     .created_at = voice_created_at_now(env.services.clock),
                     .pitch_shift = 0,
                     .source = VoiceSource::kBundled};
    // Checked on disk rather than taken from the fetch, so an older picture is linked too and a
    // failed fetch leaves image_path empty.
    if (fs::is_regular_file(avatar, error)) entry.image_path = std::string(voice.id) + "/avatar.png";
    auto info = env.probe ? env.probe(model.string())
                          : std::expected<core::WorkerModelInfo, std::string>(std::unexpected("no model probe"));
    // A failed or absent probe does not stop the install. The entry is saved without model facts,
    // so model_class() is "unclassified", the voice still counts as not installed, and the next
    // call probes it again without a download.
    if (info) {
      starter_log()->info("[starter] Probed {}: SR={}Hz, f16={}, emb={}, f0={}, style={}", voice.name, info->sample_rate,
                  info->is_half, info->emb_channels, info->requires_f0, info->input_style);
      entry.set_model_facts(*info);
    } else {
      starter_log()->warn("[starter] Failed to probe {} metadata: {} (will detect at runtime)", voice.name, info.error());
    }
    pending.push_back(std::move(entry));
  }

  if (!pending.empty()) {
    std::lock_guard library_lock(VOICE_LIBRARY_LOCK);
    const fs::path path = voice_library_path(env.paths);
    // Uses the plain load because the lock is already held here; load_voice_library_locked would
    // lock the same mutex a second time.
    VoiceLibrary library = load_voice_library(path);
    for (VoiceEntry& entry : pending) {
      bool replaced = false;
      for (VoiceEntry& existing : library.voices) {
        if (existing.id != entry.id) continue;
        // Keeps the user's side of an existing entry: one with pitch 3 keeps pitch 3 and its
        // creation time, while all other fields come from the new entry. The active voice is not
        // touched.
        entry.created_at = existing.created_at;
        entry.pitch_shift = existing.pitch_shift;
        existing = std::move(entry);
        replaced = true;
        break;
      }
      if (!replaced) library.voices.push_back(std::move(entry));
    }
    if (auto saved = save_voice_library(library, path); !saved) return std::unexpected(saved.error().text());
  }
  starter_log()->info("[starter] Starter voice pack installed ({} voices)", n);
  return {};
}

namespace {

// Runs body in a blocking job and sends its outcome as the reply. The environment is built before
// the job starts and shared into it, so it lives as long as the job needs it. A job that ends
// without an outcome still answers, with a failure.
template <class Body>
void answer_starter_on_blocking_pool(commands::TaskReply reply, const commands::AppHandle& handle, Body body) {
  auto env = std::make_shared<ModelDownloadEnvironment>(model_download_environment(handle));
  reply.runtime().spawn_blocking(
      [env, body = std::move(body)] { return body(*env); },
      [reply](std::expected<commands::Outcome, base::JobEnded> outcome) {
        if (!outcome) return reply(commands::fail("The starter voice download stopped unexpectedly."));
        reply(*outcome);
      });
}

void bind_check_starter_voices(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "check_starter_voices", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle) {
        answer_starter_on_blocking_pool(std::move(reply), handle, [](const ModelDownloadEnvironment& env) -> commands::Outcome {
          // A non-empty table in the environment replaces the built-in one. The download command
          // chooses in the same way, so both speak of the same voices.
          return commands::Reply(base::json::Value(
              check_starter_voices(env, env.starter_voices.empty() ? STARTER_VOICES : env.starter_voices)));
        });
      },
      commands::Handle{});
}

void bind_download_starter_voices(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "download_starter_voices", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle) {
        answer_starter_on_blocking_pool(std::move(reply), handle, [](const ModelDownloadEnvironment& env) -> commands::Outcome {
          auto done = download_starter_voices(env, env.starter_voices.empty() ? STARTER_VOICES : env.starter_voices);
          if (!done) return commands::fail(done.error());
          return commands::Reply();
        });
      },
      commands::Handle{});
}

}  // namespace

void register_starter_voices_commands(commands::CommandRegistry& registry) {
  registry.bind("check_starter_voices", &bind_check_starter_voices);
  registry.bind("download_starter_voices", &bind_download_starter_voices);
}

}  // namespace kivo::app
