// The import manifest: its strict reading and every rule, and its fetch from a stand-in catalogue
// host on 127.0.0.1 (status codes, content types, size limits, time-outs and redirects).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/library/vocarium_import/import_manifest.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/json.h"
#include "kivo-base/uuid.h"

namespace kivo::app::vocarium_manifest_test {
namespace {

namespace fs = std::filesystem;
using namespace kivo::app::vocarium;
using namespace std::chrono_literals;
using base::json::Value;

// Lower-case hyphenated on purpose: it goes into the manifest, into the address that is served,
// and into the last check of AnswersAreMappedToCodes, which compares it with the output of
// uuid_hyphenated.
const std::string kItem = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
// The parse result is dereferenced without a check while the program starts, so kItem must stay a
// readable UUID and must be defined above this line: constants of one source file are set up in
// order.
const CatalogItemId kItemId = *base::parse_uuid_text(kItem);
// The page address of the valid manifest lies on site_host, and its canonical and artifact
// addresses on hub_host.
const ImportHosts kHosts{.site_host = "web.test", .hub_host = "hub.test"};
// The round brackets matter: they ask for 40 times 'a', while braces would make a string of two
// characters.
const std::string kRevision(40, 'a');

// The starting point of the table: a manifest with verified evidence that passes. Some values are
// tied together: the repository also stands in canonicalUrl and in the artifact url, and the
// revision in the artifact url, so a case that must still pass has to change them together.
Value valid_manifest() {
  return Value{
      {"schemaVersion", 3},
      {"manifestId", "11111111-2222-4333-8444-555555555555"},
      {"catalogId", kItem},
      {"modelSlug", "alto"},
      {"suggestedName", "Alto"},
      {"source",
       {{"provider", "hugging_face"},
        {"repository", "maker/alto"},
        {"revision", kRevision},
        {"pageUrl", "https://web.test/models/alto"},
        {"canonicalUrl", "https://hub.test/maker/alto"}}},
      {"artifact",
       {{"url", "https://hub.test/maker/alto/resolve/" + kRevision + "/alto.zip"},
        {"mediaType", "application/zip"},
        {"sizeBytes", 1000},
        {"sha256", std::string(64, 'b')}}},
      {"archive", {{"format", "zip"}, {"model", {{"path", "voice/model.pth"}, {"sizeBytes", 500}}}}},
      {"compatibility",
       {{"target", "kivo-live"},
        {"profile", "rvc-v2-pth-to-onnx-v1"},
        {"inspectorVersion", "inspector 7"},
        {"evidenceState", "verified"}}}};
}

// Runs both stages, the strict reading and then the rules, and is true only if both pass. A failed
// reading ends the expression early, so the empty result is not dereferenced. A false answer does
// not tell which stage refused.
bool valid(std::string_view text) {
  auto manifest = read_import_manifest(text);
  return manifest && validate_import_manifest(*manifest, kItemId, kHosts);
}

// Works on a fresh copy, so no case can affect another. Indexing with a missing key adds that
// member; the "extra" and "index" cases rely on this, and a misspelt key would quietly turn a case
// into one about an undeclared member.
Value changed(const std::function<void(Value&)>& change) {
  Value m = valid_manifest();
  change(m);
  return m;
}

// The second form that passes: no digest, no model entry, and this exact pair of evidence state
// and inspector version. The four edits belong together; cases in the table undo or break one of
// them and are refused.
Value local_inspection() {
  return changed([](Value& m) {
    m["artifact"].erase("sha256");
    m["archive"].erase("model");
    m["compatibility"]["evidenceState"] = "local_inspection";
    m["compatibility"]["inspectorVersion"] = "kivo-live-local-zip-v1";
  });
}

// Each row holds a whole manifest and the answer expected of valid. Limits are mostly tested in
// pairs, the last accepted value and the first refused one, for example an artifact of
// 2,147,483,648 bytes and one of 2,147,483,649.
TEST(ImportManifestTest, RulesOfEveryField) {
  struct Case {
    const char* what;
    Value manifest;
    bool ok;
  };
  // Owner and name both at the longest accepted length: 96 + 1 + 96 = 193 characters in all.
  const std::string repo96 = std::string(96, 'o') + "/" + std::string(96, 'n');
  const Case cases[] = {
      {"valid", valid_manifest(), true},
      {"schema 2", changed([](Value& m) { m["schemaVersion"] = 2; }), false},
      {"schema 4", changed([](Value& m) { m["schemaVersion"] = 4; }), false},
      {"schema 256", changed([](Value& m) { m["schemaVersion"] = 256; }), false},
      {"schema as text", changed([](Value& m) { m["schemaVersion"] = "3"; }), false},
      {"undeclared top-level key", changed([](Value& m) { m["extra"] = 1; }), false},
      {"undeclared key in source", changed([](Value& m) { m["source"]["extra"] = 1; }), false},
      {"undeclared key in an entry", changed([](Value& m) { m["archive"]["model"]["extra"] = 1; }), false},
      {"catalogue id in capitals", changed([](Value& m) { m["catalogId"] = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"; }), true},
      {"catalogue id in braces", changed([](Value& m) { m["catalogId"] = "{" + kItem + "}"; }), true},
      {"catalogue id as a URN", changed([](Value& m) { m["catalogId"] = "urn:uuid:" + kItem; }), true},
      {"another catalogue id", changed([](Value& m) { m["catalogId"] = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"; }), false},
      {"verified with a null digest", changed([](Value& m) { m["artifact"]["sha256"] = nullptr; }), false},
      {"verified with an upper-case digest", changed([](Value& m) { m["artifact"]["sha256"] = std::string(64, 'B'); }), false},
      {"verified without a model", changed([](Value& m) { m["archive"].erase("model"); }), false},
      {"verified with an index",
       changed([](Value& m) { m["archive"]["index"] = Value{{"path", "voice/added.INDEX"}, {"sizeBytes", 1'073'741'824}}; }), true},
      {"local inspection", local_inspection(), true},
      {"local inspection with nulls",
       [] {
         // For local inspection a null counts the same as a missing member, whereas the verified
         // manifest with a null digest is refused above.
         Value m = local_inspection();
         m["artifact"]["sha256"] = nullptr;
         m["archive"]["model"] = nullptr;
         m["archive"]["index"] = nullptr;
         return m;
       }(),
       true},
      {"local inspection with a digest",
       [] {
         // The digest itself is well formed, the same one the verified manifest carries, so it is
         // its presence beside local evidence that is refused.
         Value m = local_inspection();
         m["artifact"]["sha256"] = std::string(64, 'b');
         return m;
       }(),
       false},
      {"local inspection with an index",
       [] {
         // The entry has an acceptable path and size; a local inspection may name no index at all.
         Value m = local_inspection();
         m["archive"]["index"] = Value{{"path", "a.index"}, {"sizeBytes", 1}};
         return m;
       }(),
       false},
      {"local inspection by another inspector",
       [] {
         // This version text is accepted with verified evidence, so the refusal comes from pairing
         // it with local inspection.
         Value m = local_inspection();
         m["compatibility"]["inspectorVersion"] = "inspector 7";
         return m;
       }(),
       false},
      {"other evidence", changed([](Value& m) { m["compatibility"]["evidenceState"] = "trusted"; }), false},
      {"repository of 96 characters each",
       changed([&](Value& m) {
         // All three members change together, because the canonical address and the artifact
         // address must name the same repository as this one.
         m["source"]["repository"] = repo96;
         m["source"]["canonicalUrl"] = "https://hub.test/" + repo96;
         m["artifact"]["url"] = "https://hub.test/" + repo96 + "/resolve/" + kRevision + "/a.zip";
       }),
       true},
      {"owner of 97 characters", changed([](Value& m) { m["source"]["repository"] = std::string(97, 'o') + "/n"; }), false},
      {"name with a space", changed([](Value& m) { m["source"]["repository"] = "maker/al to"; }), false},
      {"name with a plus", changed([](Value& m) { m["source"]["repository"] = "maker/al+to"; }), false},
      {"second slash", changed([](Value& m) { m["source"]["repository"] = "maker/alto/x"; }), false},
      {"trailing slash", changed([](Value& m) { m["source"]["repository"] = "maker/"; }), false},
      {"revision of 64", changed([](Value& m) {
         // A revision may have 64 characters as well as 40. The artifact address has to carry the
         // same one, so both are set.
         const std::string r(64, 'c');
         m["source"]["revision"] = r;
         m["artifact"]["url"] = "https://hub.test/maker/alto/resolve/" + r + "/alto.zip";
       }), true},
      {"revision of 39", changed([](Value& m) { m["source"]["revision"] = std::string(39, 'a'); }), false},
      {"revision of 65", changed([](Value& m) { m["source"]["revision"] = std::string(65, 'a'); }), false},
      {"revision in capitals", changed([](Value& m) { m["source"]["revision"] = std::string(40, 'A'); }), false},
      {"artifact ending after the revision",
       changed([](Value& m) { m["artifact"]["url"] = "https://hub.test/maker/alto/resolve/" + kRevision + "/"; }), false},
      {"artifact with a query",
       changed([](Value& m) { m["artifact"]["url"] = "https://hub.test/maker/alto/resolve/" + kRevision + "/a.zip?download=true"; }),
       false},
      {"artifact on another host",
       changed([](Value& m) { m["artifact"]["url"] = "https://evil.test/maker/alto/resolve/" + kRevision + "/a.zip"; }), false},
      {"canonical address of another repository", changed([](Value& m) { m["source"]["canonicalUrl"] = "https://hub.test/x/y"; }), false},
      {"page with a query", changed([](Value& m) { m["source"]["pageUrl"] = "https://web.test/m?x=1"; }), true},
      {"page with a fragment", changed([](Value& m) { m["source"]["pageUrl"] = "https://web.test/m#x"; }), false},
      {"page with a user", changed([](Value& m) { m["source"]["pageUrl"] = "https://u@web.test/m"; }), false},
      {"page with a port", changed([](Value& m) { m["source"]["pageUrl"] = "https://web.test:8443/m"; }), false},
      {"model in capitals in a subfolder", changed([](Value& m) { m["archive"]["model"]["path"] = "a/b/MODEL.PTH"; }), true},
      {"model through ..", changed([](Value& m) { m["archive"]["model"]["path"] = "a/../model.pth"; }), false},
      {"model from the root", changed([](Value& m) { m["archive"]["model"]["path"] = "/model.pth"; }), false},
      {"model on a drive", changed([](Value& m) { m["archive"]["model"]["path"] = "c:/model.pth"; }), false},
      {"model after //", changed([](Value& m) { m["archive"]["model"]["path"] = "a//model.pth"; }), false},
      {"model with a trailing slash", changed([](Value& m) { m["archive"]["model"]["path"] = "a/model.pth/"; }), false},
      {"model with a backslash", changed([](Value& m) { m["archive"]["model"]["path"] = "a\\model.pth"; }), false},
      {"artifact of 0 bytes", changed([](Value& m) { m["artifact"]["sizeBytes"] = 0; }), false},
      {"artifact of 2 GiB", changed([](Value& m) { m["artifact"]["sizeBytes"] = 2'147'483'648ULL; }), true},
      {"artifact over 2 GiB", changed([](Value& m) { m["artifact"]["sizeBytes"] = 2'147'483'649ULL; }), false},
      {"artifact size as a fraction", changed([](Value& m) { m["artifact"]["sizeBytes"] = 1000.0; }), false},
      {"model of 1.5 GiB", changed([](Value& m) { m["archive"]["model"]["sizeBytes"] = 1'610'612'736ULL; }), true},
      {"model over 1.5 GiB", changed([](Value& m) { m["archive"]["model"]["sizeBytes"] = 1'610'612'737ULL; }), false},
      {"model of 0 bytes", changed([](Value& m) { m["archive"]["model"]["sizeBytes"] = 0; }), false},
      {"index over 1 GiB",
       changed([](Value& m) { m["archive"]["index"] = Value{{"path", "a.index"}, {"sizeBytes", 1'073'741'825ULL}}; }), false},
      {"name of spaces", changed([](Value& m) { m["suggestedName"] = "   "; }), false},
      {"name with a tab", changed([](Value& m) { m["suggestedName"] = "Al\tto"; }), false},
      {"name of 160 characters", changed([](Value& m) {
         // "é" takes two bytes in UTF-8, so this name has 160 characters in 320 bytes. That it
         // passes shows that the limit counts characters and not bytes.
         std::string name;
         for (int i = 0; i < 160; ++i) name += "é";
         m["suggestedName"] = name;
       }), true},
      {"name of 161 characters", changed([](Value& m) { m["suggestedName"] = std::string(161, 'a'); }), false},
      {"required member null", changed([](Value& m) { m["modelSlug"] = nullptr; }), false},
      {"media type", changed([](Value& m) { m["artifact"]["mediaType"] = "application/x-zip"; }), false},
      {"other target", changed([](Value& m) { m["compatibility"]["target"] = "other"; }), false},
  };
  // Each manifest is written out as text first, so that it meets the reader as well as the rules.
  // EXPECT lets the remaining rows run after a mismatch, and the row's label tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(valid(c.manifest.dump()), c.ok) << c.what;
  // Empty hosts let no manifest pass.
  auto manifest = read_import_manifest(valid_manifest().dump());
  // The text is that of the "valid" row, so the refusal can only come from the hosts.
  EXPECT_FALSE(validate_import_manifest(*manifest, kItemId, ImportHosts{}));
}

// Concerns what stands around and at the top of the JSON, not its fields. White space on either
// side is accepted, while any other trailing text is refused. The list in the last check has nine
// elements, one for each top-level member in order, which a reader that fills members by position
// would take.
TEST(ImportManifestTest, DocumentForm) {
  const std::string text = valid_manifest().dump();
  EXPECT_TRUE(valid(" \n" + text + "\r\n\t"));
  // These three bytes are the UTF-8 byte order mark, which does not count as white space here.
  EXPECT_FALSE(valid("\xEF\xBB\xBF" + text));
  EXPECT_FALSE(valid(text + " {}"));
  EXPECT_FALSE(valid(text + "x"));
  std::string repeated = text;
  // Position 1 is just behind the opening brace, so the key now occurs twice. A parser that keeps
  // the last of two equal keys would see the ordinary valid manifest, so the reader has to notice
  // the repetition itself.
  repeated.insert(1, R"("modelSlug":"again",)");
  EXPECT_FALSE(valid(repeated));
  // Objects only: the positional form is no manifest.
  EXPECT_FALSE(valid(R"([3,"a","b","c","d",{},{},{},{}])"));
}

TEST(ImportManifestTest, ArchiveEntryPaths) {
  // "a/b/" passes here although a model path with a trailing slash is refused above: this check is
  // the general one for entries, and the extension is a further demand. 1,024 bytes is the longest
  // path accepted.
  for (const std::string& safe : {std::string("a"), std::string("voice/model.pth"), std::string("a/b/"), std::string(1024, 'a')}) {
    EXPECT_TRUE(is_safe_archive_entry_path(safe)) << safe;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the text would end at "a",
  // which is accepted. The bytes C2 85 are U+0085, a control character outside ASCII, refused like
  // 01.
  for (const std::string& unsafe : {std::string(""), std::string(1025, 'a'), std::string("/a"), std::string("a/../b"),
                                   std::string("./a"), std::string("a\\b"), std::string("a\0b", 3), std::string("a\x01"),
                                   std::string("a\xC2\x85"), std::string("/"), std::string("a//b"),
                                   std::string("c:/x"), std::string("..")}) {
    EXPECT_FALSE(is_safe_archive_entry_path(unsafe)) << unsafe;
  }
  // Case is ignored when the extension is compared, and only the end of the path counts, so ".pth"
  // in the middle does not help.
  EXPECT_TRUE(is_archive_entry_path_with_extension("x/Y.Index", ".index"));
  EXPECT_FALSE(is_archive_entry_path_with_extension("x/Y.pth.bak", ".pth"));
}

// ---- The fetch -------------------------------------------------------------------------------------

class ManifestFetchTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time apart. The folder is removed
  // first because an earlier process with the same id may have left one.
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("kivo-vocarium-manifest-{}", ::getpid());
    fs::remove_all(root_);
  }
  // The server goes first, since its own folder and the bodies it sends lie under root_.
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }
  // Returns the path to put into a reply as body_file. Binary mode keeps the bytes as given, and
  // the temporary stream is closed at the end of its statement, so the file is complete before the
  // path is handed out. A repeated name overwrites the earlier file.
  std::string served(const std::string& name, const std::string& bytes) {
    fs::create_directories(root_ / "served");
    std::ofstream(root_ / "served" / name, std::ios::binary) << bytes;
    return (root_ / "served" / name).string();
  }
  // Replies for the item's manifest path (a JSON list), plus more paths.
  void serve(const std::string& replies, const std::string& more = "") {
    // Stops the old server before a new one starts. The request list starts afresh with it, which
    // the request counts in the redirect test depend on.
    server_.reset();
    // Static, so that each server gets a folder of its own, across tests of the same process too.
    static int round = 0;
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        root_ / fmt::format("server{}", ++round),
        fmt::format(R"({{"/catalog/kivo-daze/v1/imports/{}.json": {}{}}})", kItem, replies, more));
  }
  // Builds a list with one reply; doubled braces are how fmt writes a single one. An empty type
  // sends no Content-Type. `more` is pasted in behind body_file, so it must begin with a comma, as
  // in `, "length": null`.
  std::string reply(int status, const std::string& body, const std::string& type = "application/json",
                    const std::string& more = "") {
    const std::string headers = type.empty() ? "{}" : fmt::format(R"({{"Content-Type": "{}"}})", type);
    // A new file for each reply is needed because the table of cases builds all its replies before
    // the first one is served; a shared name would leave them all with the last body.
    static int file = 0;
    return fmt::format(R"([{{"status": {}, "headers": {}, "body_file": "{}"{}}}])", status, headers,
                       served(fmt::format("body{}", ++file), body), more);
  }
  // Call it after serve: the client options that lead cdn.test to the local server are taken from
  // the server running at that moment.
  ManifestNetwork network(std::chrono::milliseconds total = 12s) {
    ManifestNetwork n{.catalog_host = "cdn.test", .hosts = kHosts};
    if (server_) n.http = server_->client_options();
    n.total_timeout = total;
    return n;
  }
  // Folds success and failure into one text, "ok" or the error code, so that a table can compare
  // both alike.
  std::string_view fetch_code(const ManifestNetwork& n) {
    auto manifest = fetch_vocarium_import_manifest(n, kItemId);
    return manifest ? std::string_view("ok") : manifest.error();
  }

  fs::path root_;
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
};

TEST_F(ManifestFetchTest, AnswersAreMappedToCodes) {
  const std::string manifest = valid_manifest().dump();
  struct Case {
    const char* what;
    std::string replies;
    std::string_view code;
  };
  // Pads the manifest with spaces to exactly the body limit. Trailing white space is allowed, so
  // the text stays a valid manifest and only its size is under test; one more space is refused.
  std::string exact = manifest + std::string(kManifestBodyLimit - manifest.size(), ' ');
  // The status decides before the body does: 404 and 400 carry a valid manifest and still give
  // their codes. 404, 409, 410, 426 and 429 have codes of their own, and the other error statuses
  // here count as offline. In the announced row the body is small and only the stated length of
  // 131,073 is over the limit.
  const Case cases[] = {
      {"JSON in capitals", reply(200, manifest, "APPLICATION/JSON; Charset=UTF-8"), "ok"},
      {"plain text", reply(200, manifest, "text/plain"), kImportManifestInvalid},
      {"no content type", reply(204, "", ""), kImportManifestInvalid},
      {"131,072 bytes unannounced", reply(200, exact, "application/json", R"(, "length": null)"), "ok"},
      {"131,073 bytes unannounced", reply(200, exact + " ", "application/json", R"(, "length": null)"), kImportManifestInvalid},
      {"131,073 bytes announced", reply(200, manifest, "application/json", R"(, "length": "131073")"), kImportManifestInvalid},
      {"404", reply(404, manifest), kImportNotFound},
      {"409", reply(409, ""), kImportNotReady},
      {"410", reply(410, ""), kImportRestricted},
      {"426", reply(426, ""), kImportUpdateRequired},
      {"429 with Retry-After", reply(429, "", "application/json", R"(, "raw_headers": [["Retry-After", "5"]])"), kImportRateLimited},
      {"400", reply(400, manifest), kImportManifestOffline},
      {"401", reply(401, ""), kImportManifestOffline},
      {"403", reply(403, ""), kImportManifestOffline},
      {"500", reply(500, ""), kImportManifestOffline},
      {"503", reply(503, ""), kImportManifestOffline},
      {"another item", reply(200, changed([](Value& m) { m["catalogId"] = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"; }).dump()),
       kImportManifestInvalid},
      {"a second value", reply(200, manifest + " {}"), kImportManifestInvalid},
  };
  for (const Case& c : cases) {
    // The server must be replaced before network() is called, which reads its options.
    serve(c.replies);
    EXPECT_EQ(fetch_code(network()), c.code) << c.what;
  }
  // The address always uses the lower-case hyphenated id.
  EXPECT_EQ(server_->requests().back(), "/catalog/kivo-daze/v1/imports/" + kItem + ".json");
  // Braces and capitals vanish from the address form, so one item has one address however its id
  // was written.
  EXPECT_EQ(uuid_hyphenated(*base::parse_uuid_text("{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0}")), kItem);
}

TEST_F(ManifestFetchTest, HungAndClosedHostsEndWithinTheirTimeOuts) {
  // The reply starts but its body never completes, so only the total time-out can end this fetch.
  serve(R"([{"status": 200, "headers": {"Content-Type": "application/json"}, "body": "{", "stall_after": 0}])");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_code(network(1500ms)), kImportManifestOffline);
  // Ten seconds leaves a slow machine ample room over the 1.5 s asked for, yet lies below the 12 s
  // that network() sets by default, so a fetch that ran that long would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  ManifestNetwork closed = network();
  // Sends connections for cdn.test to port 1 of this machine, where no server is expected, in
  // place of the running one.
  closed.http.connect_to = {"cdn.test:443:127.0.0.1:1"};
  closed.connect_timeout = 1s;
  EXPECT_EQ(fetch_code(closed), kImportManifestOffline);

  ManifestNetwork none = network();
  // An empty catalogue host gives the same code as a host that cannot be reached.
  none.catalog_host.clear();
  EXPECT_EQ(fetch_code(none), kImportManifestOffline);
}

TEST_F(ManifestFetchTest, OnlyHttpsRedirectsAreFollowed) {
  const std::string manifest = valid_manifest().dump();
  // The Location is relative, so it stays on the same host and on HTTPS. The second argument adds
  // another path to the server's table and therefore begins with a comma.
  serve(R"([{"status": 302, "headers": {"Location": "/moved.json"}}])",
        fmt::format(R"(, "/moved.json": {})", reply(200, manifest)));
  EXPECT_EQ(fetch_code(network()), "ok");
  // The target path is served here too, so the plain http scheme is what stops the fetch.
  serve(R"([{"status": 302, "headers": {"Location": "http://cdn.test/moved.json"}}])",
        fmt::format(R"(, "/moved.json": {})", reply(200, manifest)));
  EXPECT_EQ(fetch_code(network()), kImportManifestOffline);
  // One request means that the redirect was not followed at all.
  EXPECT_EQ(server_->requests().size(), 1u);
  // A loop ends after ten redirects.
  serve(fmt::format(R"([{{"status": 302, "headers": {{"Location": "/catalog/kivo-daze/v1/imports/{}.json"}}}}])", kItem));
  EXPECT_EQ(fetch_code(network()), kImportManifestOffline);
  // The first request plus ten followed redirects make 11; the single reply in the list answers
  // every one of them.
  EXPECT_EQ(server_->requests().size(), 11u);
}

}  // namespace
}  // namespace kivo::app::vocarium_manifest_test
