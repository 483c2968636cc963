// The model and voice downloads from the real embedded page in the context's "main" window on the
// test display, against a local HTTPS server that stands in for the delivery network, the model hub
// and the community voice host (small rows in the real tables' shape; a stand-in model probe).
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/inference/core_models/core_models.h"
#include "app/library/voice_library/starter_voices.h"
#include "app/tests/command_page_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/sha256.h"

namespace kivo::app::voice_library_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using context::testing::pump_until;

// The lengths here are repeated as the expected sizes in kRows (3000 and 2000), in kStarters and
// in the page script's expectedSize (4000), so a body and its size have to change together.
const std::string kContentVec(3000, 'c');
const std::string kRmvpe(2000, 'r');
const std::string kVoice(4000, 'v');
const std::string kPicture = "picture";

// The last field points at the DownloadSources member that holds the row's checksum, which SetUp
// fills from the bodies above. The "/models/core/" paths have no route on the test server, while
// "w/contentvec.onnx" joined to the publisher "pub" matches the route "/pub/w/contentvec.onnx".
const std::array<CoreModel, 2> kRows{{
    {"contentvec.onnx", "ContentVec Embedder", 3000, true, "/models/core/contentvec.onnx", "w/contentvec.onnx",
     &DownloadSources::contentvec_sha256},
    {"rmvpe.onnx", "RMVPE Pitch Extractor", 2000, true, "/models/core/rmvpe.onnx", "w/rmvpe.onnx",
     &DownloadSources::rmvpe_sha256},
}};
// The avatar paths have no route on the server either, yet the starter download is expected to
// succeed, so a picture that can't be fetched must not fail the voice.
const std::array<StarterVoice, 2> kStarters{{
    {"starter_female_demo", "Female Demo", "/voices/female_demo.onnx", "/voices/female_demo_avatar.png", 4000, nullptr},
    {"starter_male_demo", "Male Demo", "/voices/male_demo.onnx", "/voices/male_demo_avatar.png", 4000, nullptr},
}};

void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class VoiceLibraryPageTest : public ::testing::Test {
 protected:
  // The folder name carries the process id, so parallel runs stay apart; removing it first drops
  // what an earlier process with the same id may have left.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-voice-library-page-{}", ::getpid());
    fs::remove_all(root_);
    has_display_ = context::testing::start_gtk_on_test_display();
    configure_startup_records({&clock_, root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // A skip returns before server_ and app_ are set. GoogleTest still runs TearDown, which only
  // resets null pointers then.
  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    write_file(root_ / "files" / "contentvec.bin", kContentVec);
    write_file(root_ / "files" / "rmvpe.bin", kRmvpe);
    write_file(root_ / "files" / "voice.bin", kVoice);
    write_file(root_ / "files" / "picture.bin", kPicture);
    // Builds the one-element reply list for a route, for instance
    // [{"status":200,"body_file":"<root_>/files/voice.bin"}].
    const auto reply = [](const char* name) {
      return R"([{"status":200,"body_file":")" + (root_ / "files" / name).string() + R"("}])";
    };
    // Routes are keyed by path without a host, so one server answers for the delivery network, the
    // hub and the community host. The voice broken-v1 gets the same bytes as the good ones, and it
    // has no picture route.
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        root_ / "server",
        "{" R"("/pub/w/contentvec.onnx":)" + reply("contentvec.bin") + R"(,"/pub/w/rmvpe.onnx":)" + reply("rmvpe.bin") +
            R"(,"/v/egirl-v1.onnx":)" + reply("voice.bin") + R"(,"/p/egirl-v1.webp":)" + reply("picture.bin") +
            R"(,"/v/broken-v1.onnx":)" + reply("voice.bin") + R"(,"/voices/female_demo.onnx":)" + reply("voice.bin") +
            R"(,"/voices/male_demo.onnx":)" + reply("voice.bin") + "}");
    auto setup = std::make_shared<ModelDownloadSetup>();
    // The client options are captured by value when the lambda is made, so the server has to be
    // running by this point.
    setup->adjust = [options = server_->client_options()](ModelDownloadEnvironment& env) {
      env.services.http = options;
      // Waits return at once, so a pause between attempts costs no test time, and the free space
      // is reported as 2^40 bytes (1 TiB) whatever the disk of the machine holds.
      env.services.wait = [](std::chrono::seconds) {};
      env.services.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
      // The checksums are computed from the same constants that were written to the served files,
      // so changing a body's content needs no new hash here.
      env.sources = DownloadSources{.cdn_host = "cdn.test", .hub_host = "hub.test", .hub_publisher = "pub",
                                    .community_host = "voices.test", .web_origin = "https://web.test",
                                    .contentvec_sha256 = base::sha256_hex(base::sha256(kContentVec)),
                                    .rmvpe_sha256 = base::sha256_hex(base::sha256(kRmvpe))};
      env.core_models = kRows;
      env.starter_voices = kStarters;
      // Since the served bytes are identical, the verdict depends on the path: the file being
      // probed must have "broken-v1" somewhere in its path for the refusal to happen.
      env.probe = [](const std::string& path) -> std::expected<core::WorkerModelInfo, std::string> {
        if (path.find("broken-v1") != std::string::npos) return std::unexpected(std::string("[UNSUPPORTED_RVC_GRAPH] x"));
        return core::WorkerModelInfo{40000, false, 768, true, "v2", "web", 4, 1};
      };
    };
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr,
                                           [setup](shell::AppBuilder& builder) { builder.manage(setup); });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  // The app goes first because its downloads use the server; the reverse order could leave a
  // request without its peer.
  void TearDown() override {
    app_.reset();
    server_.reset();
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  // Static because its address is handed to the startup records once for the whole suite, beyond
  // the life of a single test's fixture.
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(VoiceLibraryPageTest, ModelsCommunityAndStarterVoicesFromThePage) {
  // Listeners are registered before the first download so that no early event is missed. Only the
  // broken voice goes through outcome(), which turns a rejection into a value; a rejection of
  // another call ends the script.
  const std::string result = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.heard = [];
    for (const name of ["download-progress", "community-voice-download-progress"]) {
      const handler = bridge.transformCallback((e) => window.heard.push(e.event));
      await bridge.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
    }
    const outcome = async (promise) => {
      try { return {ok: await promise}; } catch (e) { return {error: e}; }
    };
    const voice = (id) => ({voiceId: id, voiceName: "Voice " + id, downloadUrl: "https://voices.test/v/" + id + ".onnx",
                            expectedSize: 4000, imageUrl: "https://voices.test/p/" + id + ".webp", defaultPitchShift: 0});
    const before = await bridge.invoke("check_models_status");
    const downloaded = await bridge.invoke("download_models");
    const after = await bridge.invoke("check_models_status");
    const egirl = await bridge.invoke("download_community_voice", voice("egirl-v1"));
    const broken = await outcome(bridge.invoke("download_community_voice", voice("broken-v1")));
    const starterBefore = await bridge.invoke("check_starter_voices");
    const starter = await bridge.invoke("download_starter_voices");
    const starterAfter = await bridge.invoke("check_starter_voices");
    return [before.ready, downloaded, after.ready, egirl.pitchShift, egirl.source, egirl.imagePath, broken,
            starterBefore, starter, starterAfter];)");
  // "huggingface" shows the hub delivered the core models. The pitch 9 does not come from the
  // request, which sends defaultPitchShift 0, but from the default kept for the id egirl-v1.
  EXPECT_EQ(result,
            R"([false,{"downloadSource":"huggingface"},true,9,"community","egirl-v1/avatar.webp",)"
            R"({"error":"[DOWNLOAD_MODEL_INCOMPATIBLE] This AI voice isn't compatible with Kivo. Please try another voice."},)"
            R"(false,null,true])");
  const fs::path data = root_ / "data" / "daze.marlquist.app";
  EXPECT_TRUE(fs::exists(data / "voices" / "egirl-v1" / "model.onnx"));
  EXPECT_TRUE(fs::exists(data / "voices" / "egirl-v1" / "avatar.webp"));
  EXPECT_FALSE(fs::exists(data / "voices" / "broken-v1"));
  const VoiceLibrary library = load_voice_library(data / "voices.json");
  // Three entries are egirl-v1 and the two starters, in download order; the refused voice has
  // neither an entry nor a folder. The assertion also guards the indexes below.
  ASSERT_EQ(library.voices.size(), 3u);
  EXPECT_EQ(library.voices[1].source, VoiceSource::kBundled);
  EXPECT_EQ(library.voices[2].source, VoiceSource::kBundled);

  // The events reached the page; a second starter run asks the server nothing.
  EXPECT_TRUE(pump_until([&] { return script("return window.heard.length;") != "0"; }));
  EXPECT_NE(script("return window.heard.join(',');").find("download-progress"), std::string::npos);
  // The count is compared with itself, so the check doesn't depend on how many requests the
  // earlier downloads needed.
  const std::size_t asked = server_->requests().size();
  EXPECT_EQ(script(R"(return await window.__KIVO_BRIDGE__.invoke("download_starter_voices");)"), "null");
  EXPECT_EQ(server_->requests().size(), asked);
}

}  // namespace
}  // namespace kivo::app::voice_library_page_test
