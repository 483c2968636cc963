/*
 * Installs a voice offered for download, and restores missing pictures of built-in voices. An
 * install checks the request, downloads the model to a temporary name, has it probed, renames it
 * into place, tries for a picture and then writes the library entry, so a failure before the
 * rename leaves an earlier model as it was. MODEL_DOWNLOAD_LOCK covers an install from its first
 * disk access to its return, and VOICE_LIBRARY_LOCK is taken inside it for the load, change and
 * save of voices.json. The repair downloads from a snapshot of the library and merges its results
 * into a fresh load under that second lock. The command bindings at the end run both on the
 * blocking pool and turn their results into replies.
 */
#include "app/library/voice_library/community_voices.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kNotApproved =
    "[DOWNLOAD_REJECTED] This voice is not available from Kivo's approved download service.";
constexpr std::string_view kBadDetails =
    "[DOWNLOAD_CATALOG_MISMATCH] This voice's download details are invalid. Refresh the voice library and try again.";
constexpr std::string_view kBadPitch =
    "[DOWNLOAD_CATALOG_MISMATCH] This voice's pitch settings are invalid. Refresh the voice library and try again.";
// Inclusive on both sides: -12 and 12 are accepted, 13 is refused.
constexpr std::int32_t kPitchLimitSemitones = 12;

std::shared_ptr<spdlog::logger> community_log() { return base::logger("app.community_voices"); }

// The alphabetic property covers letters of any script; the three number categories add characters
// such as "5", the Roman numeral sign for eight and a superscript two. Folder names depend on this
// set, so narrowing it would give voices already installed a different folder.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The host of an https URL in lower case; none for another scheme or a URL without a host.
std::optional<std::string> https_host(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // Makes url[i] valid for each index of the loop below.
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] + 32) : url[i];
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 literal contains colons itself, so it is cut at its bracket and not at the first
  // colon: "[::1]:443" gives "[::1]", brackets included.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    // The port is not part of the result: "a.example:8443" gives "a.example". Without a colon,
    // find returns npos and substr keeps the whole text.
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower;
}

// Takes back the folder a failed install created. A folder that was there before stays, as it may
// hold an earlier model of the same voice. The caller has to delete its temporary first, otherwise
// the folder is not empty and is kept.
void remove_if_created_and_empty(const fs::path& folder, bool existed) {
  if (existed) return;
  std::error_code error;
  if (fs::is_empty(folder, error) && !error) fs::remove(folder, error);
}

// One GET, no retry; the body when the status is 2xx and it fits the picture limit.
std::optional<std::string> fetch_picture(const DownloadClient& client, const std::string& url) {
  std::string body;
  bool too_large = false;
  auto done = client.http.stream(
      {.method = "GET", .url = url, .connect_timeout = client.connect_timeout, .timeout = client.whole_timeout},
      {.on_head = [](const base::HttpStreamHead& head) {
         // Ending the stream at the head means that the body of an error answer is never
         // collected; the result then carries ended_by_caller, which is tested below.
         return head.status >= 200 && head.status <= 299 ? base::StreamStep::kGoOn : base::StreamStep::kEnd;
       },
       .on_chunk = [&](std::string_view chunk) {
         // Tested before the append, so the body in memory cannot grow past the limit. A picture
         // of exactly kVoicePictureLimitBytes is still accepted.
         if (body.size() + chunk.size() > kVoicePictureLimitBytes) {
           too_large = true;
           return base::StreamStep::kEnd;
         }
         body.append(chunk);
         return base::StreamStep::kGoOn;
       },
       .stall_limit = client.stall_limit});
  if (!done || done->ended_by_caller || too_large) return std::nullopt;
  return body;
}

bool write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a full disk shows in the stream state read by the
  // return. A file that could not be opened fails the same test, because the write on it sets the
  // error state.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// Walks the id by code points and copies or replaces each one, so "../x" becomes "___x" and the
// result holds neither a dot nor a separator. Each step adds at least one byte: the result is
// empty only when the id is.
std::string community_voice_folder_id(std::string_view voice_id) {
  std::string id;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(voice_id.size());
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(voice_id.data()), at, length, c);
    // U8_NEXT sets c to a negative value for bytes that are not well-formed UTF-8, and those are
    // replaced as well. The folder name is therefore valid UTF-8 whatever the id holds.
    if (c >= 0 && (c == '_' || c == '-' || is_alphanumeric(c))) {
      // Copies the original bytes between the two positions, which keeps a character of several
      // bytes whole.
      id.append(voice_id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    } else {
      id.push_back('_');
    }
  }
  return id;
}

std::expected<VoiceEntry, std::string> install_community_voice(const ModelDownloadEnvironment& env,
                                                               const CommunityVoiceRequest& request) {
  const auto host = https_host(request.download_url);
  // With no community host configured each request is refused. The comparison is exact and
  // https_host returns lower case without a port, so community_host has to be given in that form.
  if (!host || env.sources.community_host.empty() || *host != env.sources.community_host) {
    return std::unexpected(std::string(kNotApproved));
  }
  // Zero is refused along with sizes above the limit; 2147483648 itself passes and 2147483649 does
  // not.
  if (request.expected_size == 0 || request.expected_size > kCommunityVoiceMaxBytes) {
    return std::unexpected(std::string(kBadDetails));
  }
  if (request.default_pitch_shift < -kPitchLimitSemitones || request.default_pitch_shift > kPitchLimitSemitones) {
    return std::unexpected(std::string(kBadPitch));
  }
  // An empty id would name the voices folder itself.
  if (request.voice_id.empty()) return std::unexpected(std::string(kBadDetails));
  // Zero stands for "no catalogue default", and the request's value is used then: 0 and 3 give 3,
  // while 5 and 3 give 5.
  const std::int32_t catalogue_default = community_voice_pitch_default(request.voice_id);
  const std::int32_t pitch = catalogue_default != 0 ? catalogue_default : request.default_pitch_shift;

  // Held until the return, so installs run one after another and delete_rvc_voice, which takes the
  // same lock, cannot remove the folder midway. Both take VOICE_LIBRARY_LOCK after this one; the
  // reverse order in either could deadlock.
  std::lock_guard download_lock(MODEL_DOWNLOAD_LOCK);
  const std::string id = community_voice_folder_id(request.voice_id);
  community_log()->info("Downloading community voice: {} from {}", request.voice_name, request.download_url);

  const fs::path folder = voices_dir(env.paths) / id;
  std::error_code error;
  // Has to be read before the folder is created. The failure paths below use it to tell a folder
  // of their own from one that an earlier install left.
  const bool existed = fs::exists(folder, error);
  base::create_own_folders(folder, error);
  if (error) {
    community_log()->warn("Failed to create community voice directory: {}", error.message());
    return std::unexpected(std::string(
        "[DOWNLOAD_STORAGE_UNAVAILABLE] Kivo couldn't prepare the voice folder. Check that the app data folder is "
        "writable and try again."));
  }
  const fs::path final_path = folder / "model.onnx";
  // In the same folder as the final name, so the rename stays within one file system and can
  // replace the old model in a single step.
  const fs::path temporary = folder / "model.onnx.downloading";

  auto client = download_http_client(env.services);
  if (!client) return std::unexpected(client.error());
  auto downloaded = download_file_with_progress(env.services, *client,
                                                DownloadRequest{.url = request.download_url,
                                                                .temporary_path = temporary,
                                                                .display_name = request.voice_name,
                                                                .expected_size = request.expected_size,
                                                                .progress = CommunityVoiceProgress{request.voice_id},
                                                                .progress_step_percent = 2.0f});
  if (!downloaded) {
    // Removed before the folder is looked at: with the temporary in it, a newly created folder
    // would not count as empty.
    fs::remove(temporary, error);
    remove_if_created_and_empty(folder, existed);
    return std::unexpected(downloaded.error());
  }
  community_log()->info("Community voice download verified: {} bytes to {}", request.expected_size, temporary.string());

  // The probe opens the temporary, so only a model it accepted ever reaches the final name.
  // Without a probe function the result is an error, and the voice is refused instead of being
  // installed unprobed.
  auto info = env.probe ? env.probe(temporary.string())
                        : std::expected<core::WorkerModelInfo, std::string>(std::unexpected("no model probe"));
  if (!info) {
    community_log()->warn("Community voice download rejected during model probe: {}", info.error());
    fs::remove(temporary, error);
    remove_if_created_and_empty(folder, existed);
    return std::unexpected(std::string(
        "[DOWNLOAD_MODEL_INCOMPATIBLE] This AI voice isn't compatible with Kivo. Please try another voice."));
  }
  community_log()->info("Probed community voice: SR={}Hz, f16={}, emb={}, f0={}, style={}", info->sample_rate, info->is_half,
              info->emb_channels, info->requires_f0, info->input_style);

  // One rename replaces an existing model: the voice has its old model or its new one, never none.
  fs::rename(temporary, final_path, error);
  if (error) {
    community_log()->warn("Failed to activate community voice model: {}", error.message());
    return std::unexpected(std::string(
        "[DOWNLOAD_STORAGE_UNAVAILABLE] Kivo verified the voice but couldn't finish installing it. Please try again."));
  }

  // Stays empty when there is no picture or when fetching or writing it fails. A picture is
  // optional, so none of these cases fails the install.
  std::optional<std::string> image_path;
  // The picture is held to the model's rule: HTTPS on the approved community host, nothing on the
  // local network or elsewhere.
  const auto picture_host = request.image_url ? https_host(*request.image_url) : std::nullopt;
  if (request.image_url && (!picture_host || *picture_host != env.sources.community_host)) {
    community_log()->warn("Skipped a community voice picture that is not on the approved host");
  } else if (request.image_url) {
    if (auto picture = fetch_picture(*client, *request.image_url); picture && write_bytes(folder / "avatar.webp", *picture)) {
      image_path = id + "/avatar.webp";
    }
  }

  // Model and picture paths are stored relative to the voices folder, for example "a_b/model.onnx"
  // for the id "a_b".
  VoiceEntry entry{.id = id,
                   .name = request.voice_name,
                   .model_path = id + "/model.onnx",
                   .image_path = image_path,
                   .created_at = voice_created_at_now(env.services.clock),
                   .pitch_shift = pitch,
                   .source = VoiceSource::kCommunity};
  entry.set_model_facts(*info);

  {
    std::lock_guard library_lock(VOICE_LIBRARY_LOCK);
    const fs::path path = voice_library_path(env.paths);
    // Loaded under the lock and saved before it is released. A copy loaded earlier would overwrite
    // entries that others added or removed during the download.
    VoiceLibrary library = load_voice_library(path);
    bool replaced = false;
    for (VoiceEntry& existing : library.voices) {
      // A repeated install replaces the whole entry in its old position, creation time and pitch
      // included, so the library does not gain a second entry for the same folder.
      if (existing.id == id) {
        existing = entry.clone();
        replaced = true;
        break;
      }
    }
    if (!replaced) library.voices.push_back(entry.clone());
    if (auto saved = save_voice_library(library, path); !saved) {
      community_log()->warn("Failed to register community voice: {}", saved.error().text());
      // Only a folder this call created is removed. One that existed before stays, since the
      // library on disk may still name it.
      if (!existed) fs::remove_all(folder, error);
      return std::unexpected(std::string(
          "[VOICE_LIBRARY_SAVE_FAILED] Kivo downloaded the voice but couldn't add it to your library. Please try "
          "again."));
    }
  }
  community_log()->info("Community voice '{}' imported successfully (id: {})", request.voice_name, id);
  return entry;
}

// Downloads run from a snapshot, without VOICE_LIBRARY_LOCK around them, so a slow server does not
// block other users of the library. A voice whose picture cannot be fetched or written is skipped;
// only a failed save of the library makes the result an error.
std::expected<std::uint32_t, std::string> repair_voice_images(const ModelDownloadEnvironment& env) {
  const VoiceLibrary library = load_voice_library_locked(env.paths);
  const fs::path voices = voices_dir(env.paths);
  const DownloadClient client{base::HttpClient(env.services.http)};
  std::vector<std::pair<std::string, std::string>> repaired;
  for (const VoiceEntry& voice : library.voices) {
    std::error_code error;
    // Goes on both for an entry without a picture path and for one whose file is gone. A failed
    // lookup counts as gone, because exists returns false then.
    if (voice.image_path && fs::exists(voices / *voice.image_path, error)) continue;
    const auto avatar = built_in_voice_avatar(voice.id);
    if (!avatar || env.sources.web_origin.empty()) continue;
    community_log()->info("[repair] Downloading missing avatar for '{}'", voice.name);
    auto picture = fetch_picture(client, env.sources.web_origin + std::string(*avatar));
    if (!picture) {
      community_log()->info("[repair] Could not download avatar for '{}' (will retry next launch)", voice.name);
      continue;
    }
    // The error is not tested here: if the folder could not be made, the write below fails and the
    // voice is skipped.
    base::create_own_folders(voices / voice.id, error);
    if (!write_bytes(voices / voice.id / "avatar.webp", *picture)) continue;
    repaired.emplace_back(voice.id, voice.id + "/avatar.webp");
    community_log()->info("[repair] Fixed avatar for '{}'", voice.name);
  }
  if (repaired.empty()) return 0u;

  std::uint32_t count = 0;
  {
    std::lock_guard lock(VOICE_LIBRARY_LOCK);
    const fs::path path = voice_library_path(env.paths);
    VoiceLibrary current = load_voice_library(path);
    for (const auto& [id, image] : repaired) {
      for (VoiceEntry& voice : current.voices) {
        // Matched by id because the list may have changed since the snapshot. A voice deleted in
        // the meantime matches nothing and is not counted.
        if (voice.id != id) continue;
        // Counts changed entries, not downloads. An entry that already named its missing
        // "avatar.webp" got the file back above and needs no save.
        if (voice.image_path != image) {
          voice.image_path = image;
          if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
        }
        break;
      }
    }
    if (count > 0) {
      if (auto saved = save_voice_library(current, path); !saved) return std::unexpected(saved.error().text());
    }
  }
  if (count > 0) community_log()->info("[repair] Repaired {} voice images", count);
  return count;
}

}  // namespace kivo::app

namespace kivo::app {
namespace {

// Builds the environment before queueing and shares it with the job, which may run after this call
// has returned. The completion gets either the body's outcome or JobEnded when the job produced
// none, so a reply is sent in both cases.
template <class Body>
void answer_on_blocking_pool(commands::TaskReply reply, const commands::AppHandle& handle, Body body) {
  auto env = std::make_shared<ModelDownloadEnvironment>(model_download_environment(handle));
  reply.runtime().spawn_blocking(
      [env, body = std::move(body)] { return body(*env); },
      [reply](std::expected<commands::Outcome, base::JobEnded> outcome) {
        if (!outcome) return reply(commands::fail("The voice download stopped unexpectedly."));
        reply(*outcome);
      });
}

// The argument descriptors at the end are matched by position with the lambda's parameters after
// the reply, so the two lists have to change together. A successful install answers with the
// entry's serialized text.
void bind_download_community_voice(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "download_community_voice", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, std::string voice_id, std::string voice_name,
         std::string download_url, std::uint64_t expected_size, std::optional<std::string> image_url,
         std::int32_t default_pitch_shift) {
        CommunityVoiceRequest request{std::move(voice_id), std::move(voice_name), std::move(download_url),
                                      expected_size,       std::move(image_url),  default_pitch_shift};
        answer_on_blocking_pool(std::move(reply), handle,
                                [request = std::move(request)](const ModelDownloadEnvironment& env) -> commands::Outcome {
                                  auto entry = install_community_voice(env, request);
                                  if (!entry) return commands::fail(entry.error());
                                  return commands::Reply::text(entry->serialize());
                                });
      },
      commands::Handle{}, commands::Arg<std::string>{"voiceId"}, commands::Arg<std::string>{"voiceName"},
      commands::Arg<std::string>{"downloadUrl"}, commands::Arg<std::uint64_t>{"expectedSize"},
      commands::OptionalArg<std::string>{"imageUrl"}, commands::Arg<std::int32_t>{"defaultPitchShift"});
}

void bind_repair_voice_images(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "repair_voice_images", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle) {
        answer_on_blocking_pool(std::move(reply), handle, [](const ModelDownloadEnvironment& env) -> commands::Outcome {
          auto count = repair_voice_images(env);
          if (!count) return commands::fail(count.error());
          return commands::Reply(base::json::Value(*count));
        });
      },
      commands::Handle{});
}

}  // namespace

void register_community_voices_commands(commands::CommandRegistry& registry) {
  registry.bind("download_community_voice", &bind_download_community_voice);
  registry.bind("repair_voice_images", &bind_repair_voice_images);
}

}  // namespace kivo::app
