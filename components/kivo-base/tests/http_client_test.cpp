// The HTTP client against a one-shot server on 127.0.0.1: what a POST carries, what comes back,
// the host-mapping seam, redirects left to the caller, the size cap and the failures.
#include "kivo-base/http_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_http_server.h"

namespace kivo::base::http_client_test {
namespace {

using http_test_support::LocalServer;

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
