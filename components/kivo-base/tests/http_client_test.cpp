// The HTTP client against a one-shot server on 127.0.0.1: what a POST carries, what comes back,
// the host-mapping seam, redirects left to the caller, the size cap and the failures.
#include "kivo-base/http_client.h"

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kivo-base/clock.h"

#include <gtest/gtest.h>

#include "local_http_server.h"

namespace kivo::base::http_client_test {
namespace {

using http_test_support::LocalServer;

// Builds a whole reply whose Content-Length is counted from `body`, so reply_with("200 OK",
// "mapped") declares 6. Each line in `extra_headers` must bring its own "\r\n": the text stands
// right before the blank line that ends the head, and an unterminated header would use up that
// line break and leave the head open.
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
  // The server wrote X-Reply and the lookup asks for x-reply, so names match whatever their case.
  // A header that did not come is nullopt, not an empty string.
  EXPECT_EQ(reply->header("x-reply"), "yes");
  EXPECT_EQ(reply->header("missing"), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/1/store/ HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nX-Auth: key=abc\r\n"), std::string::npos);
  // The request above sets no User-Agent, so this value comes from the client itself.
  EXPECT_NE(requests[0].find("\r\nUser-Agent: kivo-daze\r\n"), std::string::npos);
  // Tying the blank line and the body to the end of the request also rules out chunked framing and
  // stray bytes after the body.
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
  // The mapping changes where the connection goes, not what is sent: the Host header still carries
  // the name from the URL.
  EXPECT_NE(server.requests()[0].find("\r\nHost: ingest.invalid:" + port + "\r\n"), std::string::npos);
}

TEST(HttpClientTest, RedirectsAndErrorStatusesAreRepliesForTheCaller) {
  LocalServer server;
  // Location points at a port where no server is set up, so a client that followed it would end in
  // an error or a second request instead of this 302.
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
  // The cap is inclusive: 2000 bytes pass under a cap of 2000, and the same body fails under 1999.
  // Going over gives an error, not a shortened body, so a cut reply cannot be taken for a whole
  // one.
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
  // serve() is not called on this server, so the 100 ms limit is what has to end the send.
  auto timed_out = HttpClient().send({.url = silent.url(), .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpError::Kind::kTimeout);

  // The stop is requested before send() starts, so a token that is already stopped must end the
  // exchange too, without waiting for a later change.
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = HttpClient().send({.url = silent.url(), .cancel = stop.get_token()});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpError::Kind::kCancelled);

  // The port is read while the server lives and used after the block has destroyed it, which gives
  // a number that was just valid but has no listener any more.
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
  // The http URLs point at port 1, where a connection attempt would end as kConnect, so
  // kInvalidRequest shows the refusal comes before connecting. Written out unchecked, the line
  // break would add a second header X-B, the colon would send "X-A: 1: 2", and the blank would put
  // "/x" where the path belongs.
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

// What a streamed exchange handed over: the head, then the chunks joined.
struct Streamed {
  // Stays empty until on_head has run, so a test can tell that no head came.
  std::optional<HttpStreamHead> head;
  std::string body;
  std::size_t chunks = 0;
};

TEST(HttpClientStreamTest, HeadComesFirstThenTheBodyUndecodedInChunks) {
  LocalServer server;
  const std::string body(200'000, 'z');
  // The body is plain text labelled as gzip: a client that tried to decode it would fail or change
  // the bytes.
  server.serve(reply_with("200 OK", body, "Content-Encoding: gzip\r\n"));
  Streamed got;
  auto done = HttpClient().stream({.url = server.url(), .max_response_bytes = 10},
                                  {.on_head =
                                       [&](const HttpStreamHead& head) {
                                         // on_chunk appends to this string, so finding it empty
                                         // here proves that no chunk came before the head.
                                         EXPECT_TRUE(got.body.empty());
                                         got.head = head;
                                         return StreamStep::kGoOn;
                                       },
                                   .on_chunk =
                                       [&](std::string_view chunk) {
                                         got.body.append(chunk);
                                         ++got.chunks;
                                         return StreamStep::kGoOn;
                                       }});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(done->ended_by_caller);
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->status, 200);
  EXPECT_EQ(got.head->reason, "OK");
  EXPECT_EQ(got.head->content_length, body.size());
  EXPECT_EQ(got.head->header("content-encoding"), "gzip");
  EXPECT_EQ(got.body, body);  // the request's response cap does not apply, and nothing is decoded
  // A single chunk would mean the body had been gathered whole before it was handed over.
  EXPECT_GT(got.chunks, 1u);
}

TEST(HttpClientStreamTest, HandlersEndTheExchange) {
  struct Case {
    const char* name;
    bool end_at_head;
    std::size_t keep_limit;  // the sink ends before a chunk would pass it
  };
  // The limit of 0 in the first case makes the size check at the end demand that nothing was kept
  // after the head.
  const Case cases[] = {{"at the head", true, 0}, {"at a chunk over the caller's limit", false, 50'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.serve(reply_with("404 Not Found", std::string(200'000, 'n')));
    Streamed got;
    auto done = HttpClient().stream(
        {.url = server.url()},
        {.on_head = [&](const HttpStreamHead& head) {
           got.head = head;
           return c.end_at_head ? StreamStep::kEnd : StreamStep::kGoOn;
         },
         .on_chunk = [&](std::string_view chunk) {
           // The test comes before the append, so the kept body cannot pass the limit. With chunks
           // of 16,384 bytes, three make 49,152; a fourth would make 65,536, so it is dropped and
           // the exchange ends.
           if (got.body.size() + chunk.size() > c.keep_limit) return StreamStep::kEnd;
           got.body.append(chunk);
           return StreamStep::kGoOn;
         }});
    // An end asked for by a handler counts as success; ended_by_caller tells it from a body that
    // ran to its end, and the head is still in the result.
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->ended_by_caller);
    EXPECT_EQ(done->head.status, 404);
    EXPECT_EQ(done->head.reason, "Not Found");
    EXPECT_LE(got.body.size(), c.keep_limit);
  }
}

TEST(HttpClientStreamTest, ChunkedBodyDeclaresNoLength) {
  LocalServer server;
  // Written by hand because reply_with() puts a Content-Length in its replies. The 3 is the size
  // of "abc" and the 0 closes the body; neither may show up in what on_chunk receives.
  server.serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  Streamed got;
  auto done = HttpClient().stream({.url = server.url()}, {.on_head = [&](const HttpStreamHead& head) {
                                                             got.head = head;
                                                             return StreamStep::kGoOn;
                                                           },
                                                           .on_chunk = [&](std::string_view chunk) {
                                                             got.body.append(chunk);
                                                             return StreamStep::kGoOn;
                                                           }});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->content_length, std::nullopt);
  EXPECT_EQ(got.body, "abc");
}

TEST(HttpClientStreamTest, StallAndCancelEndAStalledBody) {
  // The server sends the head and half the body, then keeps the connection open in silence.
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'p');
  {
    SCOPED_TRACE("stall limit on a manual clock");
    LocalServer server;
    server.serve(partial, true);
    ManualClock clock;
    // Each 20 ms of real time moves the clock by one second, so the 30 second limit passes after
    // about 0.6 s. The thread is declared after the clock it uses, so its destructor stops and
    // joins it before the clock goes.
    std::jthread mover([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        clock.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto done = HttpClient().stream({.url = server.url()}, {.stall_limit = std::chrono::seconds(30), .clock = &clock});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, HttpError::Kind::kTimeout);
    // The kind alone would also fit the request's own timeout; the message shows that the stall
    // limit ended it.
    EXPECT_EQ(done.error().message, "the transfer stalled");
  }
  {
    SCOPED_TRACE("stop token");
    LocalServer server;
    server.serve(partial, true);
    std::stop_source cancel;
    auto done = HttpClient().stream({.url = server.url(), .cancel = cancel.get_token()},
                                    {.on_chunk = [&](std::string_view) {
                                      // Stopping from inside the handler makes sure part of the
                                      // body has arrived. The handler still returns kGoOn, so the
                                      // end must come from the token and is an error, unlike kEnd.
                                      cancel.request_stop();
                                      return StreamStep::kGoOn;
                                    }});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, HttpError::Kind::kCancelled);
  }
}

}  // namespace
}  // namespace kivo::base::http_client_test
