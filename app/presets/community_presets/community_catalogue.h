#pragma once
// The read side of the maker's community preset catalogue: the public record formats, the guarded
// fetch of one catalogue object, the narrowing of public object paths to URLs on the catalogue
// origin, the check of a resolver record against the request and this build, the reconciliation
// of a document's public provenance with the record, and the copy name offered for a taken name.
//
//   auto url = resolve_public_object_url(origin, "/public/catalogue/v1/resolvers/abc.json",
//                                        "/public/catalogue/v1/resolvers/");
//   auto body = fetch_catalogue_json(client, *url, 16384, std::nullopt, clock);
//   if (!body) reply(body.error().state, body.error().reason_code);   // offline, catalogue_unreachable
//
// Every failure is a CatalogueFailure: an install state and a lower snake-case reason code. Nothing
// here keeps state or writes a file. The fetch blocks its thread (a blocking-pool job); the rest
// are plain functions for any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "kivo-base/clock.h"
#include "kivo-base/http_client.h"
#include "kivo-base/json_record.h"
#include "kivo-base/url.h"
#include "kivo-dsp/preset_document.h"

namespace kivo::app {

// The states of a community preset install, in wire order.
enum class CommunityInstallState : std::uint8_t {
  release_not_ready,
  ready_create,
  ready_update,
  already_installed,
  local_newer,
  content_conflict,
  restore_required,
  incompatible_version,
  unsupported_effect,
  suspended,
  not_found,
  offline,
  hash_mismatch,
  invalid_artifact,
  cancelled,
  installed,
};

// The wire string: "release_not_ready", "ready_create", ...
std::string_view community_install_state_text(CommunityInstallState state);

struct CatalogueFailure {
  CommunityInstallState state = CommunityInstallState::invalid_artifact;
  std::string reason_code;

  friend bool operator==(const CatalogueFailure&, const CatalogueFailure&) = default;
};

// ---- public records (unknown keys refused; the array form accepted)

struct CommunityPublicCreatorV1 {
  std::optional<std::string> handle;
  bool anonymized = false;
};

struct CommunityPublicCompatibilityV1 {
  std::string minimumAppVersion;
  std::vector<std::string> requiredEffects;
  std::vector<std::string> requiredCapabilities;
  std::string cpuTier;
};

enum class CommunityProvenanceType : std::uint8_t { original, remix };

struct CommunityPublicProvenanceV1 {
  CommunityProvenanceType type = CommunityProvenanceType::original;
  std::optional<std::string> sourcePublicId;
};

struct CommunityPublicArtifactV1 {
  std::string path;
  std::string exactByteSha256;
  std::uint64_t sizeBytes = 0;
};

struct CommunityPublicResolverV1 {
  std::uint32_t schemaVersion = 0;
  std::string publicId;
  std::uint32_t revision = 0;
  std::string title;
  CommunityPublicCreatorV1 creator;
  CommunityPublicCompatibilityV1 compatibility;
  CommunityPublicProvenanceV1 provenance;
  std::string rightsPolicyVersion;
  CommunityPublicArtifactV1 artifact;
};

// ---- the community reference

struct CommunityReference {
  std::string catalogue_id;
  std::uint32_t revision = 0;
};

enum class CommunityReferenceFault : std::uint8_t { invalid_catalogue_id, invalid_revision };

// 3 to 128 bytes of ASCII letters, digits, ".", "_" and "-", first and last a letter or digit.
bool is_community_public_id(std::string_view id);
std::expected<CommunityReference, CommunityReferenceFault> parse_community_reference(std::string_view id,
                                                                                      std::uint32_t revision);

// ---- paths, fetches and records

inline constexpr std::string_view kResolverPrefix = "/public/catalogue/v1/resolvers/";
inline constexpr std::string_view kRevisionPrefix = "/public/revisions/";
inline constexpr std::uint64_t kCatalogueFetchLimit = 16'384;

// The object `path` (which must start with `required_prefix`, end in ".json", hold no ".." nor
// backslash, be at most 256 bytes, and under /public/revisions/ name a UUID) joined onto `origin`,
// whose origin it must keep.
std::expected<base::Url, CatalogueFailure> resolve_public_object_url(const base::Url& origin, std::string_view path,
                                                                     std::string_view required_prefix);

// A GET of `url` (Accept application/json, no content coding); 2xx with the checked headers and a
// body of 1 to `limit` bytes (and exactly `expected_length` when given), read in chunks with a stall
// limit of 5 seconds measured on `clock`. `request` carries the caller's time-outs.
std::expected<std::string, CatalogueFailure> fetch_catalogue_json(const base::HttpClient& client,
                                                                  const base::Url& url, std::uint64_t limit,
                                                                  std::optional<std::uint64_t> expected_length,
                                                                  const base::Clock& clock,
                                                                  const base::HttpRequest& request_settings = {});

struct CommunityRecordCandidate {
  std::string publicId;
  std::string title;
  std::optional<std::string> creatorHandle;
  std::string minimumAppVersion;
  std::vector<std::string> requiredEffects;
  std::vector<std::string> requiredCapabilities;
  std::string artifactLocation;  // absolute URL text
  std::string exactByteSha256;
  std::uint64_t sizeBytes = 0;
  std::uint32_t revision = 0;
  std::optional<std::string> sourcePublicId;
  bool isRemix = false;
};

struct CheckedCommunityRecord {
  std::string public_id;
  std::string title;
  std::string minimum_app_version;
  std::vector<std::string> required_effects;
  std::vector<std::string> required_capabilities;  // always empty once checked
  base::Url artifact_url;
  std::string artifact_sha256;
  std::optional<std::string> creator_handle;
  std::optional<std::string> provenance_source;
  std::uint64_t artifact_size = 0;
  std::uint32_t revision = 0;
  bool is_remix = false;
};

std::expected<CheckedCommunityRecord, CatalogueFailure> validate_resolver_record(
    std::string_view catalogue_id, std::uint32_t revision, std::string_view app_version,
    CommunityRecordCandidate candidate, const std::vector<std::string>& allowed_hosts);

std::expected<dsp::DspPresetPublicProvenance, CatalogueFailure> reconcile_public_provenance(
    const std::optional<dsp::DspPresetPublicProvenance>& section, const CheckedCommunityRecord& record);

// A name no preset of the library uses: "<name> Copy", "<name> Copy 2" … "<name> Copy 999" (each at
// most 80 bytes), else "Voice Copy <uuid>".
std::string unique_copy_name(const DspPresetDirs& preset_folders, std::string_view name);

}  // namespace kivo::app

namespace kivo::base::json {

template <>
struct EnumTraits<app::CommunityProvenanceType> {
  static constexpr std::array<std::string_view, 2> kNames{"original", "remix"};
};

#define KIVO_STRICT_RECORD(Type)                                                                          \
  template <>                                                                                             \
  struct RecordTraits<app::Type> {                                                                        \
    static constexpr std::string_view kName = #Type;                                                      \
    static constexpr RecordOptions kOptions{.unknown_fields = UnknownFields::kRefuse, .accept_array_form = true}; \
    static const FieldTable<app::Type>& fields();                                                         \
  };
KIVO_STRICT_RECORD(CommunityPublicCreatorV1)
KIVO_STRICT_RECORD(CommunityPublicCompatibilityV1)
KIVO_STRICT_RECORD(CommunityPublicProvenanceV1)
KIVO_STRICT_RECORD(CommunityPublicArtifactV1)
KIVO_STRICT_RECORD(CommunityPublicResolverV1)
#undef KIVO_STRICT_RECORD

}  // namespace kivo::base::json
