#pragma once
// A companion client for the control server's tests: TLS to 127.0.0.1 (the server's certificate
// taken as it is), the websocket upgrade with headers of the test's choosing or a raw request,
// and text messages with a time limit.
//
//   ControlTestClient client(port);
//   ASSERT_EQ(client.upgrade(), 101);
//   client.send(R"({"method":"authenticate","client_id":"…","token":"…"})");
//   auto ready = client.read();       // none when the server ended the connection or nothing came

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kivo::app::testing {

class ControlTestClient {
 public:
  using Decorate = std::function<void(boost::beast::websocket::request_type&)>;

  explicit ControlTestClient(std::uint16_t port) : port_(port), tls_(boost::asio::ssl::context::tls_client) {
    tls_.set_verify_mode(boost::asio::ssl::verify_none);
  }

  // Connects over TCP only; false when refused.
  bool connect_tcp() {
    boost::beast::error_code error;
    stream_.emplace(io_, tls_);
    bool done = false;
    boost::beast::get_lowest_layer(*stream_).async_connect(endpoint(), [&](boost::beast::error_code e) {
      error = e;
      done = true;
    });
    return run(done) && !error;
  }

  // TCP, TLS and the upgrade to the control path with the control protocol (changed by
  // `decorate`): the response's status (101 when upgraded), 0 when the server ended the
  // connection without a response.
  int upgrade(const Decorate& decorate = {}, std::string host = {}, std::string target = "/kivo-control/v1") {
    if (!connect_tcp() || !tls_handshake()) return 0;
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port_);
    ws_.emplace(std::move(*stream_));
    stream_.reset();
    ws_->set_option(boost::beast::websocket::stream_base::decorator([decorate](boost::beast::websocket::request_type& request) {
      request.set(boost::beast::http::field::sec_websocket_protocol, "kivo-control.v1");
      if (decorate) decorate(request);
    }));
    boost::beast::websocket::response_type response;
    boost::beast::error_code error;
    bool done = false;
    ws_->async_handshake(response, host, target, [&](boost::beast::error_code e) {
      error = e;
      done = true;
    });
    if (!run(done)) return 0;
    if (response.result_int() == 0) return 0;
    protocol_ = std::string(response[boost::beast::http::field::sec_websocket_protocol]);
    return error ? static_cast<int>(response.result_int()) : 101;
  }

  // Sends `request` as it stands after TLS: the response's status, 0 when none came.
  int raw(const std::string& request) {
    if (!connect_tcp() || !tls_handshake()) return 0;
    bool done = false;
    boost::beast::error_code error;
    boost::asio::async_write(*stream_, boost::asio::buffer(request), [&](boost::beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    if (!run(done) || error) return 0;
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> response;
    done = false;
    boost::beast::http::async_read(*stream_, buffer, response, [&](boost::beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    if (!run(done) || error) return 0;
    body_ = response.body();
    return static_cast<int>(response.result_int());
  }

  bool send(const std::string& text) {
    bool done = false;
    boost::beast::error_code error;
    ws_->text(true);
    ws_->async_write(boost::asio::buffer(text), [&](boost::beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    return run(done) && !error;
  }

  bool send_binary(const std::string& bytes) {
    bool done = false;
    boost::beast::error_code error;
    ws_->binary(true);
    ws_->async_write(boost::asio::buffer(bytes), [&](boost::beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    const bool sent = run(done) && !error;
    ws_->text(true);
    return sent;
  }

  bool ping() {
    bool done = false;
    boost::beast::error_code error;
    ws_->async_ping({}, [&](boost::beast::error_code e) {
      error = e;
      done = true;
    });
    return run(done) && !error;
  }

  // The next text message within `limit`; none when the connection ended or nothing came.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    boost::beast::flat_buffer buffer;
    bool done = false;
    boost::beast::error_code error;
    ws_->async_read(buffer, [&](boost::beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    if (!run(done, limit)) {
      timed_out_ = true;
      return std::nullopt;
    }
    if (error) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

  // True when the server ends the connection within `limit` without sending a message first.
  bool ends_without_message(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    timed_out_ = false;
    return !read(limit).has_value() && !timed_out_;
  }

  // After TCP: true when the server closes before any TLS byte.
  bool closed_before_tls(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    char byte = 0;
    bool done = false;
    boost::beast::error_code error;
    boost::beast::get_lowest_layer(*stream_).async_read_some(boost::asio::buffer(&byte, 1),
                                                              [&](boost::beast::error_code e, std::size_t) {
                                                                error = e;
                                                                done = true;
                                                              });
    return run(done, limit) && error;
  }

  // The time each step (connect, TLS, upgrade, a send) may take; 5 s unless set.
  void set_step_limit(std::chrono::milliseconds limit) { step_limit_ = limit; }

  const std::string& protocol() const { return protocol_; }
  const std::string& body() const { return body_; }

 private:
  using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  boost::asio::ip::tcp::endpoint endpoint() const {
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port_};
  }

  bool tls_handshake() {
    bool done = false;
    boost::beast::error_code error;
    stream_->async_handshake(boost::asio::ssl::stream_base::client, [&](boost::beast::error_code e) {
      error = e;
      done = true;
    });
    return run(done) && !error;
  }

  // Runs the context until `done` or `limit` (the step limit when none); false on time-out (the
  // pending operation is abandoned).
  bool run(bool& done, std::optional<std::chrono::milliseconds> given = std::nullopt) {
    const std::chrono::milliseconds limit = given.value_or(step_limit_);
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(std::chrono::milliseconds(20));
      if (io_.stopped()) io_.restart();
    }
    if (!done) {
      boost::beast::error_code ignored;
      if (ws_) boost::beast::get_lowest_layer(*ws_).cancel(ignored);
      if (stream_) boost::beast::get_lowest_layer(*stream_).cancel(ignored);
      io_.restart();
      io_.run_for(std::chrono::milliseconds(100));
    }
    return done;
  }

  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  std::optional<TlsStream> stream_;
  std::optional<boost::beast::websocket::stream<TlsStream>> ws_;
  std::string protocol_;
  std::string body_;
  bool timed_out_ = false;
  std::chrono::milliseconds step_limit_{5'000};
};

}  // namespace kivo::app::testing
