// Presets on the running voice from the real embedded page on the test display, over a data folder
// and the factory voices the build ships: applying by name and by id, the A/B slots, the graph lab
// from open to a restoring close, the macros and the calibrations, each reply as the page gets it
// and the events it hears. No audio device is opened; the live chains are checked in the live voice.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "kivo_test_paths.h"
#include "preset_test_support.h"

namespace kivo::app::voice_presets_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;

// One gain node at -12 dB inside a serial chain, plus a macro that drives it between -24 and 0 dB.
// Commands find it by its document_id, "level-graph", while replies show its metadata name,
// "Level".
constexpr std::string_view kLevelGraph =
    R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"level-graph","revision":1,)"
    R"("metadata":{"name":"Level"},"compatibility":{"minimum_app_version":"1.0.0","required_effects":["gain"]},)"
    R"("graph":{"root":"chain","nodes":[{"kind":"serial","id":"chain","children":["level"]},)"
    R"({"kind":"effect","id":"level","type":"gain","params":{"gain_db":-12.0}}]},)"
    R"("control":{"macros":[{"id":"level","label":"Level","default":1.0,)"
    R"("targets":[{"node":"level","param":"gain_db","min":-24.0,"max":0.0}]}]}})";

// Runs the whole application over a temporary data folder for each test. The page is driven by
// scripts, and live() reads the same application's state directly, so a reply can be compared with
// what is really running.
class VoicePresetsPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id keeps test processes running side by side apart, and the removal clears what
    // an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("kivo-voice-presets-page-{}", ::getpid());
    fs::remove_all(root_);
    // Copied into a string before setenv, because the pointer from getenv may not survive a change
    // to the variable.
    if (const char* previous = std::getenv("KIVORVC_PRESETS_DIR")) saved_factory_ = previous;
    ::setenv("KIVORVC_PRESETS_DIR", (fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets").c_str(), 1);
    auto dirs = resolve_dsp_preset_dirs(testing::paths_under(root_));
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
  }
  void TearDown() override {
    // The application goes first, so it is not still running when its presets variable changes and
    // its data folder is deleted.
    app_.reset();
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    fs::remove_all(root_);
  }

  // Separate from SetUp so that a test can write preset files before the application starts. The
  // listener is awaited, so changes made by later commands are counted from zero.
  void open() {
    auto page = testing::open_command_page(context_, root_, root_ / "webview");
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    testing::page_script(*window_, R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.heard = [];
      const handler = bridge.transformCallback((e) => window.heard.push(e.event));
      await bridge.invoke("plugin:event|listen", {event: "control-state-changed", target: {kind: "Any"}, handler});
      return "";)");
  }
  // The arguments are pasted in as JavaScript source, so keys may go unquoted, as in {id:
  // "level-graph"}. A rejected call is caught and returned under "error", which makes a refusal an
  // ordinary value instead of a failed script.
  Value invoke(std::string_view name, std::string_view args) {
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args));
    // Parsed twice: the script returns JSON text, which itself arrives encoded as a JSON string.
    return testing::json(testing::json(result).get<std::string>());
  }
  Value ok(std::string_view name, std::string_view args = "{}") {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer.at("ok") : Value();
  }
  std::string error(std::string_view name, std::string_view args) {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("error")) << name << ": " << answer.dump();
    return answer.contains("error") ? answer.at("error").get<std::string>() : std::string();
  }
  // Events reach the page asynchronously, so it waits 200 ms before counting. The count is the
  // total since open() and is never reset.
  int heard() {
    const std::string count = testing::page_script(*window_, R"(
      await new Promise((resolve) => setTimeout(resolve, 200));
      return JSON.stringify(window.heard.length);)");
    return std::stoi(testing::json(count).get<std::string>());
  }
  LiveVoice& live() { return *app_->template try_state<LiveVoice>(); }
  // Identifies the chain now playing: a changed id shows that the chain was replaced, and the
  // calibration commands take it as their activation id.
  std::uint64_t live_chain_id() { return live().state().live_effect_chain->lock()->id(); }

  static inline bool has_display_ = false;
  fs::path root_;
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

// One long scenario whose steps build on each other: the lab's save changes what the calibration
// replies say, and the event counts run through to the end.
TEST_F(VoicePresetsPage, FromTheVoiceListToTheGraphLab) {
  testing::write_file(dirs_.user_dir / "level.json", kLevelGraph);
  open();

  // The voice list and the two ways of applying a voice.
  const Value voices = ok("list_voices");
  // A lower bound, so shipping more factory voices does not break the test.
  ASSERT_GE(voices.size(), 12u);
  Value factory;
  for (const Value& voice : voices) {
    if (voice.at("isFactory").get<bool>()) {
      factory = voice;
      break;
    }
  }
  ASSERT_TRUE(factory.is_object());
  const std::string factory_name = factory.at("name").get<std::string>();
  // The name is sent with two spaces on each side and the reply has it trimmed.
  EXPECT_EQ(ok("apply_voice", fmt::format(R"({{name: "  {}  "}})", factory_name)), "Applied: " + factory_name);
  EXPECT_EQ(error("apply_voice", R"({name: "No Such Voice"})"), "DSP preset not found: No Such Voice");
  EXPECT_EQ(ok("apply_dsp_preset", R"({id: "level-graph"})"), "Level");
  // Two applies have succeeded and one was refused by now, yet the page has heard a single change.
  EXPECT_EQ(heard(), 1);
  EXPECT_EQ(*hold(*live().state().live_voice_id), "level-graph");

  // A/B: the factory voice in slot B, two toggles.
  const std::string factory_id = factory.at("id").get<std::string>();
  // The slot letter is accepted in lower case and answered in upper case, and the name field
  // carries a preset id here.
  EXPECT_EQ(ok("set_ab_voice", fmt::format(R"({{slot: "b", name: "{}"}})", factory_id)), "Slot B: " + factory_id);
  EXPECT_EQ(error("set_ab_voice", R"({slot: "AB", name: "level-graph"})"), "Invalid slot 'AB'. Use 'A' or 'B'.");
  EXPECT_EQ(ok("toggle_ab"), "Active: B");
  EXPECT_EQ(ok("get_ab_status"), testing::json(fmt::format(
                                     R"({{"active_slot":"B","slot_a":"","slot_b":"{}"}})", factory_id)));
  // Slot A was never filled, and toggling back to it still succeeds.
  EXPECT_EQ(ok("toggle_ab"), "Active: A");

  // The graph lab: open, a live edit, a rebuild, a macro, a save and a restoring close.
  const Value opened = ok("graph_lab_open", R"({id: "level-graph"})");
  EXPECT_EQ(opened.at("sourceName"), "Level");
  EXPECT_EQ(opened.at("view").at("macros").at(0).at("id"), "level");
  Value document = opened.at("document");
  // In kLevelGraph node 0 is the serial chain and node 1 the gain. Only a value changes here, from
  // -12 to -6 dB, so the reply gives no reason for a rebuild.
  document["graph"]["nodes"][1]["params"]["gain_db"] = -6.0;
  const Value daze = ok("graph_lab_update", fmt::format("{{document: {}}}", document.dump()));
  EXPECT_EQ(daze.at("mode"), "daze");
  EXPECT_TRUE(daze.at("reason").is_null());
  // Adding a second gain node changes the shape of the graph, which a live edit does not cover:
  // the mode becomes "rebuilt" and a reason comes with it.
  document["graph"]["nodes"][0]["children"] = Value::array();
  document["graph"]["nodes"][0]["children"].push_back("level");
  document["graph"]["nodes"][0]["children"].push_back("extra");
  document["graph"]["nodes"].push_back(
      testing::json(R"({"kind":"effect","id":"extra","type":"gain","params":{"gain_db":0.0}})"));
  const Value rebuilt = ok("graph_lab_update", fmt::format("{{document: {}}}", document.dump()));
  EXPECT_EQ(rebuilt.at("mode"), "rebuilt");
  EXPECT_TRUE(rebuilt.at("reason").is_string());
  EXPECT_TRUE(ok("graph_lab_set_macro", R"({id: "level", value: 0.5})").is_null());
  EXPECT_EQ(ok("get_voice_macros").at(0).at("value"), 0.5);
  EXPECT_EQ(ok("get_control_trace").at("destinations").at(0).at("target"), "level.gain_db");
  EXPECT_EQ(error("graph_lab_save", R"({name: "  ", saveAsNew: false})"), "Give the voice a name");
  const Value saved = ok("graph_lab_save", R"({name: "Level Two", saveAsNew: false})");
  // The file name comes from the document id and the new revision, not from the name just given:
  // revision 1 of level-graph saved in place becomes level-graph.r2.json.
  EXPECT_EQ(saved.at("fileName"), "level-graph.r2.json");
  EXPECT_TRUE(fs::exists(dirs_.user_dir / "level-graph.r2.json"));
  // Changes the working graph again after the save, so that the restoring close has something to
  // undo. The id is read after this update so the comparison covers the close alone.
  ok("graph_lab_update", fmt::format("{{document: {}}}", kLevelGraph));
  const std::uint64_t edited = live_chain_id();
  EXPECT_TRUE(ok("graph_lab_close", R"({id: "level-graph", restore: true})").is_null());
  EXPECT_NE(live_chain_id(), edited);

  // Calibrations by id, checked against the live voice, and by name.
  const std::string activation = std::to_string(live_chain_id());
  // The reply says "Level Two" because the id now leads to the revision saved above.
  EXPECT_EQ(ok("save_dsp_calibration_by_id",
               fmt::format(R"({{presetId: "level-graph", params: {{"@macro.level": 0.25}}, activationId: "{}"}})",
                           activation)),
            "Saved calibration for Level Two");
  EXPECT_EQ(ok("load_dsp_calibration_by_id", R"({presetId: "level-graph"})"), testing::json(R"({"@macro.level":0.25})"));
  // An activation id other than the live chain's is refused.
  EXPECT_EQ(error("save_dsp_calibration_by_id",
                  R"({presetId: "level-graph", params: {"@macro.level": 0.5}, activationId: "1"})"),
            "The selected voice changed. Refresh its controls.");
  EXPECT_TRUE(ok("reset_dsp_calibration", fmt::format(R"({{presetId: "level-graph", activationId: "{}"}})", activation))
                  .is_null());
  EXPECT_EQ(ok("load_dsp_calibration_by_id", R"({presetId: "level-graph"})"), Value::object());
  // Saving by name sends no activation id, and "a.x" is accepted although the level graph has no
  // such node.
  EXPECT_EQ(ok("save_dsp_calibration", R"({presetName: "Level", params: {"a.x": 1}})"), "Saved calibration for Level");
  EXPECT_EQ(ok("load_dsp_calibration", R"({presetName: "Level"})"), testing::json(R"({"a.x":1.0})"));
  EXPECT_GE(heard(), 6);
}

}  // namespace
}  // namespace kivo::app::voice_presets_page_test
