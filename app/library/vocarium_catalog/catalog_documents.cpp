/*
 * Turns untrusted bytes into checked catalogue records and writes the few texts that go back out.
 * Field tables drive one strict reader, whose records then pass through rule checks that stop at
 * the first failure. A snapshot is accepted only when the digest of its rebuilt item text equals
 * its revision, so reader, writer and item rules must change together. The text normaliser serves
 * the item check as well as the search, and the cursor and refresh state are small documents of
 * the same strict kind.
 */
#include "app/library/vocarium_catalog/catalog_documents.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "kivo-base/base64.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "kivo-base/url.h"
#include "kivo-base/uuid.h"

namespace kivo::base::json {

namespace vocarium_records {
inline constexpr RecordOptions kStrict{UnknownFields::kRefuse, true};
}

// Generates the reader's traits for one record. The field list expands inside the struct, which is
// why it can name members through `R`, and the table is built once, on first use. Field order
// counts: an array of values is matched by position, so swapping two fields changes which array
// documents are accepted and what they mean.
#define KIVO_VOCARIUM_RECORD(Type, ...)                                          \
  template <>                                                                   \
  struct RecordTraits<kivo::app::vocarium::Type> {                              \
    using R = kivo::app::vocarium::Type;                                        \
    static constexpr std::string_view kName = #Type;                            \
    static constexpr RecordOptions kOptions = vocarium_records::kStrict;        \
    static const FieldTable<R>& fields() {                                      \
      static const FieldTable<R> table{__VA_ARGS__};                            \
      return table;                                                             \
    }                                                                           \
  };

KIVO_VOCARIUM_RECORD(CatalogCreator, field("name", &R::name), field("slug", &R::slug))
KIVO_VOCARIUM_RECORD(CatalogFramework, field("family", &R::family), field("version", &R::version))
KIVO_VOCARIUM_RECORD(CatalogLicense, field("label", &R::label), field("url", &R::url))
KIVO_VOCARIUM_RECORD(CatalogImportStatus, field("state", &R::state), field("reasonCode", &R::reason_code))
KIVO_VOCARIUM_RECORD(CatalogSnapshotItem, field("catalogId", &R::catalog_id), field("slug", &R::slug),
                     field("suggestedName", &R::suggested_name), field("creator", &R::creator),
                     field("framework", &R::framework), field("languages", &R::languages),
                     field("license", &R::license), field("pageUrl", &R::page_url),
                     field("import", &R::import_status), field("searchText", &R::search_text))
KIVO_VOCARIUM_RECORD(CatalogSnapshot, field("schemaVersion", &R::schema_version), field("revision", &R::revision),
                     field("generatedAt", &R::generated_at), field("itemCount", &R::item_count),
                     field("items", &R::items))
KIVO_VOCARIUM_RECORD(CatalogLatestSnapshot, field("revision", &R::revision), field("path", &R::path),
                     field("sha256", &R::sha256), field("sizeBytes", &R::size_bytes),
                     field("itemCount", &R::item_count))
KIVO_VOCARIUM_RECORD(CatalogLatest, field("schemaVersion", &R::schema_version),
                     field("generatedAt", &R::generated_at), field("minClientVersion", &R::min_client_version),
                     field("snapshot", &R::snapshot))
KIVO_VOCARIUM_RECORD(RefreshState, field("nextCheckAt", &R::next_check_at))
KIVO_VOCARIUM_RECORD(LocalCursor, field("v", &R::v), field("revision", &R::revision), field("query", &R::query),
                     field("offset", &R::offset))

#undef KIVO_VOCARIUM_RECORD

}  // namespace kivo::base::json

namespace kivo::app::vocarium {
namespace {

namespace json = base::json;
using std::chrono::seconds;

// Parsing refuses repeated keys first, because after a lenient parse the record reader could no
// longer tell that a key came twice. Both kinds of failure become an empty result, leaving the
// code to the caller: a snapshot answers kCatalogIncompatible, a cursor kCatalogInvalidRequest.
template <class R>
std::optional<R> read_strict(std::string_view bytes) {
  auto value = json::parse(bytes, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!value) return std::nullopt;
  auto record = json::read_record<R>(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool clean(std::string_view text, std::size_t limit) { return base::unicode::is_clean_display_text(text, limit); }

// Tolerates a local clock that runs a little behind. With now at 12:00:00, a document stamped
// 12:05:00 passes and one stamped 12:05:01 is refused.
bool not_in_future(std::chrono::system_clock::time_point at, const CatalogCheckContext& context) {
  return at <= context.now + seconds(kFutureSkewSeconds);
}

constexpr std::array<std::string_view, 7> kReasons{"not_inspected",     "inspection_stale",  "unsupported_version",
                                                   "ambiguous_package", "source_unavailable", "restricted",
                                                   "temporarily_unavailable"};

bool is_reason(std::string_view reason) { return std::ranges::find(kReasons, reason) != kReasons.end(); }

// Keeps state, reason and framework version consistent. "ready" needs version "v2" and no reason,
// "check_required" needs one of its two inspection reasons, and "unavailable" needs some reason
// from kReasons. So "ready" with version "unknown" is refused, as is "unavailable" with a null
// reason.
bool import_status_ok(const CatalogImportStatus& status, const CatalogFramework& framework) {
  if (status.reason_code && !is_reason(*status.reason_code)) return false;
  if (status.state == "ready") return !status.reason_code && framework.version == "v2";
  if (status.state == "check_required") {
    return status.reason_code && (*status.reason_code == "not_inspected" || *status.reason_code == "inspection_stale");
  }
  if (status.state == "unavailable") return status.reason_code.has_value();
  return false;
}

// Judges one item on its own; duplicates between items are not looked for. A single false here
// makes parse_catalog_snapshot refuse the whole document, so tightening a rule can turn away a
// snapshot that was accepted before.
bool item_ok(const CatalogSnapshotItem& item, const CatalogCheckContext& context) {
  if (!base::is_uuid_text(item.catalog_id)) return false;
  if (!clean(item.slug, 200) || !clean(item.suggested_name, 160)) return false;
  if (!clean(item.creator.name, 160) || !clean(item.creator.slug, 160)) return false;
  if (item.framework.family != "rvc" || (item.framework.version != "v2" && item.framework.version != "unknown")) {
    return false;
  }
  if (item.languages.empty() || item.languages.size() > 4) return false;
  for (const auto& language : item.languages) {
    if (!clean(language, 80)) return false;
  }
  // The licence address must be null even though the record has a field for it. The key itself
  // still has to be there for the strict reader, and the digest text writes it as null.
  if (!clean(item.license.label, 120) || item.license.url) return false;
  // A build without the site host keeps the items and drops their page addresses (below).
  if (!context.site_host.empty() && !is_catalogue_page_url(item.page_url, context.site_host)) return false;
  // The stored search text must already be in normal form: "deep voice 2" passes, "Deep Voice 2"
  // does not. A normalised query can therefore be compared with it directly, and a change to
  // normalize_catalog_text can make existing snapshots fail here.
  if (!clean(item.search_text, 2000) || normalize_catalog_text(item.search_text) != item.search_text) return false;
  return import_status_ok(item.import_status, item.framework);
}

void write_optional(json::TextWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Dropping the fraction makes 12:00:00.2 and 12:00:00.9 equal, so the refresh treats two snapshots
// from the same second as equally old. A result of 0 does not tell an unreadable text from the
// epoch itself.
std::int64_t catalog_time_to_unix(std::string_view text) {
  auto parsed = base::parse_rfc3339(text);
  if (!parsed) return 0;
  return std::chrono::duration_cast<seconds>(parsed->time_since_epoch()).count();
}

bool is_catalogue_page_url(std::string_view text, std::string_view site_host) {
  if (site_host.empty()) return false;
  auto url = base::parse_url(text);
  if (!url || url->scheme != "https" || !url->username.empty() || url->password || url->port) return false;
  return url->host == site_host || url->host == "www." + std::string(site_host);
}

// This text is hashed and compared with the published revision, so each byte counts. Reordering
// keys, skipping a null or changing the layout would give another digest, and snapshots made to
// the present form would be refused.
std::string catalog_items_digest_text(const std::vector<CatalogSnapshotItem>& items) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_array();
  for (const auto& item : items) {
    out.begin_object();
    out.key("catalogId");
    out.string(item.catalog_id);
    out.key("slug");
    out.string(item.slug);
    out.key("suggestedName");
    out.string(item.suggested_name);
    out.key("creator");
    out.begin_object();
    out.key("name");
    out.string(item.creator.name);
    out.key("slug");
    out.string(item.creator.slug);
    out.end_object();
    out.key("framework");
    out.begin_object();
    out.key("family");
    out.string(item.framework.family);
    out.key("version");
    out.string(item.framework.version);
    out.end_object();
    out.key("languages");
    out.begin_array();
    for (const auto& language : item.languages) out.string(language);
    out.end_array();
    out.key("license");
    out.begin_object();
    out.key("label");
    out.string(item.license.label);
    out.key("url");
    write_optional(out, item.license.url);
    out.end_object();
    out.key("pageUrl");
    out.string(item.page_url);
    out.key("import");
    out.begin_object();
    out.key("state");
    out.string(item.import_status.state);
    out.key("reasonCode");
    write_optional(out, item.import_status.reason_code);
    out.end_object();
    out.key("searchText");
    out.string(item.search_text);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

std::expected<CatalogSnapshot, std::string_view> parse_catalog_snapshot(std::string_view bytes,
                                                                        const CatalogCheckContext& context) {
  const auto refuse = std::unexpected(kCatalogIncompatible);
  // The size is tested before parsing, so an oversized document costs no parsing work or memory.
  if (bytes.size() > kMaxSnapshotBytes) return refuse;
  auto snapshot = read_strict<CatalogSnapshot>(bytes);
  if (!snapshot) return refuse;
  auto generated = base::parse_rfc3339(snapshot->generated_at);
  if (!generated) return refuse;
  if (snapshot->schema_version != 1 || !is_hex64(snapshot->revision)) return refuse;
  if (!not_in_future(*generated, context)) return refuse;
  // The declared count must match the items really read; the limit then holds for both numbers.
  if (snapshot->item_count != snapshot->items.size() || snapshot->item_count > kMaxSnapshotItems) return refuse;
  for (const auto& item : snapshot->items) {
    if (!item_ok(item, context)) return refuse;
  }
  // The digest covers the items rebuilt from the records, not the received bytes. Whitespace in
  // the document therefore does not matter, while a change to an item's value does.
  const std::string digest_text = catalog_items_digest_text(snapshot->items);
  if (base::sha256_hex(base::sha256(digest_text)) != snapshot->revision) return refuse;
  // Page addresses are part of the digest text, so they may be cleared only after the revision has
  // been compared. Without a site host nothing vouches for them, and the items stay usable with an
  // empty address.
  if (context.site_host.empty()) {
    for (auto& item : snapshot->items) item.page_url.clear();
  }
  return std::move(*snapshot);
}

std::optional<std::array<std::uint64_t, 3>> parse_catalog_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index == 3) return std::nullopt;
    // std::from_chars takes no leading plus, so one is dropped here. "+1" reads as 1, whereas
    // "++1" still holds a plus and fails the digit test, as does a part left empty.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // A part too large for 64 bits reports an error here and gives no version, rather than a
    // wrapped number.
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[index]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return parts;
}

std::expected<void, std::string_view> check_catalog_latest(const CatalogLatest& latest,
                                                           const CatalogCheckContext& context) {
  const auto refuse = std::unexpected(kCatalogIncompatible);
  auto generated = base::parse_rfc3339(latest.generated_at);
  if (!generated) return refuse;
  if (latest.schema_version != 1) return refuse;
  if (!not_in_future(*generated, context)) return refuse;
  auto own = parse_catalog_version(kCatalogClientVersion);
  auto minimum = parse_catalog_version(latest.min_client_version);
  // Arrays compare part by part as numbers: a minimum of 1.10.0 refuses client 1.4.0 because 10 is
  // greater than 4, where a text comparison would have let it through. An unreadable version on
  // either side refuses too.
  if (!own || !minimum || *own < *minimum) return refuse;
  const auto& snapshot = latest.snapshot;
  if (!is_hex64(snapshot.revision) || !is_hex64(snapshot.sha256)) return refuse;
  // The path must be the one derived from the revision, which was just shown to be 64 hex
  // characters. The pointer therefore cannot steer the second request to another folder or host.
  if (snapshot.path != "snapshots/" + snapshot.revision + ".json") return refuse;
  if (snapshot.size_bytes < 1 || snapshot.size_bytes > kMaxSnapshotBytes) return refuse;
  if (snapshot.item_count > kMaxSnapshotItems) return refuse;
  return {};
}

std::expected<CatalogLatest, std::string_view> parse_catalog_latest(std::string_view bytes,
                                                                    const CatalogCheckContext& context) {
  auto latest = read_strict<CatalogLatest>(bytes);
  if (!latest) return std::unexpected(kCatalogIncompatible);
  if (auto checked = check_catalog_latest(*latest, context); !checked) return std::unexpected(checked.error());
  return std::move(*latest);
}

std::optional<RefreshState> parse_refresh_state(std::string_view bytes) { return read_strict<RefreshState>(bytes); }

// The key must stay the same as in the RefreshState field table, or parse_refresh_state refuses
// the file written here.
std::string write_refresh_state_text(const RefreshState& state) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("nextCheckAt");
  out.unsigned_integer(state.next_check_at);
  out.end_object();
  return out.take();
}

// The text holds the revision and query next to the offset, so a reader can tell which snapshot
// and search the position belongs to. Keys must match the LocalCursor table for decode_cursor to
// accept them.
std::string encode_cursor(const LocalCursor& cursor) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("v");
  out.unsigned_integer(cursor.v);
  out.key("revision");
  out.string(cursor.revision);
  out.key("query");
  out.string(cursor.query);
  out.key("offset");
  out.unsigned_integer(cursor.offset);
  out.end_object();
  return base::base64url_encode(out.text());
}

// Checks form only. Length is limited on the encoded text before decoding, and the version,
// revision, query and offset come back as read, so judging them is left to the caller.
std::expected<LocalCursor, std::string_view> decode_cursor(std::string_view text) {
  if (text.empty() || text.size() > kMaxCursorBytes) return std::unexpected(kCatalogInvalidRequest);
  auto bytes = base::base64url_decode(text);
  if (!bytes) return std::unexpected(kCatalogInvalidRequest);
  auto cursor = read_strict<LocalCursor>(*bytes);
  if (!cursor) return std::unexpected(kCatalogInvalidRequest);
  return std::move(*cursor);
}

std::string normalize_catalog_text(std::string_view text) {
  // One byte of 0x80 or above sends the whole text down the Unicode path. Both paths must give the
  // same result for ASCII characters, since a query and an item's search text may take different
  // ones.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII alone: the same walk without the Unicode tables.
    std::string out;
    out.reserve(text.size());
    // Starting as if after a separator keeps leading ones out. In " Deep--Voice!! 2 " the first
    // space writes nothing, "--" and "!! " write one space each, and the last space is written and
    // then popped, giving "deep voice 2".
    bool after_separator = true;
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
        after_separator = false;
      } else if (!after_separator) {
        out.push_back(' ');
        after_separator = true;
      }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  // Lower-casing comes first because it can change the byte length; the offsets below index
  // `lowered`, not `text`.
  const std::string lowered = base::unicode::to_lower_full(text);
  std::string out;
  out.reserve(lowered.size());
  bool after_separator = true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
  const auto length = static_cast<std::int32_t>(lowered.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // Moves `at` past one code point and sets `c` negative for ill-formed bytes, which then count
    // as a separator. The bytes from `start` to `at` are the whole character, so it is copied
    // without being encoded again.
    U8_NEXT(bytes, at, length, c);
    const bool keep = c >= 0 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 (c >= 0x80 && (base::unicode::is_alphabetic(static_cast<char32_t>(c)) ||
                                                base::unicode::is_numeric(static_cast<char32_t>(c)))));
    if (keep) {
      out.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
      after_separator = false;
    } else if (!after_separator) {
      out.push_back(' ');
      after_separator = true;
    }
  }
  return std::string(base::unicode::trim_white_space(out));
}

std::string catalog_sort_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace kivo::app::vocarium
