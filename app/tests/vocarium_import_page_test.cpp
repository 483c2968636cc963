// Imports from the outside catalogue end to end from the real page on the test display, against a
// stand-in catalogue host and hub on 127.0.0.1 (the artifact answered through a redirect to a
// storage host of the hub's short domain): search, preparation with its progress events, the
// converted model written back, commit with a real worker's probe, an import cancelled while the
// hub trickles its body, and unsafe archives.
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
#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/vocarium_catalog/catalog_commands.h"
#include "app/library/vocarium_import/import_commands.h"
#include "app/library/voice_library/voice_library.h"
#include "app/tests/command_page_support.h"
#include "app/tests/full_size_model_files.h"
#include "app/tests/https_download_server.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo-base/rfc3339.h"
#include "kivo_test_paths.h"
#include "platform/webview.h"

namespace kivo::app::vocarium_import_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;
using namespace std::chrono_literals;

// Used in the manifest's source revision, in the artifact URL and in the server's route for that
// URL, so the three must stay the same string or the download finds no route.
const std::string kRevision(40, 'a');
// Given to the import services as their converter revision and sent back by the page in a header
// when it writes the model; the write that leaves the header out is refused.
const std::string kConverter(40, 'c');
// Must match the id the snapshot script gives this item: the first test expects the search for
// "alto two" to return it first.
const std::string kAltoTwo = "00000002-0000-4000-8000-000000000002";

// Binary mode keeps the bytes exact for the size, hash and content comparisons. A path that cannot
// be opened gives an empty string rather than an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the built worker executable in its inference role, so the probe in open() runs in a
// separate process as a real worker does.
WorkerSpawnOptions worker_options() {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  return options;
}

// The suite builds one root with the snapshot, archives and core models. Each test then has its
// own profile folder under it, and serve() must run before any call, because it starts the server
// and then opens the page the calls go through.
class VocariumImportPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only recorded here; SetUp() turns a missing display into a skip for each test.
    has_display_ = context::testing::start_gtk_on_test_display();
    // The process id keeps test processes that run at the same time out of each other's folders,
    // and the removal below clears anything left under the same name.
    root_ = fs::temp_directory_path() / fmt::format("kivo-vocarium-import-page-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Generated a day before the run: the snapshot is fresh on whatever day the test runs.
    const std::string generated =
        base::format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24), base::Rfc3339Fraction::kMillis);
    // The snapshot script's standard output is the snapshot revision, kept in root/revision for
    // serve() to build the snapshot's path. The && makes a failure of either script a nonzero
    // status for the assertion below.
    const std::string make = fmt::format(
        "python3 '{}' '{}/made' web.test 40 {} > '{}/revision' && python3 '{}' '{}/archives'",
        KIVO_VOCARIUM_SNAPSHOT_SCRIPT, root_.string(), generated, root_.string(), KIVO_VOCARIUM_ARCHIVE_SCRIPT,
        root_.string());
    ASSERT_EQ(std::system(make.c_str()), 0);
    const fs::path models = root_ / "models";
    fs::create_directories(models);
    // At the published sizes: voice activation counts a core model only at its size.
    if (auto written = testing::write_full_size_core_models(models, worker_testing::fixture("contentvec_unit12.onnx"),
                                                            worker_testing::fixture("rmvpe_constant.onnx"));
        !written) {
      FAIL() << written.error();
    }
    ::setenv("KIVORVC_MODELS_DIR", models.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("KIVORVC_MODELS_DIR");
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // Named after the running test, so no test sees another's voices, manifest or server files.
    profile_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The app goes first, while the server it talks to still exists, and the profile folder goes
  // last because both keep files in it.
  void TearDown() override {
    app_.reset();
    server_.reset();
    fs::remove_all(profile_);
  }

  // The catalogue host serves the snapshot and Alto Two's manifest for `archive` (local inspection
  // when `local`); the hub redirects to the storage host, which answers `storage_reply` or the archive.
  void serve(const std::string& archive, bool local, const std::string& storage_reply = "") {
    const fs::path zip = root_ / "archives" / (archive + ".zip");
    const std::string bytes = read_all(zip);
    // Size and hash are computed from the archive actually served, so a changed archive needs no
    // edit here. The model size of 5000 is also what the first test expects back from the
    // preparation.
    Value m{{"schemaVersion", 3},
            {"manifestId", "22222222-2222-4333-8444-555555555555"},
            {"catalogId", kAltoTwo},
            {"modelSlug", "alto-two"},
            {"suggestedName", "Alto Two"},
            {"source",
             {{"provider", "hugging_face"}, {"repository", "maker/alto"}, {"revision", kRevision},
              {"pageUrl", "https://web.test/models/2"}, {"canonicalUrl", "https://hub.test/maker/alto"}}},
            {"artifact",
             {{"url", "https://hub.test/maker/alto/resolve/" + kRevision + "/alto.zip"}, {"mediaType", "application/zip"},
              {"sizeBytes", bytes.size()}, {"sha256", base::sha256_hex(base::sha256(bytes))}}},
            {"archive",
             {{"format", "zip"},
              {"model", {{"path", "voice/model.pth"}, {"sizeBytes", 5000}}},
              {"index", {{"path", "voice/added.index"}, {"sizeBytes", 3000}}}}},
            {"compatibility",
             {{"target", "kivo-live"}, {"profile", "rvc-v2-pth-to-onnx-v1"}, {"inspectorVersion", "inspector 7"},
              {"evidenceState", "verified"}}}};
    // Takes out the hash and both archive entries, so the manifest no longer says which files to
    // take or what the bytes must hash to; the URL and archive size stay.
    if (local) {
      m["artifact"].erase("sha256");
      m["archive"].erase("model");
      m["archive"].erase("index");
      m["compatibility"]["evidenceState"] = "local_inspection";
      m["compatibility"]["inspectorVersion"] = "kivo-live-local-zip-v1";
    }
    fs::create_directories(profile_);
    std::ofstream(profile_ / "manifest.json") << m.dump();
    std::string revision;
    // Reading with >> stops at whitespace, so the newline that ends the script's output does not
    // get into the URL path.
    std::ifstream(root_ / "revision") >> revision;
    const std::string storage =
        storage_reply.empty() ? fmt::format(R"([{{"status": 200, "body_file": "{}"}}])", zip.string()) : storage_reply;
    // Routes are keyed by path without a host, so this one server answers as cdn.test, hub.test
    // and voices.test. The storage reply is passed as a format argument, so its own braces are not
    // read as format fields.
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        profile_ / "server",
        fmt::format(R"({{"/catalog/kivo-daze/v1/latest.json": [{{"status": 200, "body_file": "{}/made/latest.json"}}],)"
                    R"("/catalog/kivo-daze/v1/snapshots/{}.json": [{{"status": 200, "body_file": "{}/made/snapshot.json"}}],)"
                    R"("/catalog/kivo-daze/v1/imports/{}.json": [{{"status": 200, "headers": {{"Content-Type": "application/json"}}, "body_file": "{}"}}],)"
                    R"("/maker/alto/resolve/{}/alto.zip": [{{"status": 302, "headers": {{"Location": "https://voices.test/store/alto.zip"}}}}],)"
                    R"("/store/alto.zip": {}}})",
                    root_.string(), revision, root_.string(), kAltoTwo, (profile_ / "manifest.json").string(), kRevision,
                    storage));
    open();
  }

  // Needs server_ in place, since both networks take their client options from it. The host names
  // set here must agree with those in the manifest and in the redirect that serve() writes.
  void open() {
    auto catalogue = std::make_shared<vocarium::VocariumCatalogServices>();
    catalogue->network = vocarium::CatalogNetwork{.catalog_host = "cdn.test", .site_host = "web.test",
                                                  .http = server_->client_options()};
    catalogue->store = std::make_shared<vocarium::CatalogStore>();
    imports_ = std::make_shared<vocarium::VocariumImportServices>();
    vocarium::ImportServices services;
    services.manifest = vocarium::ManifestNetwork{
        .catalog_host = "cdn.test",
        .hosts = vocarium::ImportHosts{.site_host = "web.test", .hub_host = "hub.test"},
        .http = server_->client_options()};
    // The same host as in the hub's 302 reply, which is how the redirect from hub.test to
    // voices.test comes to be followed.
    services.hub_short_host = "voices.test";
    services.converter_revision = kConverter;
    services.probe = [](const std::string& path) {
      return probe_model_via_worker(probe_runtime_resolver(), path, worker_options());
    };
    // Assigned by value, so every field has to be filled in before this line.
    imports_->services = services;
    imports_->state = std::make_shared<vocarium::ImportState>();
    // The callback registers the catalogue and import services on the app being built, which lets
    // the page's commands reach them. It holds its own shared pointers to both.
    auto page = testing::open_command_page(context_, profile_, profile_ / "webview", nullptr,
                                           [catalogue, imports = imports_](shell::AppBuilder& builder) {
                                             builder.manage(catalogue);
                                             builder.manage(imports);
                                           });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    // Subscribed before any command is started, so the first progress event of an import is not
    // missed. Each opened page begins with an empty list.
    testing::page_script(*window_, R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.progress = [];
      const progress = bridge.transformCallback((e) => window.progress.push(e.payload));
      await bridge.invoke("plugin:event|listen", {event: "vocarium-import-progress", target: {kind: "Any"}, handler: progress});
      return null;)");
    voices_ = profile_ / "data" / "daze.marlquist.app" / "voices";
  }

  // Starts the call in the page and returns at once; `result(name)` waits for its outcome.
  void start(std::string_view name, const std::string& command, const Value& args) {
    // The slot is set to null first, so a pending call can be told from a finished one, which
    // holds either {ok} or {error}. The promise is not awaited, and earlier slots are kept, so a
    // second call can run while the first is pending.
    testing::page_script(*window_, fmt::format(R"(
      window.calls = window.calls || {{}};
      window.calls["{}"] = null;
      window.__KIVO_BRIDGE__.invoke("{}", {}).then((ok) => {{ window.calls["{}"] = {{ok}}; }},
                                                   (error) => {{ window.calls["{}"] = {{error}}; }});
      return null;)",
                                                 name, command, args.dump(), name, name));
  }
  Value result(std::string_view name, std::chrono::milliseconds limit = 60s) {
    Value answer;
    // Pumping the event loop between polls lets the app and page make progress. When the limit
    // passes the answer is still null, and the caller's own check then fails.
    context::testing::pump_until(
        [&] {
          answer = testing::json(testing::page_script(*window_, fmt::format(R"(return window.calls["{}"];)", name)));
          return !answer.is_null();
        },
        limit);
    return answer;
  }
  // Always uses the slot "one", so a call that must overlap with this one needs start() with
  // another name.
  Value call(const std::string& command, const Value& args) {
    start("one", command, args);
    return result("one");
  }
  // Returns every event since the page was opened, not just those since the last look.
  Value progress() { return testing::json(testing::page_script(*window_, "return window.progress;")); }
  // Both a jobs root that was never made and one that is empty count as clean.
  bool no_job_folders() {
    const fs::path jobs = vocarium::vocarium_import_jobs_root(voices_);
    return !fs::exists(jobs) || fs::is_empty(jobs);
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  fs::path profile_;
  fs::path voices_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::shared_ptr<vocarium::VocariumImportServices> imports_;
  // Declared before app_, so that destruction in reverse order also ends the app before the
  // server.
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<shell::App> app_;
  // Not owned here: it comes with the app from open() and must not be used once app_ is reset.
  platform::webview::Window* window_ = nullptr;
};

// Follows one job id through search, preparation, checkpoint reading, model writing and commit.
// Each step relies on what the one before left in the job folder, so the order matters.
TEST_F(VocariumImportPageTest, AnItemIsFoundPreparedConvertedAndCommitted) {
  serve("good", false);
  const Value found = call("search_vocarium_catalog", Value{{"query", "alto two"}});
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  EXPECT_EQ(found["ok"]["items"][0]["catalogId"], kAltoTwo);

  const std::string job = "5a5a5a5a-2222-4333-8444-555555555555";
  // The id is sent wrapped in braces and expected back without them, so "{5a5a…}" and "5a5a…" name
  // the same job.
  const Value prepared = call("prepare_vocarium_voice_import", Value{{"catalogId", kAltoTwo}, {"jobId", "{" + job + "}"}});
  ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
  EXPECT_EQ(prepared["ok"]["jobId"], job);
  EXPECT_EQ(prepared["ok"]["hasIndex"], true);
  EXPECT_EQ(prepared["ok"]["modelSizeBytes"], 5000);
  const Value events = progress();
  // Stops the test before size() - 2 can wrap around on an unsigned count. The last two events
  // must be the finished download and then the readiness to convert.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["stage"], "downloading");
  EXPECT_EQ(events[events.size() - 2]["percent"], 100);
  EXPECT_EQ(events.back()["stage"], "ready_to_convert");

  // The reserved path takes posts only.
  EXPECT_EQ(testing::json(testing::page_script(*window_, R"(
      try { await fetch("/__kivo_invoke/search_vocarium_catalog"); return "answered"; }
      catch (e) { return "refused"; })")),
            "refused");

  // The checkpoint's exact bytes reach the page as an ArrayBuffer.
  const std::string checkpoint = read_all(vocarium::vocarium_import_jobs_root(voices_) / job / "selected-model.pth");
  const Value handed = testing::json(testing::page_script(*window_, fmt::format(R"(
      const bytes = await window.__KIVO_BRIDGE__.invoke("read_vocarium_import_checkpoint", {{jobId: "{}"}}, {{headers: {{}}}});
      return {{isBuffer: bytes instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(bytes))}};)",
                                                                                 job)));
  EXPECT_EQ(handed["isBuffer"], true);
  // Equal sizes are required first, so the loop below never indexes past the page's array.
  ASSERT_EQ(handed["bytes"].size(), checkpoint.size());
  for (std::size_t i = 0; i < checkpoint.size(); ++i) {
    // The cast matters where char is signed: a byte 0xFF would read as -1 there, while the page's
    // Uint8Array reports 255.
    ASSERT_EQ(handed["bytes"][i].get<int>(), static_cast<unsigned char>(checkpoint[i])) << i;
  }

  // The page's converter's half: the tone voice written back as raw bytes with both headers.
  const std::string model = read_all(worker_testing::fixture("voice_tone_440.onnx"));
  std::string codes;
  // The cast makes the formatter print a number instead of a character. Bytes 8 and 18 become
  // "8,18,", and the trailing comma is harmless because [8,18,] is still a two-element array in
  // JavaScript.
  for (const char c : model) codes += fmt::format("{},", static_cast<unsigned char>(c));
  // The first write lacks the converter revision and is refused; the second succeeds on the same
  // job, which shows that the refusal does not use the job up. Errors are caught into values so
  // that one script can return both outcomes.
  const Value written = testing::json(testing::page_script(*window_, fmt::format(R"(
      const bytes = new Uint8Array([{}]);
      const write = (headers) => window.__KIVO_BRIDGE__.invoke("write_vocarium_import_onnx", bytes, {{headers}})
          .then((ok) => ({{ok}}), (error) => ({{error}}));
      const noRevision = await write({{"x-kivo-import-job-id": "{}"}});
      const ok = await write({{"x-kivo-import-job-id": "{}", "x-kivo-converter-revision": "{}"}});
      return {{noRevision, ok}};)",
                                                                                  codes, job, job, kConverter)));
  EXPECT_EQ(written["noRevision"]["error"], "VOCARIUM_IMPORT_CONVERTER_INVALID");
  ASSERT_TRUE(written["ok"].contains("ok")) << written.dump();
  EXPECT_EQ(written["ok"]["ok"]["sizeBytes"], model.size());
  EXPECT_EQ(written["ok"]["ok"]["sha256"], base::sha256_hex(base::sha256(model)));

  // The exclamation mark is there to be dropped: the entry's name is expected to be "Alto Two".
  const Value committed = call("commit_vocarium_voice_import", Value{{"jobId", job}, {"name", "Alto Two!"}});
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  const Value entry = committed["ok"];
  EXPECT_EQ(entry["name"], "Alto Two");
  EXPECT_EQ(entry["source"], "vocarium_catalog");
  EXPECT_EQ(entry["rvcVersion"], "v2");
  const fs::path folder = voices_ / entry["id"].get<std::string>();
  // Compared with the fixture's bytes, so the stored model must be exactly what the page wrote.
  EXPECT_EQ(read_all(folder / "model.onnx"), model);
  EXPECT_TRUE(fs::exists(folder / "model.index"));
  EXPECT_TRUE(fs::exists(folder / "vocarium-provenance.json"));
  EXPECT_TRUE(no_job_folders());
  // A successful commit ends the job, so the same id cannot add a second voice.
  EXPECT_EQ(call("commit_vocarium_voice_import", Value{{"jobId", job}, {"name", "Again"}})["error"],
            "VOCARIUM_IMPORT_JOB_EXPIRED");
}

TEST_F(VocariumImportPageTest, AnImportCancelledWhileTheHubTricklesEnds) {
  serve("good", false,
        fmt::format(R"([{{"status": 200, "body_file": "{}", "stall_after": 1}}])", (root_ / "archives" / "good.zip").string()));
  const std::string job = "6b6b6b6b-2222-4333-8444-555555555555";
  // Started without waiting, because the reply stalls and the cancel has to be sent while this
  // call is pending.
  start("prepare", "prepare_vocarium_voice_import", Value{{"catalogId", kAltoTwo}, {"jobId", job}});
  // One progress event proves the job is under way; a cancel sent earlier might find no job to
  // mark.
  ASSERT_TRUE(context::testing::pump_until([&] { return progress().size() >= 1; }, 30s));
  const Value cancelled = call("cancel_vocarium_voice_import", Value{{"jobId", job}});
  EXPECT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  // The mark is seen at the next cancellation point: the stand-in sends no further chunk, so its
  // connection is ended, and the retry that follows finds the mark.
  server_.reset();
  // The preparation ends with the cancellation code rather than a network error, although its
  // connection was cut.
  const Value prepared = result("prepare");
  EXPECT_EQ(prepared["error"], "VOCARIUM_IMPORT_CANCELLED") << prepared.dump();
  EXPECT_TRUE(no_job_folders());
}

// Each name is a zip made by the archive script. The manifest is the local inspection kind, so the
// refusal has to come from examining the archive itself.
TEST_F(VocariumImportPageTest, UnsafeArchivesAreRefused) {
  for (const char* archive : {"dotdot", "link", "bomb"}) {
    SCOPED_TRACE(archive);
    // serve() replaces the server and opens a new app on the same profile, so the previous app is
    // ended first. On the first pass there is none and this does nothing.
    app_.reset();
    serve(archive, true);
    const Value prepared =
        call("prepare_vocarium_voice_import", Value{{"catalogId", kAltoTwo}, {"jobId", "7c7c7c7c-2222-4333-8444-555555555555"}});
    EXPECT_EQ(prepared["error"], "VOCARIUM_IMPORT_ARCHIVE_INVALID");
    EXPECT_TRUE(no_job_folders());
    // A refusal alone is not enough: neither the voices folder nor its parent may have gained a
    // file from the archive.
    EXPECT_FALSE(fs::exists(voices_ / "evil.pth"));
    EXPECT_FALSE(fs::exists(voices_.parent_path() / "evil.pth"));
  }
}

}  // namespace
}  // namespace kivo::app::vocarium_import_page_test
