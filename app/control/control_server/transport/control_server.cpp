#include "app/control/control_server/transport/control_server.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// GCC 12 takes the coroutine frames' sized operator delete of Boost.Asio's awaitables for a
// mismatch with their operator new (a false report); it holds for this file only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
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

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>

#include "app/base/config/settings_file.h"
#include "app/base/logging/startup_state.h"
#include "app/control/control_server/auth/control_pending.h"
#include "app/control/control_server/transport/control_broadcast.h"
#include "app/control/control_server/transport/control_messages.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_payloads.h"
#include "app/control/control_server/transport/control_peer_owner.h"
#include "app/control/control_server/transport/control_perform.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/json_write.h"
#include "kivo-base/log.h"
#include "kivo-base/job_threads.h"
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

constexpr std::uint64_t kDiscoveryReadLimit = 4'096;
constexpr std::size_t kUpgradeHeaderLimit = 8'192;

std::unexpected<std::string> server_failure(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

bool visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The one value of a header that must occur exactly once, or none.
std::optional<std::string_view> single_header(const http::request<http::empty_body>& request, http::field field) {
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
  Connection(tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls), wait(ws.get_executor()) {}

  void close() {
    if (closed) return;
    closed = true;
    wait.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  WebSocket ws;
  asio::steady_timer wait;
  ClientFlag flag;  // set once the session starts
  std::function<void()> wake;  // the session's, while one runs
  bool closed = false;
  // Server's thread only from here.
  std::uint64_t id = 0;        // its key among the pending places
  bool pending = true;         // holds a pending place: not signed in, not pairing
  bool holds_session = false;  // took one of the session slots, counted for `session_client`
  std::string session_client{};
};

// The answer to a waiting pairing connection, sent from a command's thread.
class TimerApprovalChannel final : public ApprovalChannel {
 public:
  explicit TimerApprovalChannel(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  bool send(ApprovedClient approved) override {
    {
      std::lock_guard lock(mutex_);
      if (done_ || !waiting_) return false;
      done_ = true;
      value_ = std::move(approved);
    }
    wake();
    return true;
  }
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
  void wake() {
    asio::post(connection_->wait.get_executor(), [connection = connection_] { connection->wait.cancel(); });
  }

  std::shared_ptr<Connection> connection_;
  std::mutex mutex_;
  bool done_ = false;
  bool waiting_ = true;
  std::optional<ApprovedClient> value_;
};

}  // namespace control_server_detail

using control_server_detail::Connection;
using control_server_detail::TimerApprovalChannel;

struct ControlServer::Network {
  Network() : tls(asio::ssl::context::tls_server), acceptor(io), broadcast_wake(io) {}

  asio::io_context io{1};
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  asio::steady_timer broadcast_wake;
  base::NamedThread thread;
  // Touched on the server's thread only.
  std::set<std::shared_ptr<Connection>> connections;
  // Connections before their first message and their places; at most kMaxPendingControlConnections.
  PendingPlaces places{kMaxPendingControlConnections};
  std::map<std::uint64_t, std::shared_ptr<Connection>> pending;
  std::uint64_t next_id = 1;
  PeerOwnerLookup owners;
  std::size_t session_slots = kMaxControlConnections;
  std::map<std::string, std::size_t> client_sessions;  // signed-in sessions per client id
};

namespace {

template <class Op>
asio::awaitable<beast::error_code> attempt(Op&& op) {
  beast::error_code error;
  co_await op(asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

// One JSON text as one text message within the send limit; false when refused or failed.
// The limit is a timer of its own, not the stream's expiry: a session's read is pending while
// it sends, and a read started while the stream's expiry was set for a send would keep that
// expiry and end an idle session once it passed.
asio::awaitable<bool> send_control_message(Connection& connection, const std::string& text,
                                           std::chrono::milliseconds limit) {
  if (text.size() > kControlMessageLimitBytes) co_return false;
  struct Watch {
    bool done = false;  // the send ended: a late expiry touches nothing
    bool late = false;
  };
  const auto watch = std::make_shared<Watch>();
  asio::steady_timer overdue(connection.ws.get_executor());
  overdue.expires_after(limit);
  overdue.async_wait([&connection, watch](const beast::error_code& error) {
    if (error || watch->done) return;
    watch->late = true;
    connection.close();
  });
  connection.ws.text(true);
  beast::error_code error;
  co_await connection.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
  watch->done = true;
  overdue.cancel();
  co_return !error && !watch->late;
}

// The next message's text when it is a text message arriving within `limit`.
asio::awaitable<std::optional<std::string>> read_control_text(Connection& connection, std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  beast::get_lowest_layer(connection.ws).expires_after(limit);
  beast::error_code error;
  co_await connection.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
  beast::get_lowest_layer(connection.ws).expires_never();
  if (error || !connection.ws.got_text()) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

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
  ~PairingGuard() {
    {
      std::lock_guard pairing(server_->pairing_mutex);
      auto& offer = server_->pairing.offer;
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
    emit(server_->context(), "control-pairing-changed");
  }
  void set_client(std::string id) { client_id_ = std::move(id); }

 private:
  std::shared_ptr<ControlServer> server_;
  std::string request_id_;
  std::optional<std::string> client_id_;
};

void forget_unconfirmed(ControlServer& server, const std::string& client_id) {
  std::lock_guard pairing(server.pairing_mutex);
  const auto found = server.pairing.clients.find(client_id);
  if (found != server.pairing.clients.end() && !found->second.confirmed) server.pairing.clients.erase(found);
}

// The connection's side of pairing: the confirmed client, or none when the connection must end.
asio::awaitable<std::optional<Client>> run_pairing_exchange(std::shared_ptr<ControlServer> server,
                                                            std::shared_ptr<Connection> connection, Hello hello) {
  const ControlServerContext& context = server->context();
  const base::Clock& clock = context.clock ? *context.clock : base::real_clock();
  auto channel = std::make_shared<TimerApprovalChannel>(connection);
  PairingRequest request;
  {
    std::lock_guard pairing(server->pairing_mutex);
    auto filed = begin_pairing_request(server->pairing, hello.secret, std::move(hello.name), std::move(hello.scopes),
                                       clock.now_monotonic());
    if (!filed) co_return std::nullopt;
    request = *std::move(filed);
    std::optional<PendingApproval> dropped;
    std::lock_guard approval(server->approval_mutex);
    dropped = std::exchange(server->pending_approval, PendingApproval{request.id, channel});
    if (dropped && dropped->channel) dropped->channel->close();
  }
  emit_pairing_request(context, request);
  PairingGuard guard(server, request.id);
  if (!co_await send_control_message(*connection, approval_required_event_text(), context.limits.send)) co_return std::nullopt;

  if (!channel->answered()) {
    connection->wait.expires_after(context.limits.approval);
    beast::error_code ignored;
    co_await connection->wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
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
  if (!confirm || confirm->method != Hello::Method::kConfirm || confirm->client_id != client_id) {
    forget_unconfirmed(*server, client_id);
    co_return std::nullopt;
  }

  std::optional<Client> paired;
  {
    auto held = context.switching->voice_switch_slot->lock();
    if (!held) co_return std::nullopt;  // the guard removes the unconfirmed client
    std::lock_guard pairing(server->pairing_mutex);
    if (!server->stopped() && confirm_paired_client(server->pairing.clients, client_id, confirm->token)) {
      if (save_control_clients(*context.paths, server->pairing.clients)) {
        paired = server->pairing.clients.at(client_id);
        std::lock_guard flags(server->flags_mutex);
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

// ---- Sessions ----

}  // namespace

namespace control_server_detail {

// What a blocking job hands back to the coroutine that waits for it.
template <class T>
struct BlockingJobState {
  explicit BlockingJobState(asio::any_io_executor executor) : done_timer(executor) {}
  asio::steady_timer done_timer;
  std::optional<T> result;
  bool done = false;
};

// Whether the server's io_context still takes work. A blocking job may outlive the server (a
// turn-off while a build runs): it then hands nothing back, and it never holds the waiting
// state's timer, which has to go with the context it belongs to.
class BlockingJobGate : public asio::execution_context::service {
 public:
  struct Gate {
    std::mutex mutex;
    asio::io_context* io = nullptr;  // none once the context shuts down
  };
  static inline asio::execution_context::id id;

  explicit BlockingJobGate(asio::execution_context& owner)
      : asio::execution_context::service(owner), gate_(std::make_shared<Gate>()) {
    gate_->io = &static_cast<asio::io_context&>(owner);
  }
  std::shared_ptr<Gate> gate() const { return gate_; }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->io = nullptr;
  }
  std::shared_ptr<Gate> gate_;
};

// Runs `job` off the server's thread (the blocking pool, else a thread of `jobs`) and resumes on
// it with the result; none when the job threw or could not start.
template <class T>
asio::awaitable<std::optional<T>> run_blocking_job(const ControlSessionServices* services, base::JobThreads& jobs,
                                                   std::function<T()> job) {
  auto executor = co_await asio::this_coro::executor;
  auto gate = asio::use_service<BlockingJobGate>(asio::query(executor, asio::execution::context)).gate();
  auto shared = std::make_shared<BlockingJobState<T>>(executor);
  std::function<void()> body = [waiting = std::weak_ptr<BlockingJobState<T>>(shared), gate, job = std::move(job)] {
    std::optional<T> result;
    try {
      result.emplace(job());
    } catch (const std::exception& error) {
      base::logger("app.control")->error("A control job ended early: {}", error.what());
    } catch (...) {
    }
    // Under the gate's lock the context lives: the state, and the handler holding it, end
    // with it at the latest.
    std::lock_guard lock(gate->mutex);
    if (gate->io == nullptr) return;
    if (auto state = waiting.lock()) {
      asio::post(*gate->io, [state, result = std::move(result)]() mutable {
        state->result = std::move(result);
        state->done = true;
        state->done_timer.cancel();
      });
    }
  };
  if (services != nullptr && services->run_blocking) {
    services->run_blocking(std::move(body));
  } else {
    if (!jobs.start("control-blocking", 0, std::move(body))) co_return std::nullopt;
  }
  while (!shared->done) {
    shared->done_timer.expires_at(asio::steady_timer::time_point::max());
    beast::error_code ignored;
    co_await shared->done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return std::move(shared->result);
}

}  // namespace control_server_detail

namespace {

using control_server_detail::run_blocking_job;

bool client_holds_scope(const Client& client, ControlScope scope) {
  return std::find(client.scopes.begin(), client.scopes.end(), scope) != client.scopes.end();
}

// One signed-in session: what its loop, its reader and its listeners share. Touched on the
// server's thread only, except the notice counts.
struct ControlSession {
  ControlSession(std::shared_ptr<ControlServer> s, std::shared_ptr<Connection> c, Client client_record,
                 base::Clock::MonotonicTime start)
      : server(std::move(s)),
        connection(std::move(c)),
        client(std::move(client_record)),
        flag(connection->flag),
        limiter(start),
        wake(connection->ws.get_executor()),
        resume(connection->ws.get_executor()) {}

  std::shared_ptr<ControlServer> server;
  std::shared_ptr<Connection> connection;
  Client client;
  ClientFlag flag;
  MessageRateLimit limiter;
  asio::steady_timer wake;    // the loop waits here for any source
  asio::steady_timer resume;  // the reader waits here until its frame was handled
  std::uint64_t change_seen = 0;
  std::atomic<std::uint64_t> state_notices{0};
  std::atomic<std::uint64_t> catalog_notices{0};
  std::atomic<bool> wake_posted{false};
  struct Frame {
    bool text = false;
    std::string data;
  };
  std::optional<Frame> frame;
  bool reader_ended = false;
  bool resume_ready = false;
  bool ended = false;
  // The dispatcher's part.
  bool subscribed = false;
  bool catalog_subscription = false;
  std::optional<std::vector<Value>> catalog_snapshot;
  std::uint64_t snapshot_revision = 0;
  bool snapshot_include = false;

  void wake_loop() { wake.cancel(); }
};

const ControlSessionServices* control_session_services_of(const ControlServer& server) { return server.context().session.get(); }

ControlEventHub& hub_of(const ControlServer& server) {
  const auto* services = control_session_services_of(server);
  return services != nullptr && services->hub != nullptr ? *services->hub : control_event_hub();
}

asio::awaitable<bool> send_session_text(ControlSession& session, const std::string& text) {
  co_return co_await send_control_message(*session.connection, text, session.server->context().limits.send);
}

std::expected<ControlStateSnapshot, std::string> build_state_for(const ControlServer& server) {
  const auto* services = control_session_services_of(server);
  if (services == nullptr || !services->build_state) return std::unexpected(std::string("no state"));
  return services->build_state();
}

Value catalog_page_value(Value entries, std::size_t total, std::uint64_t revision) {
  return Value{{"catalogRevision", std::to_string(revision)}, {"entries", std::move(entries)}, {"total", total}};
}

// "catalog": a page of the session's snapshot, rebuilt at offset 0.
asio::awaitable<std::expected<Value, std::string_view>> catalog_method(ControlSession& session,
                                                                       const ControlMethod& method) {
  if (!client_holds_scope(session.client, ControlScope::kCatalogRead)) co_return std::unexpected(control_codes::kScopeRequired);
  if (method.offset > kMaxCatalogOffset || method.limit == 0 || method.limit > kMaxCatalogPage) {
    co_return std::unexpected(control_codes::kInvalidPage);
  }
  if (method.offset == 0) {
    session.snapshot_include = method.include_situations;
    session.snapshot_revision = catalog_revision();
    ControlServer& server = *session.server;
    const auto* services = control_session_services_of(server);
    if (services == nullptr || !services->build_catalog || !server.try_take_catalog_permit()) {
      session.catalog_snapshot.reset();
      co_return std::unexpected(control_codes::kCatalogUnavailable);
    }
    using Built = std::expected<std::vector<Value>, std::string>;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    std::function<Built()> job = [server = session.server, build = services->build_catalog,
                                  include = method.include_situations]() -> Built {
          struct Permit {
            ControlServer& server;
            ~Permit() { server.give_back_catalog_permit(); }
          } permit{*server};
          auto catalog = build();
          if (!catalog) return std::unexpected(catalog.error());
          return build_catalog_entries(*catalog, include);
        };
    auto built = co_await run_blocking_job<Built>(services, server.blocking_jobs(), std::move(job));
    if (!built || !*built) {
      session.catalog_snapshot.reset();
      co_return std::unexpected(control_codes::kCatalogUnavailable);
    }
    session.catalog_snapshot = std::move(**built);
  } else {
    if (method.include_situations != session.snapshot_include) co_return std::unexpected(control_codes::kInvalidPage);
    if (!session.catalog_snapshot) co_return std::unexpected(control_codes::kCatalogUnavailable);
  }
  const auto& entries = *session.catalog_snapshot;
  Value page = Value::array();
  if (method.offset < entries.size()) {
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(method.offset + method.limit, entries.size()));
    for (std::size_t i = static_cast<std::size_t>(method.offset); i < end; ++i) page.push_back(entries[i]);
  }
  co_return catalog_page_value(std::move(page), entries.size(), session.snapshot_revision);
}

// "perform": scope, validation, admission, the perform step, then the operation's status.
asio::awaitable<std::expected<Value, std::string_view>> perform_method(ControlSession& session, const std::string& id,
                                                                       const ControlAction& action) {
  if (!client_holds_scope(session.client, action.required_scope())) co_return std::unexpected(control_codes::kScopeRequired);
  if (!action.validate()) co_return std::unexpected(control_codes::kInvalidAction);
  ControlServer& server = *session.server;
  const base::Clock& clock = server.context().clock ? *server.context().clock : base::real_clock();
  std::expected<AdmittedOperation, std::string_view> admitted;
  {
    std::lock_guard lock(server.registry.mutex);
    admitted = admit_operation(server.registry, session.client.id, id, action, clock.now_monotonic());
  }
  if (!admitted) co_return std::unexpected(admitted.error());
  if (!admitted->repeated) {
    const auto* services = control_session_services_of(server);
    // The reporter holds the server, not the session: a thread that outlives it still reports.
    ControlReporter report = [server = session.server, client_id = session.client.id, id](const ControlOutcome& outcome) {
      const base::Clock& now = server->context().clock ? *server->context().clock : base::real_clock();
      std::lock_guard lock(server->registry.mutex);
      complete_operation(server->registry, client_id, id, outcome, now.now_monotonic());
    };
    std::expected<void, std::string> started;
    if (services == nullptr || !services->actions.control.clock) {
      started = std::unexpected(std::string(kControlFailedText));
    } else {
      // Inline actions wait for the voice switch mutex and for files: off the server's thread,
      // while this session handles nothing else.
      std::function<std::expected<void, std::string>()> job =
          [services_ref = server.context().session, action, flag = session.flag, report] {
            return perform_control_request(*services_ref, action, flag, report);
          };
      auto ran = co_await run_blocking_job<std::expected<void, std::string>>(services, server.blocking_jobs(), std::move(job));
      started = ran ? *ran : std::unexpected(std::string(kControlActionCrashedText));
    }
    if (!started) {
      std::lock_guard lock(server.registry.mutex);
      complete_operation(server.registry, session.client.id, id, started, clock.now_monotonic());
    }
  }
  std::lock_guard lock(server.registry.mutex);
  co_return operation_status_value(lookup_operation(server.registry, session.client.id, id));
}

// Handles one admitted text frame and sends its reply; false when the session cannot go on.
asio::awaitable<bool> dispatch_control_request(ControlSession& session, const std::string& text) {
  auto request = read_control_request(text);
  if (!request) co_return co_await send_session_text(session, control_error_reply(mirror_request_id(text), control_codes::kInvalidRequest));
  if (!is_control_request_id(request->id)) {
    co_return co_await send_session_text(session, control_error_reply(mirror_request_id(text), control_codes::kInvalidRequestId));
  }
  const Value id(request->id);
  std::expected<Value, std::string_view> outcome;
  const ControlMethod& method = request->method;
  switch (method.kind) {
    case ControlMethod::Kind::kCatalog:
      outcome = co_await catalog_method(session, method);
      break;
    case ControlMethod::Kind::kState:
    case ControlMethod::Kind::kSubscribe: {
      if (!client_holds_scope(session.client, ControlScope::kStateRead)) {
        outcome = std::unexpected(control_codes::kScopeRequired);
        break;
      }
      if (method.kind == ControlMethod::Kind::kSubscribe) {
        session.subscribed = true;
        if (client_holds_scope(session.client, ControlScope::kCatalogRead) && !session.catalog_subscription) {
          session.catalog_subscription = true;
          session.server->catalog_subscribers.fetch_add(1);
        }
      }
      outcome = state_result_value(build_state_for(*session.server));
      break;
    }
    case ControlMethod::Kind::kPerform:
      outcome = co_await perform_method(session, request->id, *method.action);
      break;
    case ControlMethod::Kind::kOperation: {
      std::optional<OperationView> view;
      {
        std::lock_guard lock(session.server->registry.mutex);
        view = lookup_operation(session.server->registry, session.client.id, method.operation_id);
      }
      outcome = view ? std::expected<Value, std::string_view>(write_operation_status(*view))
                     : std::unexpected(control_codes::kOperationUnknown);
      break;
    }
  }
  if (!outcome) co_return co_await send_session_text(session, control_error_reply(id, outcome.error()));
  co_return co_await send_session_text(session, control_result_reply(id, *std::move(outcome)));
}

// Reads frames one at a time: each is handed to the loop, and the next is read only after it
// was handled.
asio::awaitable<void> run_session_reader(std::shared_ptr<ControlSession> session) {
  while (!session->ended) {
    beast::flat_buffer buffer;
    beast::error_code error;
    co_await session->connection->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      session->reader_ended = true;
      session->wake_loop();
      co_return;
    }
    session->frame = ControlSession::Frame{session->connection->ws.got_text(), beast::buffers_to_string(buffer.data())};
    session->resume_ready = false;
    session->wake_loop();
    while (!session->resume_ready && !session->ended) {
      session->resume.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ignored;
      co_await session->resume.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
}

std::string state_event_text(const ControlStateSnapshot& snapshot) {
  return base::json::write_compact(Value{{"event", "state"}, {"state", control_state_value(snapshot)}});
}

std::string catalog_changed_event_text() {
  return base::json::write_compact(
      Value{{"catalogRevision", std::to_string(catalog_revision())}, {"event", "catalog_changed"}});
}

// Wakes the session's loop from any thread; one wake in flight at a time.
void post_wake(const std::shared_ptr<ControlSession>& session) {
  if (session->wake_posted.exchange(true)) return;
  asio::post(session->wake.get_executor(), [session] {
    session->wake_posted.store(false);
    session->wake_loop();
  });
}

asio::awaitable<void> run_control_session(std::shared_ptr<ControlServer> server, std::shared_ptr<Connection> connection,
                                          Client client) {
  const base::Clock& clock = server->context().clock ? *server->context().clock : base::real_clock();
  auto session = std::make_shared<ControlSession>(server, connection, std::move(client), clock.now_monotonic());
  session->change_seen = server->change_revision();
  server->sessions.fetch_add(1);
  connection->wake = [weak = std::weak_ptr<ControlSession>(session)] {
    if (auto live = weak.lock()) live->wake_loop();
  };
  ControlEventHub& hub = hub_of(*server);
  const std::uint64_t listener = hub.listen([weak = std::weak_ptr<ControlSession>(session)](ControlNotice notice) {
    auto live = weak.lock();
    if (!live || notice == ControlNotice::kCatalogDirty) return;
    auto& count = notice == ControlNotice::kState ? live->state_notices : live->catalog_notices;
    // A count, not a queue: a client that stops reading grows nothing.
    count.fetch_add(1);
    post_wake(live);
  });
  // Pings and pongs spend frame tokens; an empty bucket ends the connection.
  connection->ws.control_callback([weak = std::weak_ptr<ControlSession>(session), &clock](websocket::frame_type kind,
                                                                                         beast::string_view) {
    auto live = weak.lock();
    if (!live || kind == websocket::frame_type::close) return;
    if (!live->limiter.spend_frame(clock.now_monotonic())) live->connection->close();
  });
  asio::co_spawn(connection->ws.get_executor(), run_session_reader(session), asio::detached);

  std::minstd_rand random(static_cast<std::uint32_t>(std::random_device{}()));
  bool going = true;
  while (going && session->flag->load() && !connection->closed) {
    const auto ready = [&](int source) {
      switch (source) {
        case 0:
          return server->change_revision() != session->change_seen;
        case 1:
          return session->subscribed && session->state_notices.load() > 0;
        case 2:
          return session->catalog_subscription && session->catalog_notices.load() > 0;
        default:
          return session->frame.has_value() || session->reader_ended;
      }
    };
    const int first = static_cast<int>(random() % 4);
    int chosen = -1;
    for (int i = 0; i < 4 && chosen < 0; ++i) {
      if (ready((first + i) % 4)) chosen = (first + i) % 4;
    }
    if (chosen < 0) {
      session->wake.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ignored;
      co_await session->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (chosen == 0) {
      session->change_seen = server->change_revision();
      continue;
    }
    if (chosen == 1) {
      session->state_notices.fetch_sub(1);
      auto snapshot = build_state_for(*server);
      if (!snapshot) break;
      const std::string push = state_event_text(*snapshot);
      going = co_await send_session_text(*session, push);
      continue;
    }
    if (chosen == 2) {
      session->catalog_notices.fetch_sub(1);
      const std::string push = catalog_changed_event_text();
      going = co_await send_session_text(*session, push);
      continue;
    }
    if (!session->frame) break;  // the stream ended or failed
    ControlSession::Frame frame = *std::exchange(session->frame, std::nullopt);
    const auto decision = session->limiter.check(clock.now_monotonic());
    if (decision.verdict == MessageRateLimit::Verdict::kDrop) break;
    if (!frame.text) {
      going = co_await send_session_text(*session, control_error_reply(Value(), control_codes::kInvalidRequest));
    } else if (decision.verdict == MessageRateLimit::Verdict::kRefuse) {
      going = co_await send_session_text(*session, control_rate_limited_reply(mirror_request_id(frame.data), decision.retry_after_ms));
    } else if (!session->flag->load()) {
      break;
    } else {
      going = co_await dispatch_control_request(*session, frame.data);
    }
    session->resume_ready = true;
    session->resume.cancel();
  }

  // The end, on every path.
  session->ended = true;
  session->catalog_snapshot.reset();
  if (session->catalog_subscription) server->catalog_subscribers.fetch_sub(1);
  hub.unlisten(listener);
  connection->wake = nullptr;
  connection->ws.control_callback();
  session->resume.cancel();
  server->sessions.fetch_sub(1);
  // Ends the reader's read; the connection task then drops the websocket without a close frame.
  connection->close();
}

// ---- The change broadcast ----

asio::awaitable<void> run_control_broadcast_task(std::shared_ptr<ControlServer> server, ControlServer::Network& network) {
  const auto* services = control_session_services_of(*server);
  ControlEventHub& hub = hub_of(*server);
  auto dirty = std::make_shared<std::atomic<std::uint64_t>>(0);
  asio::steady_timer& wake = network.broadcast_wake;
  const std::uint64_t listener = hub.listen([dirty, &wake](ControlNotice notice) {
    if (notice != ControlNotice::kCatalogDirty) return;
    if (dirty->fetch_add(1) == 0) asio::post(wake.get_executor(), [&wake] { wake.cancel(); });
  });
  const auto period = server->context().limits.broadcast_tick;
  const ControlServerContext& context = server->context();
  ControlBroadcast broadcast;
  auto next_tick = std::chrono::steady_clock::now();
  std::minstd_rand random(static_cast<std::uint32_t>(std::random_device{}()));

  const auto catalog_check = [&]() -> asio::awaitable<void> {
    if (server->catalog_subscribers.load() == 0) {
      broadcast.no_subscribers();
      co_return;
    }
    if (services == nullptr || !services->build_catalog || !server->try_take_catalog_permit()) co_return;
    std::function<std::optional<std::uint64_t>()> job = [server,
                                                         build = services->build_catalog]() -> std::optional<std::uint64_t> {
          struct Permit {
            ControlServer& server;
            ~Permit() { server.give_back_catalog_permit(); }
          } permit{*server};
          auto catalog = build();
          if (!catalog) return std::nullopt;
          return catalog_digest(catalog->to_json());
        };
    auto digest = co_await run_blocking_job<std::optional<std::uint64_t>>(services, server->blocking_jobs(), std::move(job));
    if (!digest || !*digest) co_return;
    if (const auto revision = broadcast.observe(**digest)) {
      emit(context, "control-catalog-changed", Value(*revision));
      emit(context, "control-state-changed");
    }
  };

  while (!server->stopped()) {
    const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
    const bool dirty_due = dirty->load() > 0;
    if (!tick_due && !dirty_due) {
      wake.expires_at(next_tick);
      beast::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (dirty_due && (!tick_due || random() % 2 == 0)) {
      dirty->store(0);
      co_await catalog_check();
      continue;
    }
    // Late ticks are not caught up: the next one comes a period after this one.
    next_tick = std::max(next_tick + period, std::chrono::steady_clock::now());
    std::optional<bool> fault;
    if (services != nullptr && services->build_state) {
      if (auto snapshot = services->build_state()) fault = snapshot->ai_fault;
    }
    const ControlBroadcast::Tick step = broadcast.tick(fault);
    if (step.fault_flipped) emit(context, "control-state-changed");
    if (step.catalog_due) co_await catalog_check();
  }
  hub.unlisten(listener);
}

// The connection gives back its pending place (signed in, pairing, or ended).
void leave_pending(ControlServer::Network& network, const std::shared_ptr<Connection>& connection) {
  if (!connection->pending) return;
  connection->pending = false;
  network.places.leave(connection->id);
  network.pending.erase(connection->id);
}

void advance_pending(ControlServer::Network& network, const Connection& connection, PendingStage stage) {
  if (connection.pending) network.places.advance(connection.id, stage, std::chrono::steady_clock::now());
}

// A TLS record's header: content type, version, length.
constexpr std::size_t kTlsRecordHeader = 5;
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
// The largest record a client hello may come in (a record's plaintext limit).
constexpr std::size_t kTlsRecordLimit = 16'384;

// The whole size of the record whose header `header` holds; none when it cannot open a TLS
// handshake.
std::optional<std::size_t> first_record_size(const std::uint8_t* header) {
  if (header[0] != kTlsHandshakeRecord) return std::nullopt;
  const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
  if (length == 0 || length > kTlsRecordLimit) return std::nullopt;
  return kTlsRecordHeader + length;
}

asio::awaitable<void> handle_control_connection(std::shared_ptr<ControlServer> server,
                                                std::shared_ptr<Connection> connection, ControlServer::Network& network,
                                                std::chrono::steady_clock::time_point accepted) {
  const ControlServerContext& context = server->context();
  auto& stream = beast::get_lowest_layer(connection->ws);
  beast::error_code error;

  // One deadline from the accept to the end of the TLS handshake, for every read and write.
  stream.expires_at(accepted + context.limits.tls_handshake);
  // The client's first record (its hello) is read here and handed to TLS as it stands, so that
  // the server knows whether it has sent nothing, part of a hello, or a whole one.
  // Each read takes what has come, up to the largest record: whatever follows the first record
  // goes to TLS with it.
  std::vector<std::uint8_t> first_record(kTlsRecordHeader + kTlsRecordLimit);
  std::size_t have = 0;
  std::size_t wanted = kTlsRecordHeader;  // the first record's size once its header is known
  while (have < wanted) {
    have += co_await stream.async_read_some(asio::buffer(first_record.data() + have, first_record.size() - have),
                                            asio::redirect_error(asio::use_awaitable, error));
    if (error || connection->closed) co_return;
    if (have >= kTlsRecordHeader) {
      const auto record = first_record_size(first_record.data());
      if (!record) co_return;
      wanted = *record;
    }
    if (have < wanted) advance_pending(network, *connection, PendingStage::kPartialRecord);
  }
  first_record.resize(have);
  advance_pending(network, *connection, PendingStage::kHandshake);

  co_await connection->ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::buffer(first_record),
                                                       asio::redirect_error(asio::use_awaitable, error));
  if (error || connection->closed) co_return;
  advance_pending(network, *connection, PendingStage::kUpgrade);
  const auto signing_in_until = std::chrono::steady_clock::now() + context.limits.sign_in;

  const std::string expected_host = fmt::format("127.0.0.1:{}", server->port());
  // One deadline from the end of the handshake through the upgrade to the first message.
  stream.expires_at(signing_in_until);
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
  if (!control_upgrade_allowed(request, expected_host)) {
    http::response<http::empty_body> refusal{http::status::forbidden, request.version()};
    refusal.content_length(0);
    refusal.keep_alive(false);
    co_await http::async_write(connection->ws.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, error));
    co_return;
  }
  connection->ws.read_message_max(kControlMessageLimitBytes);
  connection->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::sec_websocket_protocol, beast::string_view(kControlProtocol.data(), kControlProtocol.size())); }));
  co_await connection->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  stream.expires_never();
  advance_pending(network, *connection, PendingStage::kFirstMessage);

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(signing_in_until - std::chrono::steady_clock::now());
  const auto first = co_await read_control_text(*connection, std::max(left, std::chrono::milliseconds(0)));
  const auto hello = first ? read_hello(*first) : std::nullopt;
  if (!hello || hello->method == Hello::Method::kConfirm) co_return;
  // A well-formed hello: what follows has limits of its own (the pairing's single offer and its
  // waits, the session slots).
  leave_pending(network, connection);

  std::optional<Client> client;
  if (hello->method == Hello::Method::kAuthenticate) {
    std::lock_guard pairing(server->pairing_mutex);
    client = find_authenticated_client(server->pairing.clients, hello->client_id, hello->token);
  } else {
    client = co_await run_pairing_exchange(server, connection, *hello);
  }
  if (!client) co_return;
  {
    std::lock_guard flags(server->flags_mutex);
    const auto found = server->client_flags.find(client->id);
    if (found == server->client_flags.end()) co_return;
    connection->flag = found->second;
  }
  if (connection->closed || network.session_slots == 0) co_return;
  const auto held = network.client_sessions.find(client->id);
  if (held != network.client_sessions.end() && held->second >= kMaxControlSessionsPerClient) co_return;
  --network.session_slots;
  ++network.client_sessions[client->id];
  connection->holds_session = true;
  connection->session_client = client->id;
  if (!co_await send_control_message(*connection, ready_event_text(server->instance_id(), client->scopes, app_version()),
                                     context.limits.send)) {
    co_return;
  }
  co_await run_control_session(server, connection, *std::move(client));
}

asio::awaitable<void> run_control_connection_task(std::shared_ptr<ControlServer> server,
                                                  std::shared_ptr<Connection> connection, ControlServer::Network& network,
                                                  std::chrono::steady_clock::time_point accepted) {
  network.connections.insert(connection);
  if (!server->stopped() && !connection->closed) co_await handle_control_connection(server, connection, network, accepted);
  connection->close();
  leave_pending(network, connection);
  network.connections.erase(connection);
  if (connection->holds_session) {
    ++network.session_slots;
    const auto held = network.client_sessions.find(connection->session_client);
    if (held != network.client_sessions.end() && --held->second == 0) network.client_sessions.erase(held);
  }
}

// The stage of a connection just accepted: how much of its first record waits already.
PendingStage stage_at_accept(int socket) {
  std::uint8_t header[kTlsRecordHeader] = {};
  const ssize_t peeked = ::recv(socket, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (peeked <= 0) return PendingStage::kSilent;
  if (peeked != static_cast<ssize_t>(sizeof header)) return PendingStage::kPartialRecord;
  const auto record = first_record_size(header);
  int waiting = 0;
  if (!record || ::ioctl(socket, FIONREAD, &waiting) != 0 || static_cast<std::size_t>(waiting) < *record) {
    return PendingStage::kPartialRecord;
  }
  return PendingStage::kHandshake;
}

// The user owning the peer's socket, from the kernel's socket diagnostics.
std::uint32_t peer_owner(ControlServer::Network& network, int socket) {
  sockaddr_in local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.sin_family != AF_INET ||
      peer.sin_family != AF_INET) {
    return kUnknownPeerOwner;
  }
  return network.owners.owner_of(local, peer).value_or(kUnknownPeerOwner);
}

}  // namespace

ControlServer::ControlServer(ControlServerContext context, Identity identity, ClientTable clients)
    : context_(std::move(context)),
      installation_id_(std::move(identity.installation_id)),
      instance_id_(control_instance_id()),
      certificate_(std::move(identity.certificate)),
      network_(std::make_unique<Network>()) {
  for (const auto& [id, client] : clients) client_flags[id] = std::make_shared<std::atomic<bool>>(true);
  pairing.clients = std::move(clients);
}

ControlServer::~ControlServer() {
  // Normally shut down already; connections hold the server, so this never runs on its thread.
  shutdown();
}

void ControlServer::shutdown() {
  if (!network_->thread.joinable()) return;
  stop();
  network_->thread.join();
  // The context runs no more: a job still running hands its result to nothing and ends by itself.
  blocking_jobs_.stop_and_join();
}

void ControlServer::raise_change() {
  change_revision_.fetch_add(1);
  asio::post(network_->io, [network = network_.get()] {
    for (const auto& connection : network->connections) {
      if (connection->flag && !connection->flag->load()) connection->close();
      if (connection->wake) connection->wake();
    }
  });
}

void ControlServer::stop() {
  {
    std::lock_guard flags(flags_mutex);
    for (auto& [id, flag] : client_flags) flag->store(false);
  }
  stopped_.store(true);
  asio::post(network_->io, [network = network_.get()] {
    beast::error_code ignored;
    network->acceptor.close(ignored);
    network->broadcast_wake.cancel();
    // Closing completes every pending wait; the connections then leave the set themselves.
    const auto open = network->connections;
    for (const auto& connection : open) connection->close();
  });
}

namespace {

asio::awaitable<void> run_control_accept_loop(std::shared_ptr<ControlServer> server, ControlServer::Network& network) {
  asio::steady_timer backoff(network.io);
  bool out_of_descriptors = false;
  while (!server->stopped()) {
    beast::error_code error;
    co_await network.acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    // Accepted close-on-exec in one step: the page's helper processes, started at any time by
    // another thread, must not inherit a client's connection.
    const int accepted = ::accept4(network.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      const int cause = errno;
      if (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINTR || cause == ECONNABORTED) continue;
      if (cause == EMFILE || cause == ENFILE || cause == ENOBUFS || cause == ENOMEM) {
        // Out of descriptors or memory for a moment: the waiting connection stays queued and the
        // listener readable, so rest before the next try instead of spinning, and keep listening.
        if (!out_of_descriptors) {
          base::logger("app.control")->warn("Control server could not accept a connection: {}; retrying",
                                            std::strerror(cause));
        }
        out_of_descriptors = true;
        backoff.expires_after(server->context().limits.accept_backoff);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, error));
        continue;
      }
      base::logger("app.control")->error("Control server stopped accepting connections: {}", std::strerror(cause));
      break;
    }
    if (out_of_descriptors) base::logger("app.control")->info("Control server accepts connections again");
    out_of_descriptors = false;
    tcp::socket socket(network.io);
    socket.assign(tcp::v4(), accepted, error);
    if (error) {
      ::close(accepted);
      continue;
    }
    const auto peer = socket.remote_endpoint(error);
    if (error || !is_loopback(peer.address()) || server->stopped()) {
      socket.close(error);
      continue;
    }
    const PendingStage stage = stage_at_accept(socket.native_handle());
    const std::uint32_t owner = peer_owner(network, socket.native_handle());
    const auto now = std::chrono::steady_clock::now();
    auto connection = std::make_shared<Connection>(std::move(socket), network.tls);
    connection->id = network.next_id++;
    if (const auto evicted = network.places.admit(connection->id, owner, stage, now)) {
      // Its task ends and forgets it on this thread.
      const auto found = network.pending.find(*evicted);
      if (found != network.pending.end()) {
        const std::shared_ptr<Connection> lost = found->second;
        lost->pending = false;
        network.pending.erase(found);
        lost->close();
      }
    }
    network.pending.emplace(connection->id, connection);
    asio::co_spawn(network.io, run_control_connection_task(server, std::move(connection), network, now), asio::detached);
  }
  // The listener failed or the server stops: nothing more is accepted and every connection ends.
  auto held = server->context().switching->voice_switch_slot->lock();
  server->stop();
}

}  // namespace

std::expected<std::shared_ptr<ControlServer>, std::string> start_control_server(const ControlServerContext& context,
                                                                               const Identity& identity,
                                                                               ClientTable clients) {
  auto der = decode_control_identity(identity);
  if (!der) return std::unexpected(der.error());
  auto server = std::make_shared<ControlServer>(context, identity, std::move(clients));
  ControlServer::Network& network = *server->network_;

  SSL_CTX* native = network.tls.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return server_failure(kControlTlsUnavailable);
  }
  beast::error_code error;
  network.tls.use_certificate(asio::buffer(der->certificate), asio::ssl::context::asn1, error);
  if (!error) network.tls.use_private_key(asio::buffer(der->private_key), asio::ssl::context::asn1, error);
  if (error || SSL_CTX_check_private_key(native) != 1) return server_failure(kControlIdentityInvalid);

  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  // The listener is made close-on-exec as it is created: a helper process started by another
  // thread (the page's web and network processes) would otherwise keep the port open and
  // accepting after the server stops or the program ends.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return server_failure(kControlListenerUnavailable);
  network.acceptor.assign(loopback.protocol(), listener, error);
  if (error) {
    ::close(listener);
    return server_failure(kControlListenerUnavailable);
  }
  network.acceptor.bind(loopback, error);
  if (!error) network.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return server_failure(kControlListenerUnavailable);
  const auto bound = network.acceptor.local_endpoint(error);
  if (error) return server_failure(kControlListenerUnavailable);
  server->port_ = bound.port();

  asio::co_spawn(network.io, run_control_broadcast_task(server, network), asio::detached);
  asio::co_spawn(network.io, run_control_accept_loop(server, network), asio::detached);
  auto thread = base::NamedThread::start("control-server", 0, [&network] { network.io.run(); });
  if (!thread) return server_failure(kControlListenerUnavailable);
  network.thread = *std::move(thread);
  return server;
}

ControlTransport::~ControlTransport() {
  std::shared_ptr<ControlServer> server;
  {
    std::lock_guard slot(slot_mutex);
    server = std::move(this->server);
  }
  if (server) server->shutdown();
}

namespace {

// Companions trust the port and the pinned fingerprint they read in this folder: it belongs to this
// user and nobody else may change it, whatever the umask it was created under. Its parent (the
// local state folder) is held to the same rule, or another user could rename the folder away and
// put their own in its place.
bool make_private_folder(const fs::path& folder) {
  std::error_code made;
  if (!base::create_own_folders(folder.parent_path(), made) || !base::create_own_folders(folder, made)) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return (info.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

std::expected<fs::path, std::string> control_discovery_path(const platform::Paths& paths) {
  auto dir = control_dir(paths);
  if (!dir) return dir;
  return *dir / "discovery.json";
}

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

std::vector<ClientSummary> confirmed_summaries(const ClientTable& clients) {
  std::vector<ClientSummary> out;
  for (const auto& [id, client] : clients) {
    if (client.confirmed) out.push_back(summary_of(id, client.name, client.scopes));
  }
  return out;
}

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

std::expected<ControlConnectionStatus, std::string> read_connection_status(ControlTransport& transport,
                                                                           const ControlServerContext& context) {
  {
    std::lock_guard slot(transport.slot_mutex);
    if (const auto& server = transport.server) {
      ControlConnectionStatus status;
      status.enabled = true;
      status.listening = !server->stopped();
      std::lock_guard pairing(server->pairing_mutex);
      status.clients = confirmed_summaries(server->pairing.clients);
      if (server->pairing.offer && server->pairing.offer->request) {
        const PairingRequest& request = *server->pairing.offer->request;
        status.pending = summary_of(request.id, request.name, request.scopes);
      }
      return status;
    }
  }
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
  if (status.pending) {
    write_summary(out, *status.pending);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::expected<void, std::string> persist_connection_enabled(const platform::Paths& paths, bool enabled) {
  return save_voice_controls(paths, [enabled](ControlsDocument& document) { document.connection_enabled = enabled; });
}

namespace {

std::expected<ControlConnectionStatus, std::string> turn_on(ControlTransport& transport, const ControlServerContext& context) {
  bool listening = false;
  {
    std::lock_guard slot(transport.slot_mutex);
    listening = transport.server && !transport.server->stopped();
  }
  if (listening) return read_connection_status(transport, context);
  auto identity = load_or_create_control_identity(*context.paths);
  if (!identity) return std::unexpected(identity.error());
  auto clients = load_control_clients(*context.paths);
  if (!clients) return std::unexpected(clients.error());
  auto server = start_control_server(context, *identity, *std::move(clients));
  if (!server) return std::unexpected(server.error());
  auto discovery = control_discovery_path(*context.paths);
  if (!discovery) return server_failure(kControlStorageUnavailable);
  if (!make_private_folder(discovery->parent_path()) ||
      !write_config_atomically(*discovery, control_discovery_text(**server))) {
    return server_failure(kControlStorageUnavailable);
  }
  if (auto persisted = persist_connection_enabled(*context.paths, true); !persisted) {
    std::error_code ignored;
    fs::remove(*discovery, ignored);
    return std::unexpected(persisted.error());
  }
  std::shared_ptr<ControlServer> previous;
  {
    std::lock_guard slot(transport.slot_mutex);
    previous = std::exchange(transport.server, *server);
  }
  if (previous) previous->shutdown();  // a stopped server: its thread has ended or ends now
  base::logger("app.control")->info("Control connection listening on 127.0.0.1:{}", (*server)->port());
  return read_connection_status(transport, context);
}

std::expected<ControlConnectionStatus, std::string> turn_off(ControlTransport& transport, const ControlServerContext& context) {
  if (auto persisted = persist_connection_enabled(*context.paths, false); !persisted) {
    return std::unexpected(persisted.error());
  }
  std::shared_ptr<ControlServer> server;
  bool voice_controls_unavailable = false;
  std::optional<std::string> failure;
  {
    std::lock_guard slot(transport.slot_mutex);
    server = std::exchange(transport.server, nullptr);
    if (server) {
      // A poisoned voice switch mutex still lets the server stop completely; the reply says so.
      auto held = context.switching->voice_switch_slot->lock();
      voice_controls_unavailable = !held.has_value();
      server->stop();
      {
        std::lock_guard pairing(server->pairing_mutex);
        server->pairing.offer.reset();
      }
      std::optional<PendingApproval> dropped;
      {
        std::lock_guard approval(server->approval_mutex);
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
  if (voice_controls_unavailable) return server_failure(kVoiceControlUnavailableText);
  if (failure) return std::unexpected(*failure);
  return read_connection_status(transport, context);
}

}  // namespace

std::expected<ControlConnectionStatus, std::string> set_control_connection_enabled(ControlTransport& transport,
                                                                                   const ControlServerContext& context,
                                                                                   bool enabled) {
  std::lock_guard lifecycle(transport.lifecycle);
  return enabled ? turn_on(transport, context) : turn_off(transport, context);
}

void start_control_at_launch(ControlTransport& transport, const ControlServerContext& context) {
  // What saves killed before their rename left in the private folder goes at every start, also
  // when the connection stays off and neither store is read.
  if (auto dir = control_private_dir_path(*context.paths)) {
    for (const char* store : {"identity.json", "clients.json"}) (void)base::remove_stale_temporaries(*dir / store);
  }
  auto document = with_voice_controls(*context.paths);
  if (!document || !document->connection_enabled) return;
  if (auto started = set_control_connection_enabled(transport, context, true); !started) {
    base::logger("app.control")->warn("The control connection did not start at launch: {}", started.error());
    emit(context, "control-action-error", Value(std::string(kControlStartFailedText)));
  }
}

}  // namespace kivo::app

#pragma GCC diagnostic pop
