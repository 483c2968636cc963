/*
 * Runs HTTP and HTTPS requests through libcurl, either gathering the whole reply in memory or
 * handing it to the caller's handlers as it arrives. Both forms start in prepare, which checks the
 * request and sets the shared options on a fresh handle; each then installs its own callbacks and
 * blocks in curl_easy_perform. The callbacks can tell libcurl little more than to stop, so they
 * leave the reason as flags in a transfer struct on the sender's stack. Those flags must be read
 * before the CURLcode, which can't tell the reasons apart.
 */
#include "kivo-base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace kivo::base {
namespace {

// Folds only A to Z, so the locale has no say: 'E' (69) matches 'e' (101), while bytes outside
// ASCII must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_iequal(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

// A header line may not smuggle a second header or a body.
bool is_clean_header_part(std::string_view text) {
  // A NUL is refused too because these strings reach libcurl through c_str(), which would cut the
  // text there.
  return text.find_first_of("\r\n") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

void global_init_once() {
  // libcurl's global setup must be complete before any handle is made; concurrent first requests
  // wait here until one of them has done it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// On failure the list keeps what it had, since curl_slist_append then leaves the old chain alone.
// An empty list starts as null, which libcurl takes as "make a new one".
bool append(List& list, const std::string& item) {
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  // Growing a non-empty list returns the same head, so the old pointer had to be released first:
  // reset would otherwise free the very chain it has just stored.
  list.reset(grown);
  return true;
}

struct Transfer {
  HttpResponse response;
  std::uint64_t cap = 0;
  // Tells on_body's refusal apart from other write errors, which carry the same CURLcode.
  bool over_cap = false;
  std::stop_token cancel;
};

// libcurl also calls this while no data moves, so a stop request is noticed on a silent
// connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel.stop_requested() ? 1 : 0;  // non-zero aborts the transfer
}

// Checks before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
// held, a piece of 3 makes 11 and is refused whole; the body stays at 8.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.response.body.size() + bytes > transfer.cap) {
    transfer.over_cap = true;
    return 0;  // makes libcurl stop with a write error
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The data is one header line without a terminating NUL, so its length has to come from the byte
  // count.
  std::string_view line(data, bytes);
  // A new status line (after a 100 Continue) starts the headers of the final reply afresh.
  if (line.starts_with("HTTP/")) {
    transfer.response.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
      text.remove_suffix(1);
    }
    return text;
  };
  transfer.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
  return bytes;
}

HttpError error(HttpError::Kind kind, std::string message) { return HttpError{kind, std::move(message)}; }

// A connection attempt that runs out of time counts as kTimeout, not kConnect, because libcurl
// reports both time limits with the same code.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::kConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::kInvalidRequest;
    default:
      return HttpError::Kind::kTransfer;
  }
}

}  // namespace

// Returns the first match; later headers of the same name can be reached only through the list
// itself.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

namespace {

// A libcurl handle with everything both forms of a request share; the lists it points at live here.
struct PreparedRequest {
  EasyHandle handle;
  List headers;
  List connect_to;
  // Starts out empty, which transfer_error reads as "libcurl gave no detail".
  char message[CURL_ERROR_SIZE] = {};
};

// The handle returned still points into the request's body, so the request must outlive the
// transfer. Nothing is sent here, and a refused request never reaches the network.
std::expected<std::unique_ptr<PreparedRequest>, HttpError> prepare(const HttpRequest& request,
                                                                   const HttpClientOptions& options) {
  using Kind = HttpError::Kind;
  if (!starts_with_ascii_iequal(request.url, "http://") && !starts_with_ascii_iequal(request.url, "https://")) {
    return std::unexpected(error(Kind::kInvalidRequest, "only http and https URLs are supported"));
  }
  // The method goes into the request line as it stands, so a space or line break in it would
  // change what the server reads.
  if (request.method.empty() || !is_clean_header_part(request.method) ||
      request.method.find(' ') != std::string::npos || !is_clean_header_part(request.url)) {
    return std::unexpected(error(Kind::kInvalidRequest, "malformed request line"));
  }

  global_init_once();
  // On the heap because libcurl keeps the address of message, which must not move when the result
  // is returned.
  auto prepared = std::make_unique<PreparedRequest>();
  prepared->handle.reset(curl_easy_init());
  if (!prepared->handle) return std::unexpected(error(Kind::kInvalidRequest, "could not create a transfer"));
  CURL* curl = prepared->handle.get();

  for (const auto& [name, value] : request.headers) {
    // A colon would shift the split: name "X:Y" with value "1" would go out as header X with value
    // "Y: 1".
    if (name.empty() || !is_clean_header_part(name) || name.find(':') != std::string::npos ||
        !is_clean_header_part(value)) {
      return std::unexpected(error(Kind::kInvalidRequest, "malformed header"));
    }
    // "Name;" is libcurl's form for a header sent with an empty value.
    if (!append(prepared->headers, value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(error(Kind::kInvalidRequest, "out of memory"));
    }
  }
  // libcurl would otherwise wait for "100 Continue" before sending a larger body.
  if (!append(prepared->headers, "Expect:")) return std::unexpected(error(Kind::kInvalidRequest, "out of memory"));
  for (const auto& entry : options.connect_to) {
    if (!append(prepared->connect_to, entry)) return std::unexpected(error(Kind::kInvalidRequest, "out of memory"));
  }

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, prepared->message);
  // libcurl copies string options such as this one, but not the lists or the POSTFIELDS data,
  // which must stay alive until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back as the reply, with its Location header, for the caller to act on.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // Zero doesn't mean "at once" to libcurl: here it selects the built-in default, and for the
  // total time below it means no limit.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, prepared->headers.get());
  if (prepared->connect_to) {
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, prepared->connect_to.get());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // a proxy would connect to the URL's host instead
  }
  if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // HEAD needs its own option: sent as a custom method, libcurl would wait for a body that never
    // comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // POST and PUT take this path even with an empty body, so that they still announce a length of
  // 0.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // The explicit size lets a body contain NUL bytes; without it libcurl would measure the data
    // with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  return prepared;
}

// Prefers libcurl's message for this transfer, which is more specific than the general text for
// the code.
HttpError transfer_error(CURLcode code, const char* message) {
  std::string text = message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(code));
  return error(kind_of(code), std::move(text));
}

// ---- the streamed form ----

struct StreamTransfer {
  const HttpStreamHandlers* handlers = nullptr;
  const Clock* clock = nullptr;
  std::stop_token cancel;
  HttpStreamHead head;
  // Keeps on_head to one call, and lets stream detect a reply whose head never ended.
  bool head_delivered = false;
  bool ended_by_caller = false;
  bool stalled = false;
  bool chunked = false;
  // Time of the last header line or body piece; on_stream_progress measures the stall from here.
  Clock::MonotonicTime last_activity{};
};

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // Nineteen digits can't overflow: 9999999999999999999 is still below 2^64, about 1.8e19. Signs,
  // blanks and lists such as "5, 5" fail the digit check below.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<StreamTransfer*>(user);
  const std::size_t bytes = size * count;
  transfer.last_activity = transfer.clock->now_monotonic();
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200": a new status line starts the headers afresh.
    transfer.head = HttpStreamHead{};
    transfer.chunked = false;
    // For "HTTP/1.1 200 OK" the space is at 8 and rest is "200 OK". A line without a space gives
    // npos, which min clamps to the size, so substr yields an empty view instead of throwing.
    const std::string_view rest = trim_blanks(line.substr(std::min(line.find(' '), line.size())));
    const auto space = rest.find(' ');
    // Without a reason phrase, space is npos and the whole rest is parsed; an unreadable status
    // becomes 0, which the blank-line check treats as not final.
    transfer.head.status = static_cast<long>(parse_length(rest.substr(0, space)).value_or(0));
    if (space != std::string_view::npos) transfer.head.reason = std::string(trim_blanks(rest.substr(space + 1)));
    return bytes;
  }
  if (trim_blanks(line).empty()) {
    // The end of a head; an interim (1xx) reply is followed by the real one.
    if (transfer.head.status < 200 || transfer.head_delivered) return bytes;
    transfer.head_delivered = true;
    // Chunked framing overrides a declared length. This waits for the end of the head because the
    // two headers may come in either order.
    if (transfer.chunked) transfer.head.content_length.reset();
    if (transfer.handlers->on_head && transfer.handlers->on_head(transfer.head) == StreamStep::kEnd) {
      transfer.ended_by_caller = true;
      return 0;
    }
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  std::string name(trim_blanks(line.substr(0, colon)));
  std::string value(trim_blanks(line.substr(colon + 1)));
  if (ascii_iequal(name, "Content-Length")) transfer.head.content_length = parse_length(value);
  if (ascii_iequal(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos) transfer.chunked = true;
  // Moves both strings, so it has to follow the checks that read them. Trailers after a chunked
  // body also land here, too late for on_head but present in the final result.
  transfer.head.headers.emplace_back(std::move(name), std::move(value));
  return bytes;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<StreamTransfer*>(user);
  const std::size_t bytes = size * count;
  transfer.last_activity = transfer.clock->now_monotonic();
  // Stopping here surfaces as a write error rather than an aborted callback, which stream allows
  // for when it reports a cancellation.
  if (transfer.cancel.stop_requested()) return 0;
  if (transfer.handlers->on_chunk && transfer.handlers->on_chunk(std::string_view(data, bytes)) == StreamStep::kEnd) {
    transfer.ended_by_caller = true;
    return 0;
  }
  return bytes;
}

int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<StreamTransfer*>(user);
  if (transfer.cancel.stop_requested()) return 1;
  const auto limit = transfer.handlers->stall_limit;
  // A limit of zero turns the check off. With a limit of 30 s and the last activity at 100 s, the
  // transfer stops at the first call from 130 s on.
  if (limit.count() > 0 && transfer.clock->now_monotonic() - transfer.last_activity >= limit) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  using Kind = HttpError::Kind;
  auto prepared = prepare(request, options_);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CURL* curl = (*prepared)->handle.get();

  Transfer transfer;
  transfer.cap = request.max_response_bytes;
  transfer.cancel = request.cancel;
  // Lets libcurl refuse a reply by its declared length before reading the body; on_body covers
  // replies that declare none. With a limit of 0 libcurl's check is off and on_body refuses the
  // first byte.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // A default stop_token can never be stopped, so such requests go without the progress callback.
  if (request.cancel.stop_possible()) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(error(Kind::kTooLarge, "the response is larger than allowed"));
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(error(Kind::kCancelled, "the request was cancelled"));
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, (*prepared)->message));
  // Any status counts as success here: a 404 or 500 is a response, not an HttpError.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

std::optional<std::string> HttpStreamHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

// The handlers run on the calling thread, inside this call. max_response_bytes isn't applied in
// this form, so a caller who needs a limit has to count in on_chunk and return kEnd.
std::expected<HttpStreamResult, HttpError> HttpClient::stream(const HttpRequest& request,
                                                              const HttpStreamHandlers& handlers) const {
  using Kind = HttpError::Kind;
  auto prepared = prepare(request, options_);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CURL* curl = (*prepared)->handle.get();

  StreamTransfer transfer;
  transfer.handlers = &handlers;
  transfer.clock = handlers.clock != nullptr ? handlers.clock : &real_clock();
  transfer.cancel = request.cancel;
  // Set before the transfer begins, so time spent connecting counts towards the stall limit as
  // well.
  transfer.last_activity = transfer.clock->now_monotonic();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_stream_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_stream_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_stream_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Always on, unlike in send, because the same callback also watches for stalls.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(curl);
  // Comes first because libcurl reports the caller's own ending as a write error, though it is a
  // success; true marks that the reply was cut short by choice.
  if (transfer.ended_by_caller) return HttpStreamResult{std::move(transfer.head), true};
  // Must precede the next check: a stall also arrives as CURLE_ABORTED_BY_CALLBACK and would pass
  // for a cancellation.
  if (transfer.stalled) return std::unexpected(error(Kind::kTimeout, "the transfer stalled"));
  if (code == CURLE_ABORTED_BY_CALLBACK || (code == CURLE_WRITE_ERROR && transfer.cancel.stop_requested())) {
    return std::unexpected(error(Kind::kCancelled, "the request was cancelled"));
  }
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, (*prepared)->message));
  if (!transfer.head_delivered) {
    // A reply without a blank line after its head (HTTP/0.9 or a cut head) never reached on_head.
    return std::unexpected(error(Kind::kTransfer, "the reply ended before its head was complete"));
  }
  return HttpStreamResult{std::move(transfer.head), false};
}

}  // namespace kivo::base
