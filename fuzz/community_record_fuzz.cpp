// The community catalogue's install records on arbitrary bytes (at most the catalogue fetch
// limit), read as an install reads a resolver record: the strict record, the artifact address
// resolved against the catalogue's origin, and the record's checks; and the catalogue reference of
// an open request.
//
// Contracts checked:
//  - an accepted record's artifact address keeps the catalogue's origin and lies under the
//    revisions prefix;
//  - a refused record has a reason.

#include <string>
#include <string_view>
#include <vector>

#include "app/presets/community_presets/community_catalogue.h"
#include "fuzz_target.h"
#include "kivo-base/json.h"
#include "kivo-base/url.h"

namespace {

namespace app = kivo::app;
using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > app::kCatalogueFetchLimit) return 0;
  const std::string_view text = kivo::fuzz::as_text(data, size);
  app::parse_community_reference(text.substr(0, 200), static_cast<std::uint32_t>(size));
  app::is_community_public_id(text);

  const auto parsed = kivo::base::json::Value::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;
  const auto resolver = kivo::base::json::read_record<app::CommunityPublicResolverV1>(parsed);
  if (!resolver) return 0;
  static const auto origin = kivo::base::parse_url("https://community.example");
  check(origin.has_value(), "the origin reads");
  const auto artifact = app::resolve_public_object_url(*origin, resolver->artifact.path, app::kRevisionPrefix);
  if (!artifact) {
    check(!artifact.error().reason_code.empty(), "a refused address has a reason");
    return 0;
  }
  check(artifact->host == origin->host && artifact->scheme == origin->scheme, "the artifact keeps the origin");
  check(artifact->path.starts_with(app::kRevisionPrefix), "the artifact lies under the revisions prefix");
  app::CommunityRecordCandidate candidate{
      .publicId = resolver->publicId,
      .title = resolver->title,
      .creatorHandle = resolver->creator.handle,
      .minimumAppVersion = resolver->compatibility.minimumAppVersion,
      .requiredEffects = resolver->compatibility.requiredEffects,
      .requiredCapabilities = resolver->compatibility.requiredCapabilities,
      .artifactLocation = artifact->serialize(),
      .exactByteSha256 = resolver->artifact.exactByteSha256,
      .sizeBytes = resolver->artifact.sizeBytes,
      .revision = resolver->revision,
      .sourcePublicId = resolver->provenance.sourcePublicId,
      .isRemix = resolver->provenance.type == app::CommunityProvenanceType::remix,
  };
  const auto record = app::validate_resolver_record(resolver->publicId, resolver->revision, "1.4.0",
                                                    std::move(candidate), std::vector<std::string>{"community.example"});
  if (!record) check(!record.error().reason_code.empty(), "a refused record has a reason");
  return 0;
}
