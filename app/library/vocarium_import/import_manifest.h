#pragma once
// The import manifest of an outside catalogue item: where the voice model comes from (a repository
// on the model hub), which ZIP archive to download, which entries to take out of it and on what
// evidence, read strictly and checked whole; and its fetch from the maker's catalogue host.
//
//   auto manifest = fetch_vocarium_import_manifest(network, *parse_uuid_text(catalog_id));
//   if (!manifest) return manifest.error();   // "VOCARIUM_IMPORT_NOT_FOUND", ...
//
// The checks and predicates are pure; the fetch blocks on the network (call it on the blocking
// pool) and keeps nothing between calls.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/library/voice_library/voice_library.h"
#include "kivo-base/http_client.h"

namespace kivo::app::vocarium {

inline constexpr std::string_view kImportManifestOffline = "VOCARIUM_IMPORT_MANIFEST_OFFLINE";
inline constexpr std::string_view kImportManifestInvalid = "VOCARIUM_IMPORT_MANIFEST_INVALID";
inline constexpr std::string_view kImportNotFound = "VOCARIUM_IMPORT_NOT_FOUND";
inline constexpr std::string_view kImportNotReady = "VOCARIUM_IMPORT_NOT_READY";
inline constexpr std::string_view kImportRestricted = "VOCARIUM_IMPORT_RESTRICTED";
inline constexpr std::string_view kImportUpdateRequired = "VOCARIUM_IMPORT_UPDATE_REQUIRED";
inline constexpr std::string_view kImportRateLimited = "VOCARIUM_IMPORT_RATE_LIMITED";

inline constexpr std::uint64_t kManifestBodyLimit = 131'072;
inline constexpr std::uint64_t kMaxArtifactBytes = 2'147'483'648;
inline constexpr std::uint64_t kMaxModelEntryBytes = kVoiceModelFileLimitBytes;
inline constexpr std::uint64_t kMaxIndexEntryBytes = 1'073'741'824;
inline constexpr std::string_view kLocalInspectorVersion = "kivo-live-local-zip-v1";

struct ImportSource {
  std::string provider;
  std::string repository;
  std::string revision;
  std::string page_url;
  std::string canonical_url;
};
struct ImportArtifact {
  std::string url;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
};
struct ImportArchiveEntry {
  std::string path;
  std::uint64_t size_bytes = 0;
};
struct ImportArchive {
  std::string format;
  std::optional<ImportArchiveEntry> model;
  std::optional<ImportArchiveEntry> index;
};
struct ImportCompatibility {
  std::string target;
  std::string profile;
  std::string inspector_version;
  std::string evidence_state;
};
struct ImportManifest {
  std::uint8_t schema_version = 0;
  std::string manifest_id;
  std::string catalog_id;
  std::string model_slug;
  std::string suggested_name;
  ImportSource source;
  ImportArtifact artifact;
  ImportArchive archive;
  ImportCompatibility compatibility;
};

// The hosts the rules compare with; empty hosts let no address pass.
struct ImportHosts {
  std::string site_host;  // the outside catalogue site (page addresses)
  std::string hub_host;   // the model hub (canonical and artifact addresses)
};

using CatalogItemId = std::array<std::uint8_t, 16>;

// Reads the document strictly (objects only); none on any fault.
std::optional<ImportManifest> read_import_manifest(std::string_view bytes);
bool validate_import_manifest(const ImportManifest& manifest, const CatalogItemId& expected, const ImportHosts& hosts);

bool is_hub_repository_id(std::string_view text);
bool is_catalogue_page_address(std::string_view text, std::string_view site_host);
bool is_hub_artifact_url(const ImportManifest& manifest, std::string_view hub_host);
bool is_hub_canonical_url(const ImportManifest& manifest, std::string_view hub_host);
// 1 to 1,024 bytes, relative, no backslash, NUL or control character, no empty, "." or ".."
// segment and no ":" in a segment. Extraction applies it to every name inside an archive.
bool is_safe_archive_entry_path(std::string_view path);
// A safe path ending with `extension` (ASCII case ignored).
bool is_archive_entry_path_with_extension(std::string_view path, std::string_view extension);

// The lower-case hyphenated text of a UUID.
std::string uuid_hyphenated(const CatalogItemId& id);

struct ManifestNetwork {
  std::string catalog_host;  // empty: nothing is requested (kImportManifestOffline)
  ImportHosts hosts;
  base::HttpClientOptions http{};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{12'000};
};

std::expected<ImportManifest, std::string_view> fetch_vocarium_import_manifest(const ManifestNetwork& network,
                                                                               const CatalogItemId& catalog_id);

}  // namespace kivo::app::vocarium
