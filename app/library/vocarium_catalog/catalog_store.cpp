/*
 * Answers a catalogue search with one page of JSON, taken from a snapshot held in memory. A search
 * checks its request, takes the store's lock, loads the newest valid snapshot on first use, asks
 * the network for a newer one when the refresh file says it is time, then matches, sorts and cuts
 * out the page. The lock is held from the load to the finished text, because the matches point
 * into the snapshot's items and a refresh replaces that snapshot. A page's cursor ties the next
 * request to the same revision and query.
 */
#include "app/library/vocarium_catalog/catalog_store.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/unicode.h"

// The distance between these two addresses is the length of the embedded snapshot, so no
// terminating zero is needed.
extern "C" const char kivo_vocarium_snapshot_begin[];
extern "C" const char kivo_vocarium_snapshot_end[];

namespace kivo::app::vocarium {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

const base::Clock& clock_of(const CatalogNetwork& network) {
  return network.clock != nullptr ? *network.clock : base::real_clock();
}

// Accepts the prefix, 64 hex digits and the suffix, with nothing before or after. `digits` points
// into `name`, so the caller must keep that text alive while it uses them.
bool stored_snapshot_name(std::string_view name, std::string_view& digits) {
  constexpr std::string_view kPrefix = "snapshot-";
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != kPrefix.size() + 64 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  digits = name.substr(kPrefix.size(), 64);
  return is_hex64(digits);
}

// Under the lock: the first-use load.
void load_store(CatalogStore& store, const CatalogSearchSettings& settings, const fs::path& folder,
                const CatalogCheckContext& context) {
  // The built-in snapshot goes through the same checks as a stored one. If it fails them the build
  // itself is broken, so this throws instead of returning a code.
  auto builtin = parse_catalog_snapshot(settings.builtin_snapshot, context);
  if (!builtin) throw std::logic_error("bundled Vocarium catalog must be valid");
  std::optional<CatalogSnapshot> best;
  std::int64_t best_time = 0;
  const auto consider = [&](CatalogSnapshot candidate) {
    const std::int64_t time = catalog_time_to_unix(candidate.generated_at);
    // An equal time replaces the current best. The built-in snapshot is offered last, so it wins a
    // tie against a stored one.
    if (best && time < best_time) return;
    best_time = time;
    best = std::move(candidate);
  };
  std::error_code error;
  // A missing or unreadable folder sets `error` and ends the loop without throwing; the built-in
  // snapshot is still offered afterwards, so the store is never left empty.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (auto stored = load_stored_snapshot(*it, context)) consider(std::move(*stored));
  }
  consider(std::move(*builtin));
  store.snapshot = std::move(best);
}

// A missing, oversized or unreadable state file means a refresh is due.
bool refresh_due(const fs::path& folder, std::uint64_t now) {
  auto bytes = base::read_file_capped(folder / "refresh-state.json", 1'048'576);
  if (!bytes) return true;
  auto state = parse_refresh_state(*bytes);
  if (!state) return true;
  // The next check must lie ahead, but by no more than one day. With now = 1,000,000, a next check
  // at 1,086,400 is waited for, while 1,086,401 counts as due, so a clock that was once set far
  // ahead cannot block refreshes for long. Testing `>` first keeps the unsigned subtraction from
  // wrapping.
  return !(state->next_check_at > now && state->next_check_at - now <= kRefreshIntervalAfterSuccess);
}

// True when each space-separated word of `q` occurs somewhere in `text`, in any order and also
// inside longer words: "alto warm" is found in "warm altos". Empty words are passed over, so an
// empty `q` matches.
bool words_inside(std::string_view q, std::string_view text) {
  std::size_t start = 0;
  while (start <= q.size()) {
    const std::size_t space = q.find(' ', start);
    const std::string_view word = q.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!word.empty() && text.find(word) == std::string_view::npos) return false;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return true;
}

void write_item(json::TextWriter& out, const CatalogSnapshotItem& item) {
  // An absent value is written as null, so the key is present in every item.
  const auto optional = [&out](const std::optional<std::string>& value) {
    if (value) {
      out.string(*value);
    } else {
      out.null();
    }
  };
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
  optional(item.license.url);
  out.end_object();
  out.key("pageUrl");
  out.string(item.page_url);
  out.key("import");
  out.begin_object();
  out.key("state");
  out.string(item.import_status.state);
  out.key("reasonCode");
  optional(item.import_status.reason_code);
  out.end_object();
  out.end_object();
}

}  // namespace

CatalogStore& vocarium_catalog_store() {
  static CatalogStore store;
  return store;
}

std::string_view builtin_catalog_snapshot() {
  return {kivo_vocarium_snapshot_begin, static_cast<std::size_t>(kivo_vocarium_snapshot_end - kivo_vocarium_snapshot_begin)};
}

std::optional<fs::path> vocarium_catalog_dir(const platform::Paths& paths) {
  auto data = paths.roaming_data_dir();
  if (!data) return std::nullopt;
  return *data / "vocarium-catalog" / "v1";
}

// The cheap tests come first: name, then size, then reading and parsing. The revision inside must
// equal the digits in the name, so a renamed file is not used.
std::optional<CatalogSnapshot> load_stored_snapshot(const fs::directory_entry& entry, const CatalogCheckContext& context) {
  std::string_view digits;
  const std::string name = entry.path().filename().string();
  if (!stored_snapshot_name(name, digits)) return std::nullopt;
  std::error_code error;
  const auto size = entry.file_size(error);
  if (error || size > kMaxSnapshotBytes) return std::nullopt;
  auto bytes = base::read_file_capped(entry.path(), kMaxSnapshotBytes);
  if (!bytes) return std::nullopt;
  auto snapshot = parse_catalog_snapshot(*bytes, context);
  if (!snapshot || snapshot->revision != digits) return std::nullopt;
  return std::move(*snapshot);
}

// `q` must already be normalised; the names are normalised here. The tests run from best to worst
// and the first hit decides: for "alto", the name "alto" gives 0, "alto warm" gives 1 and "warm
// alto" gives 2.
std::optional<int> match_catalog_item(const CatalogSnapshotItem& item, std::string_view q) {
  if (q.empty()) return 0;
  const std::string name = normalize_catalog_text(item.suggested_name);
  if (name == q) return 0;
  if (name.starts_with(q)) return 1;
  if (words_inside(q, name)) return 2;
  if (normalize_catalog_text(item.creator.name).starts_with(q)) return 3;
  if (words_inside(q, item.search_text)) return 4;
  return std::nullopt;
}

std::expected<std::string, std::string_view> search_vocarium_catalog(CatalogStore& store,
                                                                     const CatalogSearchSettings& settings,
                                                                     const std::optional<fs::path>& folder,
                                                                     const CatalogSearchRequest& request) {
  // The request is checked before the lock is taken, so a malformed one does not wait behind a
  // running refresh. The length limit applies to the normalised query and counts Unicode scalars,
  // not bytes.
  const std::string q = normalize_catalog_text(request.query.value_or(""));
  if (base::unicode::scalar_count(q) > kMaxQueryScalars) return std::unexpected(kCatalogInvalidRequest);
  if (request.cursor && (request.cursor->empty() || request.cursor->size() > kMaxCursorBytes)) {
    return std::unexpected(kCatalogInvalidRequest);
  }
  if (request.limit && (*request.limit == 0 || *request.limit > kDefaultPageSize)) {
    return std::unexpected(kCatalogInvalidRequest);
  }
  if (!folder) return std::unexpected(kCatalogUnavailable);

  std::lock_guard guard(store.lock);
  const base::Clock& clock = clock_of(settings.network);
  const CatalogCheckContext context{.site_host = settings.network.site_host, .now = clock.now_wall()};
  if (!store.snapshot) load_store(store, settings, *folder, context);
  // Without the catalogue host nothing is fetched and no refresh is recorded; with no saved items
  // either there is no search in this build.
  const bool has_host = catalog_base_address(settings.network.catalog_host).has_value();
  if (!has_host && store.snapshot->items.empty()) return std::unexpected(kCatalogUnavailable);
  // The refresh runs under the lock, so other searches wait for its network requests. A failure is
  // recorded too, with the shorter interval, and the snapshot in use stays; otherwise each search
  // would try the host again.
  if (has_host && refresh_due(*folder, catalog_unix_now(clock))) {
    auto outcome = refresh_catalog_snapshot(settings.network, *folder, store.snapshot->revision,
                                            catalog_time_to_unix(store.snapshot->generated_at));
    write_refresh_state(*folder,
                        outcome.kind == RefreshOutcome::Kind::kFailed ? kRefreshIntervalAfterFailure
                                                                      : kRefreshIntervalAfterSuccess,
                        clock);
    if (outcome.kind == RefreshOutcome::Kind::kReplaced) store.snapshot = std::move(outcome.snapshot);
  }
  // Bound after the refresh, because a replacement would change the object under an earlier
  // reference's feet.
  const CatalogSnapshot& snapshot = *store.snapshot;

  std::uint64_t offset = 0;
  if (request.cursor) {
    auto cursor = decode_cursor(*request.cursor);
    // An offset makes sense only in the list it was made from. After a refresh to another
    // revision, or with a different query, the old cursor is refused instead of skipping or
    // repeating items.
    if (!cursor || cursor->v != 1 || cursor->revision != snapshot.revision || cursor->query != q ||
        cursor->offset > kMaxCursorOffset) {
      return std::unexpected(kCatalogInvalidRequest);
    }
    offset = cursor->offset;
  }

  struct Match {
    int tier;
    const CatalogSnapshotItem* item;
    std::string lower_name;
  };
  std::vector<Match> matches;
  for (const auto& item : snapshot.items) {
    if (auto tier = match_catalog_item(item, q)) matches.push_back(Match{*tier, &item, {}});
  }
  // An empty query keeps the snapshot's own order. Otherwise the lowered names are computed once
  // per match, not in each comparison, and the catalogue id settles equal names so that pages keep
  // a fixed order.
  if (!q.empty()) {
    for (auto& match : matches) match.lower_name = catalog_sort_lower(match.item->suggested_name);
    std::ranges::stable_sort(matches, [](const Match& a, const Match& b) {
      if (a.tier != b.tier) return a.tier < b.tier;
      if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
      return a.item->catalog_id < b.item->catalog_id;
    });
  }

  const std::uint64_t total = matches.size();
  const std::uint64_t limit = request.limit.value_or(kDefaultPageSize);
  // With 75 matches and a limit of 30, offset 30 gives 30 items and next = 60; offset 60 gives 15
  // and next = 75, which ends the list. An offset past the end gives an empty page, and the test
  // keeps `total - offset` from wrapping.
  const std::uint64_t count = offset >= total ? 0 : std::min(limit, total - offset);
  const std::uint64_t next = offset + count;

  auto generated = base::parse_rfc3339(snapshot.generated_at);
  if (!generated) return std::unexpected(kCatalogIncompatible);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall() - *generated).count();
  // A snapshot dated ahead of the clock counts as age 0.
  const std::uint64_t cache_age = age > 0 ? static_cast<std::uint64_t>(age) : 0;

  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(1);
  out.key("items");
  out.begin_array();
  for (std::uint64_t i = offset; i < next; ++i) write_item(out, *matches[i].item);
  out.end_array();
  out.key("nextCursor");
  if (next < total) {
    // The cursor holds the normalised query, so a next request spelled differently still fits if
    // it normalises to the same text.
    out.string(encode_cursor(LocalCursor{.v = 1, .revision = snapshot.revision, .query = q, .offset = next}));
  } else {
    out.null();
  }
  out.key("stale");
  // Without a catalogue host nothing newer could be fetched, so the snapshot is not reported as
  // stale however old it is.
  out.boolean(has_host && cache_age > kStaleAfterSeconds);
  out.key("cacheAgeSeconds");
  out.unsigned_integer(cache_age);
  out.end_object();
  return out.take();
}

}  // namespace kivo::app::vocarium
