// Text to speech end to end from the real embedded page on the test display, against a local HTTPS
// stand-in for the model hub serving the speech engine's generated Supertonic model: the page
// downloads the model with its progress events, sees it installed, speaks an English sentence with
// automatic language (its progress stages and a WAV at the model's rate in the outputs folder) and
// adds the speech to the soundboard as a sound tagged "tts".
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/context/application_context.h"
#include "app/context/tests/window_harness.h"
#include "app/soundboard_library/library_document.h"
#include "app/soundboard_library/library_paths.h"
#include "app/state/app_state.h"
#include "app/tests/command_page_support.h"
#include "app/tests/https_download_server.h"
#include "app/tests/tts_test_support.h"
#include "app/tts/tts_download.h"
#include "app/tts/tts_services.h"
#include "app/window_lifecycle/quit_sequence.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"

namespace kivo::app::tts_page_test {

namespace fs = std::filesystem;
using base::json::Value;

class TtsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }
  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    root_ = fs::temp_directory_path() / fmt::format("kivo-tts-page-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "share" / "kivo-daze" / "sounds");
    std::ofstream(root_ / "share" / "kivo-daze" / "sounds" / "library.json") << R"({"sounds":[],"boards":["default"]})";
  }
  void TearDown() override {
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    fs::remove_all(root_);
  }
  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(TtsPageTest, AModelIsDownloadedSpokenAndAddedToTheSoundboardFromThePage) {
  const tts::TtsModelSpec entry = tts_testing::supertonic_entry("https://hub.test/tts");
  Value served = Value::object();
  for (const TtsDownloadItem& item : tts_download_items(entry)) {
    served["/tts/" + item.file_name] =
        Value::array({{{"status", 200}, {"body_file", (tts_testing::supertonic_fixture() / item.file_name).string()}}});
  }
  https_test_support::HttpsDownloadServer server(root_ / "server", served.dump());
  auto services = std::make_shared<TtsServices>();
  services->catalogue = {entry};
  services->downloads.http = server.client_options();
  auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr,
                                         [&](platform::shell::AppBuilder& builder) { builder.manage(services); });
  ASSERT_TRUE(page) << page.error();
  app_ = std::move(page->app);
  window_ = page->window;

  const std::string answer = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.downloads = [];
    window.stages = [];
    const onDownload = bridge.transformCallback((e) => window.downloads.push(e.payload));
    const onSpeech = bridge.transformCallback((e) => window.stages.push(e.payload.percent + " " + e.payload.stage));
    await bridge.invoke("plugin:event|listen", {event: "tts-download-progress", target: {kind: "Any"}, handler: onDownload});
    await bridge.invoke("plugin:event|listen", {event: "tts-progress", target: {kind: "Any"}, handler: onSpeech});
    const downloaded = await bridge.invoke("tts_download_model", {modelId: "supertonic-test"});
    const listed = await bridge.invoke("tts_list_models");
    const spoken = await bridge.invoke("tts_synthesize", {request: {text: "Hello from the window.",
        modelId: "supertonic-test", voiceId: "M5", language: "auto"}});
    const sound = await bridge.invoke("tts_add_to_soundboard", {request: {outputPath: spoken.outputPath, name: "Greeting"}});
    await new Promise((resolve) => setTimeout(resolve, 100));
    const last = window.downloads[window.downloads.length - 1];
    return JSON.stringify({downloaded, installed: listed.models[0].installed, lastPart: last.part,
                           lastPercent: last.percent, language: spoken.language, rate: spoken.sampleRate,
                           output: spoken.outputPath, stages: window.stages, sound});)");
  auto parsed = base::json::parse(answer);
  ASSERT_TRUE(parsed.has_value() && parsed->is_string()) << answer;
  auto result = base::json::parse(parsed->get<std::string>());
  ASSERT_TRUE(result.has_value()) << answer;
  EXPECT_TRUE((*result)["downloaded"].is_null()) << answer;
  EXPECT_EQ((*result)["installed"], true);
  EXPECT_EQ((*result)["lastPart"], 7);
  EXPECT_EQ((*result)["lastPercent"], 100.0);
  EXPECT_EQ((*result)["language"], "en");
  EXPECT_EQ((*result)["rate"], 44100);
  const fs::path output = (*result)["output"].get<std::string>();
  EXPECT_EQ(output.parent_path(), root_ / "data" / "daze.marlquist.app" / "tts" / "outputs");
  EXPECT_TRUE(fs::is_regular_file(output));
  EXPECT_EQ((*result)["stages"], Value::array({"5 Preparing model\u2026", "15 Loading ONNX engine\u2026",
                                               "35 Synthesizing speech\u2026", "90 Writing audio\u2026", "100 Done"}));
  const std::string sound_id = (*result)["sound"].get<std::string>();
  const auto locations = soundboard_library_paths(testing::paths_under(root_));
  ASSERT_TRUE(locations.has_value());
  const auto document = read_library_document(locations->library_path);
  ASSERT_TRUE(document.has_value() && document->has_value());
  bool found = false;
  for (const SoundRecord& record : (*document)->user_sounds) {
    if (record.id != sound_id) continue;
    found = true;
    EXPECT_EQ(record.name, "Greeting");
    EXPECT_EQ(record.tags, std::vector<std::string>{"tts"});
  }
  EXPECT_TRUE(found) << sound_id;
}

}  // namespace kivo::app::tts_page_test
