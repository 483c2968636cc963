/*
 * Fetches the community pack's files, reports its state and hands the finished files over for
 * installation. An import checks that the library loads, then takes a process-wide lock and walks
 * the table's rows in order, fetching each file that is not on disk yet. Each body is streamed
 * into a temporary file that gets its final name only after the size check, so a file under its
 * final name counts as complete. Only when every row has its file is the library document changed.
 * Locks are taken in one order: import, shortcut registrations, then the library lock inside
 * install_community_pack.
 */
#include "app/soundboard/soundboard_library/community_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "app/inference/core_models/download_sources.h"
#include "app/soundboard/soundboard_library/community_pack_install.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unique_fd.h"
#include "platform/registry_store.h"

#ifndef KIVO_COMMUNITY_SOUNDS_ORIGIN
#define KIVO_COMMUNITY_SOUNDS_ORIGIN ""
#endif

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// Two imports at once would write the same ".downloading" files.
std::mutex COMMUNITY_PACK_IMPORT_LOCK;

// The remote segment is "community-memes" with a hyphen, while the local folder uses the pack id
// "community_memes", so the two must not be swapped.
std::string file_address(std::string_view origin, std::string_view file) {
  return std::string(origin) + "/" + std::string(kCommunityPackHostSegment) + "/" + std::string(file);
}

// Must agree with the relative path that pack_sound_info stores: the installer looks for the file
// under the user folder by that path.
fs::path pack_file_path(const fs::path& user_dir, const CommunityPackSound& row) {
  return user_dir / kCommunityPackId / std::string(row.file);
}

bool path_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A row counts as present when either its id or its file name matches, so a sound kept under
// another id still counts if its path ends in the row's file. One unmatched row makes the whole
// pack not installed.
bool is_installed(const SoundLibrary& resolved) {
  for (const CommunityPackSound& row : community_pack_sounds()) {
    const bool found = std::any_of(resolved.sounds.begin(), resolved.sounds.end(), [&](const SoundInfo& sound) {
      return sound.id == row.id || path_ends_with(sound.path, row.file);
    });
    if (!found) return false;
  }
  return true;
}

// A write may take only part of the bytes, so the loop drops what was accepted and goes on with
// the rest. An interrupted call (EINTR) is repeated rather than treated as a failure. An empty
// chunk succeeds without a system call.
bool write_whole_chunk(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::string os_error_text(int error_number) { return platform::system_error_text(error_number); }

SoundInfo pack_sound_info(const CommunityPackSound& row) {
  SoundInfo sound;
  sound.id = std::string(row.id);
  sound.name = std::string(row.name);
  // Relative to the user sounds folder, for example "community_memes/honk.mp3".
  sound.path = std::string(kCommunityPackId) + "/" + std::string(row.file);
  sound.icon = std::string(row.image);
  sound.category = std::string(kCommunityPackCategory);
  sound.board = std::string(kCommunityPackName);
  for (std::string_view tag : row.tags) sound.tags.emplace_back(tag);
  return sound;
}

}  // namespace

std::string_view community_sounds_origin() { return KIVO_COMMUNITY_SOUNDS_ORIGIN; }

std::string http_status_text(long status) {
  // A code without a row falls through the search and gives its number alone, so 418 becomes
  // "418".
  static constexpr std::array<std::pair<long, std::string_view>, 40> kReasons{{
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {421, "Misdirected Request"}, {429, "Too Many Requests"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  }};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status);
}

std::string community_pack_status_json(const CommunityPackStatus& status) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("packId");
  out.string(kCommunityPackId);
  out.key("available");
  out.boolean(status.available);
  out.key("installed");
  out.boolean(status.installed);
  out.key("totalSounds");
  out.unsigned_integer(kCommunityPackSoundCount);
  out.key("totalSizeBytes");
  out.unsigned_integer(kCommunityPackTotalBytes);
  out.end_object();
  return out.take();
}

std::string sound_pack_progress_json(const SoundPackDownloadProgress& progress) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("packId");
  out.string(kCommunityPackId);
  out.key("soundName");
  out.string(progress.sound_name);
  out.key("downloaded");
  out.unsigned_integer(progress.downloaded);
  out.key("total");
  out.unsigned_integer(progress.total);
  out.key("percent");
  out.f32(progress.percent);
  out.key("soundIndex");
  out.unsigned_integer(progress.sound_index);
  out.key("totalSounds");
  out.unsigned_integer(kCommunityPackSoundCount);
  out.end_object();
  return out.take();
}

base::Result<CommunityPackStatus> community_pack_status(const platform::Paths& paths, const CommunityPackDownloads& downloads) {
  CommunityPackStatus status;
  {
    // The inner scope frees the loaded view before the network request, which may take as long as
    // the connect timeout or more.
    auto resolved = load_soundboard_view(paths);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    status.installed = is_installed(*resolved);
  }
  if (!downloads.origin.empty()) {
    // HEAD asks for the headers only. The first row stands for the whole pack; the other files are
    // not probed.
    auto reply = downloads.http.send({.method = "HEAD",
                                      .url = file_address(downloads.origin, community_pack_sounds().front().file),
                                      .connect_timeout = downloads.connect_timeout});
    status.available = reply && reply->status >= 200 && reply->status <= 299;
  }
  return status;
}

base::Result<void> download_community_pack_file(const CommunityPackDownloads& downloads, const CommunityPackSound& row,
                                                std::uint64_t index, const fs::path& user_dir,
                                                const SoundPackProgressSink& progress) {
  const fs::path dest = pack_file_path(user_dir, row);
  std::error_code error;
  // Comes before the origin check, so a file already in place needs no content host. It also
  // returns without any progress report.
  if (fs::exists(dest, error)) return {};
  base::create_own_folders(dest.parent_path(), error);
  if (error) return base::fail("Failed to create sound pack dir: " + os_error_text(error.value()));
  const std::string name(row.name);
  if (downloads.origin.empty()) return base::fail(std::string(kCommunityPackUnavailable));
  fs::path temporary = dest;
  // The extension is replaced, not appended: "honk.mp3" is written as "honk.downloading". Staying
  // in the same folder keeps the later rename within one file system.
  temporary.replace_extension("downloading");

  base::UniqueFd file;
  std::optional<std::string> failure;
  std::uint64_t downloaded = 0;
  // The table's size serves as the total until the response gives a Content-Length.
  std::uint64_t total = row.size_bytes;
  // Starting at -1 lets the first report through from 4 percent on, since 4 - (-1) reaches the
  // step of 5.
  float last_reported = -1.0F;
  long status = 0;
  auto done = downloads.http.stream(
      {.method = "GET", .url = file_address(downloads.origin, row.file), .connect_timeout = downloads.connect_timeout,
       .timeout = std::chrono::milliseconds(0)},
      {.on_head = [&](const base::HttpStreamHead& head) {
         status = head.status;
         // Ending here, before the file is opened, keeps an error page's body out of the temporary
         // file.
         if (head.status < 200 || head.status > 299) return base::StreamStep::kEnd;
         if (head.content_length) total = *head.content_length;
         // O_TRUNC discards what an earlier broken attempt left, so every download starts from
         // byte zero.
         file = base::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
         if (!file.is_open()) {
           failure = "Failed to create temp file: " + os_error_text(errno);
           return base::StreamStep::kEnd;
         }
         return base::StreamStep::kGoOn;
       },
       .on_chunk = [&](std::string_view chunk) {
         // Checked before writing, so no byte past the cap of 8388608 reaches the disk.
         if (downloaded + chunk.size() > kCommunityPackFileCapBytes) {
           failure = "Download stream error: the file is larger than " + std::to_string(kCommunityPackFileCapBytes) + " bytes";
           return base::StreamStep::kEnd;
         }
         if (!write_whole_chunk(file.get(), chunk)) {
           failure = "Failed to write " + name + ": " + os_error_text(errno);
           return base::StreamStep::kEnd;
         }
         downloaded += chunk.size();
         const float percent =
             total == 0 ? 0.0F : static_cast<float>(downloaded) / static_cast<float>(total) * 100.0F;
         // Reports come at steps of at least 5 percent rather than for each chunk. The test for
         // equality makes sure the last one is sent even when it is a smaller step, such as from
         // 97 to 100.
         if (downloaded == total || percent - last_reported >= 5.0F) {
           last_reported = percent;
           if (progress) progress(SoundPackDownloadProgress{name, downloaded, total, percent, index});
         }
         return base::StreamStep::kGoOn;
       },
       .stall_limit = downloads.stall_limit,
       .clock = downloads.clock});
  // Looked at before the stream's own result, because on_head ended the stream on purpose for such
  // a status. A status of 0 means that no response head arrived.
  if (status != 0 && (status < 200 || status > 299)) {
    base::logger("app.soundboard")->warn("[Soundboard] Community pack file unavailable: {} returned HTTP {}", row.file,
                                              http_status_text(status));
    return base::fail(std::string(kCommunityPackUnavailable));
  }
  // Without a head the request itself failed; with one, the body broke off partway.
  if (!done) {
    if (status == 0) return base::fail("Failed to download " + name + ": " + done.error().message);
    return base::fail("Download stream error: " + done.error().message);
  }
  if (failure) return base::fail(std::move(*failure));
  // Closed explicitly because the system may report a write error only at this point, and the file
  // must not get its final name after one.
  if (file.close() != 0) return base::fail("Failed to write " + name + ": " + os_error_text(errno));
  // The table's size is a floor with a tolerance of a tenth, so a slightly smaller re-encoded file
  // still passes. For "honk.mp3" with 8064 bytes the limit is 8064 * 9 / 10 = 7257: 7257 bytes
  // pass, 7256 are refused. Multiplying first keeps the integer division from losing precision.
  if (downloaded < row.size_bytes * 9 / 10) {
    fs::remove(temporary, error);
    return base::fail("Downloaded file for " + name + " was incomplete (" + std::to_string(downloaded) + " bytes)");
  }
  // The last step, since later imports skip a file as soon as its final name exists.
  if (::rename(temporary.c_str(), dest.c_str()) != 0) return base::fail("Failed to finalize " + name + ": " + os_error_text(errno));
  return {};
}

base::Result<std::uint64_t> import_community_pack(const platform::Paths& paths, const CommunityPackDownloads& downloads,
                                                  SoundboardShortcuts* shortcuts, const SoundPackProgressSink& progress) {
  // The view itself is not used. Loading it first makes a library that cannot be read fail before
  // anything is downloaded.
  if (auto resolved = load_soundboard_view(paths); !resolved) return std::unexpected(std::move(resolved.error()));
  auto user_dir = user_sounds_dir(paths);
  if (!user_dir) return std::unexpected(std::move(user_dir.error()));
  // Held until the function returns, so it covers the installation as well as the downloads.
  const std::lock_guard one_import(COMMUNITY_PACK_IMPORT_LOCK);
  std::error_code error;
  // Without a content host a missing file cannot come from anywhere: nothing is requested and no
  // folder is made. Files already in place are still installed.
  if (downloads.origin.empty()) {
    for (const CommunityPackSound& row : community_pack_sounds()) {
      if (!fs::exists(pack_file_path(*user_dir, row), error)) {
        return base::fail(download_not_set_up_text("The community sound pack",
                                                   "Import sounds of your own with Import sounds instead."));
      }
    }
  }
  base::create_own_folders(*user_dir / kCommunityPackId, error);
  if (error) return base::fail("Failed to create sound pack dir: " + os_error_text(error.value()));

  std::uint64_t index = 0;
  for (const CommunityPackSound& row : community_pack_sounds()) {
    // The index rises for files already in place too, so progress shows the row's position in the
    // pack, not the number of files fetched.
    if (auto fetched = download_community_pack_file(downloads, row, ++index, *user_dir, progress); !fetched) {
      return std::unexpected(std::move(fetched.error()));
    }
  }
  // Built from every row, not just those fetched now; the installer skips the sounds it already
  // has.
  std::vector<SoundInfo> items;
  for (const CommunityPackSound& row : community_pack_sounds()) items.push_back(pack_sound_info(row));

  const auto install = [&]() -> base::Result<std::uint64_t> {
    auto locations = soundboard_library_paths(paths);
    if (!locations) return std::unexpected(std::move(locations.error()));
    return install_community_pack(*locations, items);
  };
  base::Result<std::uint64_t> added = 0;
  if (shortcuts == nullptr) {
    added = install();
  } else {
    auto locked = shortcuts->registration.lock();
    // The error of a failed lock also yields a guard, so the installation runs with the
    // registrations held in both cases.
    auto registrations = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    added = install();
    // Runs after install has released the library lock but while the registrations are still held,
    // so no other holder can step in between the document change and the synchronising.
    shortcuts->sync_registrations(paths, *registrations);
  }
  if (added) base::logger("app_lib")->info("[Soundboard] Imported community pack: {} new sound(s)", *added);
  return added;
}

}  // namespace kivo::app
