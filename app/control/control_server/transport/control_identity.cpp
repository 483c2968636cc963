/*
 * Creates, stores and reads back the TLS identity of the control server: an installation id, a
 * self-signed certificate and its private key. load_or_create_control_identity is the entry point:
 * it parses the file if one exists, and otherwise generates an identity and writes it before
 * returning it. Certificate and key are held as base64 of their DER bytes, which
 * decode_control_identity undoes for use and certificate_fingerprint undoes for hashing. Failures
 * are returned as fixed code strings and not as library error details.
 */
#include "app/control/control_server/transport/control_identity.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <set>

#include "app/control/control_server/auth/control_clients.h"
#include "kivo-base/base64.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"
#include "platform/secret_store.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommonName = "Kivo Daze Control";

std::unexpected<std::string> identity_failure(std::string_view code) { return std::unexpected(std::string(code)); }

// The free function is part of the type, so each OpenSSL handle below is released on every return
// path without storing a function pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// Encodes in two passes: a null output asks for the length, then the second call fills the buffer.
// The encoder advances the pointer it is given, which is why a separate variable is passed and the
// string is returned instead.
template <typename T, typename Encode>
std::optional<std::string> der_of(T* object, Encode encode) {
  const int length = encode(object, nullptr);
  if (length <= 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  if (encode(object, &out) != length) return std::nullopt;
  return bytes;
}

bool set_names_and_validity(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName), -1,
                                 -1, 0) != 1) {
    return false;
  }
  // Issuer equals subject because the certificate is signed with its own key.
  if (X509_set_issuer_name(certificate, name) != 1) return false;
  // Fixed bounds keep the result independent of the system clock at the time of creation.
  return ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate), "19750101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate), "40960101000000Z") == 1;
}

bool set_serial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // For example 0x80 becomes 0x01 and 0xFE becomes 0x7F.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);  // positive and never zero
  std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

}  // namespace

std::string control_identity_text(const Identity& identity) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  // parse_control_identity accepts exactly these three keys, so a key added here must be added
  // there as well.
  out.begin_object();
  out.key("installationId");
  out.string(identity.installation_id);
  out.key("certificate");
  out.string(identity.certificate);
  out.key("privateKey");
  out.string(identity.private_key);
  out.end_object();
  return out.take();
}

std::expected<Identity, std::string> parse_control_identity(std::string_view text) {
  // Refusing duplicates, requiring three members and checking each name together prove that every
  // key is present once, so the lookups further down cannot miss.
  auto document = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!document || !document->is_object() || document->size() != 3) return identity_failure(kControlIdentityInvalid);
  static const std::set<std::string> kKeys = {"installationId", "certificate", "privateKey"};
  for (const auto& [key, value] : document->items()) {
    if (!kKeys.contains(key) || !value.is_string()) return identity_failure(kControlIdentityInvalid);
  }
  Identity identity{(*document)["installationId"].get<std::string>(), (*document)["certificate"].get<std::string>(),
                    (*document)["privateKey"].get<std::string>()};
  // Only the id's form is checked at this point. Bad base64 in the other two fields surfaces
  // later, when they are decoded.
  if (!base::is_uuid_text(identity.installation_id)) return identity_failure(kControlIdentityInvalid);
  return identity;
}

std::expected<Identity, std::string> generate_control_identity() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return identity_failure(kControlTlsUnavailable);
  Certificate certificate(X509_new());
  // The value 2 stands for X.509 version 3, which is required for the extension added below.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1 || !set_serial(certificate.get()) ||
      !set_names_and_validity(certificate.get()) || X509_set_pubkey(certificate.get(), key.get()) != 1) {
    return identity_failure(kControlTlsUnavailable);
  }
  Extension alternative_name(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
  // Signing comes last because the signature covers the names, the validity, the public key and
  // the extension; a later change would invalidate it.
  if (!alternative_name || X509_add_ext(certificate.get(), alternative_name.get(), -1) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return identity_failure(kControlTlsUnavailable);
  }
  auto certificate_der = der_of(certificate.get(), i2d_X509);
  Pkcs8 pkcs8(EVP_PKEY2PKCS8(key.get()));
  std::optional<std::string> key_der;
  if (pkcs8) key_der = der_of(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO);
  if (!certificate_der || !key_der) return identity_failure(kControlTlsUnavailable);
  return Identity{base::uuid_v4(), base::base64_encode(*certificate_der), base::base64_encode(*key_der)};
}

std::expected<Identity, std::string> load_or_create_control_identity(const platform::Paths& paths) {
  auto dir = ensure_control_private_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / "identity.json";
  (void)base::remove_stale_temporaries(file);
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link counts as present. An existing file that
  // cannot be read or parsed gives an error and is not replaced, since a new identity would change
  // the certificate's fingerprint.
  if (::lstat(file.c_str(), &info) == 0) {
    if (!enforce_owner_only_access(file, false)) return identity_failure(kControlStoragePermissions);
    auto text = base::read_file_capped(file, kControlFileLimitBytes);
    if (!text) return identity_failure(kControlIdentityInvalid);
    return parse_control_identity(*text);
  }
  auto identity = generate_control_identity();
  if (!identity) return identity;
  if (!platform::write_owner_only_file(file, control_identity_text(*identity))) return identity_failure(kControlStorageUnavailable);
  // Checked after writing too, so a new file meets the same access rule as one that is loaded.
  if (!enforce_owner_only_access(file, false)) return identity_failure(kControlStoragePermissions);
  return identity;
}

std::expected<std::string, std::string> certificate_fingerprint(std::string_view certificate) {
  auto der = base::base64_decode(certificate);
  if (!der) return identity_failure(kControlIdentityInvalid);
  // Hashes the decoded DER bytes, not the base64 text.
  return base::sha256_hex(base::sha256(*der));
}

std::expected<IdentityDer, std::string> decode_control_identity(const Identity& identity) {
  auto certificate = base::base64_decode(identity.certificate);
  auto key = base::base64_decode(identity.private_key);
  if (!certificate || !key) return identity_failure(kControlIdentityInvalid);
  return IdentityDer{*std::move(certificate), *std::move(key)};
}

}  // namespace kivo::app
