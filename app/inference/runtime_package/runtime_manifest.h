#pragma once
// The runtime manifest (runtime-manifest.json) of an optional GPU runtime package: its strict
// reading, its nineteen validation rules, the RFC 8785 canonical bytes its Ed25519 signature
// covers, the signature check and the one trusted entry every manifest source goes through.
//
//   auto manifest = load_trusted_runtime_manifest(bytes, trusted_runtime_manifest_keys());
//   if (!manifest) return manifest.error();   // "runtime manifest signature is invalid", ...
//
// The trusted key comes from the build (KIVO_RUNTIME_SIGNING_KEY_ID and
// KIVO_RUNTIME_SIGNING_PUBLIC_KEY, 64 hexadecimal digits); both are empty by default, so a build
// without them trusts no package. A manifest never supplies a key.
//
// Pure functions but for the installed manifest reader, which reads one file; any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/runtime_package/runtime_package_error.h"
#include "kivo-base/json.h"

namespace kivo::app {

// This build's platform, in the manifest's `architecture`.
inline constexpr std::string_view kRuntimeArchitecture = "x86_64-unknown-linux-gnu";
inline constexpr std::uint64_t kRuntimeMaxPackageBytes = 4'294'967'296;
inline constexpr std::uint64_t kRuntimeMaxLicenseBytes = 1'048'576;
inline constexpr std::size_t kRuntimeMaxFiles = 128;
inline constexpr std::size_t kRuntimeMaxLicenses = 64;
// The libraries every package holds; the first is the one loaded.
inline constexpr std::array<std::string_view, 3> kRequiredRuntimeFiles{
    "libonnxruntime.so", "libonnxruntime_providers_shared.so", "libonnxruntime_providers_cuda.so"};

struct RuntimeManifestFile {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string license_id;
  friend bool operator==(const RuntimeManifestFile&, const RuntimeManifestFile&) = default;
};

struct RuntimeManifestLicense {
  std::string id;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  friend bool operator==(const RuntimeManifestLicense&, const RuntimeManifestLicense&) = default;
};

struct RuntimeManifestSignature {
  std::string algorithm;
  std::string key_id;
  std::string value;  // standard base64 of 64 bytes
  friend bool operator==(const RuntimeManifestSignature&, const RuntimeManifestSignature&) = default;
};

struct RuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string package_id;
  std::string package_version;
  std::string architecture;
  std::string app_version_range;
  std::string ort_version;
  std::uint32_t cuda_major = 0;
  std::uint32_t cuda_minimum_minor = 0;
  std::uint32_t cudnn_major = 0;
  std::vector<std::string> providers;
  std::vector<RuntimeManifestFile> files;
  std::vector<RuntimeManifestLicense> licenses;
  std::uint64_t package_size_bytes = 0;
  std::string package_sha256;
  RuntimeManifestSignature signature;
  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
};

struct TrustedRuntimeKey {
  std::string key_id;
  std::array<unsigned char, 32> public_key{};
};

// A published manifest the program replaces by a corrected edition differing only in its range.
struct RuntimeManifestCorrection {
  std::string superseded_digest;  // SHA-256 of the published manifest's canonical bytes, lower-case hex
  std::string corrected_manifest;  // the corrected manifest's text
};

// ManifestJson with the reader's message; no validation.
RuntimePackageResult<RuntimeManifest> parse_runtime_manifest(std::string_view bytes);
// The first failing rule.
RuntimePackageResult<void> validate_runtime_manifest(const RuntimeManifest& manifest);

// Appends the RFC 8785 text of `value` (integers below 2^53 only) to `out`.
RuntimePackageResult<void> write_canonical_json(const base::json::Value& value, std::string& out);
// The signed message: the canonical text of the fourteen members other than the signature.
RuntimePackageResult<std::string> canonical_runtime_manifest_bytes(const RuntimeManifest& manifest);
RuntimePackageResult<void> verify_runtime_manifest_signature(const RuntimeManifest& manifest,
                                                             std::span<const TrustedRuntimeKey> keys);

// The build's trusted keys (none when the build sets no key), built on first use, and its
// correction (none in this edition: no published manifest needs one). Both live in a settings unit
// of their own (runtime_trust_settings.cpp) that test programs replace at link time by one trusting
// a key made in the build tree, so that no kivo-daze build trusts a test key.
std::span<const TrustedRuntimeKey> trusted_runtime_manifest_keys();
const std::optional<RuntimeManifestCorrection>& runtime_manifest_correction();

// The 32-byte key written as 64 hexadecimal digits; none for any other text.
std::optional<std::array<unsigned char, 32>> runtime_public_key_from_hex(std::string_view hex);

// Size limit, reading, validation, signature, then the correction.
RuntimePackageResult<RuntimeManifest> load_trusted_runtime_manifest(std::string_view bytes,
                                                                    std::span<const TrustedRuntimeKey> keys);
RuntimePackageResult<RuntimeManifest> load_trusted_runtime_manifest(
    std::string_view bytes, std::span<const TrustedRuntimeKey> keys,
    const std::optional<RuntimeManifestCorrection>& correction);

// The manifest of an installed package version directory, through the trusted entry.
RuntimePackageResult<RuntimeManifest> load_installed_manifest_file(const std::filesystem::path& version_dir,
                                                                      std::span<const TrustedRuntimeKey> keys);

// The manifest written with two-space indentation in document order (no final line break).
std::string write_runtime_manifest(const RuntimeManifest& manifest);

// 64 characters of 0-9, a-f, A-F.
bool is_hex_sha256(std::string_view text);
std::string ascii_lowercase(std::string_view text);

}  // namespace kivo::app
