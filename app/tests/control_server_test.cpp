// The control server in this process: turning it on and off, the checked websocket upgrade,
// pairing with the window's approval, signing in, revoking a client and the connection limit,
// driven by a TLS websocket client on 127.0.0.1 with shortened waits and a manual clock.
#include "app/control/control_server/transport/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/control_server/auth/control_pending.h"
#include "app/control/control_server/transport/control_messages.h"
#include "app/control/control_server/transport/control_peer_owner.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/tests/config_test_support.h"
#include "app/tests/connect_flood.h"
#include "app/tests/control_test_client.h"
#include "app/tests/control_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/uuid.h"
#include "platform/secret_store.h"

namespace kivo::app::control_server_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ControlTestClient;

std::string read_all(const fs::path& path) { return base::read_file_capped(path, 1 << 20).value_or(""); }

Value parsed(const std::optional<std::string>& text) {
  if (!text) return Value();
  return base::json::parse(*text).value_or(Value());
}

class ControlServerTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    control_testing::control_state_at_launch();
    context_.paths = paths_.get();
    context_.switching = control_testing::control_switching().get();
    context_.clock = &clock_;
    context_.emit = [this](std::string event, Value payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::move(event), std::move(payload));
      changed_.notify_all();
    };
    context_.limits.tls_handshake = std::chrono::milliseconds(1'500);
    context_.limits.sign_in = std::chrono::milliseconds(1'500);
    context_.limits.confirmation = std::chrono::milliseconds(800);
    context_.limits.approval = std::chrono::milliseconds(5'000);
  }
  void TearDown() override {
    transport_.reset();
    control_testing::heal_slot(*control_testing::control_switching());
    TempFolderTest::TearDown();
  }
  static void TearDownTestSuite() {}

  ControlConnectionStatus turn(bool enabled) {
    auto status = set_control_connection_enabled(*transport_, context_, enabled);
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error());
    return status.value_or(ControlConnectionStatus{});
  }
  std::uint16_t port() {
    std::lock_guard slot(transport_->slot_mutex);
    return transport_->server ? transport_->server->port() : 0;
  }
  fs::path discovery() const { return *control_discovery_path(*paths_); }

  // The payload of the next `event` the window receives within a few seconds.
  std::optional<Value> wait_event(const std::string& event, std::size_t nth = 1) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count_locked(event) >= nth; });
    if (!seen) return std::nullopt;
    std::size_t found = 0;
    for (const auto& [name, payload] : events_) {
      if (name == event && ++found == nth) return payload;
    }
    return std::nullopt;
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return count_locked(event);
  }

  // Pairs a client named `name` through the window's offer and approval: its id and token.
  std::pair<std::string, std::string> pair(ControlTestClient& client, const std::string& name = "Deck") {
    auto offer = begin_control_pairing(*transport_);
    EXPECT_TRUE(offer.has_value());
    const std::string secret = parsed(*offer)["secret"];
    EXPECT_EQ(client.upgrade(), 101);
    const std::size_t requests = count("control-pairing-request");
    client.send(Value{{"method", "pair"}, {"name", name}, {"scopes", {"state_read", "voice_control"}}, {"secret", secret}}.dump());
    EXPECT_EQ(parsed(client.read())["event"], "approval_required");
    const auto request = wait_event("control-pairing-request", requests + 1);
    EXPECT_TRUE(request.has_value());
    EXPECT_TRUE(approve_control_pairing(*transport_, (*request)["id"].get<std::string>(), true).has_value());
    const Value credentials = parsed(client.read());
    EXPECT_EQ(credentials["event"], "credentials");
    const std::string id = credentials.value("clientId", ""), token = credentials.value("token", "");
    client.send(Value{{"method", "confirm"}, {"client_id", id}, {"token", token}}.dump());
    return {id, token};
  }

  std::unique_ptr<platform::Paths> paths_;
  base::ManualClock clock_;
  ControlServerContext context_;
  std::unique_ptr<ControlTransport> transport_ = std::make_unique<ControlTransport>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Value>> events_;

 private:
  std::size_t count_locked(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& entry : events_) n += entry.first == event;
    return n;
  }
};

TEST_F(ControlServerTest, TurningOnWritesDiscoveryAndTurningOffClosesThePort) {
  const ControlConnectionStatus off = turn(false);
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.listening);
  EXPECT_FALSE(fs::exists(discovery()));

  const ControlConnectionStatus on = turn(true);
  EXPECT_TRUE(on.enabled);
  EXPECT_TRUE(on.listening);
  EXPECT_EQ(control_connection_status_json(on), R"({"enabled":true,"listening":true,"clients":[],"pending":null})");
  const std::uint16_t first_port = port();
  ASSERT_NE(first_port, 0);
  const Value found = parsed(read_all(discovery()));
  EXPECT_EQ(found["port"], first_port);
  EXPECT_EQ(found["instanceId"], control_instance_id());
  EXPECT_EQ(found["protocol"], 1);
  EXPECT_EQ(found["version"], 1);
  const std::string fingerprint = found["fingerprint"];
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_TRUE(with_voice_controls(*paths_)->connection_enabled);
  EXPECT_TRUE(fs::exists(*control_private_dir_path(*paths_) / "identity.json"));

  // Turning on again changes nothing.
  const std::string before = read_all(discovery());
  turn(true);
  EXPECT_EQ(port(), first_port);
  EXPECT_EQ(read_all(discovery()), before);

  ControlTestClient reachable(first_port);
  EXPECT_TRUE(reachable.connect_tcp());

  turn(false);
  EXPECT_FALSE(fs::exists(discovery()));
  EXPECT_FALSE(with_voice_controls(*paths_)->connection_enabled);
  ControlTestClient refused(first_port);
  EXPECT_FALSE(refused.connect_tcp());

  // A restart listens on a port chosen anew with the same identity.
  turn(true);
  const Value again = parsed(read_all(discovery()));
  EXPECT_EQ(again["fingerprint"], fingerprint);
  EXPECT_EQ(again["instanceId"], control_instance_id());

  // Another run's discovery file stays when this server stops.
  std::ofstream(discovery()) << R"({"instanceId":"someone-else"})";
  turn(false);
  EXPECT_TRUE(fs::exists(discovery()));
}

TEST_F(ControlServerTest, TheDiscoveryFolderIsPrivateWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  turn(true);
  ::umask(saved);
  struct stat info {};
  ASSERT_EQ(::stat(discovery().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A folder left open by an earlier run is closed again at the next turn-on.
  turn(false);
  ASSERT_EQ(::chmod(discovery().parent_path().c_str(), 0777), 0);
  turn(true);
  ASSERT_EQ(::stat(discovery().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A save of either store killed before its rename leaves ".<name>.<uuid>.tmp" beside it; the next
// start removes it whether the connection comes up or stays off, and leaves everything else.
TEST_F(ControlServerTest, AStartRemovesWhatKilledSavesOfTheIdentityAndClientsLeft) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "connection on" : "connection off");
    turn(true);
    if (!enabled) turn(false);
    transport_ = std::make_unique<ControlTransport>();  // the next start's
    const fs::path folder = *control_private_dir_path(*paths_);
    const std::vector<std::string> stale = {".identity.json." + base::uuid_v4() + ".tmp",
                                            ".clients.json." + base::uuid_v4() + ".tmp"};
    for (const std::string& name : stale) std::ofstream(folder / name) << "{\"installationId\":";
    std::ofstream(folder / "notes.tmp") << "kept";
    start_control_at_launch(*transport_, context_);
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::exists(folder / "identity.json"));
    EXPECT_TRUE(fs::exists(folder / "notes.tmp"));
    EXPECT_EQ(port() != 0, enabled);
    fs::remove(folder / "notes.tmp");
    turn(false);
  }
}

TEST_F(ControlServerTest, OnlyTheCheckedUpgradeIsAccepted) {
  turn(true);
  const std::string host = "127.0.0.1:" + std::to_string(port());
  {
    ControlTestClient client(port());
    EXPECT_EQ(client.upgrade(), 101);
    EXPECT_EQ(client.protocol(), "kivo-control.v1");
  }
  using Request = boost::beast::websocket::request_type;
  struct Case {
    const char* name;
    ControlTestClient::Decorate decorate;
    std::string host;
    std::string target;
  };
  const Case cases[] = {
      {"a query", {}, "", "/kivo-control/v1?x=1"},
      {"another path", {}, "", "/kivo-control/v2"},
      {"an origin", [](Request& r) { r.set(boost::beast::http::field::origin, "http://127.0.0.1"); }, "", "/kivo-control/v1"},
      {"an authorization", [](Request& r) { r.set(boost::beast::http::field::authorization, "Bearer x"); }, "",
       "/kivo-control/v1"},
      {"the host by name", {}, "localhost:" + std::to_string(port()), "/kivo-control/v1"},
      {"the host without its port", {}, "127.0.0.1", "/kivo-control/v1"},
      {"two protocols", [](Request& r) { r.set(boost::beast::http::field::sec_websocket_protocol, "kivo-control.v1, other"); },
       "", "/kivo-control/v1"},
      {"no protocol", [](Request& r) { r.erase(boost::beast::http::field::sec_websocket_protocol); }, "", "/kivo-control/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlTestClient client(port());
    EXPECT_EQ(client.upgrade(c.decorate, c.host, c.target), 403);
  }
  const std::string upgrade_headers =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: kivo-control.v1\r\n";
  struct Raw {
    const char* name;
    std::string request;
  };
  const Raw raw[] = {
      {"absolute form", "GET https://" + host + "/kivo-control/v1 HTTP/1.1\r\nHost: " + host + "\r\n" + upgrade_headers + "\r\n"},
      {"a second host", "GET /kivo-control/v1 HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n" + upgrade_headers + "\r\n"},
  };
  for (const Raw& r : raw) {
    SCOPED_TRACE(r.name);
    ControlTestClient client(port());
    EXPECT_EQ(client.raw(r.request), 403);
    EXPECT_EQ(client.body(), "");
  }
}

TEST_F(ControlServerTest, APairedClientSignsInAndRevocationEndsItsSession) {
  turn(true);
  ControlTestClient first(port());
  const auto [id, token] = pair(first, "Stream Deck");
  const Value ready = parsed(first.read());
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["version"], 1);
  EXPECT_EQ(ready["instanceId"], control_instance_id());
  EXPECT_EQ(ready["scopes"], Value({"state_read", "voice_control"}));
  EXPECT_EQ(ready["capabilities"].size(), 19u);
  EXPECT_EQ(ready["appVersion"], "1.4.0");
  EXPECT_EQ(count("control-pairing-changed"), 2u);
  const fs::path private_dir = *control_private_dir_path(*paths_);
  struct stat info {};
  ASSERT_EQ(::stat((private_dir / "clients.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(private_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_NE(read_all(private_dir / "clients.json").find(id), std::string::npos);
  EXPECT_EQ(read_all(private_dir / "clients.json").find(token), std::string::npos) << "only the token's digest is kept";
  auto status = read_connection_status(*transport_, context_);
  ASSERT_EQ(status->clients.size(), 1u);
  EXPECT_EQ(status->clients[0].name, "Stream Deck");

  // A second connection signs in with the token; wrong tokens and unknown ids end silently.
  ControlTestClient second(port());
  ASSERT_EQ(second.upgrade(), 101);
  second.send(Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}}.dump());
  EXPECT_EQ(parsed(second.read())["event"], "ready");
  struct Case {
    const char* name;
    std::string hello;
  };
  const Case cases[] = {
      {"a wrong token", Value{{"method", "authenticate"}, {"client_id", id}, {"token", std::string(43, 'A')}}.dump()},
      {"an unknown id", Value{{"method", "authenticate"}, {"client_id", "a0000000-0000-4000-8000-000000000001"},
                              {"token", token}}.dump()},
      {"a confirm first", Value{{"method", "confirm"}, {"client_id", id}, {"token", token}}.dump()},
      {"an extra member", Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}, {"x", 1}}.dump()},
      {"a pair without an offer",
       Value{{"method", "pair"}, {"name", "x"}, {"scopes", {"state_read"}}, {"secret", std::string(43, 'A')}}.dump()},
      {"a first message over 64 KiB", std::string(65'537, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlTestClient client(port());
    ASSERT_EQ(client.upgrade(), 101);
    client.send(c.hello);
    EXPECT_TRUE(client.ends_without_message());
  }
  {
    ControlTestClient silent(port());
    ASSERT_EQ(silent.upgrade(), 101);
    EXPECT_TRUE(silent.ends_without_message(std::chrono::seconds(3))) << "nothing sent within the first-message wait";
  }

  // Revoking ends both open sessions at once and forgets the client on disk.
  ASSERT_TRUE(revoke_control_client(*transport_, context_, id).has_value());
  EXPECT_TRUE(first.ends_without_message());
  EXPECT_TRUE(second.ends_without_message());
  EXPECT_EQ(read_all(private_dir / "clients.json"), "{}");
  ControlTestClient after(port());
  ASSERT_EQ(after.upgrade(), 101);
  after.send(Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}}.dump());
  EXPECT_TRUE(after.ends_without_message());

  // A restart reads the paired clients back.
  ControlTestClient third(port());
  const auto [kept_id, kept_token] = pair(third, "Phone");
  EXPECT_EQ(parsed(third.read())["event"], "ready");
  turn(false);
  EXPECT_TRUE(third.ends_without_message());
  turn(true);
  ControlTestClient back(port());
  ASSERT_EQ(back.upgrade(), 101);
  back.send(Value{{"method", "authenticate"}, {"client_id", kept_id}, {"token", kept_token}}.dump());
  EXPECT_EQ(parsed(back.read())["event"], "ready");
}

TEST_F(ControlServerTest, AnUnconfirmedOrRefusedPairingLeavesNoClient) {
  turn(true);
  const fs::path clients = *control_private_dir_path(*paths_) / "clients.json";
  // Credentials received, then the client goes without confirming.
  {
    auto offer = begin_control_pairing(*transport_);
    ControlTestClient client(port());
    ASSERT_EQ(client.upgrade(), 101);
    client.send(Value{{"method", "pair"}, {"name", "Deck"}, {"scopes", {"state_read"}}, {"secret", parsed(*offer)["secret"]}}.dump());
    EXPECT_EQ(parsed(client.read())["event"], "approval_required");
    const auto request = wait_event("control-pairing-request");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["name"], "Deck");
    auto pending = read_connection_status(*transport_, context_);
    ASSERT_TRUE(pending->pending.has_value());
    EXPECT_EQ(pending->pending->id, (*request)["id"]);
    ASSERT_TRUE(approve_control_pairing(*transport_, (*request)["id"].get<std::string>(), true).has_value());
    EXPECT_EQ(parsed(client.read())["event"], "credentials");
    EXPECT_EQ(approve_control_pairing(*transport_, (*request)["id"].get<std::string>(), true).error(),
              "Pairing request changed.");
  }
  ASSERT_TRUE(wait_event("control-pairing-changed").has_value());
  EXPECT_FALSE(fs::exists(clients));
  EXPECT_TRUE(read_connection_status(*transport_, context_)->clients.empty());

  // A denial ends the waiting connection and uses the offer up.
  auto offer = begin_control_pairing(*transport_);
  const std::string secret = parsed(*offer)["secret"];
  ControlTestClient denied(port());
  ASSERT_EQ(denied.upgrade(), 101);
  denied.send(Value{{"method", "pair"}, {"name", "Deck"}, {"scopes", {"state_read"}}, {"secret", secret}}.dump());
  EXPECT_EQ(parsed(denied.read())["event"], "approval_required");
  const auto request = wait_event("control-pairing-request", 2);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(approve_control_pairing(*transport_, (*request)["id"].get<std::string>(), false).has_value());
  EXPECT_TRUE(denied.ends_without_message());
  ControlTestClient late(port());
  ASSERT_EQ(late.upgrade(), 101);
  late.send(Value{{"method", "pair"}, {"name", "Deck"}, {"scopes", {"state_read"}}, {"secret", secret}}.dump());
  EXPECT_TRUE(late.ends_without_message()) << "the offer is gone";
}

TEST_F(ControlServerTest, TheOfferAndItsRequestFollowThePairingRules) {
  PairingState pairing;
  const auto now = clock_.now_monotonic();
  const std::string secret = *random_control_secret();
  auto open = [&] { pairing.offer = PairingOffer{control_secret_digest(secret), now + std::chrono::seconds(120), {}}; };
  std::string eighty(80, 'n'), eighty_one(81, 'n');
  using S = ControlScope;
  struct Case {
    const char* name;
    std::chrono::seconds after;
    std::string secret;
    std::string client_name;
    std::vector<ControlScope> scopes;
    std::string outcome;  // empty: filed
  };
  const Case cases[] = {
      {"119 s after the offer", std::chrono::seconds(119), secret, "Deck", {S::kStateRead}, ""},
      {"at 120 s", std::chrono::seconds(120), secret, "Deck", {S::kStateRead}, "PAIRING_DENIED"},
      {"a wrong secret", std::chrono::seconds(0), std::string(43, 'A'), "Deck", {S::kStateRead}, "PAIRING_DENIED"},
      {"42 characters", std::chrono::seconds(0), secret.substr(0, 42), "Deck", {S::kStateRead}, "PAIRING_DENIED"},
      {"44 characters", std::chrono::seconds(0), secret + "A", "Deck", {S::kStateRead}, "PAIRING_DENIED"},
      {"80 bytes", std::chrono::seconds(0), secret, eighty, {S::kStateRead}, ""},
      {"81 bytes", std::chrono::seconds(0), secret, eighty_one, {S::kStateRead}, "PAIRING_INVALID"},
      {"only spaces", std::chrono::seconds(0), secret, "   ", {S::kStateRead}, "PAIRING_INVALID"},
      {"a tab inside", std::chrono::seconds(0), secret, "De\tck", {S::kStateRead}, "PAIRING_INVALID"},
      {"a C1 control", std::chrono::seconds(0), secret, "De\xC2\x85" "ck", {S::kStateRead}, "PAIRING_INVALID"},
      {"leading spaces kept", std::chrono::seconds(0), secret, "  Deck", {S::kStateRead}, ""},
      {"a repeated scope", std::chrono::seconds(0), secret, "Deck", {S::kStateRead, S::kStateRead}, ""},
      {"no scope", std::chrono::seconds(0), secret, "Deck", {}, "PAIRING_INVALID"},
      {"six scopes", std::chrono::seconds(0), secret, "Deck", std::vector<ControlScope>(6, S::kStateRead), "PAIRING_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    auto filed = begin_pairing_request(pairing, c.secret, c.client_name, c.scopes, now + c.after);
    EXPECT_EQ(filed ? std::string() : filed.error(), c.outcome);
    if (filed) {
      EXPECT_EQ(filed->name, c.client_name);
      EXPECT_EQ(filed->scopes, c.scopes);
    }
  }
  open();
  ASSERT_TRUE(begin_pairing_request(pairing, secret, "Deck", {S::kStateRead}, now).has_value());
  EXPECT_EQ(begin_pairing_request(pairing, secret, "Deck", {S::kStateRead}, now).error(), "PAIRING_BUSY");
  pairing.offer.reset();
  EXPECT_EQ(begin_pairing_request(pairing, secret, "Deck", {S::kStateRead}, now).error(), "PAIRING_CLOSED");
}

TEST_F(ControlServerTest, TheWindowsPairingCommandsNeedARunningServerAndRoom) {
  EXPECT_EQ(begin_control_pairing(*transport_).error(), "Enable the Control API first.");
  EXPECT_EQ(approve_control_pairing(*transport_, "x", true).error(), "Pairing is closed.");
  turn(true);
  auto offer = begin_control_pairing(*transport_);
  ASSERT_TRUE(offer.has_value());
  const Value fields = parsed(*offer);
  EXPECT_EQ(fields["version"], 1);
  EXPECT_EQ(fields["host"], "127.0.0.1");
  EXPECT_EQ(fields["port"], port());
  EXPECT_EQ(fields["path"], "/kivo-control/v1");
  EXPECT_EQ(fields["fingerprint"], parsed(read_all(discovery()))["fingerprint"]);
  EXPECT_EQ(fields["secret"].get<std::string>().size(), 43u);
  EXPECT_EQ(approve_control_pairing(*transport_, "x", true).error(), "Pairing request changed.");

  // Revoking an unknown id is no error and leaves the file as it was.
  ClientTable eight;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "a0000000-0000-4000-8000-00000000000" + std::to_string(i);
    eight[id] = Client{id, "c", {ControlScope::kStateRead}, std::string(43, 'h'), 0, true};
  }
  turn(false);
  ASSERT_TRUE(save_control_clients(*paths_, eight).has_value());
  const std::string before = read_all(*control_private_dir_path(*paths_) / "clients.json");
  ASSERT_TRUE(revoke_control_client(*transport_, context_, "unknown").has_value());
  EXPECT_EQ(read_all(*control_private_dir_path(*paths_) / "clients.json"), before);

  // With eight clients an approval is refused and the waiting client's connection ends.
  turn(true);
  offer = begin_control_pairing(*transport_);
  ControlTestClient client(port());
  ASSERT_EQ(client.upgrade(), 101);
  client.send(Value{{"method", "pair"}, {"name", "Ninth"}, {"scopes", {"state_read"}}, {"secret", parsed(*offer)["secret"]}}.dump());
  EXPECT_EQ(parsed(client.read())["event"], "approval_required");
  const auto request = wait_event("control-pairing-request");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(approve_control_pairing(*transport_, (*request)["id"].get<std::string>(), true).error(),
            "[CONTROL_CLIENT_LIMIT] Remove an unused connection first.");
  EXPECT_TRUE(client.ends_without_message());
}

TEST_F(ControlServerTest, ConnectionsThatNeverSignInKeepNoCompanionOut) {
  turn(true);
  ControlTestClient paired(port());
  const auto [id, token] = pair(paired, "Deck");
  EXPECT_EQ(parsed(paired.read())["event"], "ready");
  const Value authenticate{{"method", "authenticate"}, {"client_id", id}, {"token", token}};

  // Sixty silent TCP connections and eight that finish the upgrade and say nothing.
  std::vector<std::unique_ptr<ControlTestClient>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<ControlTestClient>(port()));
    ASSERT_TRUE(idle.back()->connect_tcp());
  }
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<ControlTestClient>(port()));
    ASSERT_EQ(idle.back()->upgrade(), 101);
  }
  ControlTestClient companion(port());
  ASSERT_EQ(companion.upgrade(), 101);
  companion.send(authenticate.dump());
  EXPECT_EQ(parsed(companion.read())["event"], "ready");

}

// One client holds at most two sessions, so one token cannot keep the other companions out; eight
// sessions of four clients fill the slots, and a session that ends makes room at once.
TEST_F(ControlServerTest, SessionsAreBoundedPerClientAndInAll) {
  ClientTable clients;
  std::vector<Value> hello;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "b0000000-0000-4000-8000-00000000000" + std::to_string(i);
    const std::string token = std::string(42, 't') + std::to_string(i);  // a credential's 43 characters
    clients[id] = Client{id, "Companion", {ControlScope::kStateRead}, control_secret_digest(token), 0, true};
    hello.push_back(Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}});
  }
  ASSERT_TRUE(save_control_clients(*paths_, clients).has_value());
  turn(true);
  // The answer to one sign-in of client `i`: the session when it is ready, null when it ended.
  std::vector<std::unique_ptr<ControlTestClient>> open;
  const auto sign_in = [&](std::size_t i) -> ControlTestClient* {
    auto client = std::make_unique<ControlTestClient>(port());
    EXPECT_EQ(client->upgrade(), 101);
    client->send(hello[i].dump());
    const std::optional<std::string> first = client->read();
    if (!first) return nullptr;
    EXPECT_EQ(parsed(*first)["event"], "ready");
    open.push_back(std::move(client));
    return open.back().get();
  };
  ASSERT_NE(sign_in(0), nullptr);
  ASSERT_NE(sign_in(0), nullptr);
  EXPECT_EQ(sign_in(0), nullptr) << "a third session of one client";
  for (std::size_t i = 1; i < 4; ++i) {
    ASSERT_NE(sign_in(i), nullptr);
    ASSERT_NE(sign_in(i), nullptr);
  }
  EXPECT_EQ(sign_in(4), nullptr) << "a ninth session";
  open.erase(open.begin());  // one of client 0's ends
  bool admitted = false;
  for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
    admitted = sign_in(4) != nullptr;
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(admitted);
  EXPECT_EQ(sign_in(0), nullptr) << "client 0 again, with every slot taken";
}

// Two threads of non-blocking connects that never send a byte, as another local user can raise
// them: a paired companion still signs in within a few tries, again and again, until the flood
// has made 100,000 connections.
TEST_F(ControlServerTest, APairedCompanionSignsInThroughAConnectFlood) {
  const std::string id = "c0000000-0000-4000-8000-000000000001";
  const std::string token(43, 'k');
  ASSERT_TRUE(save_control_clients(*paths_, {{id, Client{id, "Deck", {ControlScope::kStateRead},
                                                        control_secret_digest(token), 0, true}}})
                  .has_value());
  turn(true);
  const Value hello{{"method", "authenticate"}, {"client_id", id}, {"token", token}};
  const auto signs_in = [&] {
    ControlTestClient companion(port());
    if (companion.upgrade() != 101) return false;
    companion.send(hello.dump());
    const std::optional<std::string> first = companion.read();
    return first && parsed(*first)["event"] == "ready";
  };
  constexpr int kTries = 3;
  constexpr std::uint64_t kConnects = 100'000;
  testing::ConnectFlood flood(port(), 2);
  const auto began = std::chrono::steady_clock::now();
  int sign_ins = 0;
  int tries = 0;
  while ((flood.connects() < kConnects || sign_ins < 5) &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(60)) {
    int attempt = 1;
    for (; attempt <= kTries && !signs_in(); ++attempt) {}
    tries += std::min(attempt, kTries);
    ASSERT_LE(attempt, kTries) << "sign-in " << sign_ins + 1 << " after " << flood.connects() << " connects";
    ++sign_ins;
  }
  const std::uint64_t connects = flood.connects();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  flood.stop();
  RecordProperty("flood_connects", std::to_string(connects));
  RecordProperty("flood_seconds", std::to_string(seconds));
  RecordProperty("sign_ins", std::to_string(sign_ins));
  RecordProperty("tries", std::to_string(tries));
  EXPECT_GE(connects, kConnects);
  EXPECT_TRUE(signs_in()) << "after the flood";
}

// One companion sign-in with a paired client's credentials on one connection: the time until
// "ready", none when the server ended the connection or `limit` passed first.
std::optional<std::chrono::milliseconds> sign_in_within(std::uint16_t port, const std::string& hello,
                                                       std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(began + limit - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  };
  ControlTestClient companion(port);
  companion.set_step_limit(limit);
  if (companion.upgrade() != 101 || !companion.send(hello)) return std::nullopt;
  const auto first = companion.read(left());
  if (!first || parsed(*first)["event"] != "ready") return std::nullopt;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (took > limit) return std::nullopt;
  return took;
}

struct FloodCase {
  testing::AttackShape shape;
  bool other_user;  // from nobody, in a child process
};

class ControlFloodTest : public ControlServerTest, public ::testing::WithParamInterface<FloodCase> {};

// Every shape of flood a local user can raise without signing in, from this user (the same as the
// companion's) and from another one where this process may switch users: a paired companion
// signing in again and again, one connection each time, still gets in, nine times of ten at
// least, each within 3 s.
TEST_P(ControlFloodTest, APairedCompanionSignsInThroughIt) {
  const FloodCase c = GetParam();
  if (c.other_user && !testing::ForkedFlood::other_user()) GTEST_SKIP() << "this process cannot run as another user";
#if defined(__SANITIZE_THREAD__)
  // The sanitized server accepts fewer connections a second than a silent flood opens, so the
  // kernel's accept queue stays full and drops the companion's connect until its retry a second
  // later: a matter of the server's speed, which no choice of places changes.
  if (c.shape == testing::AttackShape::kSilent) GTEST_SKIP() << "a sanitized server cannot keep up with a silent flood";
#endif
  const std::string id = "c0000000-0000-4000-8000-000000000002";
  const std::string token(43, 'q');
  ASSERT_TRUE(save_control_clients(*paths_, {{id, Client{id, "Deck", {ControlScope::kStateRead},
                                                        control_secret_digest(token), 0, true}}})
                  .has_value());
  const std::string hello = Value{{"method", "authenticate"}, {"client_id", id}, {"token", token}}.dump();
  // The flood runs in a child forked before the server's thread exists.
  testing::ForkedFlood flood(c.shape, c.other_user);
  turn(true);
  ASSERT_TRUE(flood.running());
  flood.start(port());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood takes every place
  int in_time = 0;
  std::chrono::milliseconds slowest{0};
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto took = sign_in_within(port(), hello, std::chrono::seconds(3));
    if (took) {
      ++in_time;
      slowest = std::max(slowest, *took);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_GE(in_time, 9) << "slowest sign-in " << slowest.count() << " ms";
  RecordProperty("sign_ins", std::to_string(in_time));
  RecordProperty("slowest_ms", std::to_string(slowest.count()));
}

INSTANTIATE_TEST_SUITE_P(
    EveryShape, ControlFloodTest,
    ::testing::Values(FloodCase{testing::AttackShape::kSilent, false}, FloodCase{testing::AttackShape::kSilent, true},
                      FloodCase{testing::AttackShape::kOneByte, false}, FloodCase{testing::AttackShape::kOneByte, true},
                      FloodCase{testing::AttackShape::kStalledHello, false},
                      FloodCase{testing::AttackShape::kStalledHello, true},
                      FloodCase{testing::AttackShape::kIdleHandshake, false},
                      FloodCase{testing::AttackShape::kIdleHandshake, true}),
    [](const ::testing::TestParamInfo<FloodCase>& info) {
      return std::string(testing::attack_shape_name(info.param.shape)) + (info.param.other_user ? "_from_nobody" : "_from_this_user");
    });

// The deadlines before signing in count from the accept: a connection that sends a byte and then
// nothing is closed within the handshake limit, one that finishes the handshake and says nothing
// within the sign-in limit after it.
TEST_F(ControlServerTest, AConnectionThatNeverSignsInIsClosedWithinItsDeadlines) {
  context_.limits.tls_handshake = std::chrono::milliseconds(400);
  context_.limits.sign_in = std::chrono::milliseconds(400);
  turn(true);
  {
    ControlTestClient one_byte(port());
    ASSERT_TRUE(one_byte.connect_tcp());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const char first = 0x16;
    ASSERT_EQ(::send(fd, &first, 1, MSG_NOSIGNAL), 1);
    const auto began = std::chrono::steady_clock::now();
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without a byte";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1'500));
    ::close(fd);
    EXPECT_TRUE(one_byte.closed_before_tls(std::chrono::seconds(3))) << "silent";
  }
  {
    ControlTestClient upgraded(port());
    ASSERT_EQ(upgraded.upgrade(), 101);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(upgraded.ends_without_message(std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1'500));
  }
}

// The places of connections that have not signed in, as the server shares them between users.
TEST(PendingPlacesTest, ANewcomerTakesThePlaceOfTheUserHoldingMostAndOfItsStalestConnection) {
  using Time = PendingPlaces::Time;
  const Time t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  constexpr std::uint32_t kOwner = 1000, kOther = 65534, kThird = 7;
  struct Held {
    std::uint64_t id;
    std::uint32_t owner;
    PendingStage stage;
    int accepted_ms;
    int progressed_ms;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;  // fills a table of held.size() places
    std::uint32_t newcomer;
    std::uint64_t evicted;
  };
  const auto silent = PendingStage::kSilent, part = PendingStage::kPartialRecord, tls = PendingStage::kHandshake,
             idle = PendingStage::kUpgrade;
  // The newcomer comes at 1,000 ms; the grace is 50 ms.
  const Case cases[] = {
      {"a user with fewer places takes the stalest of the user holding most",
       {{1, kOther, idle, 0, 5}, {2, kOther, idle, 1, 6}, {3, kOther, idle, 2, 7}, {4, kOwner, tls, 3, 3}},
       kOwner, 1},
      {"a user holding most takes from itself, never from a user with fewer",
       {{1, kOwner, idle, 0, 1}, {2, kOther, idle, 1, 2}, {3, kOther, idle, 2, 3}},
       kOther, 2},
      {"a tie between the newcomer's user and another: from its own",
       {{1, kOwner, idle, 0, 1}, {2, kOther, idle, 1, 2}},
       kOther, 2},
      {"part of a first record goes before anything else, oldest first",
       {{1, kOwner, idle, 0, 1}, {2, kOwner, silent, 5, 5}, {3, kOwner, part, 6, 6}, {4, kOwner, part, 4, 4}},
       kOwner, 4},
      {"silence past the grace goes before a stalled step",
       {{1, kOwner, idle, 0, 10}, {2, kOwner, silent, 900, 900}},
       kOwner, 2},
      {"a step stalled past the grace goes before silence within it",
       {{1, kOwner, idle, 0, 900}, {2, kOwner, silent, 990, 990}, {3, kOwner, tls, 995, 995}},
       kOwner, 1},
      {"within the grace, silence goes before a step just completed",
       {{1, kOwner, silent, 980, 980}, {2, kOwner, tls, 900, 960}},
       kOwner, 1},
      {"of steps past the grace, the one furthest back",
       {{1, kOwner, PendingStage::kFirstMessage, 0, 900}, {2, kOwner, tls, 500, 500}, {3, kOwner, idle, 200, 800}},
       kOwner, 2},
      {"two users tied for most: the stalest of both",
       {{1, kOther, idle, 0, 9}, {2, kOther, idle, 1, 4}, {3, kThird, idle, 2, 3}, {4, kThird, idle, 3, 8},
        {5, kOwner, tls, 4, 4}},
       kOwner, 3},
      {"an unknown owner is one user of its own",
       {{1, kUnknownPeerOwner, part, 0, 0}, {2, kUnknownPeerOwner, part, 1, 1}, {3, kOwner, part, 2, 2}},
       kOwner, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPlaces places(c.held.size());
    for (const Held& h : c.held) {
      EXPECT_FALSE(places.admit(h.id, h.owner, h.stage, at(h.accepted_ms)).has_value());
      places.advance(h.id, h.stage, at(h.progressed_ms));
    }
    EXPECT_EQ(places.admit(100, c.newcomer, silent, at(1'000)), std::optional<std::uint64_t>(c.evicted));
    EXPECT_EQ(places.size(), c.held.size());
    EXPECT_TRUE(places.holds(100));
    EXPECT_FALSE(places.holds(c.evicted));
  }

  // One user's flood against another's companion: whatever it sends, the companion's user keeps
  // places, and the flood's user cannot take them back while it holds more.
  PendingPlaces shared(4);
  std::uint64_t next = 1;
  for (int i = 0; i < 4; ++i) (void)shared.admit(next++, kOther, part, at(i));
  (void)shared.admit(next++, kOwner, PendingStage::kHandshake, at(10));
  for (int i = 0; i < 50; ++i) (void)shared.admit(next++, kOther, part, at(11 + i));
  EXPECT_EQ(shared.held_by(kOwner), 1u);
  EXPECT_EQ(shared.held_by(kOther), 3u);
  // Within one user a companion that keeps completing steps outlasts a flood of stalled ones.
  PendingPlaces own(4);
  for (int i = 0; i < 4; ++i) (void)own.admit(next++, kOwner, tls, at(i));
  const std::uint64_t companion = next++;
  (void)own.admit(companion, kOwner, PendingStage::kHandshake, at(10));
  for (int i = 0; i < 50; ++i) {
    (void)own.admit(next++, kOwner, tls, at(11 + i));  // whole hellos that stall
    if (i % 2 == 0) own.advance(companion, i < 20 ? PendingStage::kUpgrade : PendingStage::kFirstMessage, at(11 + i));
  }
  EXPECT_TRUE(own.holds(companion));
  own.leave(companion);
  EXPECT_EQ(own.size(), 3u);
}

// The owner of a loopback peer's socket, from the kernel's socket diagnostics: this process's user
// for its own connection, nobody's for a child's that runs as nobody.
TEST(PeerOwnerLookupTest, TheKernelNamesTheUserOfALoopbackPeer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof bound;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  PeerOwnerLookup owners;
  const auto owner_of_next = [&]() -> std::optional<std::uint32_t> {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return std::nullopt;
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_size);
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    auto owner = owners.owner_of(local, peer);
    ::close(accepted);
    return owner;
  };
  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(own, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  EXPECT_EQ(owner_of_next(), std::optional<std::uint32_t>(::geteuid()));
  ::close(own);

  sockaddr_in gone{};
  gone.sin_family = AF_INET;
  gone.sin_port = htons(1);
  gone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(owners.owner_of(bound, gone), std::nullopt) << "no such socket";

  if (testing::ForkedFlood::other_user()) {
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(testing::kOtherUser) != 0 || ::setuid(testing::kOtherUser) != 0) ::_exit(3);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) ::_exit(4);
      char wait = 0;
      ::close(done[1]);
      (void)::read(done[0], &wait, 1);  // holds the connection until the parent has looked
      ::_exit(0);
    }
    ::close(done[0]);
    EXPECT_EQ(owner_of_next(), std::optional<std::uint32_t>(testing::kOtherUser));
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(listener);
}

TEST_F(ControlServerTest, ListeningGoesOnAfterTheProcessRanOutOfDescriptors) {
  context_.limits.accept_backoff = std::chrono::milliseconds(20);
  turn(true);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor up to a lowered limit is taken, so the server's accept fails with EMFILE.
  std::vector<int> taken;
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // The client's own socket needs one descriptor: free one, connect, then take it back at once.
  ::close(taken.back());
  taken.pop_back();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(client);
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ControlTestClient after(port());
  EXPECT_EQ(after.upgrade(), 101) << "the listener keeps accepting once descriptors are free again";
  EXPECT_TRUE(read_connection_status(*transport_, context_)->listening);
}

TEST_F(ControlServerTest, TurningOffWithAnUnusableVoiceSwitchStillStopsEverything) {
  turn(true);
  const std::uint16_t old_port = port();
  ControlTestClient client(port());
  const auto [id, token] = pair(client);
  ASSERT_EQ(parsed(client.read())["event"], "ready");

  control_testing::poison_slot(*control_testing::control_switching());
  auto off = set_control_connection_enabled(*transport_, context_, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), "[VOICE_CONTROL_UNAVAILABLE] Restart Kivo to restore voice controls.");
  EXPECT_TRUE(client.ends_without_message());
  EXPECT_FALSE(fs::exists(discovery()));
  ControlTestClient refused(old_port);
  EXPECT_FALSE(refused.connect_tcp());
  control_testing::heal_slot(*control_testing::control_switching());
  auto status = read_connection_status(*transport_, context_);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->enabled);
  EXPECT_FALSE(status->listening);
  // A later turn-on starts one server again.
  EXPECT_TRUE(turn(true).listening);
}

TEST_F(ControlServerTest, AnInvalidClientsFileStopsTurnOnAndTheStatus) {
  ASSERT_TRUE(ensure_control_private_dir(*paths_).has_value());
  ASSERT_TRUE(platform::write_owner_only_file(*control_private_dir_path(*paths_) / "clients.json", "[]").has_value());
  EXPECT_EQ(read_connection_status(*transport_, context_).error(), "CONTROL_CLIENTS_INVALID");
  EXPECT_EQ(set_control_connection_enabled(*transport_, context_, true).error(), "CONTROL_CLIENTS_INVALID");
  EXPECT_FALSE(fs::exists(discovery()));
}

}  // namespace
}  // namespace kivo::app::control_server_test
