// The outside catalogue: its documents, the snapshot refresh against a stand-in catalogue host on
// 127.0.0.1, the store's load and refresh decisions on a manual clock, and the search.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/library/vocarium_catalog/catalog_documents.h"
#include "app/library/vocarium_catalog/catalog_refresh.h"
#include "app/library/vocarium_catalog/catalog_store.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/base64.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/sha256.h"

namespace kivo::app::vocarium_catalog_test {
namespace {

namespace fs = std::filesystem;
using namespace kivo::app::vocarium;
using namespace std::chrono_literals;
using base::json::quote;
using base::json::Value;

// Page addresses in a snapshot have to be on this host or on its www form. The catalogue itself is
// fetched from another host, cdn.test.
constexpr std::string_view kSite = "web.test";
// 2026-12-18T12:00:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'595'200));

// Times are given as offsets from kNow, negative for the past: at(-60s) is 11:59:00 on that day.
// Without millis the fraction is left out, so a row can insert one of its own.
std::string at(std::chrono::seconds offset, bool millis = true) {
  return base::format_rfc3339(kNow + offset, millis ? base::Rfc3339Fraction::kMillis : base::Rfc3339Fraction::kNone);
}

// One item as the catalogue host writes it: compact, keys in declared order.
struct ItemSpec {
  // The defaults form an item that is accepted as it stands, so a test changes just the field it
  // is about.
  std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  std::string name = "Alto";
  std::string creator = "Maker";
  std::string version = "v2";
  // The languages, license_url and reason fields hold raw JSON and go into the item unquoted. A
  // string value therefore has to bring its own quotes, while the text null becomes a JSON null.
  std::string languages = R"(["en"])";
  std::string license_url = "null";
  std::string page = "https://web.test/models/alto";
  std::string state = "ready";
  std::string reason = "null";
  std::string search = "";  // empty: the normalised name and creator
  std::string extra = "";   // appended inside the item object
};

std::string item_text(const ItemSpec& s) {
  // Unless a test sets its own, the search text is derived the way the catalogue requires it:
  // "Alto" and "Maker" become "alto maker".
  const std::string search = s.search.empty() ? normalize_catalog_text(s.name + " " + s.creator) : s.search;
  // The text is put together by hand because the revision is a digest of these exact bytes, so a
  // changed key order or an added space would give another digest. Doubled braces are the format
  // string's escape for single ones. The extra text lands after the last member and so has to
  // begin with a comma.
  return fmt::format(
      R"({{"catalogId":{},"slug":{},"suggestedName":{},"creator":{{"name":{},"slug":"maker"}},)"
      R"("framework":{{"family":"rvc","version":{}}},"languages":{},"license":{{"label":"MIT","url":{}}},)"
      R"("pageUrl":{},"import":{{"state":{},"reasonCode":{}}},"searchText":{}{}}})",
      quote(s.id), quote(normalize_catalog_text(s.name).empty() ? "x" : normalize_catalog_text(s.name)), quote(s.name),
      quote(s.creator), quote(s.version), s.languages, s.license_url, quote(s.page), quote(s.state), s.reason,
      quote(search), s.extra);
}

std::string items_text(const std::vector<ItemSpec>& items) {
  std::string out = "[";
  // No space follows the commas, as the digest is taken over the compact form. An empty list gives
  // "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + item_text(items[i]);
  return out + "]";
}

// The digest covers the items array alone, so two snapshots with the same items share a revision
// even if their times differ.
std::string revision_of(std::string_view items) { return base::sha256_hex(base::sha256(items)); }

// A snapshot whose revision is the digest of `items` as written (compact, declared order).
std::string snapshot_text(const std::string& items, std::size_t count, const std::string& generated,
                          std::string revision = "") {
  // A caller may name a revision that does not belong to the items, to show that the mismatch is
  // refused. Count and time are likewise taken as given and not checked here.
  if (revision.empty()) revision = revision_of(items);
  return fmt::format(R"({{"schemaVersion":1,"revision":"{}","generatedAt":"{}","itemCount":{},"items":{}}})", revision,
                     generated, count, items);
}
// This form is consistent in itself: count and revision are derived from the items, and the
// default time is one hour before kNow.
std::string snapshot_of(const std::vector<ItemSpec>& items, const std::string& generated = at(-3600s)) {
  return snapshot_text(items_text(items), items.size(), generated);
}

// Parsing depends on the current time and the site host. Fixing both here keeps the results
// independent of the machine's clock.
const CatalogCheckContext kContext{.site_host = kSite, .now = kNow};

bool accepted(std::string_view snapshot) { return parse_catalog_snapshot(snapshot, kContext).has_value(); }

// Starting from an item that passes and changing one thing means that a refusal can be put down to
// that change.
ItemSpec with(std::function<void(ItemSpec&)> change) {
  ItemSpec s;
  change(s);
  return s;
}

// ---- Documents ---------------------------------------------------------------------------------

TEST(CatalogDocumentsTest, NormalisationFollowsTheExamples) {
  // Each run of characters that are neither letters nor digits becomes one space, and spaces at
  // the ends go.
  EXPECT_EQ(normalize_catalog_text("  Deep--Voice!! 2 "), "deep voice 2");
  // Accents are kept, so "café" and "cafe" stay different words for the search. The underscore
  // separates words like other punctuation.
  EXPECT_EQ(normalize_catalog_text("ÀB_c"), "àb c");
  // Punctuation alone leaves nothing. That is why item_text puts "x" in place of an empty slug,
  // and why a query of "!!!" lists the whole catalogue.
  EXPECT_EQ(normalize_catalog_text("***"), "");
  EXPECT_EQ(normalize_catalog_text("\u0130x"), "i x");  // the full mapping grows; U+0307 is no letter
  EXPECT_EQ(normalize_catalog_text("Ⅻ ½ ٣"), "ⅻ ½ ٣");  // Nl, No, Nd kept
  // The sort form lowers case but keeps punctuation. The lowering looks at context: the last sigma
  // of the word becomes the final form, the one before it does not.
  EXPECT_EQ(catalog_sort_lower("ΟΔΟΣ Alpha!"), "οδος alpha!");
}

TEST(CatalogDocumentsTest, TheRevisionIsTheDigestOfTheItemValues) {
  const std::vector<ItemSpec> two{ItemSpec{}, with([](ItemSpec& s) {
                                    s.id = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
                                    // With another id and name, the second item makes a swap of
                                    // the two visible to the digest.
                                    s.name = "Bass";
                                  })};
  const std::string items = items_text(two);
  const std::string good = snapshot_text(items, 2, at(-60s));
  // This has to pass before the variants below say anything, since each is an edit of this text.
  ASSERT_TRUE(accepted(good));
  // The same values re-indented, with swapped keys inside items and in the positional form.
  std::string reindented = good;
  // The line break goes in right after the opening brace, outside the items, and must not count.
  reindented.insert(1, "\n  ");
  ASSERT_TRUE(accepted(reindented));
  std::string swapped = good;
  const std::string from = R"("creator":{"name":"Maker","slug":"maker"})";
  const std::string to = R"("creator":{"slug":"maker","name":"Maker"})";
  // Only the first item is edited. If the fragment were no longer in the text, find would give
  // npos and replace would throw, so a stale fragment cannot go unnoticed.
  swapped.replace(swapped.find(from), from.size(), to);
  EXPECT_TRUE(accepted(swapped));
  // Arrays stand in for the objects, with the values in declared order. The revision is still the
  // one of the object form, which shows that the digest is computed from the values read and not
  // from the bytes received.
  const std::string positional = fmt::format(
      R"([1,"{}","{}",1,[["0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0","alto","Alto",["Maker","maker"],["rvc","v2"],["en"],["MIT",null],"https://web.test/models/alto",["ready",null],"alto maker"]]])",
      revision_of(items_text({ItemSpec{}})), at(-60s));
  EXPECT_TRUE(accepted(positional));
  // Reordered items, or one character changed, no longer match the revision.
  EXPECT_FALSE(accepted(snapshot_text(items_text({two[1], two[0]}), 2, at(-60s), revision_of(items))));
  std::string changed = good;
  // The capital B finds the suggested name, as the slug and the search text are in lower case.
  // Length, count and structure stay the same, so the revision is what gives the change away.
  changed.replace(changed.find("Bass"), 4, "Base");
  EXPECT_FALSE(accepted(changed));
  // Absent and null licence addresses are both written as null.
  std::string absent = good;
  const std::string url = R"("label":"MIT","url":null)";
  absent.replace(absent.find(url), url.size(), R"("label":"MIT")");
  EXPECT_TRUE(accepted(absent));
  // The digest escapes minimally.
  EXPECT_EQ(catalog_items_digest_text({}), "[]");
}

TEST(CatalogDocumentsTest, SizeAndCountLimits) {
  const std::string base = snapshot_of({ItemSpec{}});
  // Spaces after the closing brace are legal JSON, so padding changes nothing but the size. This
  // text has exactly kMaxSnapshotBytes bytes and passes, and one more space is refused.
  std::string exact = base + std::string(kMaxSnapshotBytes - base.size(), ' ');
  EXPECT_TRUE(accepted(exact));
  EXPECT_FALSE(accepted(exact + " "));

  // This is one item more than the limit. The first 50,000 are accepted further down, which makes
  // the limit inclusive.
  std::vector<ItemSpec> many(50'001);
  for (std::size_t i = 0; i < many.size(); ++i) {
    // The index in hexadecimal keeps the ids distinct: item 50,000 begins with 0000c350.
    many[i].id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    many[i].name = fmt::format("Voice {}", i);
  }
  std::vector<ItemSpec> fifty(many.begin(), many.begin() + 50'000);
  EXPECT_TRUE(accepted(snapshot_of(fifty)));
  EXPECT_FALSE(accepted(snapshot_of(many)));
}

TEST(CatalogDocumentsTest, ItemRulesRefuseTheDocument) {
  struct Case {
    const char* what;
    ItemSpec item;
    bool ok;
  };
  // State and reason go together: ready takes no reason and needs a known version, check_required
  // accepts inspection_stale but not restricted, and unavailable cannot do without a reason. One
  // to four languages are allowed. A page needs https, no credentials and the default port, and
  // its host is compared without regard to case. Search text must already be normalised. The
  // braced id passes under a digest of its braced text, so ids are digested as written.
  const Case cases[] = {
      {"licence address set", with([](ItemSpec& s) { s.license_url = R"("https://x.test/")"; }), false},
      {"ready unknown version", with([](ItemSpec& s) { s.version = "unknown"; }), false},
      {"ready with a reason", with([](ItemSpec& s) { s.reason = R"("restricted")"; }), false},
      {"check_required restricted", with([](ItemSpec& s) { s.state = "check_required"; s.reason = R"("restricted")"; }), false},
      {"check_required stale", with([](ItemSpec& s) { s.state = "check_required"; s.reason = R"("inspection_stale")"; }), true},
      {"unavailable without reason", with([](ItemSpec& s) { s.state = "unavailable"; }), false},
      {"unavailable restricted", with([](ItemSpec& s) { s.state = "unavailable"; s.reason = R"("restricted")"; }), true},
      {"reason in capitals", with([](ItemSpec& s) { s.state = "unavailable"; s.reason = R"("Restricted")"; }), false},
      {"no languages", with([](ItemSpec& s) { s.languages = "[]"; }), false},
      {"five languages", with([](ItemSpec& s) { s.languages = R"(["a","b","c","d","e"])"; }), false},
      {"four languages", with([](ItemSpec& s) { s.languages = R"(["a","b","c","d"])"; }), true},
      {"plain http page", with([](ItemSpec& s) { s.page = "http://web.test/m"; }), false},
      {"page with credentials", with([](ItemSpec& s) { s.page = "https://u:p@web.test/m"; }), false},
      {"page with a port", with([](ItemSpec& s) { s.page = "https://web.test:8443/m"; }), false},
      {"page with the default port", with([](ItemSpec& s) { s.page = "https://web.test:443/m#f"; }), true},
      {"page on another host", with([](ItemSpec& s) { s.page = "https://evil.test/m"; }), false},
      {"page on www", with([](ItemSpec& s) { s.page = "https://WWW.web.test/m?q=1"; }), true},
      {"search text upper case", with([](ItemSpec& s) { s.search = "Alto"; }), false},
      {"search text double space", with([](ItemSpec& s) { s.search = "alto  maker"; }), false},
      {"search text punctuation", with([](ItemSpec& s) { s.search = "alto!"; }), false},
      {"search text leading space", with([](ItemSpec& s) { s.search = " alto"; }), false},
      {"search text trailing space", with([](ItemSpec& s) { s.search = "alto "; }), false},
      {"undeclared key in an item", with([](ItemSpec& s) { s.extra = R"(,"rating":5)"; }), false},
      {"repeated key in an item", with([](ItemSpec& s) { s.extra = R"(,"slug":"again")"; }), false},
      {"braced id", with([](ItemSpec& s) { s.id = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0}"; }), true},
      {"not an id", with([](ItemSpec& s) { s.id = "alto"; }), false},
      {"name with a tab", with([](ItemSpec& s) { s.name = "Al\tto"; }), false},
  };
  // The snapshot is rebuilt for each row, revision included, so a refusal comes from the item rule
  // and not from a stale digest.
  for (const Case& c : cases) EXPECT_EQ(accepted(snapshot_of({c.item})), c.ok) << c.what;
}

TEST(CatalogDocumentsTest, DocumentLevelRules) {
  const std::string items = items_text({ItemSpec{}});
  // The rows share one items array, so a single revision fits them all and the document around it
  // is what varies.
  const std::string revision = revision_of(items);
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The schema goes in unquoted so that a row can pass a string instead of a number, and the extra
  // text lands just before the closing brace.
  const auto doc = [&](std::string_view schema, std::string_view generated, std::string_view extra = "") {
    return fmt::format(R"({{"schemaVersion":{},"revision":"{}","generatedAt":"{}","itemCount":1,"items":{}{}}})", schema,
                       revision, generated, items, extra);
  };
  // A clock difference of up to 300 seconds into the future is tolerated, and 301 is refused. The
  // document has to be the whole text: a second value after it or a byte-order mark before it is
  // refused.
  const Case cases[] = {
      {"five minutes ahead", doc("1", at(300s)), true},
      {"five minutes and a second ahead", doc("1", at(301s)), false},
      {"schema 2", doc("2", at(0s)), false},
      {"schema 256", doc("256", at(0s)), false},
      {"schema as text", doc(R"("1")", at(0s)), false},
      {"undeclared top-level key", doc("1", at(0s), R"(,"note":"x")"), false},
      {"not a time", doc("1", "yesterday"), false},
      {"item count off", snapshot_text(items, 2, at(0s)), false},
      {"trailing value", doc("1", at(0s)) + " {}", false},
      {"byte-order mark", "\xEF\xBB\xBF" + doc("1", at(0s)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(accepted(c.text), c.ok) << c.what;
}

TEST(CatalogDocumentsTest, LatestPointerAndClientVersionGate) {
  const std::string revision(64, 'a');
  // An empty path stands for the right one, built from the revision. The extra text goes inside
  // the snapshot object. The sha256 here differs from the revision on purpose: one covers the
  // file, the other the items, and the pointer may not demand that they agree.
  const auto latest = [&](std::string_view minimum, std::string_view path = "", std::string_view extra = "") {
    return fmt::format(R"({{"schemaVersion":1,"generatedAt":"{}","minClientVersion":"{}","snapshot":{{"revision":"{}",)"
                       R"("path":"{}","sha256":"{}","sizeBytes":10,"itemCount":1{}}}}})",
                       at(0s), minimum, revision, path.empty() ? "snapshots/" + revision + ".json" : std::string(path),
                       std::string(64, 'b'), extra);
  };
  // These minimums are met. Parts compare as numbers from the left, so 0.9.99 is below 1.4.0
  // despite its 99. A leading zero or a plus sign does no harm.
  for (const char* ok : {"1.4.0", "0.9.99", "01.4.0", "+1.3.7"}) {
    EXPECT_TRUE(parse_catalog_latest(latest(ok), kContext).has_value()) << ok;
  }
  // The client counts as 1.4.0: that minimum passes above and 1.4.1 is refused here. A minimum
  // that is not three plain numbers gets the same code as one that is too high, so an unreadable
  // demand is not ignored.
  for (const char* refused : {"1.4.1", "2.0.0", "1.4", "1.4.0.1", "1.4.0-beta", "", "1..0"}) {
    EXPECT_EQ(parse_catalog_latest(latest(refused), kContext).error(), kCatalogIncompatible) << refused;
  }
  // The path has to be the one that follows from the revision, so a pointer cannot name another
  // file.
  EXPECT_FALSE(parse_catalog_latest(latest("1.0.0", "snapshots/other.json"), kContext).has_value());
  EXPECT_FALSE(parse_catalog_latest(latest("1.0.0", "", R"(,"extra":1)"), kContext).has_value());
  EXPECT_EQ(parse_catalog_version("01.4.0"), (std::array<std::uint64_t, 3>{1, 4, 0}));
}

TEST(CatalogDocumentsTest, CursorTextForm) {
  const LocalCursor cursor{.v = 1, .revision = std::string(64, 'a'), .query = "deep voice", .offset = 30};
  const std::string text = encode_cursor(cursor);
  auto back = decode_cursor(text);
  // The reads below dereference the result, so the test has to stop here if decoding failed.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->query, "deep voice");
  EXPECT_EQ(back->offset, 30u);
  // The decoded text is compared exactly, which fixes the key order and the compact form.
  EXPECT_EQ(*base::base64url_decode(text),
            R"({"v":1,"revision":")" + std::string(64, 'a') + R"(","query":"deep voice","offset":30})");
  // The two-letter query is deliberate: it makes the JSON 46 bytes long, one more than a multiple
  // of three, so standard base64 has to pad it. With one letter it would be 45 bytes and have no
  // padding to refuse.
  const std::string padded = base::base64_encode(R"({"v":1,"revision":"r","query":"qq","offset":1})");
  ASSERT_TRUE(padded.ends_with("="));
  // The plus and the slash each replace one character, so the length stays right and the standard
  // alphabet is what gets refused. The last two entries are well-formed base64url whose JSON has
  // an unknown key and a repeated key.
  for (const std::string& refused : {std::string(2049, 'A'), padded, text.substr(0, 4) + "+" + text.substr(5),
                                     text.substr(0, 4) + "/" + text.substr(5), std::string(""),
                                     base::base64url_encode(R"({"v":1,"revision":"r","query":"q","offset":1,"x":1})"),
                                     base::base64url_encode(R"({"v":1,"v":1,"revision":"r","query":"q","offset":1})")}) {
    // Each kind of damage gives the same code. The message shows 40 characters, as one of the
    // inputs is over two thousand long.
    EXPECT_EQ(decode_cursor(refused).error(), kCatalogInvalidRequest) << refused.substr(0, 40);
  }
}

TEST(CatalogDocumentsTest, RefreshStateIsReadStrictly) {
  EXPECT_EQ(parse_refresh_state(R"({"nextCheckAt":5})")->next_check_at, 5u);
  EXPECT_EQ(write_refresh_state_text(RefreshState{.next_check_at = 7}), R"({"nextCheckAt":7})");
  // The state is an object with one non-negative whole number and nothing else. A missing,
  // repeated or unknown key is refused, and so is text after the object.
  for (const char* refused : {R"({})", R"({"nextCheckAt":-1})", R"({"nextCheckAt":1,"nextCheckAt":2})",
                              R"({"nextCheckAt":1,"x":1})", R"({"nextCheckAt":1.5})", "{\"nextCheckAt\":1} x"}) {
    EXPECT_FALSE(parse_refresh_state(refused).has_value()) << refused;
  }
}

// ---- Refresh and store against a stand-in catalogue host -------------------------------------------

class CatalogHostTest : public ::testing::Test {
 protected:
  // The process id and the test name go into the path so that tests running side by side do not
  // share files.
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("kivo-vocarium-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an earlier run could be taken for stored snapshots, so the folder is cleared
    // before use as well as after.
    fs::remove_all(root_);
    // The catalogue folder is named but not created. Several tests rely on that to show that a
    // refresh makes it, or that a failed one leaves nothing behind.
    folder_ = root_ / "data" / "vocarium-catalog" / "v1";
  }
  void TearDown() override {
    // The server keeps its files under root_, so it has to go before the folder is deleted.
    server_.reset();
    fs::remove_all(root_);
  }

  std::string served(const std::string& name, const std::string& bytes) {
    fs::create_directories(root_ / "served");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when its path is returned. Binary mode keeps the bytes equal to those the digest and the
    // size are taken from.
    std::ofstream(root_ / "served" / name, std::ios::binary) << bytes;
    return (root_ / "served" / name).string();
  }
  // latest.json naming `snapshot`; `snapshot_reply` replaces the snapshot's reply.
  void serve(const std::string& snapshot, const std::string& generated, std::string snapshot_reply = "",
             std::string latest_override = "") {
    auto parsed = base::json::parse(snapshot);
    // Text that does not parse has no revision to read, so a placeholder of 64 zeros stands in for
    // the path.
    const std::string revision = parsed ? (*parsed)["revision"].get<std::string>() : std::string(64, '0');
    // The pointer's sha256 and sizeBytes describe the snapshot file as a whole, unlike the
    // revision inside it. The time is a separate argument, so a test can make the pointer disagree
    // with the snapshot.
    const std::string latest = latest_override.empty()
                                   ? fmt::format(R"({{"schemaVersion":1,"generatedAt":"{}","minClientVersion":"1.4.0",)"
                                                 R"("snapshot":{{"revision":"{}","path":"snapshots/{}.json","sha256":"{}",)"
                                                 R"("sizeBytes":{},"itemCount":{}}}}})",
                                                 generated, revision, revision,
                                                 base::sha256_hex(base::sha256(snapshot)), snapshot.size(),
                                                 parsed ? (*parsed)["itemCount"].get<std::uint64_t>() : 0)
                                   : latest_override;
    if (snapshot_reply.empty()) {
      snapshot_reply = fmt::format(R"([{{"status": 200, "body_file": "{}"}}])", served("snapshot.json", snapshot));
    }
    // The table maps each path to a list of replies. The snapshot's reply is inserted as raw JSON,
    // which lets a row replace it with a status or with another file.
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        root_ / "server",
        fmt::format(R"({{"/catalog/kivo-daze/v1/latest.json": [{{"status": 200, "body_file": "{}"}}],)"
                    R"("/catalog/kivo-daze/v1/snapshots/{}.json": {}}})",
                    served("latest.json", latest), revision, snapshot_reply));
    // Tests need the revision later, to build the name of the stored file and to ask for a refresh
    // from the state already in use.
    revision_ = revision;
  }
  CatalogNetwork network() {
    CatalogNetwork n{.catalog_host = "cdn.test", .site_host = std::string(kSite), .clock = &clock_};
    // The client options lead to the local server. Without one the defaults stay, and cdn.test
    // cannot be reached because the .test domain is reserved and has no public addresses. That is
    // how tests play being offline.
    if (server_) n.http = server_->client_options();
    // Short limits keep a failing connection from holding up the run.
    n.connect_timeout = 2s;
    n.request_timeout = 5s;
    return n;
  }
  // With no server the list is empty, so a test can ask for it in either situation.
  std::vector<std::string> requests() { return server_ ? server_->requests() : std::vector<std::string>{}; }
  std::optional<std::uint64_t> next_check() {
    std::ifstream in(folder_ / "refresh-state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = parse_refresh_state(text);
    // A missing or malformed state file gives an empty optional, which compares unequal to an
    // expected time without a check of its own.
    return state ? std::optional(state->next_check_at) : std::nullopt;
  }
  // This reads the same manual clock that the store is given, so expected times can be exact to
  // the second.
  std::uint64_t now_seconds() { return catalog_unix_now(clock_); }

  Value search(CatalogStore& store, const CatalogSearchRequest& request, std::string_view builtin,
               std::string* error = nullptr) {
    // The built-in snapshot is passed as a view, so its text has to live until the search returns.
    // A temporary in the caller's argument list does.
    CatalogSearchSettings settings{.network = network(), .builtin_snapshot = builtin};
    auto page = search_vocarium_catalog(store, settings, folder_, request);
    if (!page) {
      // A failed search returns a null value, and the code reaches just those callers that passed
      // a string for it.
      if (error) *error = std::string(page.error());
      return Value();
    }
    return *base::json::parse(*page);
  }
  std::vector<std::string> names(const Value& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["suggestedName"].get<std::string>());
    return out;
  }

  fs::path root_;
  fs::path folder_;
  // Time stands still at kNow unless a test moves it, so due times and ages come out the same on
  // each run.
  base::ManualClock clock_{kNow};
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::string revision_;
};

// It is older than the snapshots the host tests serve with it as built-in, so the served one wins
// by time.
const std::string kEmptyBuiltin = snapshot_text("[]", 0, "2026-01-01T00:00:00.000Z");

TEST_F(CatalogHostTest, ANewerSnapshotIsDownloadedCheckedAndStored) {
  const std::string snapshot = snapshot_of({ItemSpec{}}, at(-60s));
  serve(snapshot, at(-60s));
  // The zeros and the time 0 say that the snapshot in use has another revision and is older, so
  // the served one has to be fetched.
  auto outcome = refresh_catalog_snapshot(network(), folder_, std::string(64, '0'), 0);
  // The next check dereferences the snapshot, so the test stops here if there is none.
  ASSERT_EQ(outcome.kind, RefreshOutcome::Kind::kReplaced) << outcome.code;
  EXPECT_EQ(outcome.snapshot->items.size(), 1u);
  std::ifstream in(folder_ / ("snapshot-" + revision_ + ".json"), std::ios::binary);
  // The file holds the bytes as they were served, not a rewritten form.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), snapshot);

  // The revision in use: nothing more is asked for.
  const std::size_t asked = requests().size();
  EXPECT_EQ(refresh_catalog_snapshot(network(), folder_, revision_, 0).kind, RefreshOutcome::Kind::kNoChange);
  // The single extra request is the one for latest.json. Its revision is already in use, so the
  // snapshot is not fetched.
  EXPECT_EQ(requests().size(), asked + 1);
  // Not later than the one in use: no change, not stored again.
  fs::remove(folder_ / ("snapshot-" + revision_ + ".json"));
  // The revision differs this time, so it is the equal time that decides: a snapshot has to be
  // strictly later to replace the one in use.
  EXPECT_EQ(refresh_catalog_snapshot(network(), folder_, "other", catalog_time_to_unix(at(-60s))).kind,
            RefreshOutcome::Kind::kNoChange);
  EXPECT_FALSE(fs::exists(folder_ / ("snapshot-" + revision_ + ".json")));
}

TEST_F(CatalogHostTest, RefusedPointersAndSnapshots) {
  const std::string snapshot = snapshot_of({ItemSpec{}}, at(-60s));
  struct Case {
    const char* what;
    // Each arrange step starts the server for its row, after the loop has stopped the previous
    // one.
    std::function<void()> arrange;
    // A reply that arrives with unacceptable content is kCatalogIncompatible. A status other than
    // 200, a redirect included, is kCatalogOffline.
    std::string_view code;
  };
  // The pointer has a size limit of its own, refused here at 16,385 bytes. In the last row the
  // pointer's time ends in ".0Z" and the snapshot's in ".000Z": the same instant, yet refused, so
  // the two times are compared as text.
  const Case cases[] = {
      {"pointer of 16,385 bytes", [&] { serve(snapshot, at(-60s), "", std::string(16'385, ' ')); }, kCatalogIncompatible},
      {"pointer announcing 16,385 bytes",
       [&] {
         serve(snapshot, at(-60s));
         // The body is two bytes long but its announced length is 16,385, so the announcement
         // alone has to be enough for the refusal.
         server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
             root_ / "server2", R"({"/catalog/kivo-daze/v1/latest.json": [{"status": 200, "body": "{}", "length": "16385"}]})");
       },
       kCatalogIncompatible},
      {"pointer 404",
       [&] { server_ = std::make_unique<https_test_support::HttpsDownloadServer>(root_ / "server3", "{}"); },
       kCatalogOffline},
      {"pointer 500",
       [&] {
         server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
             root_ / "server4", R"({"/catalog/kivo-daze/v1/latest.json": [{"status": 500}]})");
       },
       kCatalogOffline},
      {"pointer redirected",
       [&] {
         // The redirect points to the catalogue host itself and still counts as a failure, so the
         // refresh does not depend on where a redirect leads.
         server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
             root_ / "server5",
             R"({"/catalog/kivo-daze/v1/latest.json": [{"status": 302, "headers": {"Location": "https://cdn.test/x"}}]})");
       },
       kCatalogOffline},
      {"snapshot 500", [&] { serve(snapshot, at(-60s), R"([{"status": 500}])"); }, kCatalogOffline},
      {"snapshot a byte longer",
       [&] { serve(snapshot, at(-60s), fmt::format(R"([{{"status": 200, "body_file": "{}"}}])", served("long", snapshot + " "))); },
       kCatalogIncompatible},
      {"snapshot with another digest",
       [&] {
         std::string other = snapshot;
         other[other.size() - 2] = ' ';
         serve(snapshot, at(-60s), fmt::format(R"([{{"status": 200, "body_file": "{}"}}])", served("other", other + "}")));
       },
       kCatalogIncompatible},
      {"snapshot time written differently", [&] { serve(snapshot, at(-60s, false).insert(19, ".0")); }, kCatalogIncompatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows that call serve use the same server folder, so the old server has to be gone before the
    // next one starts there.
    server_.reset();
    c.arrange();
    auto outcome = refresh_catalog_snapshot(network(), folder_, std::string(64, '0'), 0);
    EXPECT_EQ(outcome.kind, RefreshOutcome::Kind::kFailed);
    EXPECT_EQ(outcome.code, c.code);
    // SetUp did not create the folder and the rows share it, so its absence shows that no failed
    // refresh so far has written to it. Recording the next check is left to the search.
    EXPECT_FALSE(fs::exists(folder_)) << "nothing is written";
  }
  // With no catalogue host nothing is requested.
  CatalogNetwork none = network();
  none.catalog_host.clear();
  // A host that is not configured has a code of its own, apart from one that cannot be reached.
  EXPECT_EQ(refresh_catalog_snapshot(none, folder_, "", 0).code, kCatalogUnavailable);
}

TEST_F(CatalogHostTest, CatalogFilesAreWrittenWhateverWasLeftBefore) {
  // A temporary a crashed process of the same id left behind does not stop the write.
  fs::create_directories(folder_);
  // The name carries this process's id, so it is the very name that the coming write would pick
  // for its temporary.
  std::ofstream(folder_ / fmt::format(".refresh-state.json.{}.tmp", ::getpid())) << "left";
  write_refresh_state(folder_, 60, clock_);
  // The argument is a delay, and the file holds the absolute time: now plus 60 seconds.
  EXPECT_EQ(next_check(), now_seconds() + 60);
  // A deleted folder is made again.
  fs::remove_all(root_ / "data");
  write_refresh_state(folder_, 21'600, clock_);
  EXPECT_EQ(next_check(), now_seconds() + 21'600);
  // A target that cannot be replaced fails and leaves no temporary.
  fs::create_directories(folder_ / "snapshot-x.json" / "inside");
  // The target is a directory with something in it, which a file cannot be renamed over, so the
  // write fails at its last step, after the temporary was made.
  EXPECT_EQ(write_catalog_file(folder_ / "snapshot-x.json", "bytes").error(), kCatalogUnavailable);
  for (const auto& entry : fs::directory_iterator(folder_)) {
    // Only temporaries of this target count. The check leaves those of the refresh state aside.
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp") &&
                 entry.path().filename().string().starts_with(".snapshot-x.json"))
        << entry.path();
  }
}

TEST_F(CatalogHostTest, FirstSearchLoadsTheBuiltInAndRefreshes) {
  const std::string builtin = snapshot_of({ItemSpec{}}, "2026-01-01T00:00:00.000Z");
  // Offline: the built-in snapshot answers, the next check is 6 hours on.
  CatalogStore offline;
  Value page = search(offline, {}, builtin);
  EXPECT_EQ(names(page), std::vector<std::string>{"Alto"});
  // After a failed refresh the next try is 21,600 seconds away, which is six hours, so searches
  // made offline do not each wait for the network.
  EXPECT_EQ(next_check(), now_seconds() + 21'600);

  // Online on a fresh folder: the newer snapshot is fetched and used in the same call.
  fs::remove_all(root_ / "data");
  const std::string newer = snapshot_of({with([](ItemSpec& s) { s.name = "Tenor"; })}, at(-60s));
  serve(newer, at(-60s));
  // A new store begins without a loaded snapshot. The one used above has already settled on the
  // built-in.
  CatalogStore store;
  page = search(store, {}, builtin);
  EXPECT_EQ(names(page), std::vector<std::string>{"Tenor"});
  // After a successful refresh the next check is 86,400 seconds away, one day.
  EXPECT_EQ(next_check(), now_seconds() + 86'400);
  EXPECT_EQ(page["stale"], false);
  // The age counts from the snapshot's own time, a minute before kNow, and not from the download.
  EXPECT_EQ(page["cacheAgeSeconds"], 60);
  // Not due again: no request.
  const std::size_t asked = requests().size();
  search(store, {}, builtin);
  EXPECT_EQ(requests().size(), asked);
  // A check more than a day ahead (the clock set back) is due at once.
  clock_.set_wall(kNow - 100s);
  // The stored check is at kNow plus 86,400 seconds. With the clock 100 seconds back it lies
  // 86,500 seconds ahead, more than a day. Without this rule a clock that was once far ahead could
  // put off the refresh for a long time.
  search(store, {}, builtin);
  EXPECT_EQ(requests().size(), asked + 1) << "latest.json names the revision in use";
  EXPECT_EQ(next_check(), now_seconds() + 86'400);

  // A new process chooses the stored snapshot over the older built-in one.
  CatalogStore restarted;
  // The check written just above is a day away and so not due, which leaves the stored file as the
  // source of this name. Its time is 40 seconds ahead of the clock now, within the five minutes
  // allowed.
  EXPECT_EQ(names(search(restarted, {}, builtin)), std::vector<std::string>{"Tenor"});
}

TEST_F(CatalogHostTest, TheLoadChoosesAmongStoredSnapshots) {
  const std::string builtin = snapshot_of({ItemSpec{}}, at(-7200s));
  fs::create_directories(folder_);
  // A check 600 seconds ahead is not due, so the load alone decides what is found.
  std::ofstream(folder_ / "refresh-state.json") << fmt::format(R"({{"nextCheckAt":{}}})", now_seconds() + 600);
  const auto store_file = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  };
  // Same time as the built-in: the built-in wins the tie.
  const std::string tie = snapshot_of({with([](ItemSpec& s) { s.name = "Tie"; })}, at(-7200s));
  // This file is valid and carries its right name, so the equal time is the one reason for passing
  // it over.
  store_file("snapshot-" + base::json::parse(tie)->at("revision").get<std::string>() + ".json", tie);
  // Newer, but named in capitals or carrying another revision: ignored.
  const std::string newer = snapshot_of({with([](ItemSpec& s) { s.name = "Newer"; })}, at(-60s));
  std::string upper = base::json::parse(newer)->at("revision").get<std::string>();
  // Digits have no capitals, so just the letters a to f change. The content still matches the name
  // apart from case.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  store_file("snapshot-" + upper + ".json", newer);
  // The name is well formed but is not the revision inside the file, so a newer time does not help
  // it.
  store_file("snapshot-" + std::string(64, 'c') + ".json", newer);
  CatalogStore store;
  EXPECT_EQ(names(search(store, {}, builtin)), std::vector<std::string>{"Alto"});
  EXPECT_TRUE(requests().empty());
}

TEST_F(CatalogHostTest, AgeAndStaleness) {
  struct Case {
    std::chrono::seconds age;
    std::uint64_t cache_age;
    bool stale;
  };
  // The limit is 30 days, 2,592,000 seconds: at exactly that age the page is not yet stale, one
  // second later it is. A snapshot from 200 seconds ahead passes the five-minute rule and gets the
  // age 0 instead of a negative one.
  for (const Case& c : {Case{2'592'000s, 2'592'000, false}, Case{2'592'001s, 2'592'001, true}, Case{-200s, 0, false}}) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "refresh-state.json") << fmt::format(R"({{"nextCheckAt":{}}})", now_seconds() + 600);
    // Each row needs its own store, so that its built-in snapshot is the one loaded.
    CatalogStore store;
    const Value page = search(store, {}, snapshot_of({ItemSpec{}}, at(-c.age)));
    EXPECT_EQ(page["cacheAgeSeconds"], c.cache_age);
    EXPECT_EQ(page["stale"], c.stale);
  }
}

TEST_F(CatalogHostTest, ACursorFromBeforeARefreshIsRefused) {
  // Two items are needed so that a page of one leaves something for a cursor to point to.
  const std::string builtin = snapshot_of({ItemSpec{}, with([](ItemSpec& s) {
                                             s.id = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
                                             s.name = "Bass";
                                           })},
                                          "2026-01-01T00:00:00.000Z");
  fs::create_directories(folder_);
  std::ofstream(folder_ / "refresh-state.json") << fmt::format(R"({{"nextCheckAt":{}}})", now_seconds() + 600);
  CatalogStore store;
  const Value first = search(store, {.limit = 1}, builtin);
  ASSERT_TRUE(first["nextCursor"].is_string());
  serve(snapshot_of({with([](ItemSpec& s) { s.name = "Tenor"; })}, at(-60s)), at(-60s));
  // The check was set 600 seconds ahead, so 601 seconds later the next search refreshes before it
  // answers.
  clock_.advance(601s);
  std::string error;
  search(store, {.cursor = first["nextCursor"].get<std::string>()}, builtin, &error);
  // The cursor carries the revision of the old snapshot. Its offset would point into another list,
  // so it is refused instead of being applied to the new one.
  EXPECT_EQ(error, kCatalogInvalidRequest);
  // The refresh made by the refused search holds, and a search without a cursor finds the new
  // snapshot.
  EXPECT_EQ(names(search(store, {}, builtin)), std::vector<std::string>{"Tenor"});
}

// A build without the catalogue and site hosts fetches nothing and records no refresh: with no
// saved items there is no search in it; a snapshot it already has is searched, without page
// addresses and never stale.
TEST_F(CatalogHostTest, WithoutHostsNothingIsFetchedAndSavedItemsStay) {
  // The server runs although it should not be asked, so that the empty request list at the end
  // means something.
  serve(kEmptyBuiltin, "2026-01-01T00:00:00.000Z");
  CatalogSearchSettings offline{.network = network(), .builtin_snapshot = kEmptyBuiltin};
  offline.network.catalog_host.clear();
  offline.network.site_host.clear();
  CatalogStore empty;
  auto refused = search_vocarium_catalog(empty, offline, folder_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCatalogUnavailable);
  // Not even the delay for a failed refresh is written, since nothing was tried.
  EXPECT_FALSE(fs::exists(folder_ / "refresh-state.json"));

  ItemSpec saved;
  saved.name = "Saved Voice";
  const std::string with_saved = snapshot_of({saved});
  offline.builtin_snapshot = with_saved;
  // The saved snapshot is an hour old at the start, so this takes it well past the limit at which
  // it would otherwise be reported as stale.
  clock_.advance(std::chrono::seconds(kStaleAfterSeconds + 60));
  CatalogStore store;
  auto page = search_vocarium_catalog(store, offline, folder_, {});
  ASSERT_TRUE(page) << page.error();
  const Value parsed = *base::json::parse(*page);
  EXPECT_EQ(names(parsed), std::vector<std::string>{"Saved Voice"});
  EXPECT_EQ(parsed["items"][0]["pageUrl"], "");
  EXPECT_EQ(parsed["stale"], false);
  EXPECT_FALSE(fs::exists(folder_ / "refresh-state.json"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(CatalogHostTest, SearchesWaitForEachOther) {
  const std::string snapshot = snapshot_of({ItemSpec{}}, at(-60s));
  serve(snapshot, at(-60s));
  CatalogStore store;
  // Both threads use the same store while the check is due, so without waiting each could start a
  // refresh of its own.
  auto one = std::async(std::launch::async, [&] { return search(store, {}, kEmptyBuiltin); });
  auto two = std::async(std::launch::async, [&] { return search(store, {}, kEmptyBuiltin); });
  EXPECT_EQ(names(one.get()), std::vector<std::string>{"Alto"});
  EXPECT_EQ(names(two.get()), std::vector<std::string>{"Alto"});
  int pointer_requests = 0;
  for (const auto& path : requests()) pointer_requests += path.ends_with("latest.json") ? 1 : 0;
  // The search that comes second finds the check already made and the next one a day away, so the
  // pointer is requested once.
  EXPECT_EQ(pointer_requests, 1);
}

// ---- Search ---------------------------------------------------------------------------------------

class CatalogSearchTest : public CatalogHostTest {
 protected:
  void SetUp() override {
    // The base part has to run first, because it sets folder_ and clears what was there.
    CatalogHostTest::SetUp();
    fs::create_directories(folder_);
    // With the check 600 seconds ahead no search here refreshes, so the built-in snapshot given by
    // the test is the one searched.
    std::ofstream(folder_ / "refresh-state.json") << fmt::format(R"({{"nextCheckAt":{}}})", now_seconds() + 600);
  }
  Value page(const std::vector<ItemSpec>& items, const CatalogSearchRequest& request, std::string* error = nullptr) {
    // A store of its own for each call keeps the snapshot of an earlier call out of this one.
    CatalogStore store;
    return search(store, request, snapshot_of(items), error);
  }
  static std::vector<ItemSpec> numbered(std::size_t n) {
    std::vector<ItemSpec> items(n);
    for (std::size_t i = 0; i < n; ++i) {
      items[i].id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
      // These names do not sort the way they are numbered, as "Voice 10" comes before "Voice 2" in
      // text order. That lets the paging test tell snapshot order from name order.
      items[i].name = fmt::format("Voice {}", i);
    }
    return items;
  }
};

TEST_F(CatalogSearchTest, PagesThroughTheCatalogueInSnapshotOrder) {
  // With the default limit of 30 this makes pages of 30, 30 and 5.
  const auto items = numbered(65);
  CatalogStore store;
  const std::string builtin = snapshot_of(items);
  std::vector<std::string> seen;
  // The query normalises to nothing, so it matches each item and keeps snapshot order. The cursor
  // holds the normalised query, and sending "!!!" along with it on the next page still fits.
  CatalogSearchRequest request{.query = "!!!"};
  // The bound ends the loop even if a cursor kept coming back. Three pages are enough for 65
  // items.
  for (int pages = 0; pages < 3; ++pages) {
    const Value p = search(store, request, builtin);
    for (const auto& name : names(p)) seen.push_back(name);
    // The search text serves for matching and is left out of the items returned.
    EXPECT_FALSE(p["items"][0].contains("searchText"));
    if (p["nextCursor"].is_null()) break;
    request.cursor = p["nextCursor"].get<std::string>();
  }
  // The count is checked first because the comparison below relies on it to cover the whole
  // catalogue.
  ASSERT_EQ(seen.size(), 65u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], fmt::format("Voice {}", i));
  // A page that exactly fills the limit with nothing after it has no cursor.
  EXPECT_TRUE(page(numbered(30), {})["nextCursor"].is_null());
  // An offset beyond the matches: an empty page.
  const std::string beyond =
      encode_cursor(LocalCursor{.v = 1, .revision = base::json::parse(builtin)->at("revision"), .query = "", .offset = 50'000});
  // The offset 50,000 is the highest a cursor may carry, as 50,001 is refused in RequestChecks.
  // Beyond the matches it gives an empty page, not an error.
  const Value empty = search(store, {.cursor = beyond}, builtin);
  EXPECT_TRUE(empty["items"].empty());
  EXPECT_TRUE(empty["nextCursor"].is_null());
}

TEST_F(CatalogSearchTest, RequestChecks) {
  struct Case {
    const char* what;
    CatalogSearchRequest request;
    bool ok;
  };
  // The cursors have to name the revision of the snapshot that the rows search, which is the one
  // with a single default item.
  const std::string revision = revision_of(items_text({ItemSpec{}}));
  const auto cursor = [&](std::string query, std::uint64_t offset, std::uint8_t v = 1) {
    return encode_cursor(LocalCursor{.v = v, .revision = revision, .query = query, .offset = offset});
  };
  // The length is measured after normalisation, so 200 exclamation marks pass while 81 letters do
  // not. The limit runs from 1 to 30 and is refused outside that, not clamped. An empty cursor is
  // an error, unlike an absent one. A cursor fits if the queries agree once normalised, so
  // "deep-voice!" may continue "deep voice".
  const Case cases[] = {
      {"80 letters", {.query = std::string(80, 'a')}, true},
      {"81 letters", {.query = std::string(81, 'a')}, false},
      {"200 punctuation characters", {.query = std::string(200, '!')}, true},
      {"limit 1", {.limit = 1}, true},
      {"limit 30", {.limit = 30}, true},
      {"limit 0", {.limit = 0}, false},
      {"limit 31", {.limit = 31}, false},
      {"empty cursor", {.cursor = ""}, false},
      {"cursor of the same normalised query", {.query = "deep-voice!", .cursor = cursor("deep voice", 0)}, true},
      {"cursor of another query", {.query = "deep voices", .cursor = cursor("deep voice", 0)}, false},
      {"cursor version 2", {.cursor = cursor("", 0, 2)}, false},
      {"cursor offset 50,001", {.cursor = cursor("", 50'001)}, false},
      {"cursor of another revision",
       {.cursor = encode_cursor(LocalCursor{.v = 1, .revision = std::string(64, 'f'), .query = "", .offset = 0})},
       false},
  };
  for (const Case& c : cases) {
    std::string error;
    const Value p = page({ItemSpec{}}, c.request, &error);
    // An empty error string stands for an accepted request, as the helper fills it just on
    // failure.
    EXPECT_EQ(error.empty(), c.ok) << c.what << ": " << error;
    if (!c.ok) {
      EXPECT_EQ(error, kCatalogInvalidRequest) << c.what;
    }
  }
  std::string error;
  CatalogStore store;
  CatalogSearchSettings settings{.network = network(), .builtin_snapshot = kEmptyBuiltin};
  // The search function is called directly because the helper passes a folder each time. Without a
  // folder there is no search, even though a built-in snapshot is at hand.
  EXPECT_EQ(search_vocarium_catalog(store, settings, std::nullopt, {}).error(), kCatalogUnavailable);
}

TEST_F(CatalogSearchTest, MatchesAreRankedByTierThenNameThenId) {
  const auto item = [](std::string id_digit, std::string name, std::string creator = "Maker", std::string search = "") {
    return with([&](ItemSpec& s) {
      // The digit is repeated eight times, so ids sort by it: "c" gives cccccccc and so on.
      s.id = std::string(8, id_digit[0]) + "-0000-4000-8000-000000000000";
      s.name = name;
      s.creator = creator;
      s.search = search;
    });
  };
  // The items are not in the expected order, so the ranking has to produce it. For "alto" the
  // tiers run from the exact name, through a name that begins with it and a name that has it
  // further on, to the creator "Altona", and last the search text "tenor x altos".
  const std::vector<ItemSpec> items{
      item("1", "Two Alto"),  item("2", "Alto Two"), item("3", "Bass", "Altona"), item("4", "Tenor", "X", "tenor x altos"),
      item("5", "Alto"),      item("6", "Café"),     item("7", "Mocha", "Y", "mocha y cafe"),
      item("9", "beta"),      item("8", "Alpha"),    item("b", "Gamma", "Z", "gamma z unavailable")};
  EXPECT_EQ(names(page(items, {.query = "alto"})),
            (std::vector<std::string>{"Alto", "Alto Two", "Two Alto", "Bass", "Tenor"}));
  // "Café" keeps its accent when normalised and so does not match. "Mocha" is found through its
  // search text alone.
  EXPECT_EQ(names(page(items, {.query = "cafe"})), std::vector<std::string>{"Mocha"});
  // Several names begin with "a" and share a tier. There the name decides, so "Alpha" comes before
  // "Alto" although it stands later in the snapshot.
  EXPECT_EQ(names(page(items, {.query = "a"})).front(), "Alpha");
  // Same name, same tier: by catalogue id.
  const std::vector<ItemSpec> twins{item("d", "Echo"), item("c", "Echo")};
  const Value echo = page(twins, {.query = "echo"});
  // The item with the d id is first in the snapshot, so its twin can only come first through the
  // comparison of ids.
  EXPECT_EQ(echo["items"][0]["catalogId"], "cccccccc-0000-4000-8000-000000000000");
  // Every import state is listed.
  const std::vector<ItemSpec> states{item("1", "Gone Voice", "M", ""), with([](ItemSpec& s) {
                                       s.name = "Gone Two";
                                       s.state = "unavailable";
                                       s.reason = R"("restricted")";
                                     })};
  // One item is ready and the other unavailable, and both are found: the state does not filter the
  // results.
  EXPECT_EQ(names(page(states, {.query = "gone"})).size(), 2u);
}

}  // namespace
}  // namespace kivo::app::vocarium_catalog_test
