/*
 * Takes a catalog voice through to an installed one in separate calls. Preparation downloads and
 * unpacks the archive into a job folder and records an ImportJob. The checkpoint read hands out
 * its model bytes, the write-back stores the converted ONNX with its digest, and the commit copies
 * the result into a voice folder and adds it to the library. ImportState joins the calls: jobs and
 * running write-backs are under jobs_mutex, cancel marks under cancelled_mutex, and prepare_lock
 * admits one preparation at a time. File work is done outside jobs_mutex, so jobs are looked up
 * again after slow steps. Failures travel as kImport… codes.
 */
#include "app/library/vocarium_import/import_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "app/library/vocarium_catalog/catalog_documents.h"
#include "app/library/voice_library/voice_library.h"
#include "app/presets/preset_library/file_stem.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/url.h"
#include "kivo-base/uuid.h"

#ifndef KIVO_VOCARIUM_CONVERTER_REVISION
#define KIVO_VOCARIUM_CONVERTER_REVISION ""
#endif
#ifndef KIVO_MODEL_HUB_SHORT_HOST
#define KIVO_MODEL_HUB_SHORT_HOST ""
#endif

namespace kivo::app::vocarium {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using std::chrono::system_clock;

auto import_log() { return base::logger("app.vocarium_import"); }

// Stops at the largest value where a plain sum would wrap. A sum that overflows, such as max - 1
// plus 5, becomes max and so fails a size limit instead of passing as a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Best effort: errors are dropped, and a job or staging folder that could not be removed is left
// for the age sweep in clean_up_import_work.
void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A job is still live at exactly kImportJobLife. The age comes from the wall clock, so setting the
// clock back lengthens a job's life.
bool live(const ImportJob& job, system_clock::time_point now) { return now - job.created_at <= kImportJobLife; }

// Accepts tab and 0x20 to 0x7e, so line breaks and bytes above ASCII are refused whether char is
// signed or not. Empty text passes.
bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Names match without regard to ASCII case, and the first match wins. The casts matter because
// std::tolower is undefined for negative char values.
std::optional<std::string> header_of(const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::ranges::equal(key, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// Writes all of `bytes` to `fd`; false on an error or a write that takes nothing.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    // A signal may interrupt the call before it takes a byte, so that case is tried again rather
    // than reported as a storage error. A short write just moves the view forward and the loop
    // writes the rest.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

void emit(const ImportServices& services, json::Value payload) {
  if (services.emit) services.emit(std::string(kImportProgressEvent), std::move(payload));
}

// ---- The artifact download ---------------------------------------------------------------------------

struct Download {
  // Empty means success, and only then does `digest` hold the file's SHA-256 in hex.
  std::string_view code{};
  std::string digest{};
};

// One attempt covers the first request and the redirects after it, each a new round of the loop
// with fresh counters and digest. On failure a partial file may remain; download_artifact deletes
// it.
Download download_attempt(ImportState& state, const ImportServices& services, const base::HttpClient& client,
                          const ImportJobId& id, const ImportManifest& manifest, const fs::path& file) {
  const auto fail = [](std::string_view code) { return Download{.code = code}; };
  if (!base::parse_url(manifest.artifact.url)) return fail(kImportDownloadRejected);
  const std::string& hub = services.manifest.hosts.hub_host;
  std::string url = manifest.artifact.url;
  const std::string job_text = import_job_id_text(id);
  for (int request = 1;; ++request) {
    // Checked in each round, so a redirect target has to meet the same host rules as the
    // manifest's URL before it is requested.
    if (!is_allowed_artifact_download_url(url, hub, services.hub_short_host)) return fail(kImportDownloadRejected);
    enum class Stop : std::uint8_t { kNone, kRedirect, kCode };
    // Tells an end chosen by a callback from one caused by the transport. kCode carries an error
    // in `code`, kRedirect carries the target in `next`, and kNone means the callbacks had no
    // objection.
    Stop stop = Stop::kNone;
    std::string_view code{};
    std::optional<std::string> next;
    base::UniqueFd fd;
    std::uint64_t received = 0;
    int last_percent = -1;
    base::Sha256Stream digest;
    const std::uint64_t total = manifest.artifact.size_bytes;
    base::HttpRequest http{.url = url,
                           .connect_timeout = services.download_connect_timeout,
                           .timeout = services.download_timeout};
    auto done = client.stream(
        http,
        {.on_head =
             [&](const base::HttpStreamHead& head) {
               const auto end = [&](std::string_view c) {
                 stop = Stop::kCode;
                 code = c;
                 return base::StreamStep::kEnd;
               };
               if (head.status >= 300 && head.status <= 399) {
                 // The fifth request may not redirect again, so at most four redirects are
                 // followed and a redirect loop comes to an end.
                 if (request == 5) return end(kImportDownloadRejected);
                 auto location = head.header("Location");
                 if (!location || !visible_ascii(*location)) return end(kImportDownloadRejected);
                 auto current = base::parse_url(url);
                 // Location may be relative, so it is resolved against the URL just requested:
                 // "/b" keeps that URL's scheme and host.
                 auto resolved = current ? base::join_url(*current, *location) : std::nullopt;
                 if (!resolved) return end(kImportDownloadRejected);
                 next = resolved->serialize();
                 stop = Stop::kRedirect;
                 return base::StreamStep::kEnd;
               }
               // The code chosen here decides about retries: 5xx becomes kImportDownloadOffline,
               // the one code download_artifact tries again, while 429 and other refusals end the
               // download at once.
               if (head.status == 429) return end(kImportRateLimited);
               if (head.status >= 500 && head.status <= 599) return end(kImportDownloadOffline);
               if (head.status < 200 || head.status > 299) return end(kImportDownloadRejected);
               // A declared length that differs from the manifest's ends the transfer before the
               // file is even created. Without the header, the byte counts further down do the
               // checking.
               if (head.content_length && *head.content_length != total) return end(kImportArtifactMismatch);
               // Opened only once a 2xx head has been accepted, so redirects and error pages never
               // touch the file. O_TRUNC makes a later attempt start from zero, in step with the
               // fresh digest.
               fd = base::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
               if (!fd.is_open()) return end(kImportStorageUnavailable);
               return base::StreamStep::kGoOn;
             },
         .on_chunk =
             [&](std::string_view chunk) {
               const auto end = [&](std::string_view c) {
                 stop = Stop::kCode;
                 code = c;
                 return base::StreamStep::kEnd;
               };
               // Cancelling takes effect here, at the next chunk. While no data arrives, the
               // request's own timeouts are what end it.
               if (state.is_cancelled(id)) return end(kImportCancelled);
               // Tested before the write, so the file never grows beyond the manifest's size,
               // whatever the server sends.
               if (saturating_add(received, chunk.size()) > total) return end(kImportArtifactMismatch);
               if (!write_all(fd.get(), chunk)) return end(kImportStorageUnavailable);
               received += chunk.size();
               digest.update(chunk);
               // Multiplies before dividing to keep whole percents: 50 of 200 bytes gives 5000 /
               // 200 = 25. The product is held at the maximum instead of wrapping, and the result
               // is capped at 100.
               const std::uint64_t scaled =
                   received > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : received * 100;
               const int percent = static_cast<int>(std::min<std::uint64_t>(scaled / total, 100));
               // Limits the event rate: the first chunk reports, then each gain of two points or
               // more, and 100 as well. Chunks at 0, 1, 2 and 3 percent send events for 0 and 2.
               if (last_percent < 0 || percent == 100 || percent >= last_percent + 2) {
                 last_percent = percent;
                 emit(services, json::Value{{"downloaded", received}, {"jobId", job_text}, {"percent", percent},
                                            {"stage", "downloading"}, {"total", total}});
               }
               return base::StreamStep::kGoOn;
             },
         .clock = services.clock});
    // A code set by a callback comes first, because it says more than the general result of the
    // stream. A redirect is followed only when the stream itself also ended well.
    if (stop == Stop::kCode) return fail(code);
    if (!done) return fail(kImportDownloadOffline);
    if (stop == Stop::kRedirect) {
      url = *next;
      continue;
    }
    if (!fd.is_open()) return fail(kImportStorageUnavailable);
    // Write errors may surface only at fsync or close, so both are checked before the download
    // counts as complete.
    if (::fsync(fd.get()) != 0) return fail(kImportStorageUnavailable);
    if (fd.close() != 0) return fail(kImportStorageUnavailable);
    std::string hex = base::sha256_hex(digest.finish());
    // Catches a body that stopped short; one that is too long was already ended in on_chunk. The
    // digest is compared only when the manifest gives one, but the computed digest is returned in
    // either case.
    if (received != total || (manifest.artifact.sha256 && *manifest.artifact.sha256 != hex)) {
      return fail(kImportArtifactMismatch);
    }
    return Download{.digest = std::move(hex)};
  }
}

// Makes up to three attempts and repeats only after kImportDownloadOffline. The partial file is
// deleted after each failed attempt, and the cancel mark is looked at before each new one.
std::expected<std::string, std::string_view> download_artifact(ImportState& state, const ImportServices& services,
                                                               const ImportJobId& id, const ImportManifest& manifest,
                                                               const fs::path& file) {
  base::HttpClientOptions options = services.manifest.http;
  options.user_agent = std::string(kCatalogUserAgent);
  const base::HttpClient client(options);
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (state.is_cancelled(id)) return std::unexpected(kImportCancelled);
    Download got = download_attempt(state, services, client, id, manifest, file);
    if (got.code.empty()) return std::move(got.digest);
    std::error_code ignored;
    fs::remove(file, ignored);
    if (got.code != kImportDownloadOffline || attempt == kAttempts) return std::unexpected(got.code);
    // Waits 250 ms after the first failure and 500 ms after the second. The third failure returns
    // above, so no wait follows it.
    const std::chrono::milliseconds pause(250 * attempt);
    if (services.pause) {
      services.pause(pause);
    } else {
      // Nothing notifies `never`; it serves to sleep through the services' clock, so a substituted
      // clock governs the wait. The loop covers wake-ups that come before the deadline.
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      const auto deadline = services.clock_or_real().now_monotonic() + pause;
      while (services.clock_or_real().now_monotonic() < deadline) {
        services.clock_or_real().block_until(lock, never, deadline, {});
      }
    }
  }
}

std::expected<std::string, std::string_view> file_sha256(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(kImportStorageUnavailable);
  base::Sha256Stream digest;
  // Reads through a 1 MiB buffer, so hashing a large model does not need the whole file in memory.
  std::string buffer(1'048'576, '\0');
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(kImportStorageUnavailable);
    if (got == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return base::sha256_hex(digest.finish());
}

}  // namespace

// ---- Ids, state and settings ---------------------------------------------------------------------------

std::expected<ImportJobId, std::string_view> parse_import_job_id(std::string_view text) {
  auto id = base::parse_uuid_text(text);
  if (!id) return std::unexpected(kImportJobInvalid);
  return *id;
}

// This text names the job folder and appears in events and replies, so they agree whichever
// accepted spelling the caller sent.
std::string import_job_id_text(const ImportJobId& id) { return uuid_hyphenated(id); }

// Takes only cancelled_mutex, so the test made for each chunk does not compete with calls that are
// using the job map.
bool ImportState::is_cancelled(const ImportJobId& id) {
  std::lock_guard lock(cancelled_mutex);
  return cancelled.contains(id);
}

void ImportState::clear_cancelled(const ImportJobId& id) {
  std::lock_guard lock(cancelled_mutex);
  cancelled.erase(id);
}

ImportState& vocarium_import_state() {
  // A local static is built once, on first use, even if several threads arrive together. Callers
  // then share this one state.
  static ImportState state;
  return state;
}

std::string_view vocarium_converter_revision_from_build() { return KIVO_VOCARIUM_CONVERTER_REVISION; }
std::string_view model_hub_short_host_from_build() { return KIVO_MODEL_HUB_SHORT_HOST; }

std::string import_time_text(system_clock::time_point time) {
  return base::format_rfc3339(time, base::Rfc3339Fraction::kFewestExact, base::Rfc3339Zone::kPlusZero);
}

// ---- Workspace -------------------------------------------------------------------------------------------

fs::path vocarium_import_jobs_root(const fs::path& voices_dir) { return voices_dir / "_vocarium_import_jobs"; }

// Passes when nothing is needed or when the free space cannot be determined; in the second case a
// full disk shows up later as a write error. Otherwise the need plus kImportReserveBytes has to
// fit, and an exact fit is enough.
std::expected<void, std::string_view> check_import_storage(const ImportServices& services, const fs::path& path,
                                                           std::uint64_t need) {
  if (need == 0) return {};
  const auto free = services.free_space ? services.free_space(path) : available_disk_space_for(path);
  if (!free) return {};
  const std::uint64_t required = saturating_add(need, kImportReserveBytes);
  if (*free < required) {
    import_log()->warn("Vocarium import storage preflight failed: {} bytes available; {} required for all missing models",
                       *free, required);
    return std::unexpected(kImportDiskFull);
  }
  return {};
}

// Replaces any existing content and reports success only after fsync and close. A failure can
// leave a partial file, which callers here deal with by removing the folder around it.
std::expected<void, std::string_view> write_file_durably(const fs::path& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.is_open() || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return std::unexpected(kImportStorageUnavailable);
  if (fd.close() != 0) return std::unexpected(kImportStorageUnavailable);
  return {};
}

bool is_stale_import_dir(const fs::path& path, system_clock::time_point now) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link to a folder is not a directory here and is
  // never taken for stale.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  const system_clock::time_point written{std::chrono::seconds(info.st_mtim.tv_sec) +
                                         std::chrono::nanoseconds(info.st_mtim.tv_nsec)};
  // A time in the future, as after the clock was set back, says nothing about age, so the folder
  // is kept.
  if (written > now) return false;
  return now - written >= kStaleImportDirAge;
}

// Runs at the start of each preparation, under prepare_lock. The two folder sweeps go by age on
// disk, which also covers what an earlier process left behind; the third drops expired jobs from
// the map.
void clean_up_import_work(ImportState& state, const ImportServices& services) {
  const auto now = services.clock_or_real().now_wall();
  std::error_code error;
  const fs::path root = vocarium_import_jobs_root(services.voices_dir);
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only names that parse as job ids are candidates, so anything else a user or program put in
    // this folder stays.
    if (!base::is_valid_utf8(name) || !parse_import_job_id(name)) continue;
    if (is_stale_import_dir(it->path(), now)) remove_folder(it->path());
  }
  // A missing jobs folder ends the first sweep with an error, which must not keep this second one
  // from running.
  error.clear();
  for (fs::directory_iterator it(services.voices_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Matches the staging names commit_import_job makes: 10 characters of start, 12 of id, an
    // underscore, 32 random digits and 11 of ending give 66, well within 96.
    if (name.size() > 96 || !name.starts_with(".vocarium_") || !name.ends_with(".installing")) continue;
    if (!std::ranges::all_of(name, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_';
        })) {
      continue;
    }
    if (is_stale_import_dir(it->path(), now)) remove_folder(it->path());
  }
  // The folders are gathered under the lock and deleted after it is released, so slow disk work
  // does not hold up the other calls.
  std::vector<fs::path> expired;
  {
    std::lock_guard lock(state.jobs_mutex);
    for (auto it = state.jobs.begin(); it != state.jobs.end();) {
      if (!live(it->second, now)) {
        expired.push_back(it->second.folder);
        it = state.jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& folder : expired) remove_folder(folder);
}

// ---- Preparation ---------------------------------------------------------------------------------------

bool is_allowed_artifact_download_url(std::string_view text, std::string_view hub_host, std::string_view short_host) {
  auto url = base::parse_url(text);
  // Anything beyond a plain https URL is refused: credentials, an explicit port as parsed, or a
  // fragment.
  if (!url || url->scheme != "https" || !url->username.empty() || url->password || url->port || url->fragment) {
    return false;
  }
  // An address literal is no domain ("127.1" included: the parser writes it out in full).
  const std::string& host = url->host;
  if (host.empty() || std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  if (host.find_first_not_of("0123456789.") == std::string::npos) return false;
  // Accepts the domain itself or a name below it, split at a dot. For the domain "b.c", "a.b.c"
  // passes because the character before the ending is a dot, while "xab.c" has an "a" there and
  // fails. An empty domain has to match nothing, or a host that ends in a dot would pass.
  const auto under = [&host](std::string_view domain) {
    if (domain.empty()) return false;
    return host == domain || (host.size() > domain.size() + 1 && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  };
  return under(hub_host) || under(short_host);
}

std::expected<std::string, std::string_view> prepare_import_job(ImportState& state, const ImportServices& services,
                                                                std::string_view catalog_text, std::string_view job_text) {
  auto catalog_id = base::parse_uuid_text(catalog_text);
  if (!catalog_id) return std::unexpected(kImportInvalidRequest);
  auto id = parse_import_job_id(job_text);
  if (!id) return std::unexpected(id.error());
  const std::string canonical = import_job_id_text(*id);

  // Held to the end, so preparations run one after another. cancel_import_job does not take this
  // lock and can therefore reach a preparation in progress.
  std::lock_guard prepare(state.prepare_lock);
  clean_up_import_work(state, services);
  // A cancel can arrive before its preparation gets the lock. The mark is used up here, so the
  // same id can be prepared again afterwards.
  if (state.is_cancelled(*id)) {
    state.clear_cancelled(*id);
    return std::unexpected(kImportCancelled);
  }
  {
    std::lock_guard lock(state.jobs_mutex);
    // At most two jobs may be waiting. The lock is released before the download, but the limit
    // still holds at the insert below, because that insert also happens under prepare_lock and the
    // other calls only remove jobs.
    if (state.jobs.size() >= 2 || state.jobs.contains(*id)) return std::unexpected(kImportBusy);
  }
  // Fetched before the folder is created, so a refused or unreachable manifest leaves nothing on
  // disk.
  auto manifest = fetch_vocarium_import_manifest(services.manifest, *catalog_id);
  if (!manifest) return std::unexpected(manifest.error());

  const fs::path folder = vocarium_import_jobs_root(services.voices_dir) / canonical;
  std::error_code error;
  base::create_own_folders(folder, error);
  if (error) return std::unexpected(kImportStorageUnavailable);
  // Removes the job folder along with whatever it holds. With clear_mark false, a cancel mark set
  // in the meantime stays and ends the next preparation of this id.
  const auto fail = [&](std::string_view code, bool clear_mark) {
    remove_folder(folder);
    if (clear_mark) state.clear_cancelled(*id);
    return std::unexpected(code);
  };

  json::TextWriter record(json::Layout::kCompact);
  record.begin_object();
  record.key("catalogId");
  record.string(uuid_hyphenated(*catalog_id));
  record.key("createdAt");
  record.string(import_time_text(services.clock_or_real().now_wall()));
  record.key("jobId");
  record.string(canonical);
  record.key("manifestId");
  record.string(manifest->manifest_id);
  record.key("schemaVersion");
  record.unsigned_integer(1);
  record.end_object();
  if (!write_file_durably(folder / "job.json", record.text())) return fail(kImportStorageUnavailable, false);

  // Room for the unpacked files: the sizes of model and index from the manifest, or 2.5 GiB when
  // it names no model entry.
  std::uint64_t base_need = 2'684'354'560ULL;
  if (manifest->archive.model) {
    base_need = manifest->archive.model->size_bytes;
    if (manifest->archive.index) base_need = saturating_add(base_need, manifest->archive.index->size_bytes);
  }
  // The archive is deleted only after extraction, so both have to fit at once. It is counted at
  // kMaxArtifactBytes, or at its stated size if that is larger.
  const std::uint64_t need = std::max(saturating_add(base_need, manifest->artifact.size_bytes),
                                      saturating_add(base_need, kMaxArtifactBytes));
  if (!check_import_storage(services, folder, need)) return fail(kImportDiskFull, false);

  const fs::path artifact = folder / "artifact.zip.downloading";
  auto digest = download_artifact(state, services, *id, *manifest, artifact);
  if (!digest) return fail(digest.error(), true);
  if (state.is_cancelled(*id)) return fail(kImportCancelled, true);

  std::expected<ExtractedArtifact, std::string_view> extracted = std::unexpected(kImportArchiveInvalid);
  try {
    extracted = extract_import_artifact(artifact, folder, *manifest);
  } catch (...) {
    // An extraction that ends abnormally leaves its folder to the clean-up.
    return std::unexpected(kImportArchiveInvalid);
  }
  if (!extracted) return fail(extracted.error(), true);
  fs::remove(artifact, error);
  // Extraction is given no access to the state, so a cancel made while it runs is noticed here.
  if (state.is_cancelled(*id)) return fail(kImportCancelled, true);

  // Copied out before the manifest and the extracted files are moved into the job. The reply must
  // not read them back from the map, since another call may remove the job as soon as it is there.
  const bool has_index = extracted->index.has_value();
  const std::uint64_t model_size = extracted->model.size;
  const std::string suggested = manifest->suggested_name;
  {
    std::lock_guard lock(state.jobs_mutex);
    state.jobs.insert_or_assign(*id, ImportJob{.manifest = std::move(*manifest),
                                               .artifact_sha256 = std::move(*digest),
                                               .folder = folder,
                                               .model = std::move(extracted->model),
                                               .index = std::move(extracted->index),
                                               .converted = std::nullopt,
                                               .created_at = services.clock_or_real().now_wall()});
  }
  // Sent after the insert, so a listener that reacts by reading the checkpoint finds the job.
  emit(services, json::Value{{"jobId", canonical}, {"percent", 100}, {"stage", "ready_to_convert"}});
  // A mark set after the last check would otherwise end a later preparation of the same id.
  state.clear_cancelled(*id);

  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("jobId");
  out.string(canonical);
  out.key("suggestedName");
  out.string(suggested);
  out.key("modelSizeBytes");
  out.unsigned_integer(model_size);
  out.key("hasIndex");
  out.boolean(has_index);
  out.end_object();
  return out.take();
}

// ---- Hand-out and write-back ----------------------------------------------------------------------------

std::expected<std::string, std::string_view> read_import_checkpoint(ImportState& state, const ImportServices& services,
                                                                    std::string_view job_text) {
  auto id = parse_import_job_id(job_text);
  if (!id) return std::unexpected(id.error());
  SelectedArchiveFile model;
  {
    std::lock_guard lock(state.jobs_mutex);
    auto it = state.jobs.find(*id);
    if (it == state.jobs.end() || !live(it->second, services.clock_or_real().now_wall())) {
      return std::unexpected(kImportJobExpired);
    }
    // Only the description is copied under the lock; the large read happens outside it. The job
    // stays in the map, so the checkpoint can be read again while the job is live.
    model = it->second.model;
  }
  auto bytes = base::read_file_capped(model.file, kMaxModelEntryBytes + 1);
  if (!bytes) {
    // A file above the cap is reported as a bad archive, other read errors as a storage problem.
    if (std::holds_alternative<base::CappedReadError::TooLarge>(bytes.error().kind)) {
      return std::unexpected(kImportArchiveInvalid);
    }
    return std::unexpected(kImportStorageUnavailable);
  }
  // The file must still have the size recorded at extraction, so a shortened or extended
  // checkpoint is not handed out.
  if (bytes->size() != model.size) return std::unexpected(kImportArchiveInvalid);
  return std::move(*bytes);
}

std::expected<std::string, std::string_view> write_import_onnx(
    ImportState& state, const ImportServices& services, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body) {
  auto id_header = header_of(headers, "x-kivo-import-job-id");
  if (!id_header || !visible_ascii(*id_header)) return std::unexpected(kImportJobInvalid);
  auto id = parse_import_job_id(*id_header);
  if (!id) return std::unexpected(id.error());
  auto revision = header_of(headers, "x-kivo-converter-revision");
  // The caller's converter must be exactly the one this build expects. An empty expected revision
  // refuses every write-back.
  if (!revision || !visible_ascii(*revision) || services.converter_revision.empty() ||
      *revision != services.converter_revision) {
    return std::unexpected(kImportConverterInvalid);
  }
  // Both limits are inclusive and are tested before the job is looked up or the disk touched.
  if (body.size() < kMinConvertedBytes || body.size() > kMaxConvertedBytes) {
    return std::unexpected(kImportConverterInvalid);
  }
  fs::path folder;
  {
    std::lock_guard lock(state.jobs_mutex);
    auto it = state.jobs.find(*id);
    // A write-back of a job whose other write-back is still in flight is refused, so that the
    // digest recorded is always that of the file on disk.
    if (it == state.jobs.end() || !live(it->second, services.clock_or_real().now_wall()) || it->second.converted ||
        state.writing.contains(*id)) {
      return std::unexpected(kImportJobExpired);
    }
    folder = it->second.folder;
    // Reserves the job for this call, since the file is written without holding jobs_mutex.
    state.writing.insert(*id);
  }
  struct Release {
    ImportState& state;
    ImportJobId id;
    // Runs on every way out from here, so a failed write does not block the next try. The inner
    // scopes give up jobs_mutex before this destructor asks for it, so a thread never waits for
    // itself.
    ~Release() {
      std::lock_guard lock(state.jobs_mutex);
      state.writing.erase(id);
    }
  } release{state, *id};

  // Taken from the bytes received, not from the file, so the comparison at commit also covers what
  // happened on disk.
  const std::string digest = base::sha256_hex(base::sha256(body));
  if (auto room = check_import_storage(services, folder, body.size()); !room) return std::unexpected(room.error());
  // Written under a temporary name and then renamed, so converted-model.onnx never holds a
  // half-written model. A leftover temporary file is truncated by the next try.
  const fs::path writing = folder / "converted-model.onnx.writing";
  const fs::path final_path = folder / "converted-model.onnx";
  {
    base::UniqueFd fd(::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.is_open() || !write_all(fd.get(), body) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
      return std::unexpected(kImportStorageUnavailable);
    }
  }
  if (::rename(writing.c_str(), final_path.c_str()) != 0) return std::unexpected(kImportStorageUnavailable);
  {
    std::lock_guard lock(state.jobs_mutex);
    auto it = state.jobs.find(*id);
    // The job may have been cancelled or have expired during the write, so it is looked up anew
    // rather than through the earlier iterator.
    if (it == state.jobs.end() || !live(it->second, services.clock_or_real().now_wall()) || it->second.converted) {
      return std::unexpected(kImportJobExpired);
    }
    // From here on the job can be committed, and further write-backs are refused.
    it->second.converted = ConvertedModel{.file = final_path, .sha256 = digest};
  }
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("sizeBytes");
  out.unsigned_integer(body.size());
  out.key("sha256");
  out.string(digest);
  out.end_object();
  return out.take();
}

// ---- Commit and cancel ------------------------------------------------------------------------------

std::string catalog_id_folder_stem(std::string_view text) {
  // Reduces the accepted spellings of an id to its first 12 digits: "{12345678-9abc-…}" loses its
  // brace and hyphens and becomes "123456789abc". The 9 is the length of "urn:uuid:", matched in
  // either case. Digits keep their case, and shorter input gives a shorter stem.
  if (text.size() >= 9) {
    std::string prefix(text.substr(0, 9));
    std::ranges::transform(prefix, prefix.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (prefix == "urn:uuid:") text.remove_prefix(9);
  }
  if (text.starts_with('{') && text.ends_with('}') && text.size() >= 2) text = text.substr(1, text.size() - 2);
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  return digits.substr(0, 12);
}

std::expected<std::string, std::string_view> commit_import_job(ImportState& state, const ImportServices& services,
                                                               std::string_view job_text, std::string_view name) {
  // The name is checked before the job is taken, so a bad name leaves the job in place for another
  // try.
  auto cleaned = sanitize_file_stem(name);
  if (!cleaned) return std::unexpected(kImportNameInvalid);
  auto id = parse_import_job_id(job_text);
  if (!id) return std::unexpected(id.error());
  ImportJob job;
  {
    std::lock_guard lock(state.jobs_mutex);
    auto it = state.jobs.find(*id);
    if (it == state.jobs.end() || !live(it->second, services.clock_or_real().now_wall()) || !it->second.converted) {
      return std::unexpected(kImportJobExpired);
    }
    // Taking the job out under the lock lets only one commit have it; a second one finds nothing.
    // It is not put back, so any failure after this point means preparing again.
    job = std::move(it->second);
    state.jobs.erase(it);
  }
  struct RemoveJobFolder {
    fs::path folder;
    // Deletes the job folder on success and failure alike, which is why the files are copied into
    // the voice folder and not referred to where they are.
    ~RemoveJobFolder() { remove_folder(folder); }
  } remove_job{job.folder};

  if (!services.probe) return std::unexpected(kImportModelIncompatible);
  std::expected<core::WorkerModelInfo, std::string> info = std::unexpected(std::string());
  try {
    info = services.probe(job.converted->file.string());
  } catch (...) {
    return std::unexpected(kImportModelIncompatible);
  }
  // A probe that throws, one that returns an error and a model of another version all give the
  // same code.
  if (!info || info->rvc_version != "v2") return std::unexpected(kImportModelIncompatible);

  const fs::path& voices = services.voices_dir;
  std::error_code error;
  // Model and index are copied while the originals still exist, so their full size has to be free.
  std::uint64_t need = 0;
  if (job.index) {
    const auto size = fs::file_size(job.index->file, error);
    if (error) return std::unexpected(kImportStorageUnavailable);
    need = size;
  }
  const auto model_size = fs::file_size(job.converted->file, error);
  if (error) return std::unexpected(kImportStorageUnavailable);
  need = saturating_add(need, model_size);
  if (auto room = check_import_storage(services, voices, need); !room) return std::unexpected(room.error());

  std::string simple = base::uuid_v4();
  std::erase(simple, '-');
  // The random part gives each import its own folder, so the same catalog voice can be imported
  // more than once.
  const std::string folder_name = "vocarium_" + catalog_id_folder_stem(job.manifest.catalog_id) + "_" + simple;
  // Staging sits beside the final folder, so one rename can bring it into place. The dot and the
  // ending are what clean_up_import_work looks for if the process stops midway.
  const fs::path staging = voices / ("." + folder_name + ".installing");
  const fs::path final_folder = voices / folder_name;
  // symlink_status looks at the link itself, so even a link whose target is gone counts as taking
  // the name.
  if (fs::exists(fs::symlink_status(staging, error)) || fs::exists(fs::symlink_status(final_folder, error))) {
    return std::unexpected(kImportStorageUnavailable);
  }
  base::create_own_folders(staging, error);
  if (error) return std::unexpected(kImportStorageUnavailable);
  const auto fail_staged = [&](std::string_view code) {
    remove_folder(staging);
    return std::unexpected(code);
  };
  fs::copy_file(job.converted->file, staging / "model.onnx", fs::copy_options::overwrite_existing, error);
  if (error) return fail_staged(kImportStorageUnavailable);
  // Reads the copy back and compares it with the digest from the write-back, so a change in the
  // job's file or in the copying stops the install.
  auto copied = file_sha256(staging / "model.onnx");
  if (!copied) return fail_staged(copied.error());
  if (*copied != job.converted->sha256) return fail_staged(kImportArtifactMismatch);
  if (job.index) {
    fs::copy_file(job.index->file, staging / "model.index", fs::copy_options::overwrite_existing, error);
    if (error) return fail_staged(kImportStorageUnavailable);
  }

  const auto& m = job.manifest;
  json::TextWriter provenance(json::Layout::kPretty);
  provenance.begin_object();
  const auto text = [&provenance](std::string_view key, std::string_view value) {
    provenance.key(key);
    provenance.string(value);
  };
  provenance.key("schemaVersion");
  provenance.unsigned_integer(1);
  text("source", services.manifest.hosts.site_host);
  text("manifestId", m.manifest_id);
  text("catalogId", m.catalog_id);
  text("modelSlug", m.model_slug);
  text("repository", m.source.repository);
  text("revision", m.source.revision);
  text("artifactSha256", job.artifact_sha256);
  provenance.key("artifactSizeBytes");
  provenance.unsigned_integer(m.artifact.size_bytes);
  text("selectedModelPath", job.model.entry);
  provenance.key("selectedIndexPath");
  if (job.index) {
    provenance.string(job.index->entry);
  } else {
    provenance.null();
  }
  text("compatibilityProfile", m.compatibility.profile);
  text("inspectorVersion", m.compatibility.inspector_version);
  text("compatibilityEvidenceState", m.compatibility.evidence_state);
  text("converterRevision", services.converter_revision);
  text("convertedOnnxSha256", job.converted->sha256);
  text("kivoVersion", kCatalogClientVersion);
  text("importedAt", import_time_text(services.clock_or_real().now_wall()));
  provenance.end_object();
  // Written before the rename, so the voice folder never appears without its record.
  if (!write_file_durably(staging / "vocarium-provenance.json", provenance.text())) {
    return fail_staged(kImportStorageUnavailable);
  }
  fs::rename(staging, final_folder, error);
  if (error) return fail_staged(kImportStorageUnavailable);

  VoiceEntry entry;
  entry.id = folder_name;
  entry.name = *cleaned;
  // Paths are relative to the voices folder.
  entry.model_path = folder_name + "/model.onnx";
  if (job.index) entry.index_path = folder_name + "/model.index";
  entry.created_at = import_time_text(services.clock_or_real().now_wall());
  entry.pitch_shift = 0;
  entry.source = VoiceSource::kVocariumCatalog;
  entry.set_model_facts(*info);
  // An empty style is stored as absent, so readers have one form of "none" to deal with.
  if (entry.input_style && entry.input_style->empty()) entry.input_style.reset();

  bool saved = false;
  {
    // Held from load to save. Otherwise a change made by another holder of this lock in between
    // would be overwritten.
    std::lock_guard lock(VOICE_LIBRARY_LOCK);
    VoiceLibrary library = load_voice_library(services.voice_library_file);
    // An id already in the library leaves `saved` false, so it is handled like a failed save.
    if (std::ranges::none_of(library.voices, [&](const VoiceEntry& v) { return v.id == entry.id; })) {
      library.voices.push_back(entry.clone());
      saved = save_voice_library(library, services.voice_library_file).has_value();
    }
  }
  if (!saved) {
    // Without a library entry the folder would belong to no voice, so the install is undone.
    remove_folder(final_folder);
    return std::unexpected(kImportLibrarySaveFailed);
  }
  return entry.serialize();
}

// A prepared job is removed with its folder. Otherwise a mark is left for a preparation that is
// running or yet to start, so a well-formed but unknown id also succeeds.
std::expected<void, std::string_view> cancel_import_job(ImportState& state, std::string_view job_text) {
  auto id = parse_import_job_id(job_text);
  if (!id) return std::unexpected(id.error());
  std::optional<fs::path> removed;
  {
    std::lock_guard lock(state.jobs_mutex);
    if (auto it = state.jobs.find(*id); it != state.jobs.end()) {
      removed = it->second.folder;
      state.jobs.erase(it);
    }
  }
  if (removed) {
    remove_folder(*removed);
    return {};
  }
  std::lock_guard lock(state.cancelled_mutex);
  // Keeps the set bounded: marks for ids that are never prepared would pile up, so at the limit it
  // is emptied and starts again with this id.
  if (state.cancelled.size() >= kMaxCancelledImports) state.cancelled.clear();
  state.cancelled.insert(*id);
  return {};
}

}  // namespace kivo::app::vocarium
