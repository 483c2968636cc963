#pragma once
// A small blocking HTTP client over libcurl.
//
//   kivo::base::HttpClient client;
//   auto reply = client.send({.method = "POST", .url = "https://ingest.example/api/1/store/",
//                             .headers = {{"Content-Type", "application/json"}}, .body = json});
//   if (!reply) log(reply.error().message);            // connect, time-out, size or transfer failure
//   else if (reply->status / 100 != 2) ...             // any HTTP status is a reply, not an error
//
// Only http and https URLs are accepted. Redirects are never followed: a 3xx comes back as a
// reply and the caller decides (after checking the Location) whether to ask again. The response
// body is capped; a longer one fails with kTooLarge. Every request has a connect time-out and a
// whole-transfer time-out.
//
// The streamed form hands over the reply as it arrives: the final status and headers first, then
// the body in chunks, each to a callback that may end the exchange (a caller with a size limit
// checks it before it keeps a chunk). The body comes as sent (no content decoding), the stop token
// cancels it, and a stall limit ends an exchange whose next chunk does not come in time, measured
// on the caller's clock:
//
//   auto done = client.stream(request, {
//       .on_head = [&](const HttpStreamHead& head) { return head.status == 200 ? kGoOn : kEnd; },
//       .on_chunk = [&](std::string_view bytes) { return file.write(bytes) ? kGoOn : kEnd; },
//       .stall_limit = std::chrono::seconds(30), .clock = &clock});
//   // done->ended_by_caller: a callback said kEnd; otherwise the body ended normally.
//
// Test seam: `connect_to` maps a URL's host and port to another address without touching name
// resolution or the URL (TLS still checks the URL's host name), and `ca_file` replaces the
// system's certificate authorities.
//
// Thread-safe: a client holds only its options; each send uses its own libcurl handle and blocks
// the calling thread until the reply, a failure, a time-out or a cancellation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include "kivo-base/clock.h"

namespace kivo::base {

struct HttpClientOptions {
  // "host:port:connect-host:connect-port" entries, as libcurl's CONNECT_TO takes them.
  std::vector<std::string> connect_to{};
  std::optional<std::string> ca_file{};
  std::string user_agent = "kivo-daze";
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", ...
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent when not empty, or always for POST and PUT
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  std::uint64_t max_response_bytes = 4 * 1024 * 1024;
  // Ends the exchange with kCancelled once requested; libcurl looks at it at least once a second.
  std::stop_token cancel{};
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::string body;

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind : std::uint8_t {
    kInvalidRequest,  // not an http(s) URL, a malformed header, a handle that could not be made
    kConnect,         // name resolution or connection failed
    kTimeout,
    kTooLarge,        // the response body passed max_response_bytes
    kTransfer,        // anything else on the way (TLS, reset connection, protocol error)
    kCancelled,       // the request's stop token was triggered
  };
  Kind kind = Kind::kTransfer;
  std::string message;  // libcurl's description, for logs
};

// The final reply's status line and headers (never those of a "100 Continue").
struct HttpStreamHead {
  long status = 0;
  std::string reason;  // the status line's reason phrase, possibly empty
  std::vector<std::pair<std::string, std::string>> headers;
  // The Content-Length the reply declares, when it declares one and the body is not chunked.
  std::optional<std::uint64_t> content_length;

  std::optional<std::string> header(std::string_view name) const;
};

enum class StreamStep : std::uint8_t { kGoOn, kEnd };

struct HttpStreamHandlers {
  std::function<StreamStep(const HttpStreamHead&)> on_head{};
  std::function<StreamStep(std::string_view chunk)> on_chunk{};
  // Zero: no limit. Otherwise the exchange fails with kTimeout ("the transfer stalled") when no
  // byte arrives for this long, on `clock` (looked at about once a second).
  std::chrono::milliseconds stall_limit{0};
  const Clock* clock = nullptr;  // none: the real clock
};

struct HttpStreamResult {
  HttpStreamHead head;
  bool ended_by_caller = false;  // a handler answered kEnd; the rest of the reply was not read
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // The request's max_response_bytes does not apply: the handlers decide what they keep. A
  // failure after the head (a reset connection, a stall, a cancellation) comes back as the error.
  std::expected<HttpStreamResult, HttpError> stream(const HttpRequest& request,
                                                    const HttpStreamHandlers& handlers) const;

 private:
  HttpClientOptions options_;
};

}  // namespace kivo::base
