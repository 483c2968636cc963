/*
 * Turns the manifest bytes of a catalogue item into a checked ImportManifest, or into one error
 * code. The field tables at the top drive the strict JSON read, and a set of small predicates then
 * tests single values. validate_import_manifest joins those predicates into one yes or no,
 * comparing the manifest with the requested id and the configured hosts.
 * fetch_vocarium_import_manifest runs the whole path: it builds the address, follows redirects
 * itself under one deadline, collects a bounded body, then reads and validates it. Nothing is
 * shared between calls except the constant field tables.
 */
#include "app/library/vocarium_import/import_manifest.h"

#include <algorithm>

#include "app/inference/model_downloader/model_downloader.h"
#include "app/library/vocarium_catalog/catalog_documents.h"
#include "app/library/vocarium_catalog/catalog_refresh.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/unicode.h"
#include "kivo-base/url.h"
#include "kivo-base/uuid.h"

namespace kivo::base::json {

namespace vocarium_manifest_records {
// Shared by all the manifest records, so a field missing from a table below makes a document that
// carries it unreadable; a new manifest field needs its table entry first.
inline constexpr RecordOptions kObjectsOnly{UnknownFields::kRefuse, false};
}

// Writes the RecordTraits specialisation for one manifest struct. The alias R lets the field lists
// name members briefly, and the table is a function-local static, built on first use and then
// reused. The text ends with its own semicolon, so the uses below take none.
#define KIVO_MANIFEST_RECORD(Type, ...)                                               \
  template <>                                                                        \
  struct RecordTraits<kivo::app::vocarium::Type> {                                   \
    using R = kivo::app::vocarium::Type;                                             \
    static constexpr std::string_view kName = #Type;                                 \
    static constexpr RecordOptions kOptions = vocarium_manifest_records::kObjectsOnly; \
    static const FieldTable<R>& fields() {                                           \
      static const FieldTable<R> table{__VA_ARGS__};                                 \
      return table;                                                                  \
    }                                                                                \
  };

// Nested structs come before the structs that hold them, so each specialisation is declared before
// an outer table can need it.
KIVO_MANIFEST_RECORD(ImportSource, field("provider", &R::provider), field("repository", &R::repository),
                     field("revision", &R::revision), field("pageUrl", &R::page_url),
                     field("canonicalUrl", &R::canonical_url))
KIVO_MANIFEST_RECORD(ImportArtifact, field("url", &R::url), field("mediaType", &R::media_type),
                     field("sizeBytes", &R::size_bytes), field("sha256", &R::sha256))
KIVO_MANIFEST_RECORD(ImportArchiveEntry, field("path", &R::path), field("sizeBytes", &R::size_bytes))
KIVO_MANIFEST_RECORD(ImportArchive, field("format", &R::format), field("model", &R::model), field("index", &R::index))
KIVO_MANIFEST_RECORD(ImportCompatibility, field("target", &R::target), field("profile", &R::profile),
                     field("inspectorVersion", &R::inspector_version), field("evidenceState", &R::evidence_state))
KIVO_MANIFEST_RECORD(ImportManifest, field("schemaVersion", &R::schema_version), field("manifestId", &R::manifest_id),
                     field("catalogId", &R::catalog_id), field("modelSlug", &R::model_slug),
                     field("suggestedName", &R::suggested_name), field("source", &R::source),
                     field("artifact", &R::artifact), field("archive", &R::archive),
                     field("compatibility", &R::compatibility))

#undef KIVO_MANIFEST_RECORD

}  // namespace kivo::base::json

namespace kivo::app::vocarium {
namespace {

namespace json = base::json;

// An empty text passes, so callers must check the length as well.
bool lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Plain ASCII ranges keep the answer independent of the locale; a slash, a percent sign or a
// question mark fails.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// An absent entry fails, so a caller for whom the entry is optional has to test for absence first.
// The size limit is inclusive and a size of zero fails.
bool entry_ok(const std::optional<ImportArchiveEntry>& entry, std::string_view extension, std::uint64_t max_size) {
  return entry && entry->size_bytes >= 1 && entry->size_bytes <= max_size &&
         is_archive_entry_path_with_extension(entry->path, extension);
}

// The evidence state decides which facts must be there. "verified" needs the artifact hash and a
// model entry, and checks an index if one is named. "local_inspection" is the reverse: hash, model
// and index must all be absent, and the inspector version must match exactly, so a manifest cannot
// mix half-given facts with that state. Any other state fails.
bool evidence_ok(const ImportManifest& m) {
  if (m.compatibility.evidence_state == "verified") {
    if (!m.artifact.sha256 || !is_hex64(*m.artifact.sha256)) return false;
    if (!entry_ok(m.archive.model, ".pth", kMaxModelEntryBytes)) return false;
    return !m.archive.index || entry_ok(m.archive.index, ".index", kMaxIndexEntryBytes);
  }
  if (m.compatibility.evidence_state == "local_inspection") {
    return !m.artifact.sha256 && !m.archive.model && !m.archive.index &&
           m.compatibility.inspector_version == kLocalInspectorVersion;
  }
  return false;
}

// Whether a control character (U+0000..U+001F, U+007F..U+009F) occurs in the UTF-8 text.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are two bytes in UTF-8, 0xC2 followed by 0x80..0x9F. U+0085 is C2 85 and is
    // caught; U+00A9 is C2 A9 and passes. The bound on i keeps a final 0xC2 from reading past the
    // end.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ImportManifest> read_import_manifest(std::string_view bytes) {
  // A repeated key fails the parse, so no choice between two values for one field is ever made.
  auto value = json::parse(bytes, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!value) return std::nullopt;
  auto manifest = json::read_record<ImportManifest>(*value);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Needs exactly one slash with 1 to 96 permitted characters on either side: "a/b" passes, "a",
// "a/" and "a/b/c" fail.
bool is_hub_repository_id(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view owner = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  const auto part_ok = [](std::string_view part) {
    return !part.empty() && part.size() <= 96 && std::ranges::all_of(part, name_char);
  };
  return part_ok(owner) && part_ok(name);
}

bool is_catalogue_page_address(std::string_view text, std::string_view site_host) {
  if (site_host.empty()) return false;
  auto url = base::parse_url(text);
  if (!url || url->scheme != "https" || !url->username.empty() || url->password || url->port || url->fragment) {
    return false;
  }
  return url->host == site_host || url->host == "www." + std::string(site_host);
}

// Compares whole text, not parsed parts, so a trailing slash or a difference in case fails.
bool is_hub_canonical_url(const ImportManifest& manifest, std::string_view hub_host) {
  if (hub_host.empty()) return false;
  return manifest.source.canonical_url == "https://" + std::string(hub_host) + "/" + manifest.source.repository;
}

bool is_hub_artifact_url(const ImportManifest& manifest, std::string_view hub_host) {
  if (hub_host.empty()) return false;
  auto url = base::parse_url(manifest.artifact.url);
  if (!url || url->scheme != "https" || url->host != hub_host || !url->username.empty() || url->password ||
      url->port || url->query || url->fragment) {
    return false;
  }
  // Ties the download to the repository and revision the manifest states. For repository "a/b" the
  // path must begin "/a/b/resolve/", then the revision and a slash; a branch name in place of the
  // revision fails.
  const std::string prefix = "/" + manifest.source.repository + "/resolve/" + manifest.source.revision + "/";
  // The strict size comparison demands at least one character after the prefix.
  return url->path.size() > prefix.size() && url->path.starts_with(prefix);
}

bool is_safe_archive_entry_path(std::string_view path) {
  if (path.empty() || path.size() > 1'024 || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  if (has_control(path)) return false;
  // Directory entries end in a slash, so "models/" is judged as "models"; without this its last
  // segment would be empty and fail.
  std::string_view trimmed = path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = trimmed.find('/', start);
    const std::string_view segment =
        trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Runs on each segment in turn: "a/../b" stops at the second, and "a//b" stops at the empty
    // one. Refusing ":" keeps out Windows drive prefixes and alternate stream names.
    if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool is_archive_entry_path_with_extension(std::string_view path, std::string_view extension) {
  // The size test must precede the subtraction below, which would wrap around for a path shorter
  // than the extension.
  if (!is_safe_archive_entry_path(path) || path.size() < extension.size()) return false;
  // The tail comes from the untrimmed path, so the directory name "x.pth/" fails for ".pth" while
  // "x.PTH" passes.
  const std::string_view tail = path.substr(path.size() - extension.size());
  return std::ranges::equal(tail, extension, [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// All tests must hold, and a failure does not say which one broke. The tests are pure, so their
// order does not change the result.
bool validate_import_manifest(const ImportManifest& m, const CatalogItemId& expected, const ImportHosts& hosts) {
  const bool evidence = evidence_ok(m);
  if (m.schema_version != 3) return false;
  if (!base::is_uuid_text(m.manifest_id)) return false;
  auto catalog = base::parse_uuid_text(m.catalog_id);
  // Compares the parsed bytes, so a different spelling of the same UUID still matches, while a
  // manifest for another item is refused.
  if (!catalog || *catalog != expected) return false;
  if (!base::unicode::is_clean_display_text(m.model_slug, 200)) return false;
  if (!base::unicode::is_clean_display_text(m.suggested_name, 160)) return false;
  if (m.source.provider != "hugging_face") return false;
  if (!is_hub_repository_id(m.source.repository)) return false;
  // The length range also shuts out the empty text that lower_hex would accept.
  if (m.source.revision.size() < 40 || m.source.revision.size() > 64 || !lower_hex(m.source.revision)) return false;
  if (!is_catalogue_page_address(m.source.page_url, hosts.site_host)) return false;
  if (!is_hub_canonical_url(m, hosts.hub_host)) return false;
  if (m.artifact.media_type != "application/zip") return false;
  if (m.artifact.size_bytes < 1 || m.artifact.size_bytes > kMaxArtifactBytes) return false;
  if (!is_hub_artifact_url(m, hosts.hub_host)) return false;
  if (m.archive.format != "zip" || !evidence) return false;
  // For "local_inspection" the inspector version is already fixed by evidence_ok; for "verified"
  // this is its one check.
  return m.compatibility.target == "kivo-live" && m.compatibility.profile == "rvc-v2-pth-to-onnx-v1" &&
         base::unicode::is_clean_display_text(m.compatibility.inspector_version, 80);
}

std::string uuid_hyphenated(const CatalogItemId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives digit groups of 8, 4, 4, 4 and 12, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

// Blocks until a manifest passes validation or one code is settled. Transport failures, an
// unusable host, bad redirects and a spent deadline give kImportManifestOffline; a wrong type, an
// oversized body or a failed check gives kImportManifestInvalid; some HTTP statuses have their own
// codes.
std::expected<ImportManifest, std::string_view> fetch_vocarium_import_manifest(const ManifestNetwork& network,
                                                                               const CatalogItemId& catalog_id) {
  auto base_text = catalog_base_address(network.catalog_host);
  if (!base_text) return std::unexpected(kImportManifestOffline);
  auto base_url = base::parse_url(*base_text);
  // The parsed host must equal the configured text, so a setting that parses to some other host
  // sends no request.
  if (!base_url || base_url->host != network.catalog_host) return std::unexpected(kImportManifestOffline);
  // The id is written afresh from its bytes, so just hex digits and hyphens from it enter the
  // path.
  auto address = base::join_url(*base_url, "catalog/kivo-daze/v1/imports/" + uuid_hyphenated(catalog_id) + ".json");
  if (!address) return std::unexpected(kImportManifestInvalid);

  base::HttpClientOptions options = network.http;
  options.user_agent = std::string(kCatalogUserAgent);
  const base::HttpClient client(options);
  // One deadline covers all hops, on the steady clock so that changes to the system time do not
  // move it. With the default 12 s, a first hop of 9 s leaves 3 s for the next, and its connect
  // timeout drops from 5 s to 3 s.
  const auto deadline = std::chrono::steady_clock::now() + network.total_timeout;
  std::string url = address->serialize();
  constexpr int kMaxRedirects = 10;
  // Hop 0 is the first request, so at most 11 are sent: the original and ten redirects.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(kImportManifestOffline);
    enum class Stop : std::uint8_t { kNone, kRedirect, kStatus, kInvalid, kTooLarge };
    // The callbacks note here why they ended the transfer, since several different reasons end it
    // through the same kEnd.
    Stop stop = Stop::kNone;
    std::optional<std::string> next;
    std::string_view status_code = kImportManifestOffline;
    std::string body;
    base::HttpRequest request{.url = url, .connect_timeout = std::min(network.connect_timeout, left), .timeout = left};
    auto done = client.stream(
        request,
        {.on_head =
             [&](const base::HttpStreamHead& head) {
               // Other 3xx answers, such as 304, fall through to the status branch and end as
               // offline.
               if (head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 ||
                   head.status == 308) {
                 stop = Stop::kRedirect;
                 // Without a Location header, next stays empty and the hop is refused after the
                 // stream ends.
                 if (auto location = head.header("Location")) next = redirect_target(url, *location, true);
                 return base::StreamStep::kEnd;
               }
               if (head.status < 200 || head.status > 299) {
                 stop = Stop::kStatus;
                 switch (head.status) {
                   case 404: status_code = kImportNotFound; break;
                   case 409: status_code = kImportNotReady; break;
                   case 410: status_code = kImportRestricted; break;
                   case 426: status_code = kImportUpdateRequired; break;
                   case 429: status_code = kImportRateLimited; break;
                   default: status_code = kImportManifestOffline; break;
                 }
                 return base::StreamStep::kEnd;
               }
               auto type = head.header("Content-Type");
               bool type_ok = type.has_value() && std::ranges::all_of(*type, [](char c) {
                 return c == '\t' || (c >= 0x20 && c <= 0x7e);
               });
               if (type_ok) {
                 std::string lower = *type;
                 std::ranges::transform(lower, lower.begin(), [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                 });
                 // A prefix test, so parameters such as "; charset=utf-8" may follow the type.
                 type_ok = lower.size() >= 16 && lower.starts_with("application/json");
               }
               if (!type_ok) {
                 stop = Stop::kInvalid;
                 return base::StreamStep::kEnd;
               }
               // Refuses early on the declared length. A response that declares none goes on, and
               // on_chunk still enforces the limit.
               if (head.content_length && *head.content_length > kManifestBodyLimit) {
                 stop = Stop::kTooLarge;
                 return base::StreamStep::kEnd;
               }
               return base::StreamStep::kGoOn;
             },
         .on_chunk =
             [&](std::string_view chunk) {
               // The body never exceeds the limit, so the subtraction cannot wrap. With 131,000
               // bytes held, 72 more fit and a chunk of 73 is refused whole.
               if (chunk.size() > kManifestBodyLimit - body.size()) {
                 stop = Stop::kTooLarge;
                 return base::StreamStep::kEnd;
               }
               body.append(chunk);
               return base::StreamStep::kGoOn;
             }});
    // The recorded reasons are tested before the stream's own result, so the specific code wins
    // whatever stream reports for a transfer ended from a callback.
    if (stop == Stop::kInvalid || stop == Stop::kTooLarge) return std::unexpected(kImportManifestInvalid);
    if (stop == Stop::kStatus) return std::unexpected(status_code);
    if (!done) return std::unexpected(kImportManifestOffline);
    if (stop == Stop::kRedirect) {
      // Only https redirects are followed: a manifest that came over plain text could be anyone's.
      if (!next || !next->starts_with("https://")) return std::unexpected(kImportManifestOffline);
      // The next hop requests this address and also resolves its own Location against it.
      url = *next;
      continue;
    }
    auto manifest = read_import_manifest(body);
    if (!manifest || !validate_import_manifest(*manifest, catalog_id, network.hosts)) {
      return std::unexpected(kImportManifestInvalid);
    }
    return std::move(*manifest);
  }
  // Reached when the eleventh response is yet another redirect.
  return std::unexpected(kImportManifestOffline);
}

}  // namespace kivo::app::vocarium
