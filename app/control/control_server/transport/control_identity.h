#pragma once
// The control server's long-lived TLS identity (identity.json in the private folder): an
// installation id, a self-signed certificate for 127.0.0.1 and its P-256 key, made on the first
// turn-on and reused afterwards so that paired clients keep trusting the same certificate.
//
//   auto identity = load_or_create_control_identity(paths);     // or a bare code
//   auto fingerprint = certificate_fingerprint(identity->certificate);
//
// The key is kept as base64 PKCS#8 inside the owner-only file; it never reaches the log.

#include <expected>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kControlIdentityInvalid = "CONTROL_IDENTITY_INVALID";
inline constexpr std::string_view kControlTlsUnavailable = "CONTROL_TLS_UNAVAILABLE";

struct Identity {
  std::string installation_id;  // version-4 UUID text
  std::string certificate;      // standard base64 of the certificate DER
  std::string private_key;      // standard base64 of the PKCS#8 DER

  friend bool operator==(const Identity&, const Identity&) = default;
};

// identity.json's compact text, keys in the order installationId, certificate, privateKey.
std::string control_identity_text(const Identity& identity);
// Exactly the three string members, once each, and a UUID as installation id.
std::expected<Identity, std::string> parse_control_identity(std::string_view text);

// A fresh identity: a P-256 key, an X.509 v3 certificate signed with it (ECDSA-SHA256, one IP
// subject alternative name 127.0.0.1, valid 1975-01-01 to 4096-01-01) and a random installation id.
std::expected<Identity, std::string> generate_control_identity();

std::expected<Identity, std::string> load_or_create_control_identity(const platform::Paths& paths);

// 64 lower-case hex digits of the SHA-256 of the certificate DER.
std::expected<std::string, std::string> certificate_fingerprint(std::string_view certificate);

// The DER bytes behind the identity's texts: "CONTROL_IDENTITY_INVALID" when either is not
// canonical standard base64.
struct IdentityDer {
  std::string certificate;
  std::string private_key;
};
std::expected<IdentityDer, std::string> decode_control_identity(const Identity& identity);

}  // namespace kivo::app
