// The screens of a build without download hosts in the real window on the test display, on fresh
// profiles and the build's own settings, driven as a user would: the first-run flow prepares no
// voices and says nothing failed, the fast voices offer only what is on this computer, the
// community voices have no download buttons and count nothing as available, the outside
// catalogue's card and the starter voices say what this build lacks and lead nowhere,
// text to speech names the folder each model's files go in and speaks with a model whose files the
// user placed there, and an AI voice of the user's own names the core model files it lacks and
// where they go; nothing on them speaks of a connection, a safety check, an interruption or trying
// again, and no refused download leaves a folder.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>
#include <gtest/gtest.h>

#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/library/voice_library/voice_library.h"
#include "app/tests/full_size_model_files.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/real_window_driver.h"
#include "kivo-base/json.h"
#include "kivo-tts/catalogue.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"

namespace kivo::app::offline_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Phrases of texts that would not be true where nothing was requested.
constexpr const char* kUntrueWords = "/connection|safety check|interrupted|try again|reconnect|retry/i";

class OfflineWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-offline-window-{}", ::getpid());
    fs::remove_all(root_);
    has_display_ = context::testing::start_gtk_on_test_display();
    configure_startup_records({&clock_, root_ / "records"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }

  // A window of this build's settings on a fresh profile under `name`.
  std::unique_ptr<testing::RealWindow> open(const std::string& name, bool first_run_done) {
    testing::RealWindowOptions options;
    options.root = root_ / name;
    options.output_dir = output_dir();
    if (first_run_done) options.local_storage = {{"kivo_onboarding_complete", "true"}};
    auto opened = testing::open_real_window(std::move(options));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) return nullptr;
    return std::move(*opened);
  }
  static fs::path data(const std::string& name) { return root_ / name / "data" / "daze.marlquist.app"; }

  static bool click_selector(testing::RealWindow& window, std::string_view selector) {
    const std::string found = window.script(fmt::format(R"(
      for (const el of document.querySelectorAll({})) {{
        if (el.closest("[inert]")) continue;
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
      }}
      return null;)",
                                                        base::json::quote(selector)));
    auto parsed = base::json::parse(found);
    if (!parsed || !parsed->is_array() || parsed->size() != 2) {
      ADD_FAILURE() << "nothing visible matches " << selector;
      return false;
    }
    const auto facts = window.window->facts();
    const int x = facts.inner_x + (*parsed)[0].get<int>();
    const int y = facts.inner_y + (*parsed)[1].get<int>();
    const bool moved = std::system("xdotool mousemove --sync 0 0 >/dev/null 2>&1") == 0 &&
                       std::system(fmt::format("xdotool mousemove --sync {} {} click 1 >/dev/null 2>&1", x, y).c_str()) == 0;
    window.pump_for(150ms);
    return moved;
  }
  static bool main_window_ready(testing::RealWindow& window) {
    return window.wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')");
  }
  // The text of the first element matching `selector`, or null.
  static std::string text_of(testing::RealWindow& window, std::string_view selector) {
    return window.script(fmt::format("return document.querySelector({})?.textContent ?? null;", base::json::quote(selector)));
  }
  // Whether the text of `selector` has none of the untrue phrases.
  static bool reads_true(testing::RealWindow& window, std::string_view selector) {
    return window.script(fmt::format("return !{}.test(document.querySelector({})?.textContent ?? '');", kUntrueWords,
                                     base::json::quote(selector))) == "true";
  }

  static fs::path output_dir() {
    if (const char* dir = std::getenv("KIVO_TEST_OUTPUT_DIR"); dir != nullptr && *dir != '\0') return dir;
    return fs::temp_directory_path() / "kivo-offline-window-output";
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
};

TEST_F(OfflineWindowTest, TheFirstRunPreparesNothingAndReportsNoFailure) {
  auto window = open("first-run", false);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->wait_for("!!document.querySelector('[data-testid=first-run-flow]')"));
  for (const char* command : {"prepare_onboarding_voice_models", "download_models", "download_starter_voices"}) {
    EXPECT_TRUE(window->wait_for_call(command)) << command;
  }
  // The last refusal ends the preparation: no status line, nothing to retry.
  EXPECT_TRUE(window->wait_for("!document.querySelector('.first-run-prep')"))
      << text_of(*window, ".first-run-prep");
  window->pump_for(500ms);
  window->screenshot("offline-first-run");
  EXPECT_EQ(text_of(*window, ".first-run-prep"), "null");
  EXPECT_TRUE(reads_true(*window, "[data-testid=first-run-flow]")) << text_of(*window, "[data-testid=first-run-flow]");
  EXPECT_FALSE(fs::exists(data("first-run") / "models"));
  EXPECT_FALSE(fs::exists(data("first-run") / "voices" / "starter_female_demo"));
  EXPECT_FALSE(fs::exists(data("first-run") / "voices" / "starter_male_demo"));
}

TEST_F(OfflineWindowTest, FastVoicesOfferOnlyWhatIsOnThisComputer) {
  auto window = open("fast-voices", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main_window_ready(*window));
  ASSERT_TRUE(click_selector(*window, ".mode-tab--hyperlite"));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.fast-voice-panel')"));
  EXPECT_TRUE(window->wait_for(
      "document.querySelector('[data-testid=fast-voice-not-in-build]')?.textContent === "
      "'Fast voice downloads are not set up in this build. The voices already on this computer work as usual.'"))
      << text_of(*window, ".fast-voice-panel");
  window->screenshot("offline-fast-voices");
  // A select button only on the voices this computer has.
  const std::string installed = window->script(
      "const status = await window.__KIVO_BRIDGE__.invoke('get_hyperlite_status', {});"
      "return status.voices.filter((voice) => voice.installed).length;");
  EXPECT_EQ(window->script("return document.querySelectorAll('.fast-voice-select').length;"), installed);
  EXPECT_NE(window->script("return document.querySelectorAll('.fast-voice-card').length;"), "0");
  // Every other card says it is not on this computer, and is not offered as one to pick.
  EXPECT_EQ(window->script("return document.querySelectorAll('.fast-voice-card').length - "
                           "document.querySelectorAll('.fast-voice-card[aria-disabled=true] [data-testid=fast-voice-unavailable]').length;"),
            installed);
  EXPECT_EQ(window->script("return [...document.querySelectorAll('[data-testid=fast-voice-unavailable]')].every("
                           "(note) => note.textContent === 'Not on this computer');"),
            "true");
  EXPECT_TRUE(reads_true(*window, ".fast-voice-panel"));
  EXPECT_TRUE(window->calls_named("download_hyperlite_voice").empty());
}

TEST_F(OfflineWindowTest, CommunityVoicesAndTheCatalogueSayWhatThisBuildLacks) {
  auto window = open("library", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main_window_ready(*window));
  ASSERT_TRUE(click_selector(*window, ".mode-tab--high-quality"));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('[data-testid=community-not-in-build]')"))
      << text_of(*window, ".community-voices");
  EXPECT_EQ(text_of(*window, "[data-testid=community-not-in-build]"),
            "\"Community voice downloads are not set up in this build. You can add a voice file of your own (.onnx or "
            ".pth) instead.\"");
  EXPECT_EQ(window->script("return document.querySelectorAll('.community-voices button[aria-label^=\"Download\"]').length;"),
            "0");
  // No FREE tile promotes community voices none of which can be added, and no card gives a size.
  EXPECT_EQ(window->script("return [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Add Free Voice'));"),
            "false");
  EXPECT_EQ(window->script("return /\\d+(\\.\\d+)? [MG]B/.test(document.querySelector('.community-voices').textContent);"), "false");
  window->screenshot("offline-community-voices");

  // The outside catalogue's card says search is not enabled and leads nowhere; no tip promotes it.
  ASSERT_TRUE(window->wait_for("!!document.querySelector('[data-testid=vocarium-not-in-build]')"))
      << text_of(*window, ".voice-library");
  EXPECT_EQ(text_of(*window, "[data-testid=vocarium-not-in-build]"),
            "\"Import Vocarium VoiceVoice search is not enabled in this build.\"");
  EXPECT_EQ(window->script("return document.querySelector('[data-testid=vocarium-not-in-build]').disabled;"), "true");
  EXPECT_EQ(window->script("return document.querySelector('.voice-library').textContent.includes('Browse Vocarium');"), "false");
  EXPECT_EQ(window->script("return [...document.querySelectorAll('.voice-badge')].some((b) => b.textContent === 'NEW');"), "false");
  ASSERT_TRUE(click_selector(*window, "[data-testid=vocarium-not-in-build]"));
  window->pump_for(500ms);
  EXPECT_EQ(window->script("return !!document.querySelector('.catalog-screen');"), "false");
  // An empty library offers no starter download and says why.
  ASSERT_TRUE(window->wait_for("!!document.querySelector('[data-testid=starters-not-in-build]')"))
      << text_of(*window, ".voice-library");
  EXPECT_EQ(text_of(*window, "[data-testid=starters-not-in-build]"),
            "\"Starter voice downloads are not set up in this build. You can add a voice file of your own (.onnx or .pth) "
            "with Import from File instead.\"");
  EXPECT_EQ(window->script("return [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Download "
                           "Starter Voices'));"),
            "false");
  EXPECT_EQ(window->script("return /\\d+ available/.test(document.querySelector('.community-voices').textContent);"), "false");
  EXPECT_EQ(window->script("return /\\[[A-Z][A-Z0-9_]{2,63}\\]/.test(document.body.innerText);"), "false");
  window->screenshot("offline-voice-library");
  EXPECT_TRUE(reads_true(*window, ".voice-library")) << text_of(*window, ".voice-library");
  EXPECT_TRUE(window->calls_named("download_starter_voices").empty());
  EXPECT_TRUE(window->calls_named("search_vocarium_catalog").empty());
  EXPECT_FALSE(fs::exists(data("library") / "vocarium-catalog" / "v1" / "refresh-state.json"));

  // What a companion or the control API meets: the commands answer with their reasons, nothing
  // that suggests trying later, and the pack import makes no folder.
  const auto refusal = [&](std::string_view command, std::string_view args) {
    return window->script(fmt::format(R"(
      try {{ await window.__KIVO_BRIDGE__.invoke({}, {}); return "accepted"; }} catch (e) {{ return String(e?.message ?? e); }})",
                                      base::json::quote(command), args));
  };
  EXPECT_EQ(refusal("search_vocarium_catalog", "{}"), "\"[VOCARIUM_CATALOG_UNAVAILABLE] Voice search is not enabled in this build.\"");
  EXPECT_EQ(refusal("sb_import_community_pack", R"({"packId": "community_memes"})"),
            "\"[DOWNLOAD_NOT_SET_UP] The community sound pack can't be downloaded: downloads are not set up in this build. "
            "Import sounds of your own with Import sounds instead.\"");
  EXPECT_FALSE(fs::exists(data("library") / "sounds" / "community_memes"));
}

TEST_F(OfflineWindowTest, AnAiVoiceWithoutCoreModelsNamesTheFilesAndTheirFolder) {
  const platform::Paths paths = testing::paths_under(root_ / "own-voice");
  const fs::path voices = data("own-voice") / "voices";
  fs::create_directories(voices / "mine");
  std::ofstream(voices / "mine" / "model.onnx") << "a voice file the user added";
  VoiceLibrary library;
  library.voices.push_back(VoiceEntry{.id = "mine",
                                      .name = "My Voice",
                                      .model_path = "mine/model.onnx",
                                      .created_at = "2026-12-01T00:00:00+00:00",
                                      .source = VoiceSource::kCustom});
  ASSERT_TRUE(save_voice_library(library, voice_library_path(paths)));
  auto window = open("own-voice", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main_window_ready(*window));
  ASSERT_TRUE(click_selector(*window, ".mode-tab--high-quality"));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.voice-card-wrap .voice-card')"));
  ASSERT_TRUE(click_selector(*window, ".voice-card-wrap .voice-card"));
  const std::string want = "The AI engine files contentvec.onnx and rmvpe.onnx can't be downloaded: downloads are not "
                           "set up in this build. Place them in " + (data("own-voice") / "models").string() +
                           " (or in the folder KIVORVC_MODELS_DIR names).";
  EXPECT_TRUE(window->wait_for(
      fmt::format("document.querySelector('.toast-list')?.textContent.includes({})", base::json::quote(want))))
      << text_of(*window, ".toast-list");
  window->screenshot("offline-own-voice");
  EXPECT_TRUE(reads_true(*window, ".toast-list")) << text_of(*window, ".toast-list");
  EXPECT_FALSE(fs::exists(data("own-voice") / "models"));
  EXPECT_TRUE(window->calls_named("activate_rvc_voice").empty());
}

TEST_F(OfflineWindowTest, TextToSpeechNamesWhereEachModelsFilesGo) {
  auto window = open("tts", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main_window_ready(*window));
  ASSERT_TRUE(window->click("button", "Text to Speech"));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('[data-testid=tts-gate-body]')"));
  EXPECT_TRUE(window->wait_for("document.querySelectorAll('[data-testid=tts-not-in-build]').length > 0"));
  window->screenshot("offline-tts");
  const std::string kokoro = (data("tts") / "tts" / "models" / "kokoro-fp32").string();
  EXPECT_EQ(window->script(fmt::format(
                "return [...document.querySelectorAll('[data-testid=tts-not-in-build]')].some((el) => el.textContent === {});",
                base::json::quote("Not downloadable in this build. Place its files in " + kokoro))),
            "true")
      << text_of(*window, ".tts");
  EXPECT_EQ(window->script("return [...document.querySelectorAll('.tts-model button')].some((b) => b.textContent === 'Download');"),
            "false");
  EXPECT_TRUE(reads_true(*window, ".tts")) << text_of(*window, ".tts");
}

// A speech model placed as the README says: Kokoro-82M FP32's files in its folder under the TTS
// model store, model.onnx at the published file's size (the generated graph, whose output carries
// the published name "waveform") and the ten voices. The screen lists it as ready with nothing to
// place, and Generate speaks the typed text: the page plays the speech on the default output, where
// the graph's echo of the text's tokens and the voice's style row arrives as a full-scale burst.
TEST_F(OfflineWindowTest, ASpeechModelPlacedAsTheReadmeSaysSpeaksFromTheTtsScreen) {
  auto pulse = platform::audio::make_pulse_audio_host();
  if (!pulse->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
  const std::string default_sink = testing::run_command("pactl get-default-sink");
  auto output = audio::find_audio_device(*pulse, "Monitor of Kivo Test Sink", true);
  if (!output || default_sink.find("kivo_test_sink") != 0) GTEST_SKIP() << "the test server's default output is " << default_sink;

  const auto kokoro = tts::find_tts_model("kokoro-fp32");
  ASSERT_TRUE(kokoro);
  const fs::path fixture = fs::path(KIVO_TTS_FIXTURE_DIR) / "kokoro";
  const fs::path folder = data("placed-tts") / "tts" / "models" / "kokoro-fp32";
  ASSERT_EQ(kokoro->artifacts.size(), 1u);
  auto written = testing::write_full_size_onnx(fixture / "model.onnx", folder / kokoro->artifacts[0].filename,
                                               kokoro->artifacts[0].sizeBytes);
  ASSERT_TRUE(written) << written.error();
  fs::create_directories(folder / "voices");
  for (const auto& voice : kokoro->voices) fs::copy_file(fixture / *voice.file, folder / *voice.file);

  auto window = open("placed-tts", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main_window_ready(*window));
  ASSERT_TRUE(window->click("button", "Text to Speech"));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.tts-script')")) << text_of(*window, ".tts");
  EXPECT_TRUE(window->wait_for("document.querySelector('.tts-models-toggle')?.textContent.includes('Model: Kokoro English')"))
      << text_of(*window, ".tts-models-toggle");
  const auto listed = base::json::parse(window->script("return await window.__KIVO_BRIDGE__.invoke('tts_list_models');"));
  ASSERT_TRUE(listed && (*listed)["models"].is_array());
  for (const auto& model : (*listed)["models"]) {
    if (model["id"] == "kokoro-fp32") {
      EXPECT_EQ(model["installed"], true) << model.dump();
    }
  }

  auto recorder = audio::testing::SignalRecorder::start(*output, 60 * 48000);
  ASSERT_TRUE(recorder) << recorder.error();
  // A loaded machine hands the page its focus and keys late: typed again over what came through.
  const std::string typed = "document.querySelector('.tts-script')?.value === 'Hello from the placed model.'";
  bool holds = false;
  for (int attempt = 0; attempt < 3 && !holds; ++attempt) {
    if (!click_selector(*window, ".tts-script") ||
        !window->wait_for("document.activeElement === document.querySelector('.tts-script')", 5s)) {
      continue;
    }
    if (attempt > 0) window->key("ctrl+a BackSpace");
    holds = window->type("Hello from the placed model.") && window->wait_for(typed, 20s);
  }
  ASSERT_TRUE(holds) << window->script("return document.querySelector('.tts-script')?.value;");
  ASSERT_TRUE(window->click("button", "Generate"));
  ASSERT_TRUE(window->wait_for_call("tts_synthesize", 20s));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.tts-output')", 60s))
      << text_of(*window, ".tts") << " " << text_of(*window, ".field-error");
  EXPECT_EQ(window->calls_named("tts_synthesize").back().args["request"]["modelId"], "kokoro-fp32");
  const auto heard = [&] {
    for (const float sample : recorder->samples()) {
      if (std::abs(sample) > 0.5f) return true;
    }
    return false;
  };
  EXPECT_TRUE(context::testing::pump_until(heard, 20s)) << "the speech never reached the default output";
  window->screenshot("placed-tts-spoken");
  EXPECT_EQ(text_of(*window, ".field-error"), "null");
  EXPECT_TRUE(reads_true(*window, ".tts")) << text_of(*window, ".tts");

  // The speech the screen played: the model's 24 kHz, the burst first and the rest silent.
  std::vector<fs::path> outputs;
  for (const auto& entry : fs::directory_iterator(data("placed-tts") / "tts" / "outputs")) {
    if (entry.path().extension() == ".wav") outputs.push_back(entry.path());
  }
  ASSERT_EQ(outputs.size(), 1u);
  SF_INFO info{};
  SNDFILE* wav = sf_open(outputs[0].c_str(), SFM_READ, &info);
  ASSERT_NE(wav, nullptr);
  std::vector<float> speech(static_cast<std::size_t>(info.frames));
  sf_readf_float(wav, speech.data(), info.frames);
  sf_close(wav);
  EXPECT_EQ(info.samplerate, 24000);
  ASSERT_GT(speech.size(), 1000u);
  EXPECT_GT(speech[100], 0.99f);
  EXPECT_EQ(speech.back(), 0.0f);
}

}  // namespace
}  // namespace kivo::app::offline_window_test
