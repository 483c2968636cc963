#pragma once
// Pairing a companion client: the one-time offer the window opens, the request a client files
// against it, the user's approval, the credential checks, and revoking a paired client.
//
//   auto offer = begin_control_pairing(transport);               // the offer's JSON text
//   approve_control_pairing(transport, request_id, true);         // the waiting client gets its token
//
// Secrets and tokens are 32 random bytes in unpadded base64url; only their digests are kept, and
// presented values are compared with them in constant time. None of them is ever logged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/control_server/transport/control_server.h"

namespace kivo::app {

inline constexpr std::string_view kPairingClosed = "PAIRING_CLOSED";
inline constexpr std::string_view kPairingDenied = "PAIRING_DENIED";
inline constexpr std::string_view kPairingBusy = "PAIRING_BUSY";
inline constexpr std::string_view kPairingInvalid = "PAIRING_INVALID";
inline constexpr std::string_view kEnableControlFirstText = "Enable the Control API first.";
inline constexpr std::string_view kConnectionUnavailableText = "The connection is unavailable. Turn it off and on.";
inline constexpr std::string_view kRandomUnavailableText = "[CONTROL_RANDOM_UNAVAILABLE] Pairing could not start.";
inline constexpr std::string_view kPairingCouldNotStartText = "Pairing could not start.";
inline constexpr std::string_view kClientLimitText = "[CONTROL_CLIENT_LIMIT] Remove an unused connection first.";
inline constexpr std::string_view kClientDisconnectedText = "The client disconnected. Pair again.";

// The base64url SHA-256 of a secret's or token's text.
std::string control_secret_digest(std::string_view text);
// 32 random bytes as unpadded base64url (getrandom, else /dev/urandom); none when both fail.
std::optional<std::string> random_control_secret();
// True when `presented` is 43 bytes and its digest equals `stored_digest` (constant-time compare).
bool verify_control_secret(std::string_view presented, std::string_view stored_digest);

// Files a request against the pending offer; the caller holds the pairing lock.
std::expected<PairingRequest, std::string> begin_pairing_request(PairingState& pairing, std::string_view secret,
                                                                 std::string name, std::vector<ControlScope> scopes,
                                                                 base::Clock::MonotonicTime now);
// {"id","name","scopes"} to the window as "control-pairing-request".
void emit_pairing_request(const ControlServerContext& context, const PairingRequest& request);

// The caller holds the pairing lock.
std::optional<Client> find_authenticated_client(const ClientTable& clients, std::string_view client_id,
                                                std::string_view token);
bool confirm_paired_client(ClientTable& clients, std::string_view client_id, std::string_view token);

// The window's commands. begin: the offer's JSON text; approve and revoke: done or the text.
std::expected<std::string, std::string> begin_control_pairing(ControlTransport& transport);
std::expected<void, std::string> approve_control_pairing(ControlTransport& transport, std::string_view request_id,
                                                         bool allow);
std::expected<void, std::string> revoke_control_client(ControlTransport& transport, const ControlServerContext& context,
                                                       std::string_view client_id);

}  // namespace kivo::app
