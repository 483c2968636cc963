#pragma once
// The local control server: a TLS websocket server on 127.0.0.1 that paired companion clients
// find through discovery.json. This header holds the managed state (ControlTransport), the record
// of one running server (ControlServer), turning the connection on and off, and its status.
//
//   auto status = set_control_connection_enabled(context, true);   // or an error text
//   std::string json = control_connection_status_json(*status);
//
// The server runs on a thread of its own ("control-server") with one I/O context: the accept loop
// and every connection are coroutines there. Commands run elsewhere and reach the server's records
// under their mutexes; whatever must touch a socket is posted to the server's thread. Lock order:
// lifecycle, server slot, the voice switch mutex of VoiceSwitching, pairing state, client flags; the
// pending approval is taken alone or inside the pairing state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/control_server/auth/control_admission.h"
#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_identity.h"
#include "kivo-base/clock.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

struct VoiceSwitching;

inline constexpr std::string_view kControlListenerUnavailable = "CONTROL_LISTENER_UNAVAILABLE";
inline constexpr std::string_view kControlPath = "/kivo-control/v1";
inline constexpr std::string_view kControlProtocol = "kivo-control.v1";
// Signed-in sessions at a time. A connection takes a session slot only once its client is known
// (authenticated, or paired and confirmed), so connections that never sign in hold none.
inline constexpr std::size_t kMaxControlConnections = 8;
// Signed-in sessions of one paired client at a time (a companion needs one or two), so that one
// client, or one leaked token, cannot hold every slot; a further sign-in ends without a message.
inline constexpr std::size_t kMaxControlSessionsPerClient = 2;
// Connections that have not signed in yet (the TLS handshake, the upgrade, the wait for their
// first message) at a time, in all. The places are shared by the users owning the peer sockets
// (PendingPlaces): a newcomer always gets one, taken when all are held from the user holding the
// most, and of that user's connections from the one that stalls longest. A signed-in session or
// a pairing exchange holds none and is never closed for a newcomer.
inline constexpr std::size_t kMaxPendingControlConnections = 32;
inline constexpr std::size_t kControlMessageLimitBytes = 65'536;

// The waits of the handshake, the pairing exchange and every send; tests shorten them.
// A companion on the loopback interface finishes its TLS handshake within a few milliseconds of
// connecting and sends its first message a few milliseconds later (a sanitized build under load:
// tens of milliseconds), so two seconds for each leaves it a hundredfold margin while a
// connection that never signs in holds its place for at most four.
struct ControlLimits {
  std::chrono::milliseconds tls_handshake{2'000};  // from the accept to the end of the TLS handshake
  std::chrono::milliseconds sign_in{2'000};        // from there through the upgrade to the first message
  std::chrono::milliseconds send{2'000};
  std::chrono::milliseconds approval{120'000};
  std::chrono::milliseconds confirmation{5'000};
  std::chrono::seconds offer_lifetime{120};
  std::chrono::milliseconds broadcast_tick{1'000};
  // How long the listener rests when the process or the system has no free file descriptor.
  std::chrono::milliseconds accept_backoff{250};
};

struct ControlSessionServices;

// What the server needs of the application: where its files are, the live state, the window's
// events, the clock offers expire on, and its waits.
struct ControlServerContext {
  const platform::Paths* paths = nullptr;
  VoiceSwitching* switching = nullptr;
  std::function<void(std::string event, base::json::Value payload)> emit{};
  const base::Clock* clock = nullptr;  // none: the real clock
  ControlLimits limits{};
  // What sessions reach of the application; none: requests that need it are answered as
  // unavailable and actions are not run.
  std::shared_ptr<const ControlSessionServices> session{};
};

struct PairingRequest {
  std::string id;
  std::string name;
  std::vector<ControlScope> scopes;
};

struct PairingOffer {
  std::string secret_digest;
  base::Clock::MonotonicTime expiry{};
  std::optional<PairingRequest> request;
};

struct PairingState {
  std::optional<PairingOffer> offer;
  ClientTable clients;
};

// A newly approved client and its token, handed to the connection that waits for the decision.
struct ApprovedClient {
  Client client;
  std::string token;
};

// The answer a waiting pairing connection gets: the approval, or nothing (refused, replaced or
// the server stopping). Sent once; runs on the sender's thread and posts to the server's.
class ApprovalChannel {
 public:
  virtual ~ApprovalChannel() = default;
  // False when the waiting connection is gone.
  virtual bool send(ApprovedClient approved) = 0;
  virtual void close() = 0;
};

struct PendingApproval {
  std::string request_id;
  std::shared_ptr<ApprovalChannel> channel;
};

using ClientFlag = std::shared_ptr<std::atomic<bool>>;

class ControlServer {
 public:
  ControlServer(ControlServerContext context, Identity identity, ClientTable clients);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const ControlServerContext& context() const { return context_; }
  const std::string& installation_id() const { return installation_id_; }
  const std::string& instance_id() const { return instance_id_; }
  const std::string& certificate() const { return certificate_; }
  std::uint16_t port() const { return port_; }
  bool stopped() const { return stopped_.load(); }

  // Raises the change signal: every session re-checks its client flag.
  void raise_change();
  std::uint64_t change_revision() const { return change_revision_.load(); }

  std::mutex pairing_mutex;
  PairingState pairing;  // under pairing_mutex
  std::mutex flags_mutex;
  std::map<std::string, ClientFlag> client_flags;  // under flags_mutex
  std::mutex approval_mutex;
  std::optional<PendingApproval> pending_approval;  // under approval_mutex

  // The operations of "perform" requests, under registry.mutex.
  RequestRegistry registry;
  // Sessions holding a catalogue subscription.
  std::atomic<std::uint64_t> catalog_subscribers{0};
  // The single catalogue-build permit: taken by a client's offset-0 catalogue request or the
  // broadcast's check, only ever tried, given back when the build ends.
  std::atomic<bool> catalog_build_taken{false};
  bool try_take_catalog_permit() { return !catalog_build_taken.exchange(true); }
  void give_back_catalog_permit() { catalog_build_taken.store(false); }
  // Signed-in sessions now running, for tests and benchmarks.
  std::atomic<std::size_t> sessions{0};

  // Sets every client flag false and raises the stop signal; every connection then ends.
  void stop();
  // Stops and waits for the server's thread and its blocking jobs, after which no connection or
  // job holds the server. Called by whoever takes the server out of its slot; never on the
  // server's own thread nor on one of its jobs.
  void shutdown();

  // The "control-blocking" threads of catalogue builds and inline actions, joined by shutdown.
  base::JobThreads& blocking_jobs() { return blocking_jobs_; }

  struct Network;

 private:
  friend std::expected<std::shared_ptr<ControlServer>, std::string> start_control_server(
      const ControlServerContext& context, const Identity& identity, ClientTable clients);

  ControlServerContext context_;
  std::string installation_id_;
  std::string instance_id_;
  std::string certificate_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> change_revision_{0};
  base::JobThreads blocking_jobs_;
  std::unique_ptr<Network> network_;
};

// Builds the TLS configuration from the identity, binds 127.0.0.1 port 0 (backlog 128) and starts
// the server's thread with the accept loop. Bare codes: "CONTROL_IDENTITY_INVALID",
// "CONTROL_TLS_UNAVAILABLE", "CONTROL_LISTENER_UNAVAILABLE".
std::expected<std::shared_ptr<ControlServer>, std::string> start_control_server(const ControlServerContext& context,
                                                                               const Identity& identity,
                                                                               ClientTable clients);

// The managed state: the running server, if any, and the lifecycle lock.
struct ControlTransport {
  std::mutex lifecycle;
  std::mutex slot_mutex;
  std::shared_ptr<ControlServer> server;  // under slot_mutex
  ~ControlTransport();
};

struct ClientSummary {
  std::string id;
  std::string name;
  std::vector<ControlScope> scopes;
};

struct ControlConnectionStatus {
  bool enabled = false;
  bool listening = false;
  std::vector<ClientSummary> clients;
  std::optional<ClientSummary> pending;
};

std::expected<std::filesystem::path, std::string> control_discovery_path(const platform::Paths& paths);
std::string control_discovery_text(const ControlServer& server);

std::expected<ControlConnectionStatus, std::string> read_connection_status(ControlTransport& transport,
                                                                           const ControlServerContext& context);
std::string control_connection_status_json(const ControlConnectionStatus& status);

// Stores the choice in the controls document.
std::expected<void, std::string> persist_connection_enabled(const platform::Paths& paths, bool enabled);

std::expected<ControlConnectionStatus, std::string> set_control_connection_enabled(ControlTransport& transport,
                                                                                   const ControlServerContext& context,
                                                                                   bool enabled);

inline constexpr std::string_view kControlStartFailedText =
    "The Control API connection could not start. Open Controls in Settings to retry.";

// At launch: removes the stale temporaries of the identity and client stores (saves killed before
// their rename), then turns the connection on when the controls document says so; a failed start
// emits "control-action-error" with kControlStartFailedText. Runs on the calling thread.
void start_control_at_launch(ControlTransport& transport, const ControlServerContext& context);

}  // namespace kivo::app
