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

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace kivo::base
