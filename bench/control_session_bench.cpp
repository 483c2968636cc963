// A signed-in session's round trips over the TLS socket: "perform" set_voice_volume and "state",
// each against a bare Beast TLS websocket echo server with the same certificate. The server's
// clock advances one second every 32 requests, so the rate limit admits them all. Counters: the
// medians in microseconds and x_perform_over_echo, x_state_over_echo, from the same run.
//
// And 8 signed-in sessions of 4 clients held at once (the session cap; a ninth sign-in is
// refused) against 8 bare Beast TLS websocket connections: the heap in use per connection,
// measured in this one process (server and client side together, alike for both), and
// x_session_over_bare.

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_identity.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_perform.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/tests/config_test_support.h"
#include "app/tests/control_test_client.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/uuid.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace kivo::app;

constexpr int kRounds = 320;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A TLS websocket server that accepts every upgrade on its own thread, sends "ready" at once and
// echoes every message.
class BareServer {
 public:
  explicit BareServer(const IdentityDer& identity) : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate(asio::buffer(identity.certificate), asio::ssl::context::asn1);
    tls_.use_private_key(asio::buffer(identity.private_key), asio::ssl::context::asn1);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen(128);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    // Wakes the blocking accept; closing alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      beast::error_code error;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error) return;
      socket.set_option(asio::ip::tcp::no_delay(true), error);
      beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
      ws.next_layer().handshake(asio::ssl::stream_base::server, error);
      if (error) continue;
      ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& response) {
        response.set(beast::http::field::sec_websocket_protocol, "kivo-control.v1");
      }));
      ws.accept(error);
      if (error) continue;
      ws.text(true);
      ws.write(asio::buffer(std::string(R"({"event":"ready"})")), error);
      for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer, error);
        if (error) break;
        ws.text(ws.got_text());
        ws.write(buffer.data(), error);
        if (error) break;
      }
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A process makes one LiveVoice; both benchmarks share it and its clock.
kivo::base::ManualClock& bench_clock() {
  static kivo::base::ManualClock clock(kivo::base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  return clock;
}
std::shared_ptr<LiveVoice> bench_live_voice() {
  static const std::shared_ptr<LiveVoice> live = std::make_shared<LiveVoice>(bench_clock(), AudioRouting::create(bench_clock()), VoiceSwitching::create(), PipelineSettings::create());
  return live;
}

void BM_SessionRoundTrip(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("kivo-session-bench-" + kivo::base::uuid_v4());
  const kivo::platform::Paths paths = kivo::app::testing::paths_under(folder);
  kivo::base::ManualClock& clock = bench_clock();
  ControlServerContext context;
  context.paths = &paths;
  context.switching = bench_live_voice()->state().switching.get();
  context.clock = &clock;
  context.emit = [](std::string, kivo::base::json::Value) {};
  auto services = std::make_shared<ControlSessionServices>();
  services->actions.control.clock = &bench_clock();
  services->actions.control.live = bench_live_voice();
  services->actions.control.paths = paths;
  services->monitor_job = std::make_shared<std::atomic<bool>>(false);
  services->build_state = []() -> std::expected<ControlStateSnapshot, std::string> {
    std::expected<ControlStateSnapshot, std::string> snapshot(std::in_place);
    snapshot->voice_volume = bench_live_voice()->state().live_parameters->current().output_volume_percent;
      // Engaged, so that GCC 12 does not take the copies of the snapshot for uninitialised reads.
      snapshot->ai = AiVoice{AiVoice::Engine::kRvc, "voice"};
      snapshot->pending_voice = VoiceTarget{VoiceTarget::Kind::kDsp, "voice"};
    return snapshot;
  };
  context.session = services;

  const std::string token = *random_control_secret();
  const std::string id = "a0000000-0000-4000-8000-0000000000b2";
  if (!ensure_control_private_dir(paths) ||
      !save_control_clients(paths, {{id, Client{id, "Bench", {ControlScope::kStateRead, ControlScope::kVoiceControl},
                                                control_secret_digest(token), 0, true}}})) {
    state.SkipWithError("the client could not be stored");
    return;
  }
  auto transport = std::make_unique<ControlTransport>();
  if (!set_control_connection_enabled(*transport, context, true)) {
    state.SkipWithError("the control server did not start");
    return;
  }
  const std::uint16_t port = [&] {
    std::lock_guard slot(transport->slot_mutex);
    return transport->server->port();
  }();
  const auto identity = load_or_create_control_identity(paths);
  const auto der = decode_control_identity(*identity);
  BareServer bare(*der);

  kivo::app::testing::ControlTestClient client(port);
  kivo::app::testing::ControlTestClient echo(bare.port());
  if (client.upgrade() != 101 ||
      !client.send(kivo::base::json::Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}}.dump()) ||
      !client.read() || echo.upgrade() != 101 || !echo.read()) {
    state.SkipWithError("no session");
    return;
  }
  int sent = 0;
  auto round_trip = [&](kivo::app::testing::ControlTestClient& to, const std::string& text, bool limited) {
    if (limited && ++sent % 32 == 0) clock.advance(std::chrono::seconds(1));
    const auto started = Clock::now();
    if (!to.send(text) || !to.read()) return -1.0;
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  };
  std::vector<double> perform_us, state_us, echo_perform_us, echo_state_us;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      char request_id[33];
      std::snprintf(request_id, sizeof request_id, "%032x", round + 1);
      const std::string perform =
          kivo::base::json::Value{{"id", request_id},
                                  {"request", {{"method", "perform"},
                                               {"action", {{"action", "set_voice_volume"}, {"percent", 50 + round % 50}}}}}}
              .dump();
      const std::string snapshot = kivo::base::json::Value{{"id", request_id}, {"request", {{"method", "state"}}}}.dump();
      const double p = round_trip(client, perform, true), e1 = round_trip(echo, perform, false);
      const double s = round_trip(client, snapshot, true), e2 = round_trip(echo, snapshot, false);
      if (p < 0 || s < 0 || e1 < 0 || e2 < 0) {
        state.SkipWithError("a round trip failed");
        break;
      }
      perform_us.push_back(p);
      echo_perform_us.push_back(e1);
      state_us.push_back(s);
      echo_state_us.push_back(e2);
    }
  }
  if (!perform_us.empty()) {
    state.counters["perform_us"] = median_ms(perform_us);
    state.counters["state_us"] = median_ms(state_us);
    state.counters["echo_perform_us"] = median_ms(echo_perform_us);
    state.counters["echo_state_us"] = median_ms(echo_state_us);
    state.counters["x_perform_over_echo"] = median_ms(perform_us) / median_ms(echo_perform_us);
    state.counters["x_state_over_echo"] = median_ms(state_us) / median_ms(echo_state_us);
  }
  (void)set_control_connection_enabled(*transport, context, false);
  transport.reset();
  fs::remove_all(folder);
}

BENCHMARK(BM_SessionRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1);

// A bare TLS websocket server that accepts any number of upgrades and holds them open.
class HoldingServer {
 public:
  explicit HoldingServer(const IdentityDer& identity) : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate(asio::buffer(identity.certificate), asio::ssl::context::asn1);
    tls_.use_private_key(asio::buffer(identity.private_key), asio::ssl::context::asn1);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen(128);
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingServer() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (auto& held : held_) beast::get_lowest_layer(*held).close();
    });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  using Ws = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  void accept() {
    acceptor_.async_accept([this](beast::error_code error, asio::ip::tcp::socket socket) {
      if (error) return;
      auto ws = std::make_shared<Ws>(std::move(socket), tls_);
      held_.push_back(ws);
      ws->next_layer().async_handshake(asio::ssl::stream_base::server, [this, ws](beast::error_code e) {
        if (e) return;
        ws->set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& response) {
          response.set(beast::http::field::sec_websocket_protocol, "kivo-control.v1");
        }));
        ws->async_accept([this, ws](beast::error_code e2) {
          if (e2) return;
          auto buffer = std::make_shared<beast::flat_buffer>();
          ws->async_read(*buffer, [ws, buffer](beast::error_code, std::size_t) {});
        });
      });
      accept();
    });
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Ws>> held_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_HeldSessions(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("kivo-held-bench-" + kivo::base::uuid_v4());
  const kivo::platform::Paths paths = kivo::app::testing::paths_under(folder);
  kivo::base::ManualClock& clock = bench_clock();
  ControlServerContext context;
  context.paths = &paths;
  context.switching = bench_live_voice()->state().switching.get();
  context.clock = &clock;
  context.emit = [](std::string, kivo::base::json::Value) {};
  context.session = std::make_shared<ControlSessionServices>();
  // Five clients: the server holds at most kMaxControlSessionsPerClient (two) of one client's
  // sessions, so two each of the first four fill the slots and the fifth signs in over the cap.
  ClientTable table;
  std::vector<std::string> authenticate;
  for (int i = 0; i < 5; ++i) {
    const std::string token = *random_control_secret();
    const std::string id = fmt::format("a0000000-0000-4000-8000-0000000000c{}", i);
    table.emplace(id, Client{id, "Bench", {ControlScope::kStateRead}, control_secret_digest(token), 0, true});
    authenticate.push_back(
        kivo::base::json::Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}}.dump());
  }
  if (!ensure_control_private_dir(paths) || !save_control_clients(paths, table)) {
    state.SkipWithError("the client could not be stored");
    return;
  }
  auto transport = std::make_unique<ControlTransport>();
  if (!set_control_connection_enabled(*transport, context, true)) {
    state.SkipWithError("the control server did not start");
    return;
  }
  const auto server = [&] {
    std::lock_guard slot(transport->slot_mutex);
    return transport->server;
  }();
  const auto identity = load_or_create_control_identity(paths);
  const auto der = decode_control_identity(*identity);
  HoldingServer bare(*der);

  double session_bytes = 0, bare_bytes = 0;
  bool ninth_refused = false;
  for (auto _ : state) {
    {
      std::vector<std::unique_ptr<kivo::app::testing::ControlTestClient>> clients;
      const std::size_t before = heap_in_use();
      for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<kivo::app::testing::ControlTestClient>(server->port());
        if (client->upgrade() != 101 || !client->send(authenticate[i / 2]) || !client->read()) {
          state.SkipWithError("a session did not start");
          return;
        }
        clients.push_back(std::move(client));
      }
      while (server->sessions.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      session_bytes = static_cast<double>(heap_in_use() - before) / 8.0;
      // A sign-in over the cap ends without a message.
      kivo::app::testing::ControlTestClient ninth(server->port());
      ninth_refused = ninth.upgrade() != 101 || !ninth.send(authenticate[4]) || !ninth.read();
    }
    {
      std::vector<std::unique_ptr<kivo::app::testing::ControlTestClient>> clients;
      const std::size_t before = heap_in_use();
      for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<kivo::app::testing::ControlTestClient>(bare.port());
        if (client->upgrade() != 101) {
          state.SkipWithError("a bare connection did not open");
          return;
        }
        clients.push_back(std::move(client));
      }
      bare_bytes = static_cast<double>(heap_in_use() - before) / 8.0;
    }
  }
  state.counters["session_bytes_per_connection"] = session_bytes;
  state.counters["bare_bytes_per_connection"] = bare_bytes;
  state.counters["x_session_over_bare"] = bare_bytes > 0 ? session_bytes / bare_bytes : 0;
  state.counters["ninth_refused"] = ninth_refused ? 1 : 0;
  (void)set_control_connection_enabled(*transport, context, false);
  transport.reset();
  fs::remove_all(folder);
}

BENCHMARK(BM_HeldSessions)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
