// A companion's way in: TCP, TLS, the checked websocket upgrade and signing in with a token, until
// "ready" arrives, against a bare Beast TLS websocket server with the same certificate that
// accepts any upgrade and sends one message at once. Both servers run on 127.0.0.1 in this
// process; each round connects afresh. Counters: the two medians in milliseconds and
// x_ready_over_bare, from the same run. BM_SignInUnderAConnectFlood: the same sign-in while a
// connect flood runs, beside its own run without one. BM_SignInUnderAnAttack: a companion signing
// in once a second while each shape of flood runs, from this user and from another one (nobody)
// when the bench runs as root.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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

#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_identity.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "app/tests/config_test_support.h"
#include "app/tests/connect_flood.h"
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

constexpr int kRounds = 40;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A TLS websocket server that accepts every upgrade on its own thread and sends "ready" at once.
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
      beast::flat_buffer buffer;
      ws.read(buffer, error);  // until the client goes
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A running control server over a temporary folder with one paired client.
struct PairedServer {
  fs::path folder = fs::temp_directory_path() / ("kivo-control-bench-" + kivo::base::uuid_v4());
  kivo::platform::Paths paths = kivo::app::testing::paths_under(folder);
  ControlServerContext context;
  std::unique_ptr<ControlTransport> transport = std::make_unique<ControlTransport>();
  std::uint16_t port = 0;
  std::string authenticate;
  std::optional<std::string> error;

  PairedServer() {
    static kivo::base::ManualClock clock(kivo::base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
    static const std::shared_ptr<VoiceSwitching> switching = VoiceSwitching::create();
    context.paths = &paths;
    context.switching = switching.get();
    context.clock = &clock;
    context.emit = [](std::string, kivo::base::json::Value) {};
    const std::string token = *random_control_secret();
    const std::string id = "a0000000-0000-4000-8000-0000000000b1";
    if (!ensure_control_private_dir(paths) ||
        !save_control_clients(paths, {{id, Client{id, "Bench", {ControlScope::kStateRead}, control_secret_digest(token), 0, true}}})) {
      error = "the client could not be stored";
      return;
    }
    if (!set_control_connection_enabled(*transport, context, true)) {
      error = "the control server did not start";
      return;
    }
    std::lock_guard slot(transport->slot_mutex);
    port = transport->server->port();
    authenticate = kivo::base::json::Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}}.dump();
  }
  ~PairedServer() {
    (void)set_control_connection_enabled(*transport, context, false);
    transport.reset();
    fs::remove_all(folder);
  }

  // One sign-in until "ready": its time in milliseconds, or none when the server ended it.
  std::optional<double> sign_in(std::chrono::milliseconds step_limit = std::chrono::seconds(5)) const {
    const auto started = Clock::now();
    kivo::app::testing::ControlTestClient client(port);
    client.set_step_limit(step_limit);
    const bool upgraded = client.upgrade() == 101 && client.send(authenticate);
    const auto ready = upgraded ? client.read() : std::nullopt;
    if (!ready || ready->find("\"ready\"") == std::string::npos) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
};

void BM_ConnectToReady(benchmark::State& state) {
  PairedServer server;
  if (server.error) return state.SkipWithError(server.error->c_str());
  const auto identity = load_or_create_control_identity(server.paths);
  const auto der = decode_control_identity(*identity);
  BareServer bare(*der);

  std::vector<double> ready_ms, bare_ms;
  for (auto _ : state) {
    ready_ms.clear();
    bare_ms.clear();
    for (int round = 0; round < kRounds; ++round) {
      {
        const auto ready = server.sign_in();
        if (!ready) {
          state.SkipWithError("no ready from the control server");
          break;
        }
        ready_ms.push_back(*ready);
      }
      {
        const auto started = Clock::now();
        kivo::app::testing::ControlTestClient client(bare.port());
        const auto ready = client.upgrade() == 101 ? client.read() : std::nullopt;
        if (!ready) {
          state.SkipWithError("no message from the bare server");
          break;
        }
        bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      }
    }
  }
  if (!ready_ms.empty() && !bare_ms.empty()) {
    const double ready = median_ms(ready_ms), plain = median_ms(bare_ms);
    state.counters["ready_ms"] = ready;
    state.counters["bare_ms"] = plain;
    state.counters["x_ready_over_bare"] = ready / plain;
  }
}

BENCHMARK(BM_ConnectToReady)->Unit(benchmark::kMillisecond)->Iterations(1);

// A paired companion signing in 40 times while threads of non-blocking connects that never send a
// byte run against the server (flood_threads:0 is the same run's baseline). Counters: the share of
// sign-ins that got in at the first try and within three, the median time to "ready" of those
// that got in, and the flood's connects per second.
void BM_SignInUnderAConnectFlood(benchmark::State& state) {
  PairedServer server;
  if (server.error) return state.SkipWithError(server.error->c_str());
  const int threads = static_cast<int>(state.range(0));
  double first_try = 0, within_three = 0, connects_per_s = 0;
  std::vector<double> ready_ms;
  for (auto _ : state) {
    std::optional<kivo::app::testing::ConnectFlood> flood;
    if (threads > 0) flood.emplace(server.port, threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto began = Clock::now();
    const std::uint64_t connects_before = flood ? flood->connects() : 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int attempt = 1; attempt <= 3; ++attempt) {
        if (const auto ready = server.sign_in()) {
          ready_ms.push_back(*ready);
          first_try += attempt == 1 ? 1 : 0;
          within_three += 1;
          break;
        }
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (flood) connects_per_s = static_cast<double>(flood->connects() - connects_before) / seconds;
  }
  state.counters["first_try_share"] = first_try / kRounds;
  state.counters["within_three_share"] = within_three / kRounds;
  state.counters["ready_ms"] = ready_ms.empty() ? 0.0 : median_ms(ready_ms);
  state.counters["flood_connects_per_s"] = connects_per_s;
}

// A companion trying once a second for kAttackTries seconds while a flood of one shape runs
// (shape: silent, one byte, stalled hellos, idle finished handshakes; other_user:1 from nobody,
// when the bench runs as root). Counters: the share of tries whose first connection got "ready",
// the share that got it within 3 s when a closed connection is retried at once, the median and
// the slowest time to "ready" of those, and the flood's connects per second.
constexpr int kAttackTries = 20;

void BM_SignInUnderAnAttack(benchmark::State& state) {
  using kivo::app::testing::AttackShape;
  const auto shape = static_cast<AttackShape>(state.range(0));
  const bool other_user = state.range(1) != 0;
  if (other_user && !kivo::app::testing::ForkedFlood::other_user()) return state.SkipWithError("not root: no other user");
  // The child is forked before the server's thread exists.
  std::optional<kivo::app::testing::ForkedFlood> forked;
  if (other_user) forked.emplace(shape, true);
  PairedServer server;
  if (server.error) return state.SkipWithError(server.error->c_str());
  std::optional<kivo::app::testing::AttackFlood> flood;
  if (forked) {
    forked->start(server.port);
  } else {
    flood.emplace(shape, server.port);
  }
  double first_connection = 0, within_three = 0;
  std::vector<double> ready_ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < kAttackTries; ++round) {
      const auto began = Clock::now();
      for (int connection = 0; Clock::now() - began < std::chrono::seconds(3); ++connection) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(began + std::chrono::seconds(3) - Clock::now());
        if (server.sign_in(std::max(left, std::chrono::milliseconds(1)))) {
          ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
          first_connection += connection == 0 ? 1 : 0;
          within_three += ready_ms.back() <= 3'000 ? 1 : 0;
          break;
        }
      }
      std::this_thread::sleep_until(began + std::chrono::seconds(1));
    }
  }
  const double connects = flood ? static_cast<double>(flood->connects()) : 0.0;
  flood.reset();
  forked.reset();
  state.counters["first_connection_share"] = first_connection / kAttackTries;
  state.counters["within_3s_share"] = within_three / kAttackTries;
  state.counters["ready_ms"] = ready_ms.empty() ? 0.0 : median_ms(ready_ms);
  state.counters["slowest_ready_ms"] = ready_ms.empty() ? 0.0 : *std::max_element(ready_ms.begin(), ready_ms.end());
  if (!other_user) state.counters["flood_connects"] = connects;
}

BENCHMARK(BM_SignInUnderAnAttack)
    ->ArgNames({"shape", "other_user"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SignInUnderAConnectFlood)->ArgName("flood_threads")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
