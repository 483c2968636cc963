/*
 * Turns manifest bytes into a RuntimeManifest in a fixed order: size limit, JSON parse, field
 * rules, Ed25519 signature. The signature is checked over canonical JSON rebuilt from the parsed
 * fields, so white space and key order in the source do not matter. load_trusted_runtime_manifest
 * can then swap one known older manifest for a corrected one that differs only in its app version
 * range. The record tables, signed_object and write_runtime_manifest each spell out the same keys,
 * so a new field has to be added to all three.
 */
#include "app/inference/runtime_package/runtime_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "app/inference/runtime_package/app_version_range.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/base64.h"
#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"

namespace kivo::base::json {

// `licenseId` must name the `id` of a licence in the same manifest; validate_runtime_manifest
// checks that link, not the record reader.
template <>
struct RecordTraits<kivo::app::RuntimeManifestFile> {
  using R = kivo::app::RuntimeManifestFile;
  static constexpr std::string_view kName = "RuntimeManifestFile";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("name", &R::name), field("sizeBytes", &R::size_bytes),
                                     field("sha256", &R::sha256), field("licenseId", &R::license_id)};
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::RuntimeManifestLicense> {
  using R = kivo::app::RuntimeManifestLicense;
  static constexpr std::string_view kName = "RuntimeManifestLicense";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("id", &R::id), field("fileName", &R::file_name),
                                     field("sizeBytes", &R::size_bytes), field("sha256", &R::sha256)};
    return table;
  }
};

// The one part of the manifest that the signature does not cover, since a signature cannot include
// itself.
template <>
struct RecordTraits<kivo::app::RuntimeManifestSignature> {
  using R = kivo::app::RuntimeManifestSignature;
  static constexpr std::string_view kName = "RuntimeManifestSignature";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("algorithm", &R::algorithm), field("keyId", &R::key_id),
                                     field("value", &R::value)};
    return table;
  }
};

template <>
struct RecordTraits<kivo::app::RuntimeManifest> {
  using R = kivo::app::RuntimeManifest;
  static constexpr std::string_view kName = "RuntimeManifest";
  // Refusing unknown keys matters for the signature: a key outside this table would not appear in
  // the rebuilt bytes, so it could be altered without the check noticing.
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, false};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{
        field("schemaVersion", &R::schema_version),   field("packageId", &R::package_id),
        field("packageVersion", &R::package_version), field("architecture", &R::architecture),
        field("appVersionRange", &R::app_version_range), field("ortVersion", &R::ort_version),
        field("cudaMajor", &R::cuda_major),           field("cudaMinimumMinor", &R::cuda_minimum_minor),
        field("cudnnMajor", &R::cudnn_major),         field("providers", &R::providers),
        field("files", &R::files),                    field("licenses", &R::licenses),
        field("packageSizeBytes", &R::package_size_bytes), field("packageSha256", &R::package_sha256),
        field("signature", &R::signature)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::app {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Exclusive limit. Up to 9,007,199,254,740,991 a double holds each integer exactly, so JSON
// readers that use doubles see the same number; 2^53 + 1 would already be rounded.
constexpr std::uint64_t kCanonicalIntegerLimit = 9'007'199'254'740'992;  // 2^53

RuntimePackageError canonicalization(std::string message) {
  return package_error(RuntimePackageErrorKind::ManifestCanonicalization, std::move(message));
}

// Used for licence IDs. Slashes, spaces and non-ASCII bytes are outside the set.
bool is_safe_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Gives the sort key for canonical JSON, because byte order and UTF-16 order can disagree. U+1F600
// comes after U+FF5E in UTF-8 (F0 against EF), but before it in UTF-16 (D83D against FF5E). The
// input is expected to be valid UTF-8.
std::u16string utf16_of(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells the length of the sequence: C3 gives 2, E2 gives 3, F0 gives 4.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte, and each following byte adds six more. For C3 A9
    // that is 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    // The second condition stops at the end of the text if the last sequence is cut short.
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    if (code > 0xFFFF) {
      // Code points above FFFF become a surrogate pair. U+1F600 leaves 0xF600; its upper bits give
      // 0x3D and so D83D, its lower ten bits give 0x200 and so DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

// Builds the object the signature is checked against: each manifest field except `signature`. The
// order of assignment here is free, as the canonical writer sorts the keys, but array order and
// the spelling of strings are part of what is signed. Lowering a digest's case in the manifest
// would therefore break its signature.
json::Value signed_object(const RuntimeManifest& m) {
  json::Value files = json::Value::array();
  for (const auto& file : m.files) {
    files.push_back({{"name", file.name}, {"sizeBytes", file.size_bytes}, {"sha256", file.sha256},
                     {"licenseId", file.license_id}});
  }
  json::Value licenses = json::Value::array();
  for (const auto& license : m.licenses) {
    licenses.push_back({{"id", license.id}, {"fileName", license.file_name}, {"sizeBytes", license.size_bytes},
                        {"sha256", license.sha256}});
  }
  json::Value providers = json::Value::array();
  for (const auto& provider : m.providers) providers.push_back(provider);
  json::Value object = json::Value::object();
  object["schemaVersion"] = m.schema_version;
  object["packageId"] = m.package_id;
  object["packageVersion"] = m.package_version;
  object["architecture"] = m.architecture;
  object["appVersionRange"] = m.app_version_range;
  object["ortVersion"] = m.ort_version;
  object["cudaMajor"] = m.cuda_major;
  object["cudaMinimumMinor"] = m.cuda_minimum_minor;
  object["cudnnMajor"] = m.cudnn_major;
  object["providers"] = std::move(providers);
  object["files"] = std::move(files);
  object["licenses"] = std::move(licenses);
  object["packageSizeBytes"] = m.package_size_bytes;
  object["packageSha256"] = m.package_sha256;
  return object;
}

bool is_ed25519(std::string_view algorithm) { return ascii_lowercase(algorithm) == "ed25519"; }

}  // namespace

// Gives nothing unless the text is exactly 64 hexadecimal characters that decode to 32 bytes.
std::optional<std::array<unsigned char, 32>> runtime_public_key_from_hex(std::string_view hex) {
  std::array<unsigned char, 32> key{};
  std::size_t length = 0;
  // The length is tested first. With no characters to ignore and no end pointer, sodium_hex2bin
  // fails on the first character that is not hexadecimal instead of returning a shortened key.
  if (hex.size() != 64 || sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length != key.size()) {
    return std::nullopt;
  }
  return key;
}

// Accepts both cases, so code that compares digests has to lower them first, as the
// installed-package check does.
bool is_hex_sha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Changes only A to Z and does not depend on the locale. Bytes of non-ASCII characters stay as
// they are, so accented capitals are not folded.
std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Covers syntax and shape only; the values are still unchecked when this returns. Duplicate keys
// are refused because readers may differ on which of two values counts, which would leave it
// unclear what was signed.
RuntimePackageResult<RuntimeManifest> parse_runtime_manifest(std::string_view bytes) {
  auto value = json::parse(bytes, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!value) return std::unexpected(package_error(RuntimePackageErrorKind::ManifestJson, value.error().text()));
  auto manifest = json::read_record<RuntimeManifest>(*value);
  if (!manifest) return std::unexpected(package_error(RuntimePackageErrorKind::ManifestJson, manifest.error()));
  return *manifest;
}

// Applies the rules that need no key and no disk access, and returns the first one broken. For the
// signature it checks only the form; whether it is genuine is left to
// verify_runtime_manifest_signature.
RuntimePackageResult<void> validate_runtime_manifest(const RuntimeManifest& m) {
  auto invalid = [](std::string_view message) { return std::unexpected(invalid_manifest(std::string(message))); };
  if (m.schema_version != 1) return invalid("unsupported schema version");
  if (m.package_id != "nvidia-cuda") return invalid("unexpected package ID");
  // Trimming makes a version of nothing but spaces count as empty. The ORT version gets no further
  // check here, while the package version must also serve as a folder name.
  if (base::unicode::trim_white_space(m.package_version).empty() || base::unicode::trim_white_space(m.ort_version).empty()) {
    return invalid("version fields must not be empty");
  }
  if (!is_safe_runtime_version_segment(m.package_version)) return invalid("runtime package version is not a safe path segment");
  if (m.architecture != kRuntimeArchitecture) return invalid("package architecture does not match the application");
  // The minor version is a minimum but the majors are fixed: 12.8 and 12.9 pass, while 12.4 and
  // 13.0 are refused.
  if (m.cuda_major != 12 || m.cuda_minimum_minor < 8 || m.cudnn_major != 9) {
    return invalid("package does not meet the CUDA 12.8+/cuDNN 9 baseline");
  }
  // Only checks that the range can be parsed. Whether this program lies inside it is asked later,
  // by read_installed_runtime_manifest.
  if (auto range = parse_app_version_range(m.app_version_range); !range) return std::unexpected(range.error());
  std::set<std::string> providers;
  for (const auto& provider : m.providers) providers.insert(ascii_lowercase(provider));
  // The set hides repeats, so the count is compared as well. `CPU, cuda` passes; `cpu, CPU, cuda`
  // gives the same set of two but has three entries and is refused.
  if (providers != std::set<std::string>{"cpu", "cuda"} || m.providers.size() > providers.size()) {
    return invalid("providers must contain CPU and CUDA exactly once");
  }
  if (m.package_size_bytes == 0 || m.package_size_bytes > kRuntimeMaxPackageBytes) {
    return invalid("packageSizeBytes exceeds the 4 GiB archive limit");
  }
  if (!is_hex_sha256(m.package_sha256)) return invalid("packageSha256 must be a 64-character hexadecimal digest");
  if (!is_ed25519(m.signature.algorithm) || base::unicode::trim_white_space(m.signature.key_id).empty()) {
    return invalid("signature metadata must identify an Ed25519 key");
  }
  // Decoded here only to reject a malformed value early; the result is dropped, and the signature
  // check decodes it again.
  auto signature = base::base64_decode(m.signature.value);
  if (!signature) return invalid("signature value must be valid base64");
  if (signature->size() != crypto_sign_BYTES) return invalid("Ed25519 signatures must contain 64 bytes");
  if (m.files.empty() || m.files.size() > kRuntimeMaxFiles) {
    return invalid("runtime package file count is outside the supported limit");
  }
  if (m.licenses.empty() || m.licenses.size() > kRuntimeMaxLicenses) {
    return invalid("runtime package license count is outside the supported limit");
  }
  // Licences and files add to one sum. Each size is held to its own limit before it is added, so a
  // single huge value is refused before it can reach the sum.
  std::uint64_t total = 0;
  std::set<std::string> license_ids;
  std::set<std::string> license_names;
  // Licences go first because the file loop looks up their IDs, and the set has to be complete by
  // then.
  for (const auto& license : m.licenses) {
    if (license.id.empty() || license.id.size() > 64 || !std::all_of(license.id.begin(), license.id.end(), is_safe_id_byte)) {
      return invalid("runtime license ID is not a safe identifier");
    }
    if (!is_safe_runtime_file_name(license.file_name)) {
      return std::unexpected(package_error(RuntimePackageErrorKind::UnsafeFileName, license.file_name));
    }
    // IDs are compared exactly and file names without case: `MIT` and `mit` are two IDs, but
    // `MIT.txt` and `mit.txt` clash.
    if (!license_ids.insert(license.id).second) return invalid("runtime license IDs must be unique");
    if (!license_names.insert(ascii_lowercase(license.file_name)).second) {
      return invalid("runtime license filenames must be unique ignoring case");
    }
    if (license.size_bytes == 0 || license.size_bytes > kRuntimeMaxLicenseBytes || !is_hex_sha256(license.sha256)) {
      return invalid("every runtime license needs a bounded size and SHA-256");
    }
    total += license.size_bytes;
  }
  // Kept apart from the licence names, since the two groups live in different directories and may
  // share a name.
  std::set<std::string> file_names;
  for (const auto& file : m.files) {
    if (!is_safe_runtime_file_name(file.name)) {
      return std::unexpected(package_error(RuntimePackageErrorKind::UnsafeFileName, file.name));
    }
    if (!file_names.insert(ascii_lowercase(file.name)).second) return invalid("runtime filenames must be unique ignoring case");
    // The licence ID has to match in case too, because the set holds the IDs as written.
    if (file.size_bytes == 0 || file.size_bytes > kRuntimeMaxPackageBytes || !is_hex_sha256(file.sha256) ||
        !license_ids.contains(file.license_id)) {
      return invalid("every runtime file needs bounded size, SHA-256, and a declared license");
    }
    total += file.size_bytes;
  }
  // Each group can be within its own limits while both together are not, so the sums are checked
  // again. The size is that of the extracted files and is not compared with packageSizeBytes.
  if (total > kRuntimeMaxPackageBytes || m.files.size() + m.licenses.size() > 192) {
    return invalid("runtime package exceeds extracted size or entry limits");
  }
  // The set holds lowered names, so the entries of kRequiredRuntimeFiles must be lower case to be
  // found.
  for (const auto required : kRequiredRuntimeFiles) {
    if (!file_names.contains(std::string(required))) return invalid("required CPU/CUDA runtime files are missing");
  }
  return {};
}

namespace {

// RFC 8785 over the JSON layer's compact writer (its string escaping is the RFC's): object members
// in the order of their keys' UTF-16 code units, integers below 2^53 only.
RuntimePackageResult<void> write_canonical(const json::Value& value, json::TextWriter& out) {
  switch (value.type()) {
    case json::Value::value_t::null: out.null(); return {};
    case json::Value::value_t::boolean: out.boolean(value.get<bool>()); return {};
    // A non-negative integer may be held as unsigned or as signed. Both cases apply the same limit
    // and print the same digits, so the bytes do not depend on how the value was stored.
    case json::Value::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number >= kCanonicalIntegerLimit) return std::unexpected(canonicalization("integer exceeds the RFC 8785 interoperable range"));
      out.unsigned_integer(number);
      return {};
    }
    case json::Value::value_t::number_integer: {
      const auto number = value.get<std::int64_t>();
      // The sign is tested before the cast, since -1 would turn into 18,446,744,073,709,551,615
      // and be refused for the wrong reason.
      if (number < 0) return std::unexpected(canonicalization("only unsigned manifest integers are supported"));
      if (static_cast<std::uint64_t>(number) >= kCanonicalIntegerLimit) {
        return std::unexpected(canonicalization("integer exceeds the RFC 8785 interoperable range"));
      }
      out.unsigned_integer(static_cast<std::uint64_t>(number));
      return {};
    }
    // Even a float with a whole value, such as 12.0, is refused, so there is no number formatting
    // to get wrong between signer and verifier.
    case json::Value::value_t::number_float:
      return std::unexpected(canonicalization("only unsigned manifest integers are supported"));
    case json::Value::value_t::string: out.string(value.get_ref<const std::string&>()); return {};
    case json::Value::value_t::array: {
      out.begin_array();
      // Elements keep their order, since in an array it carries meaning; only object members are
      // sorted.
      for (const auto& element : value) {
        if (auto written = write_canonical(element, out); !written) return written;
      }
      out.end_array();
      return {};
    }
    case json::Value::value_t::object: {
      // The UTF-16 form serves only for sorting. What gets written is the original key, reached
      // through the pointer.
      std::vector<std::pair<std::u16string, const std::string*>> keys;
      for (const auto& [key, member] : value.items()) keys.emplace_back(utf16_of(key), &key);
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.begin_object();
      for (const auto& entry : keys) {
        out.key(*entry.second);
        // The recursion sorts nested objects in the same way, so the order holds at each level.
        if (auto written = write_canonical(value.at(*entry.second), out); !written) return written;
      }
      out.end_object();
      return {};
    }
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded: break;
  }
  return std::unexpected(canonicalization("only unsigned manifest integers are supported"));
}

}  // namespace

// Appends to `out` and does so only after the whole value was written. On an error `out` is left
// as it was, with no half-finished JSON in it.
RuntimePackageResult<void> write_canonical_json(const json::Value& value, std::string& out) {
  json::TextWriter writer(json::Layout::kCompact);
  if (auto written = write_canonical(value, writer); !written) return written;
  out += writer.take();
  return {};
}

// These bytes serve as the signed message and, hashed, as the identity by which a superseded
// manifest is recognised. A change to their form would break both.
RuntimePackageResult<std::string> canonical_runtime_manifest_bytes(const RuntimeManifest& manifest) {
  std::string out;
  if (auto written = write_canonical_json(signed_object(manifest), out); !written) return std::unexpected(written.error());
  return out;
}

// Does not rely on the field rules having run: it repeats the algorithm and length checks, so it
// also holds for a manifest that was not validated first.
RuntimePackageResult<void> verify_runtime_manifest_signature(const RuntimeManifest& manifest,
                                                             std::span<const TrustedRuntimeKey> keys) {
  if (!is_ed25519(manifest.signature.algorithm)) return std::unexpected(package_error(RuntimePackageErrorKind::InvalidSignature));
  const TrustedRuntimeKey* key = nullptr;
  std::size_t matches = 0;
  for (const auto& candidate : keys) {
    if (candidate.key_id == manifest.signature.key_id) {
      key = &candidate;
      ++matches;
    }
  }
  // No match means the signer is unknown. Two keys under one ID are refused as well, because
  // picking either would make the result depend on list order.
  if (matches != 1) {
    return std::unexpected(package_error(RuntimePackageErrorKind::UntrustedSigningKey, manifest.signature.key_id));
  }
  auto signature = base::base64_decode(manifest.signature.value);
  // crypto_sign_verify_detached takes no signature length and reads 64 bytes, so a shorter value
  // must be stopped here.
  if (!signature || signature->size() != crypto_sign_BYTES) {
    return std::unexpected(package_error(RuntimePackageErrorKind::InvalidSignature));
  }
  auto message = canonical_runtime_manifest_bytes(manifest);
  if (!message) return std::unexpected(message.error());
  // sodium_init may be called repeatedly: it returns 0 the first time, 1 if the library is already
  // set up, and a negative value only on failure.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(message->data()), message->size(),
                                  key->public_key.data()) != 0) {
    return std::unexpected(package_error(RuntimePackageErrorKind::InvalidSignature));
  }
  return {};
}

namespace {

// The size is limited before the parser sees the bytes, and the field rules run before the
// signature check. A manifest of exactly the maximum size is still accepted.
RuntimePackageResult<RuntimeManifest> load_checked(std::string_view bytes, std::span<const TrustedRuntimeKey> keys) {
  if (bytes.size() > kRuntimeManifestMaxBytes) {
    return std::unexpected(package_error(RuntimePackageErrorKind::ArchiveLimits, "manifest exceeds 1 MiB"));
  }
  auto manifest = parse_runtime_manifest(bytes);
  if (!manifest) return manifest;
  if (auto valid = validate_runtime_manifest(*manifest); !valid) return std::unexpected(valid.error());
  if (auto verified = verify_runtime_manifest_signature(*manifest, keys); !verified) {
    return std::unexpected(verified.error());
  }
  return manifest;
}

}  // namespace

RuntimePackageResult<RuntimeManifest> load_trusted_runtime_manifest(
    std::string_view bytes, std::span<const TrustedRuntimeKey> keys,
    const std::optional<RuntimeManifestCorrection>& correction) {
  // The manifest has to pass on its own before a correction is considered, so a correction cannot
  // rescue one that is invalid or wrongly signed.
  auto manifest = load_checked(bytes, keys);
  if (!manifest || !correction) return manifest;
  auto canonical = canonical_runtime_manifest_bytes(*manifest);
  if (!canonical) return std::unexpected(canonical.error());
  // The digest is taken over the canonical bytes, so a superseded manifest is recognised even if
  // its file is formatted differently. Other manifests are returned unchanged.
  if (base::sha256_hex(base::sha256(*canonical)) != correction->superseded_digest) return manifest;
  // The correction goes through the same checks as any other manifest, its own signature included.
  auto corrected = load_checked(correction->corrected_manifest, keys);
  if (!corrected) return corrected;
  RuntimeManifest copy = *manifest;
  // With the range copied over, the two should be identical. Comparing canonical bytes then
  // reveals a difference in any other signed field, such as a file's digest, without listing the
  // fields here.
  copy.app_version_range = corrected->app_version_range;
  const auto changed = std::unexpected(invalid_manifest("compatibility correction changes runtime contents or signer"));
  // The signature is not part of the canonical bytes, so the signer has to be compared separately.
  // The signature values themselves are expected to differ, since the ranges do.
  if (manifest->signature.key_id != corrected->signature.key_id) return changed;
  auto copy_bytes = canonical_runtime_manifest_bytes(copy);
  auto corrected_bytes = canonical_runtime_manifest_bytes(*corrected);
  if (!copy_bytes) return std::unexpected(copy_bytes.error());
  if (!corrected_bytes) return std::unexpected(corrected_bytes.error());
  if (*copy_bytes != *corrected_bytes) return changed;
  // The corrected manifest is returned and not the patched copy, whose signature would not fit its
  // new range.
  return corrected;
}

RuntimePackageResult<RuntimeManifest> load_trusted_runtime_manifest(std::string_view bytes,
                                                                    std::span<const TrustedRuntimeKey> keys) {
  return load_trusted_runtime_manifest(bytes, keys, runtime_manifest_correction());
}

// Expects `version_dir` to be canonical, as the path check compares the resolved file with it.
RuntimePackageResult<RuntimeManifest> load_installed_manifest_file(const fs::path& version_dir,
                                                                      std::span<const TrustedRuntimeKey> keys) {
  constexpr std::string_view kLabel = "runtime manifest";
  auto path = ensure_real_file(version_dir / kRuntimeManifestFileName, kLabel);
  if (!path) return std::unexpected(path.error());
  if (auto within = ensure_path_within(version_dir, *path, kLabel); !within) return std::unexpected(within.error());
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) return std::unexpected(io_errno(errno));
  // An empty file gets the same message as an oversized one. The read below has its own cap, in
  // case the file grows after this check.
  if (info.st_size == 0 || static_cast<std::uint64_t>(info.st_size) > kRuntimeManifestMaxBytes) {
    return std::unexpected(invalid_manifest("installed runtime manifest exceeds its bounded size"));
  }
  auto bytes = base::read_file_capped(*path, kRuntimeManifestMaxBytes);
  if (!bytes) {
    // Only a real I/O failure keeps its system error; other read failures are reported as the size
    // limit.
    if (const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind)) return std::unexpected(io_error(io->error));
    return std::unexpected(invalid_manifest("installed runtime manifest exceeds its bounded size"));
  }
  return load_trusted_runtime_manifest(*bytes, keys);
}

// Writes the indented form with the keys in a fixed order and validates nothing. The layout does
// not affect the signature, because the check rebuilds its own bytes from the fields.
std::string write_runtime_manifest(const RuntimeManifest& m) {
  json::TextWriter out(json::Layout::kPretty);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(m.schema_version);
  out.key("packageId");
  out.string(m.package_id);
  out.key("packageVersion");
  out.string(m.package_version);
  out.key("architecture");
  out.string(m.architecture);
  out.key("appVersionRange");
  out.string(m.app_version_range);
  out.key("ortVersion");
  out.string(m.ort_version);
  out.key("cudaMajor");
  out.unsigned_integer(m.cuda_major);
  out.key("cudaMinimumMinor");
  out.unsigned_integer(m.cuda_minimum_minor);
  out.key("cudnnMajor");
  out.unsigned_integer(m.cudnn_major);
  out.key("providers");
  out.begin_array();
  for (const auto& provider : m.providers) out.string(provider);
  out.end_array();
  out.key("files");
  out.begin_array();
  // The order of the list must be kept, since array order is part of the signed data. The same
  // goes for the licences and providers.
  for (const auto& file : m.files) {
    out.begin_object();
    out.key("name");
    out.string(file.name);
    out.key("sizeBytes");
    out.unsigned_integer(file.size_bytes);
    out.key("sha256");
    out.string(file.sha256);
    out.key("licenseId");
    out.string(file.license_id);
    out.end_object();
  }
  out.end_array();
  out.key("licenses");
  out.begin_array();
  for (const auto& license : m.licenses) {
    out.begin_object();
    out.key("id");
    out.string(license.id);
    out.key("fileName");
    out.string(license.file_name);
    out.key("sizeBytes");
    out.unsigned_integer(license.size_bytes);
    out.key("sha256");
    out.string(license.sha256);
    out.end_object();
  }
  out.end_array();
  out.key("packageSizeBytes");
  out.unsigned_integer(m.package_size_bytes);
  out.key("packageSha256");
  out.string(m.package_sha256);
  // The signature is written as it stands in the record and is not computed here. After a change
  // to any other field it no longer fits, and the manifest needs a new one before it will load.
  out.key("signature");
  out.begin_object();
  out.key("algorithm");
  out.string(m.signature.algorithm);
  out.key("keyId");
  out.string(m.signature.key_id);
  out.key("value");
  out.string(m.signature.value);
  out.end_object();
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
