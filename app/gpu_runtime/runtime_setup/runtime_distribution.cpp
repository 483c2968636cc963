/*
 * Builds the two download addresses of the optional runtime and fetches the manifest into memory
 * and the archive into a new file. Both fetches go through one GET loop that follows redirects
 * within the first address's origin, keeps one deadline over all hops and hands the final response
 * to the caller's head and chunk handlers. The handlers enforce encoding, length and size limits
 * while the bytes arrive; the archive's digest is compared once the body has ended. Errors carry a
 * retryable flag: network, storage and cancel failures set it, rejected content does not.
 */
#include "app/gpu_runtime/runtime_setup/runtime_distribution.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "app/inference/runtime_package/runtime_manifest.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unique_fd.h"

#ifndef KIVO_RUNTIME_DOWNLOAD_HOST
#define KIVO_RUNTIME_DOWNLOAD_HOST ""
#endif

namespace kivo::app {
namespace {

using Code = RuntimeDistributionError::Code;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kPathPrefix = "/optional-runtimes/nvidia-cuda/1.24.4-cu12-cudnn9.1/linux-x64/";
constexpr std::string_view kManifestName = "runtime-manifest.json";
constexpr std::string_view kArchiveName = "optional-nvidia-runtime-1.24.4-cu12-cudnn9.1-linux-x64.zip";

RuntimeDistributionError error(Code code, bool retryable) { return {code, retryable}; }

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char holds for bytes above 0x7f.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The values of every header of that name, as received.
std::vector<std::string_view> values_of(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

// Refuses control characters other than tab, 0x7f and every non-ASCII byte, so a header value is
// known to be plain text before it is interpreted.
bool visible_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// A dotted-decimal IPv4 host, as the URL parser writes every IPv4 form.
bool is_ip_host(const base::Url& url) {
  int dots = 0;
  for (const char c : url.host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// A port is allowed, but a user name, password, query or fragment is not. The last three are
// optionals tested for presence, so even an empty one is refused.
bool is_plain_https(const base::Url& url) {
  return url.scheme == "https" && !url.host.empty() && !is_ip_host(url) && url.username.empty() && !url.password &&
         !url.query && !url.fragment;
}

// A Location value: an absolute address, or a path on the current address's origin.
std::optional<base::Url> resolve_location(const base::Url& current, std::string_view location) {
  // A value starting with "//" would name another host, so it is not treated as a path. That form
  // and a bare relative name such as "next.zip" give nothing, which ends the request as an
  // unfollowed redirect.
  if (auto absolute = base::parse_url(location)) return absolute;
  if (location.starts_with('/') && !location.starts_with("//")) {
    return base::parse_url(current.origin() + std::string(location));
  }
  return std::nullopt;
}

// A redirect target is followed only inside the first address's origin, over https, to a
// plain address.
bool may_follow(const base::Url& first, const base::Url& target) {
  // A missing port counts as 443, so an address with an explicit 443 and one without a port are
  // the same origin. Each hop is compared with the first address, not with the one before it.
  return is_plain_https(target) && target.scheme == first.scheme && target.host == first.host &&
         target.port.value_or(443) == first.port.value_or(443);
}

// What a transfer failure reports: cancelled when the flag is up at that moment.
RuntimeDistributionError transfer_failure(const std::stop_token& cancel, const base::HttpError& failure) {
  if (failure.kind == base::HttpError::Kind::kCancelled || cancel.stop_requested()) return error(Code::CANCELLED, true);
  return error(Code::NETWORK_UNAVAILABLE, true);
}

// 404 counts as temporary here, unlike other client errors such as 403. A redirect status that was
// not followed is not retryable either.
bool retryable_status(long status) {
  return status == 404 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// An error returned by either handler stops the stream and becomes the result of the whole
// request.
struct BodyHandlers {
  // Checks the final 2xx response's head before its body is read.
  std::function<std::expected<void, RuntimeDistributionError>(const base::HttpStreamHead&)> head;
  std::function<std::expected<void, RuntimeDistributionError>(std::string_view)> chunk;
};

// One GET with the redirect rule, within `total` from its start; the handlers see only the final
// 2xx response.
std::expected<void, RuntimeDistributionError> send_distribution_request(const RuntimeDownloadTransport& transport,
                                                                        const base::Url& url,
                                                                        const std::stop_token& cancel,
                                                                        std::chrono::milliseconds total,
                                                                        const BodyHandlers& handlers) {
  const base::Clock& clock = *transport.clock;
  // Fixed once, before the first hop, so redirects cannot extend the total: with 60 s allowed and
  // 20 s spent on the first hop, the second request gets a timeout of 40 s.
  const auto deadline = clock.now_monotonic() + total;
  base::HttpClientOptions options = transport.client;
  options.user_agent = std::string(kRuntimeUserAgent);
  const base::HttpClient client(options);
  std::vector<base::Url> visited{url};
  for (;;) {
    if (cancel.stop_requested()) return std::unexpected(error(Code::CANCELLED, true));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now_monotonic());
    // The cast drops fractions, so less than one millisecond left counts as expired and no request
    // is sent with a zero timeout.
    if (left.count() <= 0) return std::unexpected(error(cancel.stop_requested() ? Code::CANCELLED : Code::NETWORK_UNAVAILABLE, true));
    base::HttpRequest request;
    request.url = distribution_url_text(visited.back());
    // Sizes and digest are taken over the body as received, so the server is asked not to compress
    // it; the head handlers reject a response that is encoded anyway.
    request.headers = {{"Accept-Encoding", "identity"}};
    request.connect_timeout = transport.limits.connect;
    request.timeout = left;
    request.cancel = cancel;
    // Carries a handler's own error out of the callbacks, since kEnd alone only says to stop. It
    // is looked at before the stream's result so that the precise reason wins over a transport
    // error.
    std::optional<RuntimeDistributionError> refused;
    const auto streamed = client.stream(
        request, {.on_head =
                      [&](const base::HttpStreamHead& head) {
                        // Redirects and error statuses need no body; they are dealt with after the
                        // stream from the returned head.
                        if (head.status < 200 || head.status > 299) return base::StreamStep::kEnd;
                        if (auto checked = handlers.head(head); !checked) {
                          refused = checked.error();
                          return base::StreamStep::kEnd;
                        }
                        return base::StreamStep::kGoOn;
                      },
                  .on_chunk =
                      [&](std::string_view bytes) {
                        if (cancel.stop_requested()) {
                          refused = error(Code::CANCELLED, true);
                          return base::StreamStep::kEnd;
                        }
                        if (auto kept = handlers.chunk(bytes); !kept) {
                          refused = kept.error();
                          return base::StreamStep::kEnd;
                        }
                        return base::StreamStep::kGoOn;
                      },
                  .stall_limit = transport.limits.read_stall,
                  .clock = transport.clock});
    if (refused) return std::unexpected(*refused);
    if (!streamed) return std::unexpected(transfer_failure(cancel, streamed.error()));
    const long status = streamed->head.status;
    if (status >= 200 && status <= 299) return {};
    // The list holds the first address plus each followed redirect. With a limit of 3, sizes 1, 2
    // and 3 may go on and size 4 may not, so exactly three redirects are followed. This also ends
    // a redirect loop, as repeated addresses are not detected.
    if (status >= 300 && status <= 399 && visited.size() <= transport.limits.max_redirects) {
      const auto location = streamed->head.header("Location");
      if (location) {
        auto target = resolve_location(visited.back(), *location);
        if (target && may_follow(visited.front(), *target)) {
          visited.push_back(std::move(*target));
          continue;
        }
      }
    }
    return std::unexpected(error(Code::DOWNLOAD_UNAVAILABLE, retryable_status(status)));
  }
}

}  // namespace

std::string_view runtime_download_host() { return KIVO_RUNTIME_DOWNLOAD_HOST; }

// Leaves out user name, password and fragment. The text serves both as the request address and as
// the form in which the two download addresses are compared.
std::string distribution_url_text(const base::Url& url) {
  std::string text = url.scheme + "://" + url.host;
  if (url.port) text += ":" + std::to_string(*url.port);
  text += url.path;
  if (url.query) text += "?" + *url.query;
  return text;
}

std::expected<base::Url, RuntimeDistributionError> validate_distribution_url(std::string_view text,
                                                                            std::string_view suffix) {
  const RuntimeDistributionError invalid = error(Code::INVALID_CATALOG, false);
  auto url = base::parse_url(text);
  if (!url || !is_plain_https(*url)) return std::unexpected(invalid);
  // Tests the path alone and ignores case, so a path ending in ".ZIP" passes for ".zip".
  if (!ascii_lowercase(url->path).ends_with(ascii_lowercase(suffix))) return std::unexpected(invalid);
  return *url;
}

// No trusted key or no host means there is nothing to offer, reported as UNAVAILABLE. A host that
// is given but makes an unacceptable address, such as one in dotted-decimal form, is
// INVALID_CATALOG instead. Neither is retryable.
std::expected<RuntimeDistributionUrls, RuntimeDistributionError> runtime_distribution_urls(std::size_t trusted_keys,
                                                                                          std::string_view host) {
  if (trusted_keys == 0 || host.empty()) return std::unexpected(error(Code::UNAVAILABLE, false));
  const std::string origin = "https://" + std::string(host);
  auto manifest = validate_distribution_url(origin + std::string(kPathPrefix) + std::string(kManifestName), ".json");
  if (!manifest) return std::unexpected(manifest.error());
  auto archive = validate_distribution_url(origin + std::string(kPathPrefix) + std::string(kArchiveName), ".zip");
  if (!archive) return std::unexpected(archive.error());
  if (distribution_url_text(*manifest) == distribution_url_text(*archive)) {
    return std::unexpected(error(Code::INVALID_CATALOG, false));
  }
  return RuntimeDistributionUrls{std::string(kRuntimeDistributionVersion), std::move(*manifest), std::move(*archive)};
}

// Rounds down: 999 of 1000 gives 99900 / 1000 = 99, so 100 appears only once everything has
// arrived. A zero total gives 0, and a product that would overflow is held at the largest value
// rather than wrapping to a small one.
std::uint64_t runtime_download_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  const std::uint64_t product = downloaded > std::numeric_limits<std::uint64_t>::max() / 100
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : downloaded * 100;
  return std::min<std::uint64_t>(100, product / total);
}

void emit_runtime_download_progress(const RuntimeOperationGuard& guard, const RuntimeEventSink& emit,
                                    std::string_view stage, std::uint64_t downloaded, std::uint64_t total) {
  // The guard's stage is updated even when there is no event sink. Any name other than "manifest"
  // or "archive" counts as installing, while the event carries the name as given.
  guard.set_stage(stage == "manifest"  ? RuntimeStage::downloading_manifest
                  : stage == "archive" ? RuntimeStage::downloading_archive
                                       : RuntimeStage::installing);
  if (!emit) return;
  base::json::Value payload = base::json::Value::object();
  payload["stage"] = std::string(stage);
  payload["downloadedBytes"] = downloaded;
  payload["totalBytes"] = total;
  payload["percent"] = runtime_download_percent(downloaded, total);
  emit(kRuntimeDownloadProgressEvent, std::move(payload));
}

// A missing header passes, as does a single "identity" in any case with blanks around it. Two
// headers are rejected even if both say identity.
std::expected<void, RuntimeDistributionError> check_identity_content_encoding(const Headers& headers) {
  const auto values = values_of(headers, "Content-Encoding");
  if (values.empty()) return {};
  const RuntimeDistributionError rejected = error(Code::DOWNLOAD_REJECTED, false);
  if (values.size() > 1 || !visible_or_tab(values.front())) return std::unexpected(rejected);
  std::string_view value = values.front();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!iequals(value, "identity")) return std::unexpected(rejected);
  return {};
}

// An absent header is an empty optional, not an error: the manifest fetch accepts that, the
// archive download refuses it. One leading plus is tolerated, so "+12" is 12, but "+" alone,
// blanks and lists such as "12, 12" are rejected.
std::expected<std::optional<std::uint64_t>, RuntimeDistributionError> parse_content_length(const Headers& headers) {
  const auto values = values_of(headers, "Content-Length");
  if (values.empty()) return std::optional<std::uint64_t>{};
  const RuntimeDistributionError rejected = error(Code::DOWNLOAD_REJECTED, false);
  if (values.size() > 1 || values.front().empty() || !visible_or_tab(values.front())) return std::unexpected(rejected);
  std::string_view digits = values.front();
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(rejected);
  std::uint64_t length = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(rejected);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With a maximum of 255 and 25 read so far,
    // digit 5 passes as (255 - 5) / 10 = 25, while digit 6 fails as (255 - 6) / 10 = 24.
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::unexpected(rejected);
    length = length * 10 + digit;
  }
  return std::optional<std::uint64_t>{length};
}

// Returns the body unparsed and with no signature checked; that is left to the caller.
std::expected<std::string, RuntimeDistributionError> fetch_runtime_manifest(const RuntimeDownloadTransport& transport,
                                                                            const base::Url& url,
                                                                            std::stop_token cancel) {
  const RuntimeDistributionError rejected = error(Code::DOWNLOAD_REJECTED, false);
  std::string body;
  auto fetched = send_distribution_request(
      transport, url, cancel, transport.limits.manifest_total,
      {.head =
           [&](const base::HttpStreamHead& head) -> std::expected<void, RuntimeDistributionError> {
             if (auto encoding = check_identity_content_encoding(head.headers); !encoding) return encoding;
             auto length = parse_content_length(head.headers);
             if (!length) return std::unexpected(length.error());
             // A declared length is judged before any body is kept. Without one, the limit in the
             // chunk handler is what bounds the memory used.
             if (*length && (**length == 0 || **length > kRuntimeManifestDownloadMaxBytes)) {
               return std::unexpected(rejected);
             }
             body.clear();
             return {};
           },
       .chunk =
           [&](std::string_view bytes) -> std::expected<void, RuntimeDistributionError> {
             if (body.size() + bytes.size() > kRuntimeManifestDownloadMaxBytes) return std::unexpected(rejected);
             body.append(bytes);
             return {};
           }});
  if (!fetched) return std::unexpected(fetched.error());
  return body;
}

// The target must not exist yet. A failure after it was opened leaves a partial file behind, so
// the caller has to remove it or choose another path before trying again.
std::expected<void, RuntimeDistributionError> download_runtime_archive(
    const RuntimeDownloadTransport& transport, const base::Url& url, const RuntimeOperationGuard& guard,
    const std::filesystem::path& target, std::uint64_t expected_size, std::string_view expected_sha256,
    const RuntimeEventSink& emit) {
  const RuntimeDistributionError rejected = error(Code::DOWNLOAD_REJECTED, false);
  const RuntimeDistributionError storage = error(Code::STORAGE_FAILURE, true);
  base::UniqueFd file;
  base::Sha256Stream digest;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> last_percent;
  auto fetched = send_distribution_request(
      transport, url, guard.cancellation(), transport.limits.archive_total,
      {.head =
           [&](const base::HttpStreamHead& head) -> std::expected<void, RuntimeDistributionError> {
             if (auto encoding = check_identity_content_encoding(head.headers); !encoding) return encoding;
             auto length = parse_content_length(head.headers);
             if (!length) return std::unexpected(length.error());
             if (!*length || **length != expected_size) return std::unexpected(rejected);
             // Opened only after the head was accepted, so a refused response creates no file.
             // O_EXCL makes an existing file or link at the path a storage failure instead of
             // overwriting it.
             file = base::UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
             if (!file.is_open()) return std::unexpected(storage);
             return {};
           },
       .chunk =
           [&](std::string_view bytes) -> std::expected<void, RuntimeDistributionError> {
             // The first test keeps the sum in the second from wrapping. An excess chunk is
             // refused before any of it is written: with 10 bytes expected and 8 received, a chunk
             // of 3 fails.
             if (received > std::numeric_limits<std::uint64_t>::max() - bytes.size() ||
                 received + bytes.size() > expected_size) {
               return std::unexpected(rejected);
             }
             // A write may take only part of the chunk, so the rest is offered again. An
             // interrupted call is repeated, but a write of zero bytes is a failure, as retrying
             // it might never end.
             for (std::string_view rest = bytes; !rest.empty();) {
               const ssize_t wrote = ::write(file.get(), rest.data(), rest.size());
               if (wrote < 0 && errno == EINTR) continue;
               if (wrote <= 0) return std::unexpected(storage);
               rest.remove_prefix(static_cast<std::size_t>(wrote));
             }
             digest.update(bytes);
             received += bytes.size();
             const std::uint64_t percent = runtime_download_percent(received, expected_size);
             // Reports only when the whole percentage changes, so an archive of any size causes at
             // most 101 events, for 0 to 100.
             if (!last_percent || *last_percent != percent) {
               emit_runtime_download_progress(guard, emit, "archive", received, expected_size);
               last_percent = percent;
             }
             return {};
           }});
  if (!fetched) return std::unexpected(fetched.error());
  // Too many bytes were refused on arrival, so this catches a body that ended early.
  if (received != expected_size) return std::unexpected(rejected);
  if (base::sha256_hex(digest.finish()) != ascii_lowercase(expected_sha256)) return std::unexpected(rejected);
  // Success is reported only after the data was flushed to storage. The close is checked too,
  // since it can report a late write error, and release() hands over the descriptor so that it is
  // not closed twice.
  if (::fsync(file.get()) != 0) return std::unexpected(storage);
  if (::close(file.release()) != 0) return std::unexpected(storage);
  return {};
}

}  // namespace kivo::app
