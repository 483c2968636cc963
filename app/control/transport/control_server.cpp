/*
 * Runs a TLS websocket server for loopback clients on a thread of its own, and holds the calls
 * that switch it on or off and report its state. Switching on starts the server, publishes its
 * port in discovery.json and stores it in the transport's slot. Each accepted connection is a
 * coroutine going through TLS, upgrade, hello, sign-in or pairing, and session. Once the thread
 * runs, other threads reach sockets and timers by posting to it. Nested locks are taken in the
 * order lifecycle, slot, voice switch, pairing, then approval or flags, and none is held across a
 * co_await.
 */
#include "app/control/transport/control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// GCC 12 takes the coroutine frames' sized operator delete of Boost.Asio's awaitables for a
// mismatch with their operator new (a false report); it holds for this file only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <set>

#include "app/config/settings_file.h"
#include "app/control/controls_document.h"
#include "app/control/transport/control_messages.h"
#include "app/control/transport/control_pairing.h"
#include "app/startup_recovery/startup_state.h"
#include "app/state/app_state.h"
#include "app/state/voice_switch.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/json_write.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"

namespace kivo::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using base::json::Value;

// Upper bound given to the read of discovery.json when its owner is checked; the text written
// there is one small JSON object.
constexpr std::uint64_t kDiscoveryReadLimit = 4'096;
// Limit in bytes for the upgrade request's header; a longer one makes the read fail, which ends
// the connection without a reply.
constexpr std::size_t kUpgradeHeaderLimit = 8'192;

std::unexpected<std::string> server_failure(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

bool visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
    // 0x20, or above 0x7E.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The one value of a header that must occur exactly once, or none.
std::optional<std::string_view> single_header(const http::request<http::empty_body>& request, http::field field) {
  // The returned view points into the request, so it must not outlive it. A header sent twice
  // gives none, even when both values are equal.
  auto [first, last] = request.equal_range(field);
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string_view value(first->value().data(), first->value().size());
  if (!visible_ascii_or_tab(value)) return std::nullopt;
  return value;
}

}  // namespace

// True when the upgrade request passes the control server's own checks (after the standard ones).
static bool control_upgrade_allowed(const http::request<http::empty_body>& request, std::string_view expected_host) {
  const std::string_view target(request.target().data(), request.target().size());
  if (target != kControlPath) return false;  // another path, a query, or not in origin form
  if (request.count(http::field::origin) != 0) return false;
  if (request.count(http::field::authorization) != 0) return false;
  if (single_header(request, http::field::host) != expected_host) return false;
  return single_header(request, http::field::sec_websocket_protocol) == kControlProtocol;
}

namespace control_server_detail {

// One connection: its websocket, the timer it waits on while pairing, and how to end it from the
// server's thread.
struct Connection {
  // The timer takes its executor from ws, so ws must stay declared before wait.
  Connection(tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls), wait(ws.get_executor()) {}

  // Must run on the server's thread, because it touches the timer and the socket. It ends the
  // connection at TCP level without a websocket closing handshake, so it never waits for the peer.
  // Pending reads, writes and waits then complete with an error, and the coroutine finishes by
  // itself.
  void close() {
    // More than one path closes a connection: its own task at the end, a fallen client flag, and
    // the server's stop. Later calls do nothing.
    if (closed) return;
    closed = true;
    wait.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  WebSocket ws;
  asio::steady_timer wait;
  // While this is null, as during sign-in and pairing, raise_change passes over the connection.
  ClientFlag flag;  // set once the session starts
  // Lets the pairing exchange tell a wait cut short by closing from one ended by an answer.
  bool closed = false;
};

// The answer to a waiting pairing connection, sent from a command's thread.
class TimerApprovalChannel final : public ApprovalChannel {
 public:
  explicit TimerApprovalChannel(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // False means the approval was not handed over: the channel was already answered or closed, or
  // the wait is over. True means only that the value was stored for take(), not that the client
  // received it.
  bool send(ApprovedClient approved) override {
    {
      std::lock_guard lock(mutex_);
      if (done_ || !waiting_) return false;
      done_ = true;
      value_ = std::move(approved);
    }
    // Called after the mutex is released, so the woken side can take it at once.
    wake();
    return true;
  }
  // Settles the channel without a value, so the waiting connection wakes and take() gives none.
  // After an answer it does nothing and leaves that answer in place.
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    wake();
  }
  // Whether the answer came already. Checked on the server's thread right before the wait starts:
  // an answer after the check cancels the wait, one before it would find no wait to cancel.
  bool answered() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // On the server's thread, after the wait ended: the approval if one came in time. Later sends fail.
  std::optional<ApprovedClient> take() {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    done_ = true;
    return std::exchange(value_, std::nullopt);
  }

 private:
  // The timer may be used only on the server's thread, so the cancel is posted there. The handler
  // holds its own reference to the connection, which keeps the timer alive until it has run.
  void wake() {
    asio::post(connection_->wait.get_executor(), [connection = connection_] { connection->wait.cancel(); });
  }

  std::shared_ptr<Connection> connection_;
  std::mutex mutex_;
  // Set by an answer, by a close or by take(), whichever comes first; whether value_ is filled
  // tells an approval from the rest.
  bool done_ = false;
  // Turns false for good in take(), so a send that comes after the time limit is refused.
  bool waiting_ = true;
  std::optional<ApprovedClient> value_;
};

}  // namespace control_server_detail

using control_server_detail::Connection;
using control_server_detail::TimerApprovalChannel;

// The acceptor is built on io, as are the sockets in the connections, so io has to be declared
// first and thereby destroyed last.
struct ControlServer::Network {
  Network() : tls(asio::ssl::context::tls_server), acceptor(io) {}

  // The hint 1 says that a single thread runs the context. Posting to it from other threads is
  // still allowed.
  asio::io_context io{1};
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  base::NamedThread thread;
  // Touched on the server's thread only.
  std::set<std::shared_ptr<Connection>> connections;
  // Free connection places. The accept loop takes one before it starts a task, and the task gives
  // it back as its last step.
  std::size_t permits = kMaxControlConnections;
};

namespace {

template <class Op>
asio::awaitable<beast::error_code> attempt(Op&& op) {
  beast::error_code error;
  co_await op(asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

// One JSON text as one text message within the send limit; false when refused or failed.
asio::awaitable<bool> send_control_message(Connection& connection, const std::string& text,
                                           std::chrono::milliseconds limit) {
  // The same limit applies to messages in both directions; a longer text is refused before
  // anything is sent.
  if (text.size() > kControlMessageLimitBytes) co_return false;
  // The time limit belongs to the TCP layer below TLS and is lifted after the write, otherwise it
  // would also cut off later steps. The text is held by reference: a temporary passed by a caller
  // lives until its co_await expression is complete.
  beast::get_lowest_layer(connection.ws).expires_after(limit);
  connection.ws.text(true);
  beast::error_code error;
  co_await connection.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
  beast::get_lowest_layer(connection.ws).expires_never();
  co_return !error;
}

// The next message's text when it is a text message arriving within `limit`.
asio::awaitable<std::optional<std::string>> read_control_text(Connection& connection, std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  beast::get_lowest_layer(connection.ws).expires_after(limit);
  beast::error_code error;
  co_await connection.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
  beast::get_lowest_layer(connection.ws).expires_never();
  // Timeout, disconnect, oversized message and binary message all look the same to the caller: no
  // text.
  if (error || !connection.ws.got_text()) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

// Does nothing when the context has no emit callback, so callers need not check for one.
void emit(const ControlServerContext& context, std::string_view event, Value payload = Value()) {
  if (context.emit) context.emit(std::string(event), std::move(payload));
}

// Lives from a filed pairing request to the end of its exchange, on every path.
class PairingGuard {
 public:
  PairingGuard(std::shared_ptr<ControlServer> server, std::string request_id)
      : server_(std::move(server)), request_id_(std::move(request_id)) {}
  PairingGuard(const PairingGuard&) = delete;
  PairingGuard& operator=(const PairingGuard&) = delete;
  // Undoes whatever is left of this exchange. After a success the client is confirmed and stays in
  // the table, while the offer and the pending approval still go.
  ~PairingGuard() {
    {
      std::lock_guard pairing(server_->pairing_mutex);
      auto& offer = server_->pairing.offer;
      // The id is compared because a newer request may have taken the place of this one; its offer
      // and pending approval must survive the end of the older exchange.
      if (offer && offer->request && offer->request->id == request_id_) offer.reset();
      std::optional<PendingApproval> dropped;
      {
        std::lock_guard approval(server_->approval_mutex);
        if (server_->pending_approval && server_->pending_approval->request_id == request_id_) {
          dropped = std::exchange(server_->pending_approval, std::nullopt);
        }
      }
      if (client_id_) {
        const auto found = server_->pairing.clients.find(*client_id_);
        if (found != server_->pairing.clients.end() && !found->second.confirmed) server_->pairing.clients.erase(found);
      }
    }
    // Sent after both mutexes are released, so a callback that reads the connection status does
    // not meet a held lock.
    emit(server_->context(), "control-pairing-changed");
  }
  // From here on the guard also removes this client from the table if it is still unconfirmed at
  // the end.
  void set_client(std::string id) { client_id_ = std::move(id); }

 private:
  std::shared_ptr<ControlServer> server_;
  std::string request_id_;
  std::optional<std::string> client_id_;
};

// Looks the client up afresh under the lock, since the table may have changed while the coroutine
// was suspended. A confirmed client or a missing id is left as it is.
void forget_unconfirmed(ControlServer& server, const std::string& client_id) {
  std::lock_guard pairing(server.pairing_mutex);
  const auto found = server.pairing.clients.find(client_id);
  if (found != server.pairing.clients.end() && !found->second.confirmed) server.pairing.clients.erase(found);
}

// The connection's side of pairing: the confirmed client, or none when the connection must end.
asio::awaitable<std::optional<Client>> run_pairing_exchange(std::shared_ptr<ControlServer> server,
                                                            std::shared_ptr<Connection> connection, Hello hello) {
  // The exchange files a request, tells the client to wait, waits for the approval, sends the
  // credentials and expects them back in a confirm message. Only after that is the client saved.
  // Each early return leaves the clearing up to the guard.
  const ControlServerContext& context = server->context();
  const base::Clock& clock = context.clock ? *context.clock : base::real_clock();
  auto channel = std::make_shared<TimerApprovalChannel>(connection);
  PairingRequest request;
  {
    // Filing the request and registering its channel happen under one hold of pairing_mutex, so no
    // other holder of that mutex sees the request without its channel.
    std::lock_guard pairing(server->pairing_mutex);
    auto filed = begin_pairing_request(server->pairing, hello.secret, std::move(hello.name), std::move(hello.scopes),
                                       clock.now_monotonic());
    if (!filed) co_return std::nullopt;
    request = *std::move(filed);
    std::optional<PendingApproval> dropped;
    std::lock_guard approval(server->approval_mutex);
    // The newest request wins: the channel of an earlier one is closed, its connection wakes
    // without an approval and ends.
    dropped = std::exchange(server->pending_approval, PendingApproval{request.id, channel});
    if (dropped && dropped->channel) dropped->channel->close();
  }
  emit_pairing_request(context, request);
  PairingGuard guard(server, request.id);
  if (!co_await send_control_message(*connection, approval_required_event_text(), context.limits.send)) co_return std::nullopt;

  // The answer can arrive while the event above is still being sent, when no wait exists that
  // could be cancelled. Starting the wait then would last the full approval limit.
  if (!channel->answered()) {
    connection->wait.expires_after(context.limits.approval);
    beast::error_code ignored;
    co_await connection->wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // An expired timer and a cancelled one are not told apart by the error; the channel alone says
  // whether an approval came.
  auto approved = channel->take();
  if (!approved || connection->closed) co_return std::nullopt;
  const std::string client_id = approved->client.id;
  guard.set_client(client_id);

  if (!co_await send_control_message(*connection, credentials_event_text(client_id, approved->token), context.limits.send)) {
    forget_unconfirmed(*server, client_id);
    co_return std::nullopt;
  }
  const auto text = co_await read_control_text(*connection, context.limits.confirmation);
  const auto confirm = text ? read_hello(*text) : std::nullopt;
  // The confirm must name the client just approved. Its token is checked further down, under the
  // locks.
  if (!confirm || confirm->method != Hello::Method::kConfirm || confirm->client_id != client_id) {
    forget_unconfirmed(*server, client_id);
    co_return std::nullopt;
  }

  std::optional<Client> paired;
  {
    // stop() is called under the voice switch mutex when switching off and when the accept loop
    // ends. Holding it here means that the pairing either completes before the stop, which then
    // lowers the new flag, or sees stopped() and gives up.
    auto held = context.state->voice_switch_slot->lock();
    if (!held) co_return std::nullopt;  // the guard removes the unconfirmed client
    std::lock_guard pairing(server->pairing_mutex);
    if (!server->stopped() && confirm_paired_client(server->pairing.clients, client_id, confirm->token)) {
      // Confirmed in memory first, then saved. If saving fails the entry is erased, so the table
      // never keeps a confirmed client that the save did not accept.
      if (save_control_clients(*context.paths, server->pairing.clients)) {
        paired = server->pairing.clients.at(client_id);
        std::lock_guard flags(server->flags_mutex);
        // The connection looks for this flag right after the exchange and ends without it, so it
        // has to be stored before returning.
        server->client_flags[client_id] = std::make_shared<std::atomic<bool>>(true);
      } else {
        server->pairing.clients.erase(client_id);
      }
    }
  }
  if (!paired) {
    forget_unconfirmed(*server, client_id);
    co_return std::nullopt;
  }
  emit(context, "control-pairing-changed");
  co_return paired;
}

// Until the request dispatcher serves a session, a signed-in session only lasts: it ends when its
// client flag falls (revocation, the server stopping) or the peer goes.
asio::awaitable<void> run_control_session(std::shared_ptr<ControlServer> server, std::shared_ptr<Connection> connection) {
  // Messages are read and dropped, each into a fresh buffer. The flag is tested only between
  // messages; a session blocked in a read ends because raise_change or stop closes its socket,
  // which makes the read fail. No time limit applies here, so a silent client may stay connected.
  while (connection->flag->load() && !server->stopped()) {
    beast::flat_buffer buffer;
    beast::error_code error;
    co_await connection->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
}

asio::awaitable<void> handle_control_connection(std::shared_ptr<ControlServer> server,
                                                std::shared_ptr<Connection> connection) {
  // Each step has its own time limit, and a failure simply returns: the calling task closes the
  // socket and gives the place back.
  const ControlServerContext& context = server->context();
  auto& stream = beast::get_lowest_layer(connection->ws);

  stream.expires_after(context.limits.tls_handshake);
  beast::error_code error;
  co_await connection->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                       asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;

  // The port is chosen at start, so the expected Host value is built from the running server.
  const std::string expected_host = fmt::format("127.0.0.1:{}", server->port());
  // This limit covers reading the request, writing a refusal and completing the websocket
  // handshake together, as it is lifted only after the accept.
  stream.expires_after(context.limits.upgrade);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kUpgradeHeaderLimit);
  co_await http::async_read(connection->ws.next_layer(), buffer, parser, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  const auto& request = parser.get();
  // The websocket protocol's own checks first: a request that is no upgrade ends the connection.
  if (!websocket::is_upgrade(request) || request[http::field::sec_websocket_version] != "13" ||
      request.count(http::field::sec_websocket_key) != 1) {
    co_return;
  }
  // Here the request is a valid upgrade, so a refusal is answered with 403 and an empty body,
  // unlike the silent end above.
  if (!control_upgrade_allowed(request, expected_host)) {
    http::response<http::empty_body> refusal{http::status::forbidden, request.version()};
    refusal.content_length(0);
    refusal.keep_alive(false);
    co_await http::async_write(connection->ws.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, error));
    co_return;
  }
  connection->ws.read_message_max(kControlMessageLimitBytes);
  // The client offered exactly this subprotocol, as checked before, and the response has to name
  // it as the selected one.
  connection->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::sec_websocket_protocol, beast::string_view(kControlProtocol.data(), kControlProtocol.size())); }));
  co_await connection->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  stream.expires_never();

  const auto first = co_await read_control_text(*connection, context.limits.first_message);
  const auto hello = first ? read_hello(*first) : std::nullopt;
  // A confirm belongs inside a running pairing exchange, so it cannot open a connection.
  if (!hello || hello->method == Hello::Method::kConfirm) co_return;

  std::optional<Client> client;
  if (hello->method == Hello::Method::kAuthenticate) {
    std::lock_guard pairing(server->pairing_mutex);
    // The client is copied out under the mutex; the table may change as soon as it is released.
    client = find_authenticated_client(server->pairing.clients, hello->client_id, hello->token);
  } else {
    client = co_await run_pairing_exchange(server, connection, *hello);
  }
  if (!client) co_return;
  {
    std::lock_guard flags(server->flags_mutex);
    // The flag is shared, not copied: lowering it in client_flags reaches this session too. A
    // client without a flag gets no session, even if its sign-in has just succeeded.
    const auto found = server->client_flags.find(client->id);
    if (found == server->client_flags.end()) co_return;
    connection->flag = found->second;
  }
  if (!co_await send_control_message(*connection, ready_event_text(server->instance_id(), client->scopes, app_version()),
                                     context.limits.send)) {
    co_return;
  }
  co_await run_control_session(server, connection);
}

asio::awaitable<void> run_control_connection_task(std::shared_ptr<ControlServer> server,
                                                  std::shared_ptr<Connection> connection, ControlServer::Network& network) {
  // The set lets stop() and raise_change() find the connection, so it is entered before the first
  // suspension.
  network.connections.insert(connection);
  // stop() sets stopped before it posts its closing handler. A task that starts after that handler
  // has run is not closed by it, but sees the mark here and ends.
  if (!server->stopped()) co_await handle_control_connection(server, connection);
  connection->close();
  network.connections.erase(connection);
  ++network.permits;
}

}  // namespace

ControlServer::ControlServer(ControlServerContext context, Identity identity, ClientTable clients)
    : context_(std::move(context)),
      installation_id_(std::move(identity.installation_id)),
      instance_id_(control_instance_id()),
      certificate_(std::move(identity.certificate)),
      network_(std::make_unique<Network>()) {
  // The flags are built before the table is moved into pairing. Each stored client starts with a
  // raised flag, which sign-in later requires.
  for (const auto& [id, client] : clients) client_flags[id] = std::make_shared<std::atomic<bool>>(true);
  pairing.clients = std::move(clients);
}

ControlServer::~ControlServer() {
  // Normally shut down already; connections hold the server, so this never runs on its thread.
  shutdown();
}

// Does nothing when the thread was never started or is already joined, so it can be repeated. It
// must not be called on the server's thread, nor by a holder of the voice switch mutex, which the
// accept loop takes before it ends.
void ControlServer::shutdown() {
  if (!network_->thread.joinable()) return;
  stop();
  network_->thread.join();
}

// To be called after a client flag has been lowered: the posted handler closes the sessions whose
// flag is down and leaves the rest alone.
void ControlServer::raise_change() {
  change_revision_.fetch_add(1);
  asio::post(network_->io, [network = network_.get()] {
    for (const auto& connection : network->connections) {
      // close() only makes the pending operations complete later, so no task erases itself from
      // the set during this loop.
      if (connection->flag && !connection->flag->load()) connection->close();
    }
  });
}

// Flags and the stopped mark change at once on the calling thread; sockets are closed by a posted
// handler. It returns without waiting for the connections to end, which is what shutdown() adds.
// Repeated calls do no harm, as the flags are already down and closing a closed acceptor has no
// effect.
void ControlServer::stop() {
  {
    std::lock_guard flags(flags_mutex);
    for (auto& [id, flag] : client_flags) flag->store(false);
  }
  stopped_.store(true);
  asio::post(network_->io, [network = network_.get()] {
    beast::error_code ignored;
    network->acceptor.close(ignored);
    // Closing completes every pending wait; the connections then leave the set themselves.
    const auto open = network->connections;
    // Connections close whether or not they have a flag yet, so those still in a handshake or
    // pairing end too.
    for (const auto& connection : open) connection->close();
  });
}

namespace {

asio::awaitable<void> run_control_accept_loop(std::shared_ptr<ControlServer> server, ControlServer::Network& network) {
  while (!server->stopped()) {
    beast::error_code error;
    // Waits only for readiness; the accept itself is the call below, which can set close-on-exec
    // in the same step.
    co_await network.acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    // Accepted close-on-exec in one step: the page's helper processes, started at any time by
    // another thread, must not inherit a client's connection.
    const int accepted = ::accept4(network.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      // With these errors just this attempt gave no connection: the waiting one was gone, or a
      // signal came in. The listener is non-blocking, so the call returns instead of stalling the
      // thread.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    tcp::socket socket(network.io);
    socket.assign(tcp::v4(), accepted, error);
    // The socket object did not take over the descriptor, so it has to be closed by hand.
    if (error) {
      ::close(accepted);
      continue;
    }
    const auto peer = socket.remote_endpoint(error);
    // With no free place the connection is accepted and closed at once, so the client sees an end
    // instead of waiting in the backlog.
    if (error || !is_loopback(peer.address()) || network.permits == 0 || server->stopped()) {
      socket.close(error);
      continue;
    }
    // Counted before the task is started, so the next round of the loop already sees the place as
    // taken.
    --network.permits;
    auto connection = std::make_shared<Connection>(std::move(socket), network.tls);
    asio::co_spawn(network.io, run_control_connection_task(server, std::move(connection), network), asio::detached);
  }
  // The listener failed or the server stops: nothing more is accepted and every connection ends.
  auto held = server->context().state->voice_switch_slot->lock();
  // Called while the voice switch mutex is held, so no pairing can be storing a new raised flag at
  // this moment. After turn_off this is a second stop and changes nothing.
  server->stop();
}

}  // namespace

std::expected<std::shared_ptr<ControlServer>, std::string> start_control_server(const ControlServerContext& context,
                                                                               const Identity& identity,
                                                                               ClientTable clients) {
  // The identity is decoded before anything is created, so a bad one costs no socket or thread.
  auto der = decode_control_identity(identity);
  if (!der) return std::unexpected(der.error());
  auto server = std::make_shared<ControlServer>(context, identity, std::move(clients));
  ControlServer::Network& network = *server->network_;

  SSL_CTX* native = network.tls.native_handle();
  // Allows TLS 1.2 and 1.3 only.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return server_failure(kControlTlsUnavailable);
  }
  beast::error_code error;
  network.tls.use_certificate(asio::buffer(der->certificate), asio::ssl::context::asn1, error);
  if (!error) network.tls.use_private_key(asio::buffer(der->private_key), asio::ssl::context::asn1, error);
  // Certificate and key may each load well and still not belong together, so the pair is checked
  // as well.
  if (error || SSL_CTX_check_private_key(native) != 1) return server_failure(kControlIdentityInvalid);

  // Port 0 lets the system choose a free port; the real number is read back after binding.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  // The listener is made close-on-exec as it is created: a helper process started by another
  // thread (the page's web and network processes) would otherwise keep the port open and
  // accepting after the server stops or the program ends.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return server_failure(kControlListenerUnavailable);
  network.acceptor.assign(loopback.protocol(), listener, error);
  // Until assign succeeds the descriptor belongs to this function; afterwards the acceptor closes
  // it on the later error returns.
  if (error) {
    ::close(listener);
    return server_failure(kControlListenerUnavailable);
  }
  network.acceptor.bind(loopback, error);
  if (!error) network.acceptor.listen(128, error);
  if (error) return server_failure(kControlListenerUnavailable);
  const auto bound = network.acceptor.local_endpoint(error);
  if (error) return server_failure(kControlListenerUnavailable);
  // Set before the thread starts, because the connections build their expected Host value from it.
  server->port_ = bound.port();

  // The accept loop is queued before the thread runs: run() returns as soon as there is no work,
  // so on an empty context the thread would end at once.
  asio::co_spawn(network.io, run_control_accept_loop(server, network), asio::detached);
  auto thread = base::NamedThread::start("control-server", 0, [&network] { network.io.run(); });
  if (!thread) return server_failure(kControlListenerUnavailable);
  network.thread = *std::move(thread);
  return server;
}

// The server is moved out under the mutex and shut down after its release, so the slot is not
// locked while the thread is joined.
ControlTransport::~ControlTransport() {
  std::shared_ptr<ControlServer> server;
  {
    std::lock_guard slot(slot_mutex);
    server = std::move(this->server);
  }
  if (server) server->shutdown();
}

std::expected<fs::path, std::string> control_discovery_path(const platform::Paths& paths) {
  auto dir = control_dir(paths);
  if (!dir) return dir;
  return *dir / "discovery.json";
}

// instanceId is what remove_own_discovery later compares to tell whether the file is still from
// this server.
std::string control_discovery_text(const ControlServer& server) {
  return base::json::write_compact(Value{{"fingerprint", certificate_fingerprint(server.certificate()).value_or("")},
                                         {"installationId", server.installation_id()},
                                         {"instanceId", server.instance_id()},
                                         {"port", server.port()},
                                         {"protocol", 1},
                                         {"version", 1}});
}

namespace {

ClientSummary summary_of(const std::string& id, const std::string& name, const std::vector<ControlScope>& scopes) {
  return ClientSummary{id, name, scopes};
}

// Clients still in the middle of a pairing are left out, so a status shows them only as the
// pending request.
std::vector<ClientSummary> confirmed_summaries(const ClientTable& clients) {
  std::vector<ClientSummary> out;
  for (const auto& [id, client] : clients) {
    if (client.confirmed) out.push_back(summary_of(id, client.name, client.scopes));
  }
  return out;
}

// Clients and the pending request share this form, with its fixed member order of id, name,
// scopes.
void write_summary(base::json::TextWriter& out, const ClientSummary& summary) {
  out.begin_object();
  out.key("id");
  out.string(summary.id);
  out.key("name");
  out.string(summary.name);
  out.key("scopes");
  out.begin_array();
  for (const ControlScope scope : summary.scopes) out.string(control_scope_name(scope));
  out.end_array();
  out.end_object();
}

// Deletes discovery.json when this run's stopping server wrote it.
void remove_own_discovery(const fs::path& path, const ControlServer& server) {
  // Another run may have replaced the file since, and deleting that one would hide a live server.
  // So a file that cannot be read or parsed, or names another instance, is left in place.
  auto text = base::read_file_capped(path, kDiscoveryReadLimit);
  if (!text) return;
  auto document = base::json::parse(*text);
  if (!document || !document->is_object()) return;
  const auto instance = document->find("instanceId");
  if (instance == document->end() || !instance->is_string() || instance->get<std::string>() != server.instance_id()) {
    return;
  }
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// With a server in the slot the answer comes from its memory, otherwise from the stored files.
std::expected<ControlConnectionStatus, std::string> read_connection_status(ControlTransport& transport,
                                                                           const ControlServerContext& context) {
  {
    std::lock_guard slot(transport.slot_mutex);
    if (const auto& server = transport.server) {
      ControlConnectionStatus status;
      status.enabled = true;
      // A server that stopped by itself, for instance after its listener failed, stays in the
      // slot. The status is then enabled but not listening.
      status.listening = !server->stopped();
      std::lock_guard pairing(server->pairing_mutex);
      status.clients = confirmed_summaries(server->pairing.clients);
      // An offer alone is not pending; it becomes so once a client has filed a request for it.
      if (server->pairing.offer && server->pairing.offer->request) {
        const PairingRequest& request = *server->pairing.offer->request;
        status.pending = summary_of(request.id, request.name, request.scopes);
      }
      return status;
    }
  }
  // Reached only after the slot mutex is released, so files are not read under it. The listening
  // and pending members keep their initial values.
  auto document = with_voice_controls(*context.paths);
  if (!document) return std::unexpected(document.error());
  auto clients = load_control_clients(*context.paths);
  if (!clients) return std::unexpected(clients.error());
  ControlConnectionStatus status;
  status.enabled = document->connection_enabled;
  status.clients = confirmed_summaries(*clients);
  return status;
}

std::string control_connection_status_json(const ControlConnectionStatus& status) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("enabled");
  out.boolean(status.enabled);
  out.key("listening");
  out.boolean(status.listening);
  out.key("clients");
  out.begin_array();
  for (const ClientSummary& client : status.clients) write_summary(out, client);
  out.end_array();
  out.key("pending");
  // The key is written in either case, with null when no request waits, so readers can count on it
  // being there.
  if (status.pending) {
    write_summary(out, *status.pending);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::expected<void, std::string> persist_connection_enabled(const platform::Paths& paths, bool enabled) {
  // The callback changes this one setting in the document and leaves its other fields as they are.
  return save_voice_controls(paths, [enabled](ControlsDocument& document) { document.connection_enabled = enabled; });
}

namespace {

// Expects the caller to hold the lifecycle mutex: the slot is released between the check and the
// exchange, and a second start could otherwise slip in between.
std::expected<ControlConnectionStatus, std::string> turn_on(ControlTransport& transport, const ControlServerContext& context) {
  bool listening = false;
  {
    std::lock_guard slot(transport.slot_mutex);
    listening = transport.server && !transport.server->stopped();
  }
  // Already running, so nothing is restarted. The slot mutex had to be released first because
  // read_connection_status locks it itself.
  if (listening) return read_connection_status(transport, context);
  auto identity = load_or_create_control_identity(*context.paths);
  if (!identity) return std::unexpected(identity.error());
  auto clients = load_control_clients(*context.paths);
  if (!clients) return std::unexpected(clients.error());
  auto server = start_control_server(context, *identity, *std::move(clients));
  if (!server) return std::unexpected(server.error());
  // The file can be written only now, since the port and the instance id exist only once the
  // server has been started.
  auto discovery = control_discovery_path(*context.paths);
  if (!discovery) return server_failure(kControlStorageUnavailable);
  std::error_code made;
  fs::create_directories(discovery->parent_path(), made);
  if (made || !write_config_atomically(*discovery, control_discovery_text(**server))) {
    return server_failure(kControlStorageUnavailable);
  }
  // The setting is saved after the listener and the discovery file are in place, so a start that
  // fails earlier does not leave it newly switched on.
  if (auto persisted = persist_connection_enabled(*context.paths, true); !persisted) {
    std::error_code ignored;
    fs::remove(*discovery, ignored);
    return std::unexpected(persisted.error());
  }
  std::shared_ptr<ControlServer> previous;
  {
    std::lock_guard slot(transport.slot_mutex);
    // The slot can still hold a server that stopped by itself; it is taken out here and joined
    // outside the lock.
    previous = std::exchange(transport.server, *server);
  }
  if (previous) previous->shutdown();  // a stopped server: its thread has ended or ends now
  base::logger("app.control")->info("Control connection listening on 127.0.0.1:{}", (*server)->port());
  return read_connection_status(transport, context);
}

std::expected<ControlConnectionStatus, std::string> turn_off(ControlTransport& transport, const ControlServerContext& context) {
  // Saved first: if this fails, the running server and the slot stay untouched and the caller gets
  // the error.
  if (auto persisted = persist_connection_enabled(*context.paths, false); !persisted) {
    return std::unexpected(persisted.error());
  }
  std::shared_ptr<ControlServer> server;
  bool voice_controls_unavailable = false;
  std::optional<std::string> failure;
  {
    std::lock_guard slot(transport.slot_mutex);
    // Emptying the slot makes later status calls read the files, even while this server is still
    // winding down.
    server = std::exchange(transport.server, nullptr);
    if (server) {
      // A poisoned voice switch mutex still lets the server stop completely; the reply says so.
      auto held = context.state->voice_switch_slot->lock();
      voice_controls_unavailable = !held.has_value();
      // The stop comes before the offer is dropped and the channel is closed, so a pairing woken
      // by that finds the server already stopped.
      server->stop();
      {
        std::lock_guard pairing(server->pairing_mutex);
        server->pairing.offer.reset();
      }
      std::optional<PendingApproval> dropped;
      {
        std::lock_guard approval(server->approval_mutex);
        // Taken out under the mutex but closed after its release. Closing wakes the waiting
        // connection, which then ends without an approval.
        dropped = std::exchange(server->pending_approval, std::nullopt);
      }
      if (dropped && dropped->channel) dropped->channel->close();
      if (auto discovery = control_discovery_path(*context.paths)) {
        remove_own_discovery(*discovery, *server);
      } else {
        failure = std::string(kControlStorageUnavailable);
      }
    }
  }
  // Joins the server's thread: its connections may still want the voice switch mutex on their way out.
  if (server) server->shutdown();
  // Both problems are reported only after the server is fully stopped and joined. If both
  // occurred, the voice control text is the one returned.
  if (voice_controls_unavailable) return server_failure(kVoiceControlUnavailableText);
  if (failure) return std::unexpected(*failure);
  return read_connection_status(transport, context);
}

}  // namespace

std::expected<ControlConnectionStatus, std::string> set_control_connection_enabled(ControlTransport& transport,
                                                                                   const ControlServerContext& context,
                                                                                   bool enabled) {
  // Held for the whole change, so switching on and off cannot overlap. The slot mutex alone is not
  // enough, as both paths release it in between.
  std::lock_guard lifecycle(transport.lifecycle);
  return enabled ? turn_on(transport, context) : turn_off(transport, context);
}

// Starts the server only if the saved setting is on. A settings document that cannot be read
// counts as off and is not reported here, while a failed start is logged and sent as an event
// because there is no caller to return it to.
void start_control_at_launch(ControlTransport& transport, const ControlServerContext& context) {
  auto document = with_voice_controls(*context.paths);
  if (!document || !document->connection_enabled) return;
  if (auto started = set_control_connection_enabled(transport, context, true); !started) {
    base::logger("app.control")->warn("The control connection did not start at launch: {}", started.error());
    emit(context, "control-action-error", Value(std::string(kControlStartFailedText)));
  }
}

}  // namespace kivo::app

#pragma GCC diagnostic pop
