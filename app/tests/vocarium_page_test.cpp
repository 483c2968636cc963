// The outside catalogue end to end from the real page on the test display: a fresh profile
// searches, the search refreshes the snapshot from a stand-in catalogue host on 127.0.0.1 inside
// the call, pages on with its cursor and ranks a query; with the host gone the built-in snapshot
// answers.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/library/vocarium_catalog/catalog_commands.h"
#include "app/tests/command_page_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/json.h"
#include "kivo-base/rfc3339.h"
#include "kivo_test_paths.h"
#include "platform/webview.h"

namespace kivo::app::vocarium_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;
using namespace std::chrono_literals;

class VocariumPageTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this class and records whether GTK could start; each SetUp reads
  // the answer.
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  // A skip here keeps the test body from running, but TearDown still runs, then with no app, no
  // server and an empty root_.
  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    root_ = fs::temp_directory_path() / fmt::format("kivo-vocarium-page-{}", ::getpid());
    fs::remove_all(root_);
  }
  // The app goes first, as it uses both the server and the profile folder, then the server, whose
  // files also lie under root_.
  void TearDown() override {
    app_.reset();
    server_.reset();
    fs::remove_all(root_);
  }

  // Opens the page on a fresh profile under `profile`, the catalogue host mapped by `http`.
  void open(const std::string& profile, const base::HttpClientOptions& http) {
    // An app from an earlier call is closed before the next one opens.
    app_.reset();
    // The services are shared with the builder's callback, which registers them with the app, so
    // that the page's commands use this network and this new, empty store.
    auto services = std::make_shared<vocarium::VocariumCatalogServices>();
    services->network = vocarium::CatalogNetwork{.catalog_host = "cdn.test", .site_host = "web.test", .http = http};
    services->store = std::make_shared<vocarium::CatalogStore>();
    auto page = testing::open_command_page(context_, root_ / profile, root_ / profile / "webview", nullptr,
                                           [services](shell::AppBuilder& builder) { builder.manage(services); });
    // ASSERT_TRUE works only in a function returning void, so open hands its results over through
    // members.
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    // Where the catalogue keeps its snapshots and refresh state within the profile. It is set
    // here, so next_check has to come after open.
    folder_ = root_ / profile / "data" / "daze.marlquist.app" / "vocarium-catalog" / "v1";
  }

  // Runs the command from the page and waits for its promise. Both outcomes are caught and wrapped
  // as {ok: ...} or {error: ...}, so a refused command is an ordinary answer here. The arguments
  // are pasted in as JSON, which is also valid script.
  Value invoke(std::string_view name, const Value& args = Value::object()) {
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args.dump()));
    // Parsed twice: the script returns a string, which itself arrives as JSON, and that string
    // holds the wrapped answer.
    return testing::json(testing::json(result).get<std::string>());
  }
  // For calls that must succeed: an error is reported as a test failure with its text, and the
  // caller gets a null value.
  Value ok(std::string_view name, const Value& args = Value::object()) {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Value();
  }
  // Reads the stored state with the app's own parser. A missing or unreadable file gives 0, which
  // fails the lower bounds in the tests.
  std::uint64_t next_check() {
    std::ifstream in(folder_ / "refresh-state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = vocarium::parse_refresh_state(text);
    return state ? state->next_check_at : 0;
  }
  static std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  // Static because the fixture object is made anew for each test, while the display is started
  // only once.
  static inline bool has_display_ = false;
  fs::path root_;
  fs::path folder_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(VocariumPageTest, TheSearchRefreshesPagesAndRanksFromThePage) {
  const fs::path made = root_ / "made";
  // Generated a day before the run: the snapshot is fresh on whatever day the test runs.
  const std::string generated =
      base::format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24), base::Rfc3339Fraction::kMillis);
  // The script writes latest.json and snapshot.json into `made` and prints the revision, which the
  // shell stores in a file. The site name must match the site_host that open sets.
  const std::string command = fmt::format("python3 '{}' '{}' web.test 70 {} > '{}/revision'",
                                          KIVO_VOCARIUM_SNAPSHOT_SCRIPT, made.string(), generated, root_.string());
  // SetUp has just removed root_, and the shell needs it to exist before it can write the revision
  // file.
  fs::create_directories(root_);
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string revision;
  // Reading with >> leaves out the line break, which would otherwise end up in the served path and
  // in the snapshot's file name below.
  std::ifstream(root_ / "revision") >> revision;
  server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
      root_ / "server", fmt::format(R"({{"/catalog/kivo-daze/v1/latest.json": [{{"status": 200, "body_file": "{}"}}],)"
                                    R"("/catalog/kivo-daze/v1/snapshots/{}.json": [{{"status": 200, "body_file": "{}"}}]}})",
                                    (made / "latest.json").string(), revision, (made / "snapshot.json").string()));
  open("online", server_->client_options());

  // The profile is empty, so a full page of fresh items, along with the snapshot file checked
  // below, shows that the download finished inside this one call.
  const Value first = ok("search_vocarium_catalog");
  ASSERT_EQ(first["items"].size(), 30u) << first.dump().substr(0, 400);
  EXPECT_EQ(first["schemaVersion"], 1);
  EXPECT_EQ(first["stale"], false);
  EXPECT_TRUE(first["nextCursor"].is_string());
  EXPECT_FALSE(first["items"][0].contains("searchText"));
  EXPECT_TRUE(fs::exists(folder_ / ("snapshot-" + revision + ".json")));
  const std::uint64_t now = unix_now();
  // A successful refresh plans the next check a day (86,400 s) ahead. The clock is read after the
  // search, so the planned time cannot exceed now + 86,400; the 60 s allow for a slow run. If the
  // refresh was at T and now is T + 2, the value T + 86,400 lies between T + 86,342 and T +
  // 86,402.
  EXPECT_GE(next_check(), now + 86'400 - 60);
  EXPECT_LE(next_check(), now + 86'400);

  const Value second = ok("search_vocarium_catalog", Value{{"cursor", first["nextCursor"]}});
  ASSERT_EQ(second["items"].size(), 30u);
  // The first page held 30 items, so the cursor has to go on with the 31st, neither repeating nor
  // skipping one.
  EXPECT_EQ(second["items"][0]["suggestedName"], "Voice 31");

  const Value alto = ok("search_vocarium_catalog", Value{{"query", "alto"}});
  ASSERT_EQ(alto["items"].size(), 3u);
  // The order is the ranking: the name equal to the query, then the one that starts with it, then
  // the one that has it later. Three hits fit on one page, so there is no cursor.
  EXPECT_EQ(alto["items"][0]["suggestedName"], "Alto");
  EXPECT_EQ(alto["items"][1]["suggestedName"], "Alto Two");
  EXPECT_EQ(alto["items"][2]["suggestedName"], "Two Alto");
  EXPECT_TRUE(alto["nextCursor"].is_null());

  // An error is its code in brackets, then the sentence the window shows for it, so that a companion
  // reads the same text; a limit beyond 255 is the bridge's argument error.
  EXPECT_EQ(invoke("search_vocarium_catalog", Value{{"limit", 31}})["error"],
            "[VOCARIUM_CATALOG_INVALID_REQUEST] Use between 2 and 80 characters, or clear the search to browse.");
  EXPECT_TRUE(invoke("search_vocarium_catalog", Value{{"limit", 300}})["error"].get<std::string>().starts_with(
      "invalid args `limit`"));
}

TEST_F(VocariumPageTest, WithTheHostGoneTheBuiltInSnapshotAnswers) {
  base::HttpClientOptions nowhere;
  // Nothing is expected to listen on port 1, so the refresh fails and the search has to answer
  // without the host.
  nowhere.connect_to = {"cdn.test:443:127.0.0.1:1"};
  open("offline", nowhere);
  const Value page = ok("search_vocarium_catalog", Value{{"query", "alto"}});
  // Only the form of the answer is checked, so the test does not depend on which voices the
  // built-in snapshot holds.
  EXPECT_EQ(page["schemaVersion"], 1);
  EXPECT_TRUE(page["items"].is_array());
  EXPECT_TRUE(page["nextCursor"].is_null());
  const std::uint64_t now = unix_now();
  // After a failed refresh the next check comes after 21,600 s, six hours instead of a day, with
  // the same 60 s allowance.
  EXPECT_GE(next_check(), now + 21'600 - 60);
  EXPECT_LE(next_check(), now + 21'600);
}

}  // namespace
}  // namespace kivo::app::vocarium_page_test
