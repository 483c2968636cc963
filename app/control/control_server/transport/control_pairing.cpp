/*
 * Takes a companion client from a one-time offer to a stored credential, and removes it again on
 * revocation. begin_control_pairing puts an offer in the running server; a client that knows its
 * secret files one request through begin_pairing_request, and approve_control_pairing hands a
 * token to the connection waiting for the answer. The client must then confirm that token before
 * find_authenticated_client accepts it. The offer and the client table are guarded by the server's
 * pairing_mutex, the waiting connection by approval_mutex; where both are held, pairing_mutex is
 * taken first.
 */
#include "app/control/control_server/transport/control_pairing.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>

#include "app/voice_setup/app_state/voice_switching.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/base64.h"
#include "kivo-base/clock.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
constexpr std::size_t kCredentialLength = 43;

std::unexpected<std::string> pairing_failure(std::string_view text) { return std::unexpected(std::string(text)); }

// getrandom may be interrupted or deliver fewer bytes than asked, so the loop carries on from
// `filled`. Any error other than EINTR falls through to /dev/urandom.
bool read_random(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled == bytes.size()) return true;
  base::UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!urandom.is_open()) return false;
  // Starts over, so the device fills the whole buffer, including what getrandom had already
  // written.
  filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(urandom.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // An end of file counts as a failure too; otherwise a read of 0 bytes would repeat forever.
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// U+0000 to U+001F, U+007F to U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F, so U+0085 is C2 85.
    // The second byte can't be judged alone, as it also occurs inside ordinary characters: U+00C0
    // is C3 80.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Copies the shared pointer under the slot lock and lets the lock go. The caller's copy keeps the
// server alive even if the transport drops it meanwhile; null means no server is running.
std::shared_ptr<ControlServer> running_server(ControlTransport& transport) {
  std::lock_guard slot(transport.slot_mutex);
  return transport.server;
}

}  // namespace

// Hashes the base64url text itself, not the bytes it encodes, so a presented value is never
// decoded before it is compared.
std::string control_secret_digest(std::string_view text) {
  const auto digest = base::sha256(text);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> random_control_secret() {
  std::array<unsigned char, 32> bytes{};
  if (!read_random(bytes)) return std::nullopt;
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool verify_control_secret(std::string_view presented, std::string_view stored_digest) {
  if (presented.size() != kCredentialLength) return false;
  const std::string digest = control_secret_digest(presented);
  if (digest.size() != stored_digest.size()) return false;
  // Collects the differing bits of all positions instead of stopping at the first mismatch, so the
  // time taken doesn't show how much of the digest matched.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    difference |= static_cast<unsigned char>(digest[i] ^ stored_digest[i]);
  }
  return difference == 0;
}

// The secret is checked before the busy and form checks, so a caller without it learns only that
// pairing is closed or denied; an expired offer gives the same code as a wrong secret. A malformed
// request leaves the offer free for another try.
std::expected<PairingRequest, std::string> begin_pairing_request(PairingState& pairing, std::string_view secret,
                                                                 std::string name, std::vector<ControlScope> scopes,
                                                                 base::Clock::MonotonicTime now) {
  if (!pairing.offer) return pairing_failure(kPairingClosed);
  PairingOffer& offer = *pairing.offer;
  if (now >= offer.expiry) return pairing_failure(kPairingDenied);
  if (!verify_control_secret(secret, offer.secret_digest)) return pairing_failure(kPairingDenied);
  if (offer.request) return pairing_failure(kPairingBusy);
  // Trimming serves only the test for a blank name; the name is stored as sent, outer spaces
  // included.
  if (base::unicode::trim_white_space(name).empty() || name.size() > kMaxClientNameBytes ||
      has_control_character(name) || scopes.empty() || scopes.size() > kControlScopeCount) {
    return pairing_failure(kPairingInvalid);
  }
  offer.request = PairingRequest{base::uuid_v4(), std::move(name), std::move(scopes)};
  return *offer.request;
}

void emit_pairing_request(const ControlServerContext& context, const PairingRequest& request) {
  if (!context.emit) return;
  base::json::Value scopes = base::json::Value::array();
  for (const ControlScope scope : request.scopes) scopes.push_back(std::string(control_scope_name(scope)));
  // The window reads the members by name; the stored value keeps them sorted.
  context.emit("control-pairing-request", {{"id", request.id}, {"name", request.name}, {"scopes", scopes}});
}

// A correct token is not enough until the client has been confirmed. The result is a copy, so it
// stays valid after the caller releases the pairing lock.
std::optional<Client> find_authenticated_client(const ClientTable& clients, std::string_view client_id,
                                                std::string_view token) {
  const auto found = clients.find(std::string(client_id));
  if (found == clients.end() || !found->second.confirmed) return std::nullopt;
  if (!verify_control_secret(token, found->second.token_hash)) return std::nullopt;
  return found->second;
}

// Confirming again with the same token succeeds again. Only the given table changes; nothing is
// written to disk here.
bool confirm_paired_client(ClientTable& clients, std::string_view client_id, std::string_view token) {
  const auto found = clients.find(std::string(client_id));
  if (found == clients.end() || !verify_control_secret(token, found->second.token_hash)) return false;
  found->second.confirmed = true;
  return true;
}

std::expected<std::string, std::string> begin_control_pairing(ControlTransport& transport) {
  const auto server = running_server(transport);
  if (!server) return pairing_failure(kEnableControlFirstText);
  if (server->stopped()) return pairing_failure(kConnectionUnavailableText);
  std::string secret;
  {
    std::lock_guard pairing(server->pairing_mutex);
    // Clients that never confirmed their token are dropped, so they no longer count towards
    // kMaxControlClients.
    std::erase_if(server->pairing.clients, [](const auto& entry) { return !entry.second.confirmed; });
    auto made = random_control_secret();
    if (!made) return pairing_failure(kRandomUnavailableText);
    secret = *std::move(made);
    const base::Clock& clock = server->context().clock ? *server->context().clock : base::real_clock();
    // Replaces any earlier offer, whose secret stops working at once. The server keeps only the
    // digest; the secret itself leaves solely in the returned text.
    server->pairing.offer =
        PairingOffer{control_secret_digest(secret), clock.now_monotonic() + server->context().limits.offer_lifetime, {}};
  }
  {
    // Declared before the lock so that it is destroyed after the lock is released.
    std::optional<PendingApproval> dropped;
    std::lock_guard approval(server->approval_mutex);
    dropped = std::exchange(server->pending_approval, std::nullopt);
    if (dropped && dropped->channel) dropped->channel->close();
  }
  auto fingerprint = certificate_fingerprint(server->certificate());
  if (!fingerprint) return std::unexpected(fingerprint.error());
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("version");
  out.unsigned_integer(1);
  out.key("host");
  out.string("127.0.0.1");
  out.key("port");
  out.unsigned_integer(server->port());
  out.key("path");
  out.string(kControlPath);
  out.key("installationId");
  out.string(server->installation_id());
  out.key("certificate");
  out.string(server->certificate());
  out.key("fingerprint");
  out.string(*fingerprint);
  out.key("secret");
  out.string(secret);
  out.end_object();
  return out.take();
}

// Holds both locks to the end, so neither the offer nor the waiting connection can change between
// the checks and the answer.
std::expected<void, std::string> approve_control_pairing(ControlTransport& transport, std::string_view request_id,
                                                         bool allow) {
  const auto server = running_server(transport);
  if (!server) return pairing_failure("Pairing is closed.");
  std::lock_guard pairing(server->pairing_mutex);
  std::optional<PendingApproval> taken;
  std::lock_guard approval(server->approval_mutex);
  if (!server->pending_approval || server->pending_approval->request_id != request_id) {
    return pairing_failure("Pairing request changed.");
  }
  // Taken out before the remaining checks, so each waiting request is answered once; a second call
  // with the same id finds nothing pending.
  taken = std::exchange(server->pending_approval, std::nullopt);
  // Whatever happens below, a sender that was not used refuses the waiting connection.
  struct Refuse {
    std::optional<PendingApproval>& entry;
    bool sent = false;
    ~Refuse() {
      if (!sent && entry && entry->channel) entry->channel->close();
    }
  } refuse{taken};
  if (!allow) {
    // Declining ends the offer as well, so its secret can't be used for another request. `refuse`
    // closes the channel on return, and the call itself counts as a success.
    server->pairing.offer.reset();
    return {};
  }
  if (server->pairing.clients.size() >= kMaxControlClients) return pairing_failure(kClientLimitText);
  if (!server->pairing.offer) return pairing_failure("Pairing is closed");
  const base::Clock& clock = server->context().clock ? *server->context().clock : base::real_clock();
  if (clock.now_monotonic() >= server->pairing.offer->expiry) {
    server->pairing.offer.reset();
    return pairing_failure("Pairing expired");
  }
  // A reference into the offer: its name and scopes must be copied into the client before the
  // offer is reset below.
  const auto& request = server->pairing.offer->request;
  if (!request || request->id != request_id) return pairing_failure("Pairing request changed");
  auto token = random_control_secret();
  if (!token) return pairing_failure(kRandomUnavailableText);
  Client client{base::uuid_v4(), request->name, request->scopes, control_secret_digest(*token), 0, false};
  server->pairing.offer.reset();
  // Stored before the token is sent and erased if sending fails. The pairing lock is held
  // throughout, so other holders of that lock never see an entry whose token was not handed over.
  server->pairing.clients[client.id] = client;
  refuse.sent = true;
  if (!taken->channel || !taken->channel->send(ApprovedClient{client, *std::move(token)})) {
    server->pairing.clients.erase(client.id);
    return pairing_failure(kClientDisconnectedText);
  }
  return {};
}

std::expected<void, std::string> revoke_control_client(ControlTransport& transport, const ControlServerContext& context,
                                                       std::string_view client_id) {
  std::unique_lock slot(transport.slot_mutex);
  const std::shared_ptr<ControlServer> server = transport.server;
  if (!server) {
    // With no server there is no table in memory to keep in step, so the stored file is edited
    // directly, without the slot lock. An unknown id is not an error.
    slot.unlock();
    auto clients = load_control_clients(*context.paths);
    if (!clients) return std::unexpected(clients.error());
    clients->erase(std::string(client_id));
    return save_control_clients(*context.paths, *clients);
  }
  auto held = server->context().switching->voice_switch_slot->lock();
  if (!held) return pairing_failure(kVoiceControlUnavailableText);
  std::lock_guard pairing(server->pairing_mutex);
  // Edits and saves a copy first: if saving fails, the table in memory still lists the client and
  // the error goes back to the caller.
  ClientTable copy = server->pairing.clients;
  copy.erase(std::string(client_id));
  if (auto saved = save_control_clients(*context.paths, copy); !saved) return saved;
  server->pairing.clients = std::move(copy);
  {
    std::lock_guard flags(server->flags_mutex);
    if (auto found = server->client_flags.find(std::string(client_id)); found != server->client_flags.end()) {
      // Cleared before the entry is erased, so that anyone else sharing this flag sees the
      // revocation; erasing alone would not tell them.
      found->second->store(false);
      server->client_flags.erase(found);
    }
  }
  // Comes last, once the table and the flag already show the client as revoked.
  server->raise_change();
  return {};
}

}  // namespace kivo::app
