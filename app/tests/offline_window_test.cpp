// The screens of a build without download hosts in the real window on the test display, on fresh
// profiles and the build's own settings, driven as a user would: the first-run flow prepares no
// voices and says nothing failed, the fast voices offer only what is on this computer, the
// community voices have no download buttons and count nothing as available, the outside
// catalogue's card and the starter voices say what this build lacks and lead nowhere,
// text to speech names the folder each model's files go in and speaks with a model whose files the
// user placed there, and an AI voice of the user's own names the core model files it lacks and
// where they go; nothing on them speaks of a connection, a safety check, an interruption or trying
// again, and no refused download leaves a folder. Every screen takes a letter typed into each of
// its text fields without falling to the error screen, no control on any screen leads to a
// download, and the voice bar pauses the live voice with nothing chosen.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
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

// The live voice with nothing chosen (the effect of the fresh profile turned off), as Studio meets
// it when it asks to stop live mode first: the voice bar offers Pause, and the press pauses it.
TEST_F(OfflineWindowTest, TheVoiceBarPausesTheLiveVoiceWithNothingChosen) {
  auto window = open("pause", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main_window_ready(*window));
  const std::string state = "document.querySelector('.chain-state')?.textContent";
  if (window->wait_for("!!document.querySelector('.voice-chain .chain-node button')", 5s)) {
    ASSERT_TRUE(click_selector(*window, ".voice-chain .chain-node button"));
  }
  ASSERT_TRUE(window->wait_for("document.querySelector('.voice-chain')?.innerText.includes('No voice selected')"))
      << text_of(*window, ".voice-chain");
  if (!window->wait_for(state + " === 'DAZE'", 3s)) {
    ASSERT_TRUE(click_selector(*window, ".status-item--processing"));
  }
  ASSERT_TRUE(window->wait_for(state + " === 'DAZE'")) << text_of(*window, ".voice-chain");
  EXPECT_TRUE(window->wait_for("document.querySelector('.chain-transport')?.textContent === 'Pause'", 5s))
      << text_of(*window, ".voice-chain");
  window->screenshot("voice-bar-pause-with-nothing-chosen");
  ASSERT_TRUE(click_selector(*window, ".chain-transport"));
  EXPECT_TRUE(window->wait_for(state + " === 'PAUSED'")) << text_of(*window, ".voice-chain");
  EXPECT_TRUE(window->wait_for("!document.querySelector('.chain-transport')", 5s));
  ASSERT_FALSE(window->calls_named("set_passthrough").empty());
  EXPECT_EQ(window->calls_named("set_passthrough").back().args["enabled"], true);
}

// A screen of the window: the controls pressed from a fresh load to reach it, each the first
// visible element of `selector` whose text holds `text`.
struct Press {
  std::string selector;
  std::string text;
};
struct Screen {
  std::string name;
  std::vector<Press> presses;
};

const std::vector<Screen>& every_screen() {
  const auto section = [](const char* label) { return Press{fmt::format(".sidebar-item[aria-label=\"{}\"]", label), ""}; };
  const Press settings{".sidebar-footer-button[aria-label=\"Settings\"]", ""};
  static const std::vector<Screen> screens = {
      {"high-quality", {section("Voice Conversion"), {".mode-tab--high-quality", ""}}},
      {"hyperlite", {section("Voice Conversion"), {".mode-tab--hyperlite", ""}}},
      {"effects", {section("Voice Conversion"), {".mode-tab--effects", ""}}},
      {"voice-lab", {section("Voice Lab")}},
      {"soundboard-search", {section("Soundboard"), {"[data-testid=soundboard] button", "Search"}}},
      {"soundboard-new-board", {section("Soundboard"), {".soundboard-tab--add", ""}}},
      {"soundboard-situations", {section("Soundboard"), {"[data-testid=soundboard] button", "Add Situation"}}},
      {"studio", {section("Studio")}},
      {"text-to-speech", {section("Text to Speech")}},
      {"settings-audio", {settings, {".settings-tab", "Audio"}}},
      {"settings-ai-voices", {settings, {".settings-tab", "AI Voices"}}},
      {"settings-appearance", {settings, {".settings-tab", "Appearance"}}},
      {"settings-controls", {settings, {".settings-tab", "Controls"}}},
      {"settings-system", {settings, {".settings-tab", "System"}}},
      {"settings-account", {settings, {".settings-tab", "Account"}}},
      {"settings-about", {settings, {".settings-tab", "About"}}},
      {"help", {{".sidebar-footer-button[aria-label=\"Help\"]", ""}}},
      {"account", {{".sidebar-account", ""}}},
  };
  return screens;
}

// The commands that fetch something from outside the machine.
constexpr std::array<std::string_view, 9> kDownloadCommands = {
    "download_starter_voices", "download_models",        "download_community_voice",
    "download_hyperlite_voice", "tts_download_model",    "install_optional_runtime",
    "sb_import_community_pack", "prepare_community_dsp_preset_install", "prepare_onboarding_voice_models"};

// What a control that leads to a refused download leaves on the page.
constexpr const char* kDownloadRefused = "/\\[DOWNLOAD_NOT_SET_UP\\]|can.t be downloaded/";

// A script's start that defines `candidates(kind)`: the visible, usable elements of a kind on the
// page in document order; `kind` is "field" (text fields) or "download" (controls whose name
// speaks of getting something), and `nameOf(el)`: what names an element.
constexpr const char* kCandidatesScript = R"js(
  const nameOf = (el) => (el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent ||
                          el.getAttribute("title") || "").trim();
  const candidates = (kind) => {
    const selector = kind === "field"
      ? "input:not([type]), input[type=text], input[type=search], textarea, [contenteditable]:not([contenteditable=false])"
      : "button, a[href], [role=button], [role=menuitem]";
    const downloadWords = /download|restore (starter )?voices|\binstall\b|get community|add free|get (this|voice)/i;
    return [...document.querySelectorAll(selector)].filter((el) => {
      if (el.closest("[inert]") || el.disabled || el.readOnly || el.getAttribute("aria-disabled") === "true") return false;
      if (kind === "download" && !downloadWords.test(nameOf(el) + " " + (el.getAttribute("title") || ""))) return false;
      const box = el.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    });
  };
)js";

class EveryScreenTest : public OfflineWindowTest {
 protected:
  // The page condition that `press`'s control shows.
  static std::string shows(const Press& press) {
    return fmt::format(
        "[...document.querySelectorAll({})].some((el) => !el.closest('[inert]') && el.textContent.includes({}) && "
        "el.getBoundingClientRect().width > 0)",
        base::json::quote(press.selector), base::json::quote(press.text));
  }

  // Presses `press` through the window system once it shows; whether it did.
  static bool press(testing::RealWindow& window, const Press& press, std::chrono::milliseconds limit = 10s) {
    if (!window.wait_for(shows(press), limit)) return false;
    return click_at(window, fmt::format(R"(
      const el = [...document.querySelectorAll({})].find((el) => !el.closest("[inert]") && el.textContent.includes({}) &&
                                                               el.getBoundingClientRect().width > 0);
      return el ?? null;)",
                                        base::json::quote(press.selector), base::json::quote(press.text)));
  }

  // Clicks the element `find` (a script body returning an element or null) at its centre, scrolled
  // into view; whether there was one.
  static bool click_at(testing::RealWindow& window, const std::string& find) {
    const auto at = base::json::parse(window.script(fmt::format(R"(
      const el = await (async () => {{ {} }})();
      if (!el) return null;
      el.scrollIntoView({{block: "center", inline: "nearest", behavior: "instant"}});
      await new Promise(requestAnimationFrame);
      const box = el.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];)",
                                                                find)));
    if (!at || !at->is_array() || at->size() != 2) return false;
    const auto facts = window.window->facts();
    const bool clicked =
        std::system("xdotool mousemove --sync 0 0 >/dev/null 2>&1") == 0 &&
        std::system(fmt::format("xdotool mousemove --sync {} {} click 1 >/dev/null 2>&1", facts.inner_x + (*at)[0].get<int>(),
                                facts.inner_y + (*at)[1].get<int>())
                        .c_str()) == 0;
    window.pump_for(200ms);
    return clicked;
  }

  // A fresh load of the page with `screen` shown; whether every press reached its control.
  static bool show(testing::RealWindow& window, const Screen& screen) {
    if (!window.reload() || !main_window_ready(window)) return false;
    for (std::size_t i = 0; i < screen.presses.size(); ++i) {
      const Press& step = screen.presses[i];
      // A press the page took before it was ready to is pressed again until the next control shows.
      bool pressed = press(window, step);
      for (int again = 0; pressed && i + 1 < screen.presses.size() && again < 2 &&
                          !window.wait_for(shows(screen.presses[i + 1]), 3s);
           ++again) {
        pressed = press(window, step, 2s);
      }
      if (!pressed) {
        window.screenshot("screen-" + screen.name + "-not-reached");
        ADD_FAILURE() << screen.name << ": no control " << step.selector << " \"" << step.text << "\"";
        return false;
      }
      window.pump_for(300ms);
    }
    window.pump_for(500ms);
    return true;
  }

  // What names each candidate of `kind`, in order.
  static std::vector<std::string> found(testing::RealWindow& window, std::string_view kind) {
    std::vector<std::string> out;
    const auto listed = base::json::parse(window.script(fmt::format(
        "{} return candidates({}).map((el) => el.tagName.toLowerCase() + (el.type ? '[' + el.type + ']' : '') + ' \"' + "
        "nameOf(el).slice(0, 60) + '\"');",
        kCandidatesScript, base::json::quote(kind))));
    if (listed && listed->is_array()) {
      for (const auto& item : *listed) out.push_back(item.get<std::string>());
    }
    return out;
  }

  static bool fell(testing::RealWindow& window) {
    return window.script("return !!document.querySelector('.crash-screen');") == "true";
  }

  // A script body whose value is the candidate `index` of `kind`, or null.
  static std::string nth(std::string_view kind, std::size_t index) {
    return fmt::format("{} return candidates({})[{}] ?? null;", kCandidatesScript, base::json::quote(kind), index);
  }
};

// Every screen in turn, from a fresh load each time, as a user meets it:
//  - one letter typed, through the window system, into each of its text fields: the page never
//    falls to its error screen ("Something Went Wrong"); the letter waits out the longest typing
//    delay of a field (the community search's 300 ms) before the page is looked at;
//  - each control whose name speaks of getting something, pressed: none leads to a download
//    command or to the refusal of one, no screen shows such a refusal unpressed, and over the
//    whole sweep the page asks for no download.
TEST_F(EveryScreenTest, EveryScreenTakesALetterInEachFieldAndOffersNoDownload) {
  auto window = open("every-screen", true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(main_window_ready(*window));
  std::size_t typed = 0, listed = 0, pressed = 0;
  std::vector<std::string> fallen, leading;
  for (const auto& screen : every_screen()) {
    if (!show(*window, screen)) continue;
    window->screenshot("screen-" + screen.name);
    EXPECT_EQ(window->script(fmt::format("return {}.test(document.body.innerText);", kDownloadRefused)), "false")
        << screen.name;
    const auto fields = found(*window, "field");
    const auto controls = found(*window, "download");
    listed += fields.size();
    std::cout << "[ fields   ] " << screen.name << ": " << fmt::format("{}", fmt::join(fields, ", ")) << std::endl;
    std::cout << "[ controls ] " << screen.name << ": " << fmt::format("{}", fmt::join(controls, ", ")) << std::endl;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0 && fell(*window) && !show(*window, screen)) break;
      const std::string field = nth("field", i);
      if (!click_at(*window, field)) continue;
      const bool focused = window->wait_for(fmt::format("document.activeElement === (() => {{ {} }})()", field), 3s);
      EXPECT_TRUE(focused) << screen.name << ": " << fields[i] << " took no focus";
      if (!focused) continue;
      window->type("a");
      window->pump_for(700ms);
      ++typed;
      if (fell(*window)) {
        window->screenshot(fmt::format("typed-{}-{}-fell", screen.name, i));
        fallen.push_back(screen.name + ": " + fields[i]);
      }
    }
    for (std::size_t i = 0; i < controls.size(); ++i) {
      // Each press on the screen as it was shown.
      if ((i > 0 || !fields.empty()) && !show(*window, screen)) break;
      const std::size_t calls_before = window->calls->size();
      if (!click_at(*window, nth("download", i))) continue;
      ++pressed;
      window->pump_for(1500ms);
      bool called = false;
      std::vector<std::string> made;
      for (std::size_t c = calls_before; c < window->calls->size(); ++c) {
        made.push_back((*window->calls)[c].name);
        called = called || std::ranges::find(kDownloadCommands, (*window->calls)[c].name) != kDownloadCommands.end();
      }
      std::cout << "[ pressed  ] " << screen.name << ": " << controls[i] << " made " << fmt::format("{}", fmt::join(made, " "))
                << std::endl;
      window->screenshot(fmt::format("pressed-{}-{}", screen.name, i));
      const bool refused =
          window->script(fmt::format("return {}.test(document.body.innerText);", kDownloadRefused)) == "true";
      if (called || refused) leading.push_back(screen.name + ": " + controls[i]);
    }
  }
  EXPECT_EQ(fallen, std::vector<std::string>{}) << "the page fell to its error screen";
  // Every field found took its letter: the sweep did reach them (the search of the community
  // voices, the lab's voice name, the soundboard's searches and board name, the controls' name).
  EXPECT_EQ(typed, listed);
  EXPECT_GE(listed, 6u);
  EXPECT_EQ(leading, std::vector<std::string>{}) << "controls that lead to a download";
  for (const auto command : kDownloadCommands) EXPECT_TRUE(window->calls_named(command).empty()) << command;
  std::cout << "[ swept    ] a letter typed into " << typed << " text fields, " << pressed
            << " controls that speak of getting something pressed" << std::endl;
}

}  // namespace
}  // namespace kivo::app::offline_window_test
