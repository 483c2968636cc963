// The HTTP client against a one-shot server on 127.0.0.1: what a POST carries, what comes back,
// the host-mapping seam, redirects left to the caller, the size cap and the failures.
#include "kivo-base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/named_thread.h"

namespace kivo::base::http_client_test {
namespace {

// A listening socket on 127.0.0.1; `serve` answers every connection with `reply` and keeps each
// request it read whole (head and body).
class LocalServer {
 public:
  LocalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~LocalServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  void serve(std::string reply) {
    auto started = NamedThread::start("test-http-server", 0, [this, reply = std::move(reply)](std::stop_token) {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string request = read_request(client);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(request));
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
          const auto n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(client);
      }
    });
    ASSERT_TRUE(started);
    thread_ = std::move(*started);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static std::string read_request(int client) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body = 0;
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + body) return data;
      }
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  NamedThread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string reply_with(std::string_view status_line, std::string_view body, std::string_view extra_headers = "") {
  return std::string("HTTP/1.1 ") + std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

TEST(HttpClientTest, PostCarriesBodyAndHeadersAndReturnsTheReply) {
  LocalServer server;
  server.serve(reply_with("201 Created", R"({"id":"7"})", "X-Reply: yes\r\n"));
  HttpClient client;
  auto reply = client.send({.method = "POST",
                            .url = server.url("/api/1/store/"),
                            .headers = {{"Content-Type", "application/json"}, {"X-Auth", "key=abc"}},
                            .body = R"({"message":"hello"})"});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"id":"7"})");
  EXPECT_EQ(reply->header("x-reply"), "yes");
  EXPECT_EQ(reply->header("missing"), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/1/store/ HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nX-Auth: key=abc\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: kivo-daze\r\n"), std::string::npos);
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"message\":\"hello\"}"));
}

TEST(HttpClientTest, HostMappingReachesTheMappedAddressUnderTheUrlsHostName) {
  LocalServer server;
  server.serve(reply_with("200 OK", "mapped"));
  const std::string port = std::to_string(server.port());
  HttpClient client({.connect_to = {"ingest.invalid:" + port + ":127.0.0.1:" + port}});
  auto reply = client.send({.url = "http://ingest.invalid:" + port + "/x"});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "mapped");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nHost: ingest.invalid:" + port + "\r\n"), std::string::npos);
}

TEST(HttpClientTest, RedirectsAndErrorStatusesAreRepliesForTheCaller) {
  LocalServer server;
  server.serve(reply_with("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"));
  auto reply = HttpClient().send({.url = server.url()});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("Location"), "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTest, ResponseBodyLongerThanTheCapFails) {
  LocalServer server;
  server.serve(reply_with("200 OK", std::string(2000, 'x')));
  HttpClient client;
  auto at_cap = client.send({.url = server.url(), .max_response_bytes = 2000});
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->body.size(), 2000u);
  auto over = client.send({.url = server.url(), .max_response_bytes = 1999});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpError::Kind::kTooLarge);
}

TEST(HttpClientTest, FailuresAreClassified) {
  // A server that never answers: the connection is accepted by the kernel and then stays silent.
  LocalServer silent;
  auto timed_out = HttpClient().send({.url = silent.url(), .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpError::Kind::kTimeout);

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = HttpClient().send({.url = silent.url(), .cancel = stop.get_token()});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpError::Kind::kCancelled);

  int closed_port = 0;
  {
    LocalServer gone;
    closed_port = gone.port();
  }
  auto refused = HttpClient().send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kConnect);

  struct Case {
    const char* name;
    HttpRequest request;
  };
  const Case invalid[] = {
      {"file URL", {.url = "file:///etc/passwd"}},
      {"ftp URL", {.url = "ftp://127.0.0.1/x"}},
      {"header with a line break", {.url = "http://127.0.0.1:1/", .headers = {{"X-A", "1\r\nX-B: 2"}}}},
      {"header name with a colon", {.url = "http://127.0.0.1:1/", .headers = {{"X-A: 1", "2"}}}},
      {"method with a blank", {.method = "GET /x", .url = "http://127.0.0.1:1/"}},
  };
  for (const auto& c : invalid) {
    auto result = HttpClient().send(c.request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, HttpError::Kind::kInvalidRequest) << c.name;
  }
}

}  // namespace
}  // namespace kivo::base::http_client_test
