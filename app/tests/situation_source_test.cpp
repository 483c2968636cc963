// The outside soundboard site: its catalogue read from the export or the soundboards page, its
// downloads against a stand-in HTTPS server on 127.0.0.1, and situation imports from it.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/situation_import/situation_import.h"
#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/situation_source/source_catalogue.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_situations/source_browse.h"
#include "app/tests/https_download_server.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"
#include "platform/event_payload.h"

namespace kivo::app::situation_source_test {

namespace fs = std::filesystem;
using soundboard_testing::read_file;
using soundboard_testing::write_file;
using https_test_support::HttpsDownloadServer;

// The origin and the audio host differ on purpose. Catalogue, page and artwork addresses belong to
// web.test, audio addresses to cdn.test, so a test can offer the right path on the wrong host and
// expect a refusal.
const SoundboardSite kSite = soundboard_site_of("https://web.test", "cdn.test");
// Sixty-four hex digits, the length of a SHA-256 name, but not computed from any bytes the tests
// serve. That is enough for catalogue parsing, while an import of this address fails its digest
// check.
const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string audio_href(std::string_view revision, std::string_view extension = "wav") {
  return "https://cdn.test/audio/" + std::string(revision) + "." + std::string(extension);
}

// The duration is spliced in without quotes, so a caller can pass "1.5" and get a fractional JSON
// number. Nothing is escaped, so arguments must not hold quotes or backslashes.
std::string sound_json(std::string id, std::string href, std::string label = "", std::string duration = "1200") {
  if (label.empty()) label = "Sound " + id;
  return R"({"id":")" + id + R"(","label":")" + label + R"(","href":")" + href + R"(","duration":)" + duration + "}";
}

// choices is a comma-joined list of sound objects and may be empty. extra lands after the closing
// bracket of the choices, so it must begin with its own comma, as in ,"image":"...".
std::string situation_json(std::string id, std::string choices, std::string extra = "", std::string slug = "a-moment") {
  return R"({"id":")" + id + R"(","slug":")" + slug + R"(","label":"A Moment","description":"When.","choices":[)" + choices +
         "]" + extra + "}";
}

std::string catalogue(std::string situations) { return R"({"schemaVersion":1,"situations":[)" + situations + "]}"; }

TEST(SourceCatalogueTest, CataloguesAreReadOrRefusedWithTheirTexts) {
  const std::string changed = "The web.test catalogue format has changed.";
  const std::string sound = sound_json("snd_1", audio_href(kDigits));
  const std::string good = situation_json("sit_A", sound);
  std::string thousand;
  // The ids run from sit_10000 to sit_11000 and are all different, so the refusal comes from the
  // count of 1001 and not from a repeated id.
  for (int i = 0; i < 1001; ++i) thousand += (i ? "," : "") + situation_json("sit_" + std::to_string(10000 + i), "");
  // This sound has no id of its own. In board data the key of the sounds object supplies it, and
  // the checks after the case loop confirm that snd_1 reaches the parsed choice.
  const std::string unnamed = R"({"label":"Sound","href":")" + audio_href(kDigits) + R"(","duration":5})";
  // Board data lists each sound once and lets situations point at it through choiceIds. Both
  // situations name snd_1 here, so sharing a sound between situations must pass, although naming
  // it twice within one situation is refused.
  const std::string board = R"({"version":2,"sounds":{"snd_1":)" + unnamed +
                            R"(},"situations":[{"id":"sit_A","slug":"a","label":"A","description":"","choiceIds":["snd_1"]},)"
                            R"({"id":"sit_B","slug":"b","label":"B","description":"","choiceIds":["snd_1"]}]})";
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // "ok" or the message
  };
  // The cases fix the boundaries between messages. The attribute must be exactly data-board-data
  // in small letters, with or without a value. The oversized input is 8,388,608 bytes plus one. In
  // "another id" the key snd_2 disagrees with the inner id snd_1, which counts as a format change.
  // In the last case the first situation has a bad address and the second a bad id, and the
  // address is reported. An empty choice list is accepted here and refused only when an import is
  // requested.
  const Case cases[] = {
      {"an export", catalogue(good), "ok"},
      {"white space before the export", " \n\t" + catalogue(good), "ok"},
      {"a page", "<html><script>x</script><script type=x data-board-data>" + catalogue(good) + "</script>", "ok"},
      {"a page with a valued attribute", "<script data-board-data=\"1\">" + catalogue(good) + "</script>", "ok"},
      {"a longer attribute only", "<script data-board-datax>" + catalogue(good) + "</script>",
       "The source page no longer contains situation data."},
      {"an attribute in capitals", "<script DATA-BOARD-DATA>" + catalogue(good) + "</script>",
       "The source page no longer contains situation data."},
      {"no script", "<html></html>", "The source page no longer contains situation data."},
      {"no closing tag", "<script data-board-data>" + catalogue(good), "Incomplete situation data element."},
      {"not UTF-8", "<script data-board-data>\xff</script>", "The source catalogue is not UTF-8."},
      {"too large", std::string(8'388'609, ' '), "The situation catalogue is too large."},
      {"public board data", "<script data-board-data>" + board + "</script>", "ok"},
      {"board data with schemaVersion", R"({"version":2,"schemaVersion":1,"sounds":{},"situations":[]})", changed},
      {"board data with a sound listed twice",
       R"({"version":2,"sounds":{"snd_1":)" + sound + R"(},"situations":[{"id":"sit_A","slug":"a","label":"A","description":"","choiceIds":["snd_1","snd_1"]}]})",
       "Invalid source sound metadata."},
      {"board data with another id",
       R"({"version":2,"sounds":{"snd_2":)" + sound + R"(},"situations":[{"id":"sit_A","slug":"a","label":"A","description":"","choiceIds":["snd_2"]}]})",
       changed},
      {"board data without situations", R"({"version":2,"sounds":{},"situations":[]})", changed},
      {"1001 situations", catalogue(thousand), "Invalid situation catalogue size."},
      {"no situations", catalogue(""), "Invalid situation catalogue size."},
      {"an empty choice list", catalogue(situation_json("sit_A", "")), "ok"},
      {"an id of sit_", catalogue(situation_json("sit_", sound)), "Invalid source situation metadata."},
      {"an id of sit_a", catalogue(situation_json("sit_a", sound)), "ok"},
      {"a repeated situation", catalogue(good + "," + good), "Invalid source situation metadata."},
      {"a slug with an underscore", catalogue(situation_json("sit_A", sound, "", "a_moment")),
       "Invalid source situation metadata."},
      {"a blank label", catalogue(situation_json("sit_A", sound_json("snd_1", audio_href(kDigits), "  "))),
       "Invalid source sound metadata."},
      {"a fractional duration", catalogue(situation_json("sit_A", sound_json("snd_1", audio_href(kDigits), "", "1.5"))),
       changed},
      {"a repeated sound", catalogue(situation_json("sit_A", sound + "," + sound)), "Invalid source sound metadata."},
      {"an address on another host",
       catalogue(situation_json("sit_A", sound_json("snd_1", "https://web.test/audio/" + kDigits + ".wav"))),
       "Unrecognized web.test audio address."},
      {"a climbing address", catalogue(situation_json("sit_A", sound_json("snd_1", "https://cdn.test/audio/../x/" + kDigits + ".wav"))),
       "Unrecognized web.test audio address."},
      {"the first fault decides",
       catalogue(situation_json("sit_A", sound_json("snd_1", "https://x.test/a")) + "," + situation_json("sit_", "")),
       "Unrecognized web.test audio address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Success becomes the text "ok", so one comparison covers both outcomes and a wrong refusal
    // shows its message in the test output.
    auto parsed = parse_source_catalogue(c.input, kSite);
    EXPECT_EQ(parsed ? std::string("ok") : parsed.error().text(), c.want);
  }
  // The bare board JSON is parsed here, without the script element used in the table, so both ways
  // of delivering it are covered. The second situation is the one examined because it repeats a
  // sound already used by the first.
  auto expanded = parse_source_catalogue(board, kSite).value();
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(expanded[1].choices.at(0).id, "snd_1");
  EXPECT_EQ(expanded[1].choices.at(0).warnings, std::vector<std::string>{});
}

TEST(SourceCatalogueTest, ArtworkAddressesStayOnTheSiteFolder) {
  const std::string base = "/assets/situations/";
  struct Case {
    std::string image;
    std::optional<std::string> want;
  };
  // A path under the folder gains the origin, and a full address on the origin comes back
  // unchanged. Everything else yields no value: a subfolder, a query, a .jpg, the audio host, a
  // percent-encoded slash, and a file name of 157 + 4 = 161 characters. A bare ".png" is still
  // accepted.
  const Case cases[] = {
      {base + "boss-1.webp", "https://web.test" + base + "boss-1.webp"},
      {"https://web.test" + base + "boss.png", "https://web.test" + base + "boss.png"},
      {base + ".png", "https://web.test" + base + ".png"},
      {base + "a/boss.png", std::nullopt},
      {base + "boss.png?x", std::nullopt},
      {base + "boss.jpg", std::nullopt},
      {"https://cdn.test" + base + "boss.png", std::nullopt},
      {base + "..%2fboss.png", std::nullopt},
      {base + std::string(157, 'a') + ".png", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(normalize_situation_image(c.image, kSite), c.want);
  }
}

// Joins the sound folder fixture to a scripted HTTPS server. Tests call serve() with the replies
// they want, then reach the server through situations_, which carries the connection options and
// the last catalogue read.
class SourceSiteTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the two writes after it use the folders it provides.
    SoundboardFolderTest::SetUp();
    write_catalogue(R"({"sounds":[],"boards":["default"]})");
    // Saving an empty library gives each test a valid document with no sounds, so whatever appears
    // in it later came from the import under test.
    ASSERT_TRUE(save_soundboard_library(locations(), soundboard_testing::empty_document()).has_value());
  }
  // The script maps a path to the list of replies for it, given out in order. The connection
  // options go onto whichever situations_ object is current, so a test that replaces the object
  // has to do so before calling serve().
  void serve(const std::string& script) {
    // The running server is destroyed before the next one is built, and the counter gives each
    // server a folder of its own, so nothing left by the first can reach the second.
    server_.reset();
    server_ = std::make_unique<HttpsDownloadServer>(folder_ / ("server-" + std::to_string(servers_++)), script);
    auto options = server_->client_options();
    situations_->client_options = SourceClientOptions{.connect_to = options.connect_to, .ca_file = options.ca_file};
  }
  // Puts the bytes in a file and returns the path for a "body_file" entry. Catalogue JSON full of
  // quotes and binary artwork can then be served without escaping them inside the script.
  std::string served_file(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / "served" / name;
    write_file(path, bytes);
    return path.string();
  }
  // Folds both outcomes into one string, the catalogue as JSON or the error text, so tests can
  // compare answers directly.
  std::string browse(bool refresh) {
    auto list = browse_source_situations(*situations_, refresh);
    return list ? source_catalogue_json(*list) : list.error().text();
  }

  std::shared_ptr<SituationState> situations_ = std::make_shared<SituationState>(kSite);
  std::unique_ptr<HttpsDownloadServer> server_;
  int servers_ = 0;
};

TEST_F(SourceSiteTest, BrowsingKeepsTheLastGoodCatalogue) {
  // The relative image address and the unknown "extra" field are both deliberate: the expected
  // answer holds the full address and drops the unknown field.
  const std::string good = catalogue(situation_json("sit_A", sound_json("snd_1", audio_href(kDigits)),
                                                    R"(,"image":"/assets/situations/a.webp","extra":1)"));
  // The first request gets the catalogue and the second gets a 500, so the forced refresh further
  // down is the one that fails.
  serve(R"({"/exports/situations.v1.json": [{"status": 200, "body_file": ")" + served_file("good.json", good) +
        R"("}, {"status": 500, "body": "no"}]})");
  const std::string first = browse(false);
  // Fields the export left out come back filled in: href and position as null, gaming as false,
  // rating as an empty string and warnings as an empty list.
  EXPECT_EQ(first,
            R"({"situations":[{"id":"sit_A","href":null,"slug":"a-moment","label":"A Moment","description":"When.",)"
            R"("image":"https://web.test/assets/situations/a.webp","position":null,"gaming":false,"choices":[{"id":"snd_1",)"
            R"("label":"Sound snd_1","href":")" + audio_href(kDigits) + R"(","duration":1200,"rating":"","warnings":[]}]}]})");
  // Without a refresh the kept catalogue answers, and the request count staying at one proves that
  // the server was not asked.
  EXPECT_EQ(browse(false), first);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(browse(true), "A source file is unavailable. Your existing pool has been kept.");
  EXPECT_EQ(server_->requests().size(), 2u);
  // The failed refresh reported its error but did not clear the kept catalogue. If it had, this
  // call would need a third request.
  EXPECT_EQ(browse(false), first);
}

TEST_F(SourceSiteTest, OnlyAMissingExportLeadsToThePage) {
  const std::string good = catalogue(situation_json("sit_A", ""));
  const std::string page = served_file("page.html", "<script data-board-data>" + good + "</script>");
  struct Case {
    const char* name;
    std::string export_reply;
    std::string page_reply;
    std::string want;  // a prefix of the answer
    // The number of requests tells the two paths apart: 2 means the page was tried after the
    // export, 1 means the export's answer was final.
    std::size_t requests;
  };
  // Only a 404 moves on to the page. A server error, a redirect, an empty body, bad JSON or
  // another version each end the attempt, even though the redirect points at the page itself. A
  // schemaVersion of 1.0 is refused like 2, so the number must be written as an integer.
  const Case cases[] = {
      {"404 then the page", R"({"status": 404})", R"({"status": 200, "body_file": ")" + page + "\"}", "{\"situations\"", 2},
      {"404 then a missing page", R"({"status": 404})", R"({"status": 404})",
       "A source file is unavailable. Your existing pool has been kept.", 2},
      {"500", R"({"status": 500})", "{}", "A source file is unavailable. Your existing pool has been kept.", 1},
      {"302", R"({"status": 302, "headers": {"Location": "https://web.test/soundboards/"}})", "{}",
       "The source redirected to an unsupported address.", 1},
      {"an empty export", R"({"status": 200})", "{}", "The source file is empty.", 1},
      {"schemaVersion 2", R"({"status": 200, "body": "{\"schemaVersion\":2,\"situations\":[]}"})", "{}",
       "Update Kivo to read this situation catalogue version.", 1},
      {"schemaVersion 1.0", R"({"status": 200, "body": "{\"schemaVersion\":1.0,\"situations\":[]}"})", "{}",
       "Update Kivo to read this situation catalogue version.", 1},
      {"no JSON", R"({"status": 200, "body": "<html>"})", "{}", "Invalid situation export.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    // A fresh state keeps a catalogue read in one case from being carried into the next. It has to
    // exist before serve(), which stores the connection options on it.
    situations_ = std::make_shared<SituationState>(kSite);
    serve(R"({"/exports/situations.v1.json": [)" + c.export_reply + R"(], "/soundboards/": [)" + c.page_reply + "]}");
    const std::string got = browse(true);
    // A prefix is enough because the successful case is only checked for being a catalogue, while
    // the failures give their whole message.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(server_->requests().size(), c.requests);
  }
}

TEST_F(SourceSiteTest, DownloadLimitsHoldWhetherTheLengthIsAnnouncedOrNot) {
  // The two files sit on either side of the limit: 8,388,608 bytes must arrive whole and 8,388,609
  // must be refused.
  const std::string exact = served_file("exact", std::string(8'388'608, 'x'));
  const std::string over = served_file("over", std::string(8'388'609, 'x'));
  // A null "length" makes the server send the body without announcing its size, so the limit has
  // to be enforced on the bytes as they arrive and not only on the announced length.
  serve(R"({"/exact": [{"status": 200, "body_file": ")" + exact + R"("}], "/over": [{"status": 200, "body_file": ")" + over +
        R"("}], "/over-unannounced": [{"status": 200, "body_file": ")" + over + R"(", "length": null}]})");
  // The client is built after serve() because it takes its connection options from the state that
  // serve() filled in.
  auto client = build_source_client(kSite, situations_->client_options).value();
  const std::atomic<bool> never{false};
  const FetchLimits limits{.limit_bytes = kSourceCatalogueLimitBytes, .cancel = &never};
  EXPECT_EQ(fetch_source_file(*client, kSite, "https://web.test/exact", limits).value().size(), 8'388'608u);
  for (const char* path : {"/over", "/over-unannounced"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetch_source_file(*client, kSite, std::string("https://web.test") + path, limits).error().text(),
              "The source file exceeds the download limit.");
  }
  // The flag is already set before the call, so a file that downloaded without trouble above now
  // gives the cancellation message.
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(fetch_source_file(*client, kSite, "https://web.test/exact", {.cancel = &cancelled}).error().text(),
            "Import cancelled. Your existing pool has been kept.");
}

TEST_F(SourceSiteTest, WithoutAnOriginNothingIsRequested) {
  SituationState offline(soundboard_site_of("", ""));
  EXPECT_EQ(browse_source_situations(offline, true).error().text(), "Could not start the source connection.");
}

// A site whose situation "sit_IMP" lists twelve sounds (distinct bytes, each named by its digest)
// and PNG artwork; "sit_BAD" lists one sound whose bytes do not match its name.
class SituationImportTest : public SourceSiteTest {
 protected:
  // Prepares sounds snd_100 to snd_111, each served under the SHA-256 of its own bytes, because
  // the import compares a download with the digest in its address.
  void SetUp() override {
    SourceSiteTest::SetUp();
    std::string choices;
    std::string replies;
    for (int i = 0; i < 12; ++i) {
      const std::string bytes = "RIFF sound number " + std::to_string(i);
      const std::string revision = base::sha256_hex(base::sha256(bytes));
      choices += (i ? "," : "") + sound_json("snd_" + std::to_string(100 + i), audio_href(revision));
      // Each reply entry starts with a comma, so the whole string can be appended after the
      // kDigits entry in the script.
      replies += R"(,"/audio/)" + revision + R"(.wav": [{"status": 200, "body_file": ")" +
                 served_file("s" + std::to_string(i), bytes) + R"("}])";
    }
    // These are the eight PNG signature bytes followed by filler. The image is never decoded in
    // these tests, but the signature shows up again in the data address checked after an import.
    const std::string art = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
    // Stored artwork is named by the digest of its content, so the expected file name can be
    // worked out before the import runs.
    art_name_ = base::sha256_hex(base::sha256(art)) + ".png";
    const std::string list = catalogue(
        situation_json("sit_IMP", choices, R"(,"image":"/assets/situations/imp.png")") + "," +
        situation_json("sit_BAD", sound_json("snd_1", audio_href(kDigits))) + "," + situation_json("sit_NONE", ""));
    // The kDigits address answers with bytes whose digest is something else, which makes sit_BAD
    // download successfully and then fail the revision check.
    serve(R"({"/exports/situations.v1.json": [{"status": 200, "body_file": ")" + served_file("list.json", list) +
          R"("}], "/assets/situations/imp.png": [{"status": 200, "body_file": ")" + served_file("art.png", art) + R"("}],)" +
          R"("/audio/)" + kDigits + R"(.wav": [{"status": 200, "body": "other bytes"}])" + replies + "}");
  }
  // Keeps each progress event in two forms, the payload for checking fields and the full envelope
  // text for checking the exact wire form. The lock covers both lists in case events come from
  // another thread. Other event names are dropped.
  BackendEventSink sink() {
    return [this](std::string event, base::json::Value payload) {
      std::lock_guard hold(mutex_);
      if (event != "situation-import-progress") return;
      events_.push_back(platform::shell::event_payload_value(payload));
      envelopes_.push_back(platform::shell::event_envelope_text(event, 7, payload));
    };
  }
  // Runs the whole sequence of begin, run and end. The end call follows a failed run as well,
  // since otherwise the state would stay busy and refuse the next import.
  base::Result<SituationsView> import(const std::string& id, std::uint64_t pool_size = 10,
                                      const std::string& operation_id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}") {
    auto request = begin_situation_import(*situations_, id, pool_size, operation_id);
    // A refused begin returns without calling end. When another import holds the state, ending
    // here would release that import's claim.
    if (!request) return std::unexpected(request.error());
    auto view = run_situation_import(paths(), *situations_, sink(), *request);
    end_situation_import(*situations_);
    return view;
  }
  // Lists folders as well as files, by path relative to the user folder and sorted, so a leftover
  // empty folder is noticed too.
  std::vector<std::string> files_in_sounds_folder() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(user_dir())) {
      names.push_back(fs::relative(entry.path(), user_dir()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string art_name_;
  std::mutex mutex_;
  std::vector<base::json::Value> events_;
  std::vector<std::string> envelopes_;  // as a page's listener gets them
};

// Each refusal is provoked in turn on one state: no catalogue yet, a pool size of 30, a malformed
// operation id, an unknown situation, one with no sounds, and then two kinds of conflict.
TEST_F(SituationImportTest, RequestsAreCheckedBeforeAnythingRuns) {
  EXPECT_EQ(import("sit_IMP").error().text(), "Refresh the source catalogue and choose a situation first.");
  ASSERT_TRUE(browse_source_situations(*situations_, true).has_value());
  EXPECT_EQ(import("sit_IMP", 30).error().text(), "Invalid situation import request.");
  EXPECT_EQ(import("sit_IMP", 20, "abc").error().text(), "Invalid situation import request.");
  EXPECT_EQ(import("sit_OTHER").error().text(), "Refresh the source catalogue and choose a situation first.");
  EXPECT_EQ(import("sit_NONE").error().text(), "This situation has no published sounds to import.");
  // Taking the claim without running it imitates an import in progress. The operation id is
  // accepted here as 32 plain hex digits, while the helper's default has braces and hyphens.
  auto held = begin_situation_import(*situations_, "sit_IMP", 20, "0f8fad5bd9cb469fa16570867728950e");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(import("sit_BAD").error().text(), "Another situation is already importing.");
  end_situation_import(*situations_);
  {
    // Holding the catalogue lock imitates a refresh in progress. The import must answer at once
    // and not wait, or this test would hang, as the same thread holds the lock until the block
    // ends.
    auto browsing = situations_->source_catalogue.lock();
    EXPECT_EQ(import("sit_IMP").error().text(), "The source catalogue is refreshing. Try again when it finishes.");
  }
  EXPECT_FALSE(fs::exists(user_dir() / "situation-boards-v1.json"));
}

TEST_F(SituationImportTest, AnImportBringsSoundsArtworkAndTheSituation) {
  ASSERT_TRUE(browse_source_situations(*situations_, true).has_value());
  auto view = import("sit_IMP");
  ASSERT_TRUE(view.has_value()) << view.error().text();
  // A pool of 10 gives 11 events: one before each sound with completed at 0 to 9, then a last one
  // with completed at 10 and an empty sound name.
  ASSERT_EQ(events_.size(), 11u);
  for (std::size_t i = 0; i < events_.size(); ++i) {
    EXPECT_EQ(events_[i]["completed"], i);
    EXPECT_EQ(events_[i]["total"], 10);
    EXPECT_EQ(events_[i]["operationId"], "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    EXPECT_EQ(events_[i]["soundName"], i < 10 ? "Sound snd_" + std::to_string(100 + i) : "");
  }
  EXPECT_EQ(envelopes_.front(),
            R"({"event":"situation-import-progress","id":7,"payload":{"operationId":"{0F8FAD5B-D9CB-469F-A165-70867728950E}",)"
            R"("situationId":"sit_IMP","completed":0,"total":10,"soundName":"Sound snd_100"}})");
  // One request for the catalogue, ten for sounds and one for the artwork make 12. Two of the
  // twelve published sounds are left out by the pool size.
  EXPECT_EQ(server_->requests().size(), 12u);
  const SituationView* shown = nullptr;
  for (const SituationView& entry : view->situations) shown = entry.id == "sit_IMP" ? &entry : shown;
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->name, "A Moment");
  EXPECT_EQ(shown->local_sound_ids.size(), 10u);
  EXPECT_EQ(shown->playable_sound_ids.size(), 10u);
  EXPECT_EQ(shown->source_pool_size, 10u);
  ASSERT_TRUE(shown->image.has_value());
  // The text after the comma is the base64 form of the PNG signature, which shows that the served
  // bytes were embedded.
  EXPECT_TRUE(shown->image->starts_with("data:image/png;base64,iVBORw0KGg"));
  auto stored = load_situation_boards(paths(), parse_bundled_situations().value(), kSite).value();
  EXPECT_EQ(stored.imported.at("sit_IMP").image_file, art_name_);
  // This is a list of permitted names, so any temporary file or folder left behind by the import
  // makes the test fail.
  for (const std::string& name : files_in_sounds_folder()) {
    EXPECT_TRUE(name.starts_with("imports") || name.starts_with("library.v2") || name == "situation-art" ||
                name == "situation-art/" + art_name_ || name == "situation-boards-v1.json")
        << name;
  }

  const std::string before = read_file(user_dir() / "situation-boards-v1.json");
  events_.clear();
  ASSERT_TRUE(import("sit_IMP", 20).has_value());
  // The pool of 20 is larger than the catalogue's twelve sounds, so all twelve are taken: twelve
  // events and the closing one. The ten sounds already stored still count as progress although
  // they are not downloaded again.
  EXPECT_EQ(events_.size(), 13u);
  EXPECT_EQ(server_->requests().size(), 12u + 2 + 1);  // two new sounds and the artwork again
  EXPECT_NE(read_file(user_dir() / "situation-boards-v1.json"), before);

  // A library file changed since is downloaded again; the others are reused.
  const SituationBoards again = load_situation_boards(paths(), parse_bundled_situations().value(), kSite).value();
  // Position 3 is snd_103, whose bytes were "RIFF sound number 3". The last check of this test
  // relies on that link.
  const std::string changed_id = again.imported.at("sit_IMP").sounds.at(3).local_sound_id;
  for (const auto& entry : fs::directory_iterator(user_dir() / "imports")) {
    // The library file is found by its stem appearing inside the local sound id. Changing its
    // content breaks the match with the published digest, so the file can no longer be reused.
    if (changed_id.find(entry.path().stem().string()) != std::string::npos) write_file(entry.path(), "changed");
  }
  ASSERT_TRUE(import("sit_IMP", 20).has_value());
  // From 15 requests the count goes to 17: the changed sound and the artwork. Index 15 is the
  // sixteenth request, so the sound is fetched before the artwork.
  EXPECT_EQ(server_->requests().size(), 15u + 1 + 1);
  EXPECT_EQ(server_->requests()[15], "/audio/" + base::sha256_hex(base::sha256("RIFF sound number 3")) + ".wav");
}

TEST_F(SituationImportTest, FailuresKeepTheDocumentAsItWas) {
  ASSERT_TRUE(browse_source_situations(*situations_, true).has_value());
  // A small document with known text lets the test compare the file byte for byte after both
  // failures.
  write_file(user_dir() / "situation-boards-v1.json", R"({"version":1,"localSoundIds":{}})");
  EXPECT_EQ(import("sit_BAD").error().text(),
            "A downloaded sound did not match its published revision. Your existing pool has been kept.");
  auto request = begin_situation_import(*situations_, "sit_IMP", 10, "0f8fad5bd9cb469fa16570867728950e");
  ASSERT_TRUE(request.has_value());
  cancel_situation_import(*situations_, "0F8FAD5BD9CB469FA16570867728950E");  // another text: no effect
  EXPECT_FALSE(request->cancel->load());
  cancel_situation_import(*situations_, "0f8fad5bd9cb469fa16570867728950e");
  // The cancel flag was set before the run began, so the run must notice it and stop with the
  // cancellation message.
  EXPECT_EQ(run_situation_import(paths(), *situations_, sink(), *request).error().text(),
            "Import cancelled. Your existing pool has been kept.");
  end_situation_import(*situations_);
  EXPECT_EQ(read_file(user_dir() / "situation-boards-v1.json"), R"({"version":1,"localSoundIds":{}})");
  // Working folders carry this prefix, and neither the failed digest nor the cancellation may
  // leave one behind.
  for (const std::string& name : files_in_sounds_folder()) EXPECT_FALSE(name.starts_with(".situation-import-")) << name;
}

TEST_F(SituationImportTest, AnImportWhosePoolWouldPassFiftyStoresNothing) {
  ASSERT_TRUE(browse_source_situations(*situations_, true).has_value());
  ASSERT_TRUE(import("sit_IMP").has_value());
  SituationBoards boards = load_situation_boards(paths(), parse_bundled_situations().value(), kSite).value();
  // Ten imported sounds plus 39 added ones make 49. The larger import would bring the two
  // remaining sounds, giving 51, one past the limit of 50.
  for (int i = 0; i < 39; ++i) boards.local_sound_ids["sit_IMP"].push_back("added-" + std::to_string(i));
  write_file(user_dir() / "situation-boards-v1.json", serialize_situation_boards(boards).value());
  // Read after the enlarged document is written, so the comparison covers the attempted import
  // alone.
  const std::string before = read_file(user_dir() / "situation-boards-v1.json");
  EXPECT_EQ(import("sit_IMP", 20).error().text(),
            "This situation can hold up to 50 sounds. Remove a sound before adding another.");
  EXPECT_EQ(read_file(user_dir() / "situation-boards-v1.json"), before);
}

TEST_F(SituationImportTest, TheTimeLimitEndsAWaitingDownload) {
  base::ManualClock clock;
  // The state takes the manual clock, which lets the time limit pass without real waiting. It is
  // replaced before serve() so that the new object receives the connection options.
  situations_ = std::make_shared<SituationState>(kSite, clock);
  server_.reset();
  const std::string bytes = "stalled sound";
  const std::string revision = base::sha256_hex(base::sha256(bytes));
  const std::string list = catalogue(situation_json("sit_SLOW", sound_json("snd_1", audio_href(revision))));
  serve(R"({"/exports/situations.v1.json": [{"status": 200, "body_file": ")" + served_file("slow.json", list) +
        R"("}], "/audio/)" + revision + R"(.wav": [{"status": 200, "body": "stalled sound", "stall_after": 3}]})");
  ASSERT_TRUE(browse_source_situations(*situations_, true).has_value());
  // The result is set on the worker thread and read only after join(), so it needs no lock. It is
  // optional because there is no value until the import returns.
  std::optional<base::Result<SituationsView>> outcome;
  std::thread worker([&] { outcome = import("sit_SLOW"); });
  while (server_->requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Two requests mean that the catalogue and the sound have been asked for. Waiting next for a
  // waiter on the clock makes sure the time limit is being timed before the clock moves, because
  // an earlier advance could go unnoticed and leave the download stalled.
  ASSERT_TRUE(clock.wait_for_waiter_count(1, std::chrono::seconds(20)));
  clock.advance(std::chrono::seconds(180));
  worker.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error().text(), "The import timed out. Your existing pool has been kept.");
}

}  // namespace kivo::app::situation_source_test
