/*
 * Fetches one file of known size into a temporary path, retrying transient failures and turning
 * the final one into a coded message for the user. download_file_with_progress owns the retry
 * loop, the disk space check and the clean-up, while an Attempt makes a single pass over HTTP,
 * following redirects, hashing and reporting progress. Attempts share nothing but the request, the
 * client and the services, so each starts again from byte zero. The remaining functions read the
 * mount table, parse server waits, build progress payloads and provide a first-come, first-served
 * lock.
 */
#include "app/inference/model_downloader/model_downloader.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/json_write.h"
#include "kivo-base/log.h"
#include "kivo-base/sha256.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::uint32_t kMinServerWaitSeconds = 1;
constexpr std::uint32_t kMaxServerWaitSeconds = 30;
constexpr std::uint64_t kBytesPerMib = 1'048'576;
constexpr std::uint64_t kBytesPerGib = 1'073'741'824;

std::shared_ptr<spdlog::logger> downloader_log() { return base::logger("app.model_downloader"); }

// Clamps at the maximum instead of wrapping, so a huge size cannot turn into a small sum and slip
// past a limit check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A 32-bit percentage as a JSON number that reads back as that float; null when not finite.
json::Value percent_value(float percent) {
  if (!std::isfinite(percent)) return nullptr;
  return std::strtod(json::format_f32(percent).c_str(), nullptr);
}
json::Value percent_value(double percent) {
  if (!std::isfinite(percent)) return nullptr;
  return percent;
}

// An expected size of 0 gives NaN for 0 bytes, which is why the users of this value deal with
// non-finite results.
float file_percent(std::uint64_t downloaded, std::uint64_t expected) {
  return static_cast<float>(downloaded) / static_cast<float>(expected) * 100.0f;
}

double one_decimal_mib(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / static_cast<double>(kBytesPerMib) * 10.0) / 10.0;
}

// Megabytes are rounded up, so 1 byte reads "1 MB" and 1,572,864 bytes read "2 MB". From 1 GiB on,
// one decimal is shown: 1,610,612,736 bytes read "1.5 GB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < kBytesPerGib) return fmt::format("{} MB", (bytes + kBytesPerMib - 1) / kBytesPerMib);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kBytesPerGib));
}

// Collects the decimal numbers in a text in order: "500 bytes available; 900 required" gives 500
// and 900. A run too large for 64 bits is dropped whole, which shifts the later numbers forward.
std::vector<std::uint64_t> digit_runs(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] < '0' || text[at] > '9') {
      ++at;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      const auto digit = static_cast<std::uint64_t>(text[at] - '0');
      // Tests before multiplying, since value * 10 + digit could already have wrapped. Once set,
      // the flag lets the loop go on only to skip the run's remaining digits.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    if (!overflow) numbers.push_back(value);
  }
  return numbers;
}

// One attempt's end.
struct AttemptFailure {
  DownloadFailureKind kind;
  std::string detail;
  bool retryable;
  // The wait the server asked for; when empty, the retry loop uses its own doubling delay.
  std::optional<std::uint32_t> wait_seconds{};
};
struct Cancelled {};
using AttemptOutcome = std::variant<std::monostate, AttemptFailure, Cancelled>;

AttemptFailure retryable(DownloadFailureKind kind, std::string detail, std::optional<std::uint32_t> wait = {}) {
  return AttemptFailure{kind, std::move(detail), true, wait};
}
AttemptFailure fatal(DownloadFailureKind kind, std::string detail) {
  return AttemptFailure{kind, std::move(detail), false};
}

// A request without a cancel flag can't be cancelled.
bool is_cancelled(const DownloadRequest& request) {
  return request.cancel && request.cancel->load(std::memory_order_acquire);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The scheme and authority of an absolute URL ("https://host:1"), none for another form.
std::optional<std::string> origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path_start));
}

// Only the text is lowered, so the prefix must already be lower case. It is plain ASCII folding
// and does not depend on the locale.
bool starts_with_ascii_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> next_location(std::string_view current, std::string_view location, bool began_https) {
  if (starts_with_ascii_lower(location, "https://")) return std::string(location);
  if (!began_https && starts_with_ascii_lower(location, "http://")) return std::string(location);
  if (location.starts_with('/') && !location.starts_with("//")) {
    auto origin = origin_of(current);
    if (!origin) return std::nullopt;
    return *origin + std::string(location);
  }
  return std::nullopt;
}

// Owns the descriptor. close() can be called early to learn its result, and the destructor then
// finds -1 and does nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  std::error_code close() {
    if (fd_ < 0) return {};
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? std::error_code{} : std::error_code(errno, std::system_category());
  }

 private:
  int fd_;
};

// write may take only part of the buffer, so the loop drops what was written and continues; an
// interrupted call is repeated.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<int, std::error_code> open_with_system(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

// Storage errors are fatal: a full disk or an unwritable folder ends the download without another
// attempt.
AttemptFailure from_storage(const std::error_code& error) {
  StorageFailure failure = storage_failure_from_io_error(error);
  return fatal(failure.kind, std::move(failure.detail));
}

// State for a single try. The callbacks can only tell the stream to go on or to end, so they
// record the reason in cancelled_, failure_ or next_url_, and run() reads it after the stream
// returns. An object serves one run() only, because the digest, byte count and file are not reset.
class Attempt {
 public:
  Attempt(const DownloadServices& services, const DownloadClient& client, const DownloadRequest& request,
          const base::Clock& clock)
      : services_(services), client_(client), request_(request), clock_(clock) {}

  AttemptOutcome run() {
    std::string url = request_.url;
    // Taken from the first URL and kept for the whole chain, so a later hop cannot loosen the
    // redirect rule.
    const bool began_https = starts_with_ascii_lower(url, "https://");
    for (int redirects = 0;; ++redirects) {
      // Each hop starts clean; a leftover next_url_ would make the final reply look like another
      // redirect.
      head_.reset();
      next_url_.reset();
      failure_.reset();
      auto done = client_.http.stream(
          {.method = "GET",
           .url = url,
           .connect_timeout = client_.connect_timeout,
           .timeout = client_.whole_timeout},
          {.on_head = [&](const base::HttpStreamHead& head) { return on_head(head, url, began_https); },
           .on_chunk = [&](std::string_view chunk) { return on_chunk(chunk); },
           .stall_limit = client_.stall_limit,
           .clock = &clock_});
      // Reasons recorded by the callbacks come before the stream's own result, so a deliberate
      // stop is not reported as a network error.
      if (cancelled_) return Cancelled{};
      if (failure_) return std::move(*failure_);
      if (!done) {
        // Without a head no server answered on this hop; with one, the connection broke during the
        // reply.
        if (!head_) return retryable(DownloadFailureKind::NetworkUnavailable, done.error().message);
        return retryable(DownloadFailureKind::StreamInterrupted, done.error().message);
      }
      if (next_url_) {
        // redirects counts the hops already followed. With a limit of 2, the first two redirects
        // pass (1 > 2 and 2 > 2 are false) and the third fails (3 > 2).
        if (redirects + 1 > client_.max_redirects) {
          return retryable(DownloadFailureKind::NetworkUnavailable,
                           fmt::format("Maximum ({}) redirects followed", client_.max_redirects));
        }
        url = std::move(*next_url_);
        continue;
      }
      return finish();
    }
  }

 private:
  base::StreamStep on_head(const base::HttpStreamHead& head, const std::string& url, bool began_https) {
    head_ = head;
    // A 304, or a redirect status without a Location, falls through to the status check below and
    // ends as Rejected.
    if (head.status >= 300 && head.status < 400 && head.status != 304) {
      const auto location = head.header("Location");
      if (location) {
        auto target = next_location(url, *location, began_https);
        if (!target) {
          failure_ = fatal(DownloadFailureKind::Rejected, fmt::format("redirect to {} refused", *location));
        } else {
          next_url_ = std::move(*target);
        }
        return base::StreamStep::kEnd;
      }
    }
    if (head.status < 200 || head.status > 299) {
      std::string detail = head.reason.empty() ? fmt::format("HTTP {}", head.status)
                                               : fmt::format("HTTP {} {}", head.status, head.reason);
      // Evaluated only for the retryable statuses. A missing or unreadable Retry-After leaves the
      // wait empty.
      const auto wait = [&] {
        const auto value = head.header("Retry-After");
        return value ? retry_after_seconds(*value) : std::nullopt;
      };
      if (head.status == 408) {
        failure_ = retryable(DownloadFailureKind::NetworkUnavailable, std::move(detail), wait());
      } else if (head.status == 429) {
        failure_ = retryable(DownloadFailureKind::RateLimited, std::move(detail), wait());
      } else if (head.status >= 500 && head.status <= 599) {
        failure_ = retryable(DownloadFailureKind::ServerUnavailable, std::move(detail), wait());
      } else {
        failure_ = fatal(DownloadFailureKind::Rejected, std::move(detail));
      }
      return base::StreamStep::kEnd;
    }
    // Checked before the file is opened, so a wrong size creates nothing on disk. A reply that
    // announces no length passes here and is held to the size by on_chunk and finish().
    if (head.content_length && *head.content_length != request_.expected_size) {
      failure_ = fatal(DownloadFailureKind::CatalogMismatch, "download size did not match the catalog");
      return base::StreamStep::kEnd;
    }
    const auto opener = services_.open_for_write ? services_.open_for_write : open_with_system;
    auto opened = opener(request_.temporary_path);
    if (!opened) {
      failure_ = from_storage(opened.error());
      return base::StreamStep::kEnd;
    }
    file_.emplace(*opened);
    return base::StreamStep::kGoOn;
  }

  base::StreamStep on_chunk(std::string_view chunk) {
    if (!file_) return base::StreamStep::kGoOn;  // the body of a redirect or a refused reply
    // While a transfer runs, the flag is looked at only when a chunk arrives.
    if (is_cancelled(request_)) {
      cancelled_ = true;
      return base::StreamStep::kEnd;
    }
    // Tested before the write, so the temporary file never grows beyond the expected size.
    if (saturating_add(written_, chunk.size()) > request_.expected_size) {
      failure_ = fatal(DownloadFailureKind::CatalogMismatch, "download exceeded the catalog size");
      return base::StreamStep::kEnd;
    }
    if (const std::error_code error = write_all(file_->get(), chunk)) {
      failure_ = from_storage(error);
      return base::StreamStep::kEnd;
    }
    // The digest takes exactly the bytes that reached the file, in the same order, which lets
    // finish() verify them without reading the file back.
    digest_.update(chunk);
    written_ += chunk.size();
    report_progress();
    return base::StreamStep::kGoOn;
  }

  void report_progress() {
    // is_due stands first because it also records the reported percentage.
    if (!throttle_.is_due(written_, request_.expected_size) || !services_.emit) return;
    try {
      services_.emit(std::string(download_progress_event(request_.progress)),
                     download_progress_payload(request_.progress, request_.display_name, written_,
                                               request_.expected_size));
    } catch (const std::exception& error) {
      // A listener that throws a standard exception loses this event, but the download continues.
      downloader_log()->debug("Progress event not sent: {}", error.what());
    }
  }

  AttemptOutcome finish() {
    if (!file_) {
      // A reply with a success status never reached the body (only possible for an empty head).
      return retryable(DownloadFailureKind::StreamInterrupted, "the reply carried no body");
    }
    // Closed explicitly because close can still report a failed write, which the destructor would
    // drop.
    if (const std::error_code error = file_->close()) return from_storage(error);
    const std::string hex = base::sha256_hex(digest_.finish());
    // Catches a body that ended short as well as altered content. Without an expected hash only
    // the size counts. The hash is compared as text, so it must be written exactly as sha256_hex
    // writes it.
    if (written_ != request_.expected_size || (request_.expected_sha256 && *request_.expected_sha256 != hex)) {
      return retryable(DownloadFailureKind::VerificationFailed, "download verification failed");
    }
    return std::monostate{};
  }

  const DownloadServices& services_;
  const DownloadClient& client_;
  const DownloadRequest& request_;
  const base::Clock& clock_;
  std::optional<base::HttpStreamHead> head_;
  std::optional<std::string> next_url_;
  std::optional<AttemptFailure> failure_;
  std::optional<FileDescriptor> file_;
  base::Sha256Stream digest_;
  std::uint64_t written_ = 0;
  // The throttle belongs to the attempt, so progress is reported afresh after a retry.
  ProgressThrottle throttle_{request_.progress_step_percent};
  bool cancelled_ = false;
};

std::string failure_text(DownloadFailureKind kind, std::string_view name, std::string_view detail) {
  return fmt::format("[{}] {}", download_failure_code(kind), download_error_message(kind, name, detail));
}

// "\040" and the other octal escapes mountinfo uses for blanks and backslashes.
std::string decode_mount_path(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The escape needs three more characters after the backslash; anything shorter is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        // Octal to byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank, so "/mnt/My\040Disk"
        // becomes "/mnt/My Disk".
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Compares whole path elements, so "/data" contains "/data/x" but not "/database", which a plain
// text prefix test would accept.
bool is_component_prefix(const fs::path& prefix, const fs::path& path) {
  auto p = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it, ++p) {
    if (it->empty()) continue;  // the empty last element of "/a/"
    if (p == path.end() || *it != *p) return false;
  }
  return true;
}

}  // namespace

std::string_view download_failure_code(DownloadFailureKind kind) {
  // Indexed by the enumerator's value, so the entries must stay in the order of
  // DownloadFailureKind.
  static constexpr std::array<std::string_view, 9> kCodes{
      "DOWNLOAD_NETWORK_UNAVAILABLE", "DOWNLOAD_RATE_LIMITED",        "DOWNLOAD_SERVER_UNAVAILABLE",
      "DOWNLOAD_REJECTED",            "DOWNLOAD_STREAM_INTERRUPTED",  "DOWNLOAD_DISK_FULL",
      "DOWNLOAD_STORAGE_UNAVAILABLE", "DOWNLOAD_VERIFICATION_FAILED", "DOWNLOAD_CATALOG_MISMATCH"};
  return kCodes[static_cast<std::size_t>(kind)];
}

// The detail is used only for DiskFull; for the other kinds the user sees a fixed sentence and the
// detail stays in the log.
std::string download_error_message(DownloadFailureKind kind, std::string_view name, std::string_view detail) {
  switch (kind) {
    case DownloadFailureKind::NetworkUnavailable:
    case DownloadFailureKind::StreamInterrupted:
      return fmt::format("The {} download was interrupted. Check your connection and try again.", name);
    case DownloadFailureKind::RateLimited:
      return fmt::format("The download service is busy. Wait a moment, then try {} again.", name);
    case DownloadFailureKind::ServerUnavailable:
      return fmt::format("{} is temporarily unavailable. Please try again shortly.", name);
    case DownloadFailureKind::Rejected:
      return fmt::format("{} is not available for download right now. Please refresh and try again.", name);
    case DownloadFailureKind::DiskFull: {
      // Relies on the preflight check's wording, with available bytes first and required bytes
      // second. An error text from the system without two numbers gets the general sentence.
      const auto numbers = digit_runs(detail);
      if (numbers.size() < 2) {
        return fmt::format("Not enough disk space to download {}. Free up some space, then try again.", name);
      }
      const std::uint64_t available = numbers[0];
      const std::uint64_t required = numbers[1];
      // At least 1, so the message never asks to free nothing.
      const std::uint64_t free_up = std::max<std::uint64_t>(required > available ? required - available : 0, 1);
      // The required figure includes the reserve, so subtracting it gives back the file's own
      // size.
      const std::uint64_t size =
          std::max<std::uint64_t>(required > kDownloadReserveBytes ? required - kDownloadReserveBytes : 0, 1);
      return fmt::format(
          "[DISK_FREE_UP_BYTES={}][DISK_SIZE_BYTES={}] Not enough disk space: free up {} to download {} ({}), then "
          "try again.",
          free_up, size, size_text(free_up), name, size_text(size));
    }
    case DownloadFailureKind::StorageUnavailable:
      return fmt::format("Kivo couldn't save {}. Check that the app data folder is writable and try again.", name);
    case DownloadFailureKind::VerificationFailed:
    case DownloadFailureKind::CatalogMismatch:
      return fmt::format("The {} download did not pass Kivo's safety checks. Please try again.", name);
  }
  return {};
}

std::string_view download_progress_event(const DownloadProgressKind& kind) {
  // The cases follow the order of the variant's alternatives; reordering those would send payloads
  // under the wrong event names.
  switch (kind.index()) {
    case 0: return "download-progress";
    case 1: return "community-voice-download-progress";
    case 2: return "hyperlite-download-progress";
    default: return "tts-download-progress";
  }
}

// Key names differ between the kinds, voice_id against voiceId for example, and receivers depend
// on the exact spelling. The first two kinds report this file alone, while the last two add
// bytes_before to cover a whole set of files.
json::Value download_progress_payload(const DownloadProgressKind& kind, std::string_view display_name,
                                      std::uint64_t downloaded, std::uint64_t expected) {
  const float percent = file_percent(downloaded, expected);
  json::Value payload = json::Value::object();
  if (const auto* set = std::get_if<ModelSetProgress>(&kind)) {
    payload["model"] = std::string(display_name);
    payload["downloaded"] = downloaded;
    payload["total"] = expected;
    payload["percent"] = percent_value(percent);
    payload["modelIndex"] = set->model_index;
    payload["totalModels"] = set->total_models;
  } else if (const auto* voice = std::get_if<CommunityVoiceProgress>(&kind)) {
    std::uint32_t whole = 0;
    // Converting NaN or an out-of-range float to an integer is undefined, so both are handled
    // first. The fraction is cut off: 99.9 becomes 99.
    if (!std::isnan(percent)) {
      whole = percent <= 0.0f ? 0
              : percent >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(percent);
    }
    payload["voice_id"] = voice->voice_id;
    payload["percent"] = whole;
    payload["downloaded"] = downloaded;
    payload["total"] = expected;
  } else if (const auto* hyper = std::get_if<HyperliteProgress>(&kind)) {
    const std::uint64_t done = saturating_add(hyper->bytes_before, downloaded);
    payload["voiceId"] = hyper->voice_id;
    payload["downloaded"] = done;
    payload["total"] = hyper->total_bytes;
    // Progress over the set: with 300 bytes before, 100 now and 800 in total it is 50. The result
    // is capped at 100, and a total of 0 falls back to this file's own percentage.
    payload["percent"] = hyper->total_bytes != 0
                             ? percent_value(std::min(static_cast<double>(done) /
                                                          static_cast<double>(hyper->total_bytes) * 100.0,
                                                      100.0))
                             : percent_value(percent);
  } else if (const auto* tts = std::get_if<TtsProgress>(&kind)) {
    const std::uint64_t done = saturating_add(tts->bytes_before, downloaded);
    const json::Value overall =
        tts->total_bytes != 0
            ? percent_value(static_cast<double>(done) / static_cast<double>(tts->total_bytes) * 100.0)
            : percent_value(percent);
    payload["modelId"] = tts->model_id;
    payload["file"] = tts->file;
    // part counts from 1, while fileIndex below carries the same position counted from 0.
    payload["part"] = tts->file_index + 1;
    payload["totalParts"] = tts->total_files;
    payload["fileIndex"] = tts->file_index;
    payload["totalFiles"] = tts->total_files;
    payload["downloaded"] = done;
    payload["total"] = tts->total_bytes;
    payload["downloadedMb"] = one_decimal_mib(done);
    payload["totalMb"] = tts->total_bytes == 0 ? 0.0 : one_decimal_mib(tts->total_bytes);
    payload["percent"] = overall;
    payload["overallPercent"] = overall;
  }
  return payload;
}

std::expected<DownloadClient, std::string> download_http_client(const DownloadServices& services) {
  base::HttpClientOptions options = services.http;
  // Replaces whatever user agent the services' options carried.
  options.user_agent = std::string(kDownloadUserAgent);
  return DownloadClient{base::HttpClient(std::move(options))};
}

// On success the verified file stays at temporary_path, and moving it into place is left to the
// caller. On a reported failure or a cancel the temporary file is removed, with removal errors
// ignored.
std::expected<void, std::string> download_file_with_progress(const DownloadServices& services,
                                                              const DownloadClient& client,
                                                              const DownloadRequest& request) {
  const base::Clock& clock = services.clock != nullptr ? *services.clock : base::real_clock();
  const std::string& name = request.display_name;
  const auto give_up = [&](const AttemptFailure& failure) {
    remove_quietly(request.temporary_path);
    return std::unexpected(failure_text(failure.kind, name, failure.detail));
  };

  for (int attempt = 1;; ++attempt) {
    // Done before free space is measured, so leftovers of an earlier try don't count as used
    // space.
    remove_quietly(request.temporary_path);
    if (is_cancelled(request)) return std::unexpected(std::string("Download cancelled"));

    const fs::path folder =
        request.temporary_path.has_parent_path() ? request.temporary_path.parent_path() : request.temporary_path;
    const auto available =
        services.free_space ? services.free_space(folder) : available_disk_space_for(folder);
    const std::uint64_t required = saturating_add(request.expected_size, kDownloadReserveBytes);
    // When the free space can't be determined the download goes ahead, and a full disk then shows
    // up as a write error.
    if (available && *available < required) {
      const std::string detail = fmt::format("{} bytes available; {} required", *available, required);
      downloader_log()->warn("Download storage preflight failed for {}: {}", name, detail);
      return give_up(fatal(DownloadFailureKind::DiskFull, detail));
    }

    AttemptOutcome outcome = Attempt(services, client, request, clock).run();
    if (std::holds_alternative<std::monostate>(outcome)) return {};
    if (std::holds_alternative<Cancelled>(outcome)) {
      remove_quietly(request.temporary_path);
      return std::unexpected(std::string("Download cancelled"));
    }
    const AttemptFailure& failure = std::get<AttemptFailure>(outcome);
    if (!failure.retryable) {
      downloader_log()->warn("Download failed for {}: {}", name, failure.detail);
      return give_up(failure);
    }
    if (attempt >= kDownloadMaxAttempts) {
      downloader_log()->warn("Download failed after {} attempts for {}: {}", kDownloadMaxAttempts, name, failure.detail);
      return give_up(failure);
    }
    downloader_log()->warn("Download attempt {}/{} failed for {}: {}", attempt, kDownloadMaxAttempts, name, failure.detail);
    remove_quietly(request.temporary_path);
    // Without a server wait the delay doubles: 1 s after the first attempt, 2 s after the second,
    // 4 s after a third if another is allowed. A cancel raised meanwhile takes effect at the top
    // of the next round.
    const std::chrono::seconds wait(failure.wait_seconds.value_or(1u << (attempt - 1)));
    if (services.wait) {
      services.wait(wait);
    } else {
      base::sleep_until(clock, clock.now_monotonic() + wait);
    }
  }
}

bool ProgressThrottle::is_due(std::uint64_t written, std::uint64_t expected) {
  const float percent = file_percent(written, expected);
  // With a step of 5 and 10 reported last, 14.9 is held back and 15 is due. The final byte is due
  // whatever the step, so completion is always reported. The negated comparison also holds back a
  // NaN.
  if (written != expected && !(percent - last_reported_ >= step_percent_)) return false;
  last_reported_ = percent;
  return true;
}

std::optional<std::string> redirect_target(std::string_view current, std::string_view location, bool began_https) {
  return next_location(current, location, began_https);
}

// Reads only the seconds form of the header; an HTTP date gives none. The result is kept within 1
// to 30: "0" gives 1, "+5" gives 5 and "120" gives 30.
std::optional<std::uint32_t> retry_after_seconds(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  std::string_view digits = value;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : digits) {
    // Capped at 31 after each digit, which is enough to mark the value as over the limit and keeps
    // a very long number from overflowing.
    seconds = std::min<std::uint64_t>(seconds * 10 + static_cast<std::uint64_t>(c - '0'), kMaxServerWaitSeconds + 1);
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(seconds, kMinServerWaitSeconds, kMaxServerWaitSeconds));
}

// Picks the longest mount point that contains the path, so for "/home/a" a "/home" entry beats
// "/". The path should be absolute and normalised, because its elements are compared as text.
std::optional<fs::path> mount_point_for(std::string_view mountinfo, const fs::path& path) {
  std::optional<fs::path> best;
  std::size_t best_length = 0;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
    // id parent major:minor root mount-point ...
    std::string_view field;
    // After five rounds field holds the mount point. A line that runs out earlier leaves it empty
    // and is skipped.
    for (int i = 0; i < 5; ++i) {
      while (line.starts_with(' ')) line.remove_prefix(1);
      const auto space = line.find(' ');
      field = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view{} : line.substr(space);
    }
    if (field.empty()) continue;
    const std::string mount_point = decode_mount_path(field);
    if (!is_component_prefix(mount_point, path)) continue;
    // On equal length the later line wins, since a later mount on the same point covers the
    // earlier one.
    if (!best || mount_point.size() >= best_length) {
      best = mount_point;
      best_length = mount_point.size();
    }
  }
  return best;
}

// Asks about the mount point rather than the path, so the folder need not exist yet. Symbolic
// links are not resolved, so a link to another volume is measured where the link stands. Any
// failure gives none.
std::optional<std::uint64_t> available_disk_space_for(const fs::path& path) {
  auto mountinfo = base::read_file_capped("/proc/self/mountinfo", 16 * kBytesPerMib);
  if (!mountinfo) return std::nullopt;
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  absolute = absolute.lexically_normal();
  const auto mount_point = mount_point_for(*mountinfo, absolute);
  if (!mount_point) return std::nullopt;
  struct statvfs volume {};
  if (::statvfs(mount_point->c_str(), &volume) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so root's reserve
  // is left out.
  return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

StorageFailure storage_failure_from_io_error(const std::error_code& error) {
  // An exceeded quota counts as a full disk. Only the system category is recognised, so a
  // replacement for open_for_write must report its errors in it.
  const bool full = error.category() == std::system_category() && (error.value() == ENOSPC || error.value() == EDQUOT);
  return StorageFailure{full ? DownloadFailureKind::DiskFull : DownloadFailureKind::StorageUnavailable,
                        error.message()};
}

// Callers are served strictly in the order in which they drew their tickets.
void TicketLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // Wakes wait_for_queued, whose count has just grown.
  turn_changed_.notify_all();
  turn_changed_.wait(lock, [&] { return serving_ == ticket; });
}

// Must be called by the current holder only, as each call passes the turn to the next ticket.
void TicketLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // All waiters are woken because each waits for its own number; waking just one could pick the
  // wrong thread and leave the next in line asleep.
  turn_changed_.notify_all();
}

// Includes the holder: one thread inside and two waiting give 3.
std::uint64_t TicketLock::queued() {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

bool TicketLock::wait_for_queued(std::uint64_t count, std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  return turn_changed_.wait_for(lock, limit, [&] { return next_ticket_ - serving_ >= count; });
}

// One lock for the whole process. download_file_with_progress does not take it, so a caller that
// wants downloads to run one after another has to hold it around the call.
TicketLock MODEL_DOWNLOAD_LOCK;

}  // namespace kivo::app
