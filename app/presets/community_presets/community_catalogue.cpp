/*
 * Turns data from the community catalogue into values the installer can use, and stops at the
 * first check that fails with a state and a reason code. A path is narrowed to a URL on the
 * catalogue origin, the URL is fetched under a size limit, and the fields of the resolver record,
 * gathered in a candidate, are checked against the request and the running version. The checked
 * record is then the authority when a document's own provenance is reconciled. The functions share
 * no mutable state, so the caller must keep this order itself.
 */
#include "app/presets/community_presets/community_catalogue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/presets/preset_library/preset_commands.h"
#include "kivo-base/semver.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::base::json {

// The strings are the JSON keys as they appear on the wire. Unknown keys are refused for these
// records, so a key the catalogue adds must be listed here before records that carry it will
// parse.
const FieldTable<app::CommunityPublicCreatorV1>& RecordTraits<app::CommunityPublicCreatorV1>::fields() {
  using R = app::CommunityPublicCreatorV1;
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together. Later calls return the same table, so the reference stays
  // good until static destruction.
  static const FieldTable<R> table{field("handle", &R::handle), field("anonymized", &R::anonymized)};
  return table;
}

const FieldTable<app::CommunityPublicCompatibilityV1>& RecordTraits<app::CommunityPublicCompatibilityV1>::fields() {
  using R = app::CommunityPublicCompatibilityV1;
  static const FieldTable<R> table{field("minimumAppVersion", &R::minimumAppVersion),
                                   field("requiredEffects", &R::requiredEffects),
                                   field("requiredCapabilities", &R::requiredCapabilities),
                                   field("cpuTier", &R::cpuTier)};
  return table;
}

const FieldTable<app::CommunityPublicProvenanceV1>& RecordTraits<app::CommunityPublicProvenanceV1>::fields() {
  using R = app::CommunityPublicProvenanceV1;
  // The table reads the two fields independently. Whether a source id may stand beside the type is
  // decided later, by the remix check in validate_resolver_record.
  static const FieldTable<R> table{field("type", &R::type), field("sourcePublicId", &R::sourcePublicId)};
  return table;
}

const FieldTable<app::CommunityPublicArtifactV1>& RecordTraits<app::CommunityPublicArtifactV1>::fields() {
  using R = app::CommunityPublicArtifactV1;
  static const FieldTable<R> table{field("path", &R::path), field("exactByteSha256", &R::exactByteSha256),
                                   field("sizeBytes", &R::sizeBytes)};
  return table;
}

const FieldTable<app::CommunityPublicResolverV1>& RecordTraits<app::CommunityPublicResolverV1>::fields() {
  using R = app::CommunityPublicResolverV1;
  // The creator, compatibility, provenance and artifact members are records themselves, read
  // through their own tables above.
  static const FieldTable<R> table{field("schemaVersion", &R::schemaVersion),
                                   field("publicId", &R::publicId),
                                   field("revision", &R::revision),
                                   field("title", &R::title),
                                   field("creator", &R::creator),
                                   field("compatibility", &R::compatibility),
                                   field("provenance", &R::provenance),
                                   field("rightsPolicyVersion", &R::rightsPolicyVersion),
                                   field("artifact", &R::artifact)};
  return table;
}

}  // namespace kivo::base::json

namespace kivo::app {
namespace {

using State = CommunityInstallState;

CatalogueFailure failure(State state, std::string_view reason) { return {state, std::string(reason)}; }
std::unexpected<CatalogueFailure> refuse(State state, std::string_view reason) {
  return std::unexpected(failure(state, reason));
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a platform with signed char would see each byte of a non-ASCII character
    // as negative, and so below 0x20. With it, "é" (C3 A9) passes both tests.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_trimmed(std::string_view text) { return base::unicode::trim_white_space(text) == text; }

bool title_ok(std::string_view title) {
  // The limit counts bytes, not characters: 60 two-byte characters already fill the 120. The trim
  // check refuses a title with outer white space instead of repairing it, so an accepted title is
  // kept exactly as published.
  return !title.empty() && title.size() <= 120 && !has_control_character(title) && is_trimmed(title);
}

bool handle_ok(std::string_view handle) {
  return !handle.empty() && handle.size() <= 64 && std::ranges::all_of(handle, [](char c) {
           return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
         });
}

bool list_entry_ok(std::string_view entry) {
  // Applied to both effect ids and capability names. It checks only the form; whether an effect is
  // known is asked separately in validate_resolver_record.
  return !entry.empty() && entry.size() <= 64 && !has_control_character(entry) && is_trimmed(entry);
}

// Visible ASCII and tabs.
bool is_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Strips spaces and tabs only, the blanks allowed around header values. Text made up entirely of
// blanks comes back empty.
std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first, so texts of different length fail without a scan. Only A to Z
  // are folded; other bytes must match exactly, whatever the locale.
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::uint64_t> read_content_length(std::string_view value) {
  // std::from_chars does not accept a leading plus, so one is dropped here: "+12" reads as 12,
  // while "++12" fails the digit test on the next line.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The digits are already checked, so what remains to catch is overflow: 18446744073709551616,
  // one above the 64-bit maximum, gives no value instead of a wrapped one.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

// The header checks of a 2xx reply; none when they pass.
std::optional<CatalogueFailure> check_headers(const base::HttpStreamHead& head, std::uint64_t limit,
                                              std::optional<std::uint64_t> expected_length) {
  const auto content_type = head.header("Content-Type");
  if (!content_type || !is_header_text(*content_type)) {
    return failure(State::invalid_artifact, "unexpected_content_type");
  }
  // Parameters after the semicolon are cut off: "application/json ; charset=utf-8" leaves
  // "application/json " and the trim removes the last blank. With no semicolon, find returns npos
  // and substr takes the whole value.
  const std::string_view media = trim_ascii(std::string_view(*content_type).substr(0, content_type->find(';')));
  if (media != "application/json") return failure(State::invalid_artifact, "unexpected_content_type");
  if (const auto coding = head.header("Content-Encoding"); coding && is_header_text(*coding)) {
    if (!equal_ignoring_ascii_case(*coding, "identity")) {
      return failure(State::invalid_artifact, "encoded_response_not_allowed");
    }
  }
  // A reply without this header passes, because fetch_catalogue_json counts the body itself. When
  // the header is present it can refuse the reply before any of the body is stored.
  if (const auto length_text = head.header("Content-Length")) {
    const auto length = is_header_text(*length_text) ? read_content_length(*length_text) : std::nullopt;
    if (!length || *length < 1 || *length > limit || (expected_length && *length != *expected_length)) {
      return failure(State::invalid_artifact, "invalid_content_length");
    }
  }
  return std::nullopt;
}

std::optional<CatalogueFailure> status_failure(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 404) return failure(State::not_found, "revision_not_found");
  if (status == 410) return failure(State::suspended, "revision_suspended");
  // These statuses may clear up by themselves, so they are reported as offline and not as a bad
  // artifact. Others, such as 403 or a redirect that reaches this point, fall through to
  // unexpected_catalogue_response.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return failure(State::offline, "catalogue_temporarily_unavailable");
  }
  return failure(State::invalid_artifact, "unexpected_catalogue_response");
}

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_on_boundary(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut would split a character, so it moves back. For "aé" (61 C3 A9) and 2 bytes, text[2] is A9,
  // the cut moves to 1 and "a" remains.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string_view community_install_state_text(CommunityInstallState state) {
  // Indexed by the enumerator's value, so the order must match CommunityInstallState exactly:
  // not_found is 10 and kNames[10] is "not_found". A new state needs its name at the same position
  // and a larger array, or the lookup reads past the end.
  static constexpr std::array<std::string_view, 16> kNames{
      "release_not_ready", "ready_create",         "ready_update",       "already_installed",
      "local_newer",       "content_conflict",     "restore_required",   "incompatible_version",
      "unsupported_effect", "suspended",           "not_found",          "offline",
      "hash_mismatch",     "invalid_artifact",     "cancelled",          "installed"};
  return kNames[static_cast<std::size_t>(state)];
}

bool is_community_public_id(std::string_view id) {
  // The length test must come first: front() and back() are undefined on an empty view.
  if (id.size() < 3 || id.size() > 128) return false;
  if (!is_ascii_alnum(id.front()) || !is_ascii_alnum(id.back())) return false;
  return std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::expected<CommunityReference, CommunityReferenceFault> parse_community_reference(std::string_view id,
                                                                                      std::uint32_t revision) {
  if (!is_community_public_id(id)) return std::unexpected(CommunityReferenceFault::invalid_catalogue_id);
  // Revisions count from 1. Zero is also the default value of the revision fields, so a revision
  // that was never filled in is refused here.
  if (revision == 0) return std::unexpected(CommunityReferenceFault::invalid_revision);
  return CommunityReference{std::string(id), revision};
}

std::expected<base::Url, CatalogueFailure> resolve_public_object_url(const base::Url& origin, std::string_view path,
                                                                     std::string_view required_prefix) {
  constexpr std::string_view kInvalid = "invalid_public_object_path";
  constexpr std::string_view kSuffix = ".json";
  // The size test makes sure prefix and suffix do not overlap, which keeps the length computed for
  // the middle part below from wrapping around.
  if (!path.starts_with(required_prefix) || !path.ends_with(kSuffix) || path.size() < required_prefix.size() + kSuffix.size()) {
    return refuse(State::invalid_artifact, kInvalid);
  }
  // Any ".." is refused, even inside a name such as "a..b.json", so joining cannot climb out of
  // the required prefix. The backslash is refused because URL parsers may treat it as a slash.
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return refuse(State::invalid_artifact, kInvalid);
  }
  if (path.size() > 256) return refuse(State::invalid_artifact, kInvalid);
  if (required_prefix == kRevisionPrefix) {
    const std::string_view middle =
        path.substr(required_prefix.size(), path.size() - required_prefix.size() - kSuffix.size());
    if (middle.find('/') != std::string_view::npos || !base::is_uuid_text(middle)) {
      return refuse(State::invalid_artifact, kInvalid);
    }
  }
  auto joined = base::join_url(origin, path);
  if (!joined) return refuse(State::invalid_artifact, kInvalid);
  // Checks the result of the join and not just the text that went in. Under a required prefix of
  // "/", a path like "//other/x.json" would name another host by the URL rules, and this
  // comparison stops it.
  if (joined->scheme != origin.scheme || joined->host != origin.host || joined->port != origin.port) {
    return refuse(State::invalid_artifact, "public_object_origin_mismatch");
  }
  return std::move(*joined);
}

std::expected<std::string, CatalogueFailure> fetch_catalogue_json(const base::HttpClient& client, const base::Url& url,
                                                                  std::uint64_t limit,
                                                                  std::optional<std::uint64_t> expected_length,
                                                                  const base::Clock& clock,
                                                                  const base::HttpRequest& request_settings) {
  // The caller's settings are copied for their time-outs. Method, URL and headers are then
  // overwritten, so headers set by the caller are not sent.
  base::HttpRequest request = request_settings;
  request.method = "GET";
  request.url = url.serialize();
  request.headers = {{"Accept", "application/json"}, {"Accept-Encoding", "identity"}};

  std::string body;
  // Reserves for the expected size, but no more than the limit, so a large expected length cannot
  // ask for more memory than the body may use.
  body.reserve(static_cast<std::size_t>(expected_length ? std::min(*expected_length, limit) : limit));
  bool head_seen = false;
  std::optional<CatalogueFailure> ended;
  base::HttpStreamHandlers handlers{
      .on_head =
          [&](const base::HttpStreamHead& head) {
            // Set before the status is judged: it records that the catalogue answered at all,
            // which later separates catalogue_unreachable from response_interrupted.
            head_seen = true;
            ended = status_failure(head.status);
            if (!ended) ended = check_headers(head, limit, expected_length);
            return ended ? base::StreamStep::kEnd : base::StreamStep::kGoOn;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // The body never exceeds the limit, so this subtraction cannot wrap, and it avoids the
            // overflow that adding the two sizes could bring. With a limit of 10 and 7 bytes held,
            // a chunk of 4 is refused whole and one of 3 is appended.
            if (chunk.size() > limit - body.size()) {
              ended = failure(State::invalid_artifact, "response_too_large");
              return base::StreamStep::kEnd;
            }
            body.append(chunk);
            return base::StreamStep::kGoOn;
          },
      .stall_limit = std::chrono::seconds(5),
      .clock = &clock,
  };
  auto done = client.stream(request, handlers);
  // Must come before the transfer result is looked at. A handler that returned kEnd has stored the
  // exact reason, which would otherwise be lost behind whatever the client reports for a transfer
  // stopped early.
  if (ended) return std::unexpected(std::move(*ended));
  if (!done) {
    // libcurl refuses a head whose Content-Length is no number (a negative one) before handing it
    // over: the catalogue did answer, with a length this fetch does not accept.
    if (!head_seen && done.error().message.find("Content-Length") != std::string::npos) {
      return refuse(State::invalid_artifact, "invalid_content_length");
    }
    if (!head_seen) return refuse(State::offline, "catalogue_unreachable");
    // The stall is recognised by the client's message text. If that wording changes, stalls are
    // reported as response_interrupted.
    if (done.error().kind == base::HttpError::Kind::kTimeout && done.error().message == "the transfer stalled") {
      return refuse(State::offline, "response_timeout");
    }
    return refuse(State::offline, "response_interrupted");
  }
  // The final count covers replies that sent no Content-Length. An empty body is refused even when
  // no length is expected; with 300 expected, 299 received is a mismatch.
  if (body.empty() || (expected_length && body.size() != *expected_length)) {
    return refuse(State::invalid_artifact, "response_size_mismatch");
  }
  return body;
}

std::expected<CheckedCommunityRecord, CatalogueFailure> validate_resolver_record(
    std::string_view catalogue_id, std::uint32_t revision, std::string_view app_version,
    CommunityRecordCandidate candidate, const std::vector<std::string>& allowed_hosts) {
  constexpr std::string_view kMetadata = "invalid_public_metadata";
  // Checks the request itself before the record, so a malformed id or revision 0 cannot pass
  // merely because the candidate carries the same value.
  if (!parse_community_reference(catalogue_id, revision)) {
    return refuse(State::invalid_artifact, "resolver_identity_mismatch");
  }
  if (candidate.publicId != catalogue_id) return refuse(State::invalid_artifact, "resolver_identity_mismatch");
  // The right preset at another revision is reported as not_found, unlike a wrong id, which makes
  // the whole record invalid.
  if (candidate.revision != revision) return refuse(State::not_found, "requested_revision_not_current");
  if (!title_ok(candidate.title)) return refuse(State::invalid_artifact, kMetadata);
  if (candidate.creatorHandle && !handle_ok(*candidate.creatorHandle)) return refuse(State::invalid_artifact, kMetadata);
  if (candidate.requiredEffects.size() > 32 || candidate.requiredCapabilities.size() > 32) {
    return refuse(State::invalid_artifact, kMetadata);
  }
  if (!std::ranges::all_of(candidate.requiredEffects, list_entry_ok) ||
      !std::ranges::all_of(candidate.requiredCapabilities, list_entry_ok)) {
    return refuse(State::invalid_artifact, kMetadata);
  }
  // Source and remix flag must agree. With a source, its id must be well formed and the flag set;
  // without one, the flag must be clear. A remix that names no source is therefore refused, and so
  // is an original that names one.
  if (candidate.sourcePublicId ? !(is_community_public_id(*candidate.sourcePublicId) && candidate.isRemix)
                               : candidate.isRemix) {
    return refuse(State::invalid_artifact, kMetadata);
  }
  // This build accepts no required capability, so one entry is enough to refuse. That is why the
  // checked record can return an empty list below.
  if (!candidate.requiredCapabilities.empty()) return refuse(State::unsupported_effect, "unsupported_effect");
  if (!std::ranges::all_of(candidate.requiredEffects, [](const std::string& id) { return dsp::is_known_effect_type(id); })) {
    return refuse(State::unsupported_effect, "unsupported_effect");
  }
  const auto current = base::parse_semantic_version(app_version);
  if (!current) return refuse(State::invalid_artifact, "invalid_current_app_version");
  const auto minimum = base::parse_semantic_version(candidate.minimumAppVersion);
  if (!minimum) return refuse(State::invalid_artifact, "invalid_minimum_app_version");
  // Only a minimum above the running version refuses: 1.4.0 fails on 1.3.9, and an equal version
  // passes.
  if (base::compare_versions(*minimum, *current) > 0) return refuse(State::incompatible_version, "minimum_app_version");
  if (candidate.sizeBytes < 1 || candidate.sizeBytes > 32'768) return refuse(State::invalid_artifact, "invalid_artifact_size");
  // 64 digits are the 32 bytes of a SHA-256. Only lower case is accepted, so the text has a single
  // spelling and can be compared as a plain string.
  if (candidate.exactByteSha256.size() != 64 || !std::ranges::all_of(candidate.exactByteSha256, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return refuse(State::invalid_artifact, "invalid_artifact_hash");
  }
  auto url = base::parse_url(candidate.artifactLocation);
  if (!url || !url->special || url->host.empty()) return refuse(State::invalid_artifact, "invalid_artifact_url");
  // Hosts must match in full, ignoring ASCII case: allowing "example.org" does not allow
  // "cdn.example.org". With an empty list no artifact is accepted.
  const bool host_allowed = std::ranges::any_of(allowed_hosts, [&](const std::string& host) {
    return equal_ignoring_ascii_case(host, url->host);
  });
  // The parser drops the scheme's default port, so an absent port also stands for ":443".
  if (url->scheme != "https" || !url->username.empty() || url->password || url->port || url->fragment || !host_allowed) {
    return refuse(State::invalid_artifact, "artifact_origin_not_allowed");
  }
  // The candidate was taken by value, so its strings are moved out once no check needs them any
  // more. Designated initialisers must stay in the order in which the struct declares its members.
  return CheckedCommunityRecord{
      .public_id = std::move(candidate.publicId),
      .title = std::move(candidate.title),
      .minimum_app_version = std::move(candidate.minimumAppVersion),
      .required_effects = std::move(candidate.requiredEffects),
      .required_capabilities = {},
      .artifact_url = std::move(*url),
      .artifact_sha256 = std::move(candidate.exactByteSha256),
      .creator_handle = std::move(candidate.creatorHandle),
      .provenance_source = std::move(candidate.sourcePublicId),
      .artifact_size = candidate.sizeBytes,
      .revision = candidate.revision,
      .is_remix = candidate.isRemix,
  };
}

std::expected<dsp::DspPresetPublicProvenance, CatalogueFailure> reconcile_public_provenance(
    const std::optional<dsp::DspPresetPublicProvenance>& section, const CheckedCommunityRecord& record) {
  if (section) {
    // Both id and revision must match for the section to describe this very record. A section
    // without a revision counts as describing something else.
    const bool this_revision = section->community_preset_id == record.public_id && section->community_revision &&
                               *section->community_revision == record.revision;
    bool consistent = false;
    if (this_revision) {
      // The handle is compared only when the record has one, but the source must always match,
      // including both being absent.
      consistent = (!record.creator_handle || section->creator_handle == *record.creator_handle) &&
                   section->forked_from == record.provenance_source;
    } else {
      // A section about another preset is accepted only if it names no preset, or if the record is
      // a remix of exactly that one. If the record is "b.1", remixed from "a.1", a section naming
      // "a.1" passes and one naming "c.1" is refused.
      consistent = section->community_preset_id.empty() ||
                   (record.is_remix && record.provenance_source == section->community_preset_id);
    }
    if (!consistent) return refuse(State::invalid_artifact, "artifact_provenance_mismatch");
  }
  // Built from the record alone. The section serves only for the check above, and a document
  // without one gets the same result.
  return dsp::DspPresetPublicProvenance{
      .creator_handle = record.creator_handle.value_or(std::string()),
      .community_preset_id = record.public_id,
      .community_revision = record.revision,
      .forked_from = record.provenance_source,
  };
}

std::string unique_copy_name(const DspPresetDirs& preset_folders, std::string_view name) {
  constexpr std::size_t kMaxName = 80;
  const std::string_view base = base::unicode::trim_white_space(name);
  for (int number = 1; number <= 999; ++number) {
    const std::string suffix = number == 1 ? std::string(" Copy") : fmt::format(" Copy {}", number);
    // The stem gives way so that the suffix stays whole within 80 bytes: " Copy" leaves 75 for the
    // stem, " Copy 2" leaves 73 and " Copy 999" leaves 71.
    const std::size_t room = suffix.size() > kMaxName ? 0 : kMaxName - suffix.size();
    std::string_view stem = base;
    // Trimmed again because the cut may fall just after a space, which would leave two blanks
    // before "Copy".
    if (stem.size() > room) stem = base::unicode::trim_white_space(cut_on_boundary(stem, room));
    std::string candidate = std::string(stem) + suffix;
    if (!find_preset_by_name(preset_folders, candidate)) return candidate;
  }
  // Reached only when all 999 candidates are taken. This name is not looked up in the library; it
  // relies on the random UUID being unique.
  return "Voice Copy " + base::uuid_v4();
}

}  // namespace kivo::app
