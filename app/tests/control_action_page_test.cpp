// Control actions end to end from the real embedded page on the test display, against the private
// PulseAudio server of scripts/pulse-test-daemon: an effects voice runs live on a 1 kHz tone into
// "Kivo Test Mic" while the page runs control actions, reads the control state and catalogue,
// saves and selects a combination, plays a sound and binds a global shortcut that xdotool presses
// while another window has the focus. Real time and real devices, so it runs alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/control/control_server/action_executor.h"
#include "app/control/control_server/shortcut_worker.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/tests/cable_tone_level.h"
#include "app/tests/command_page_support.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "platform/picked_files.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace kivo::app::control_action_page_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using base::json::Value;
using namespace std::chrono_literals;
using context::testing::pump_until;
using testing::kMicSink;
using testing::kMicSource;
using testing::kCable;
using testing::kCableMonitor;

// A command's answer: null, or the rejection with `text`.
Value done() { return Value{{"ok", nullptr}}; }
Value refused(std::string_view text) { return Value{{"error", std::string(text)}}; }

int run(const std::string& command) { return std::system(command.c_str()); }

class ControlPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-control-page-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, kMicSink, false) || !audio::find_audio_device(*pulse_, kCableMonitor, true)) {
      GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    }
    const fs::path store = root_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1";
    testing::write_file(store / "plain.json", testing::graph_text("plain-voice", "Plain", "1.0.0", 0.0));
    testing::write_file(store / "quiet.json", testing::graph_text("quiet-voice", "Quiet", "1.0.0", -12.0));
    testing::write_file(root_ / "share" / "kivo-daze" / "sounds" / "library.json",
                        R"({"sounds":[],"boards":["default"]})");
    dsp_graph_engine_switch().store(true);
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(), [this](platform::shell::AppBuilder& builder) {
      builder.manage(soundboard_);
      builder.manage(situations_);
      builder.manage(shortcuts_);
      builder.manage(std::make_shared<ControlActionRuntime>(voice_.live->state().live_parameters, testing::process_voice_switching(), paths(),
                                                                      base::real_clock()));
    }, testing::returning_user_storage(), voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    install_global_shortcut_handler(*app_);
    install_control_shortcut_executor(*app_);
    start_shortcut_worker(*app_);
  }
  void TearDown() override {
    if (app_) {
      auto registration = hold(shortcuts_->registration);
      for (const auto& [id, hotkey] : registration->registered) {
        if (auto facility = *hold(shortcuts_->facility)) facility->unregister_hotkey(hotkey);
      }
      registration->registered.clear();
    }
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    EXPECT_TRUE(pump_until([] { return running_session_helpers() == 0; }));
  }

  platform::Paths paths() const { return testing::paths_under(root_); }
  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  Value invoke(std::string_view name, const Value& args = Value::object()) {
    const std::string result = script(fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                  name, args.dump()));
    return testing::json(testing::json(result).get<std::string>());
  }
  Value ok(std::string_view name, const Value& args = Value::object()) {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Value();
  }
  Value execute(std::string_view action_json) { return invoke("control_execute", Value{{"action", testing::json(action_json)}}); }
  Value heard() { return testing::json(script("return window.heard;")); }
  std::size_t count(std::string_view event, std::string_view phase = {}) {
    std::size_t n = 0;
    for (const Value& e : heard()) {
      if (e.value("event", "") != event) continue;
      if (!phase.empty() && e["payload"].value("phase", "") != phase) continue;
      ++n;
    }
    return n;
  }
  Value control_state() { return ok("control_get_state"); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<pa::AudioHost> pulse_;
  std::shared_ptr<SoundboardState> soundboard_ = std::make_shared<SoundboardState>();
  std::shared_ptr<SituationState> situations_ = std::make_shared<SituationState>();
  std::shared_ptr<SoundboardShortcuts> shortcuts_ = std::make_shared<SoundboardShortcuts>();
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(ControlPageTest, ControlActionsDriveTheLiveVoiceTheSoundboardAndShortcuts) {
  // Events the page hears, with their payloads.
  script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.heard = [];
    for (const name of ["control-state-changed", "soundboard-playback-state", "control-catalog-dirty"]) {
      const handler = bridge.transformCallback((e) => window.heard.push({event: e.event, payload: e.payload}));
      await bridge.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
    }
    return null;)");
  // The tone counts as speech for the noise suppressor; switched off, the voice passes it as is.
  ok("set_neural_denoise", Value{{"enabled", false}});
  const std::string started = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    await bridge.invoke("list_input_devices");
    await bridge.invoke("list_output_devices");
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {{settings: {{...settings, inputDevice: "{}", outputDevice: "{}",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}}}});
    return await bridge.invoke("start_audio_passthrough");)",
                                                 kMicSource, kCable));
  ASSERT_EQ(started, R"("Audio passthrough started")");

  // The effects voice, live, through the executor.
  ASSERT_EQ(execute(R"({"action":"select_voice","target":{"kind":"dsp","id":"plain-voice"}})"), done());
  ASSERT_EQ(execute(R"({"action":"set_bypass","enabled":false})"), done());
  const Value before = control_state();
  EXPECT_EQ(before["dspId"], "plain-voice");
  EXPECT_EQ(before["bypass"], false);
  EXPECT_EQ(before["voiceVolume"], 100);

  // ---- voice volume 50: 6 dB down on the cable, shown in the state and saved
  (void)testing::cable_tone_level_db(*pulse_);  // the first tone after the start settles the input's gates
  const double full_db = testing::cable_tone_level_db(*pulse_);
  EXPECT_GT(full_db, -30.0) << "the cable stayed silent";
  ASSERT_EQ(execute(R"({"action":"set_voice_volume","percent":50})"), done());
  const double half_db = testing::cable_tone_level_db(*pulse_);
  EXPECT_NEAR(full_db - half_db, 6.0, 0.5) << full_db << " then " << half_db;
  const Value after = control_state();
  EXPECT_EQ(after["voiceVolume"], 50);
  EXPECT_GT(std::stoull(after["revision"].get<std::string>()), std::stoull(before["revision"].get<std::string>()));
  EXPECT_TRUE(pump_until([&] { return read_app_config_locked(paths()).audio.output_volume_percent == 50u; }, 5s));

  // ---- 401 is refused, and the windows are told to read the state again all the same
  const std::size_t changes = count("control-state-changed");
  EXPECT_EQ(execute(R"({"action":"set_voice_volume","percent":401})"),
            refused("[CONTROL_ACTION_INVALID] Check this control action."));
  EXPECT_TRUE(pump_until([&] { return count("control-state-changed") > changes; }, 3s));
  EXPECT_EQ(control_state()["voiceVolume"], 50);

  // ---- a WAV of the library played on the cable, listed while it plays
  const fs::path picked = root_ / "picked" / "tone.wav";
  fs::create_directories(picked.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", picked, fs::copy_options::overwrite_existing);
  platform::remember_picked_file(picked, platform::PickedFor::kReading);
  const Value imported = ok("sb_import_sound", Value{{"filePath", picked.string()}});
  const std::string sound_id = imported["sound"].value("id", "");
  ASSERT_FALSE(sound_id.empty()) << imported.dump();
  {
    auto cable = audio::find_audio_device(*pulse_, kCableMonitor, true);
    ASSERT_TRUE(cable.has_value());
    auto recorder = audio::testing::SignalRecorder::start(*cable, 2 * 48000, 0);
    ASSERT_TRUE(recorder.has_value());
    ASSERT_EQ(execute(fmt::format(R"({{"action":"play_sound","id":"{}"}})", sound_id)), done());
    ASSERT_TRUE(pump_until([&] { return count("soundboard-playback-state", "started") == 1; }, 5s));
    const Value playing = control_state();
    EXPECT_EQ(playing["activeSoundIds"], Value::array({sound_id})) << playing.dump();
    ASSERT_TRUE(pump_until([&] { return count("soundboard-playback-state", "completed") == 1; }, 10s)) << heard().dump();
    ASSERT_TRUE(pump_until([&] { return recorder->recorded_frames() >= 2 * 48000; }, 10s));
    EXPECT_GT(testing::loudest_db(recorder->samples()), -30.0) << "the sound was not heard on the cable";
    EXPECT_EQ(control_state()["activeSoundIds"], Value::array());
  }

  // ---- a combination of the running voice comes back after another preset
  const Value saved = ok("control_save_combination", Value{{"name", "Plain night"}});
  const std::string combination_id = saved.value("id", "");
  ASSERT_FALSE(combination_id.empty()) << saved.dump();
  EXPECT_EQ(saved["selection"]["dsp"], testing::json(R"({"mode":"select","target":"plain-voice"})"));
  EXPECT_TRUE(saved["dspSnapshot"].is_null()) << "the voice runs as a graph, which the preset itself restores";
  EXPECT_EQ(saved["selection"]["ai"], testing::json(R"({"mode":"off"})"));
  ASSERT_EQ(execute(R"({"action":"select_voice","target":{"kind":"dsp","id":"quiet-voice"}})"), done());
  EXPECT_EQ(control_state()["dspId"], "quiet-voice");
  ASSERT_EQ(execute(fmt::format(R"({{"action":"select_voice","target":{{"kind":"combination","id":"{}"}}}})",
                                combination_id)),
            done());
  const Value combined = control_state();
  EXPECT_EQ(combined["dspId"], "plain-voice");
  EXPECT_EQ(combined["combinationId"], combination_id);

  // ---- the catalogue lists the presets, the combination, the sound and the situations
  const Value catalog = ok("control_get_catalog");
  const std::string listed = catalog.dump();
  for (const std::string& wanted :
       {std::string(R"({"id":"plain-voice","kind":"dsp"})"), std::string(R"({"id":"quiet-voice","kind":"dsp"})"),
        fmt::format(R"({{"id":"{}","kind":"combination"}})", combination_id)}) {
    EXPECT_NE(listed.find(wanted), std::string::npos) << wanted << " in " << listed;
  }
  bool sound_listed = false;
  for (const Value& sound : catalog["sounds"]) sound_listed |= sound.value("id", "") == sound_id && sound.value("available", false);
  EXPECT_TRUE(sound_listed) << listed;
  EXPECT_FALSE(catalog["situations"].empty());

  // ---- toggle_bypass on a global shortcut, pressed while another window has the focus
  ASSERT_EQ(execute(R"({"action":"select_voice","target":{"kind":"dsp","id":"quiet-voice"}})"), done());
  const std::string binding_id = "3f1b8a52-2c1e-4d7a-9b55-0c4de2a1f7e3";
  const Value bound = invoke("control_set_binding", Value{{"id", binding_id},
                                                          {"binding", testing::json(R"({"shortcut":"Ctrl+Shift+B","action":{"action":"toggle_bypass"}})")}});
  ASSERT_EQ(bound, done()) << bound.dump();
  const double processed_db = testing::cable_tone_level_db(*pulse_);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const Window away = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 200, 200, 0, 0, 0);
  XMapRaised(other, away);
  XSync(other, False);
  pump_until([] { return false; }, 300ms);
  XSetInputFocus(other, away, RevertToParent, CurrentTime);
  XSync(other, False);
  // The bypass is the dry voice: the press shows in the state and the cable loses the quiet
  // voice's 12 dB.
  const bool bypass_before = control_state()["bypass"].get<bool>();
  ASSERT_EQ(run("xdotool key ctrl+shift+b"), 0);
  EXPECT_TRUE(pump_until([&] { return control_state()["bypass"].get<bool>() != bypass_before; }, 5s));
  EXPECT_NEAR(testing::cable_tone_level_db(*pulse_), processed_db + 12.0, 1.5);
  ASSERT_EQ(run("xdotool key ctrl+shift+b"), 0);
  EXPECT_TRUE(pump_until([&] { return control_state()["bypass"].get<bool>() == bypass_before; }, 5s));

  // effects_off on another shortcut: the cable goes clean, 12 dB louder than the quiet voice.
  const Value bound_off = invoke("control_set_binding", Value{{"id", "8d2f0c4e-6a1b-4f3e-9c7d-5b2a1e0f9d8c"},
                                                              {"binding", testing::json(R"(["Ctrl+Shift+E",{"action":"effects_off"}])")}});
  ASSERT_EQ(bound_off, done()) << bound_off.dump();
  XSetInputFocus(other, away, RevertToParent, CurrentTime);
  XSync(other, False);
  ASSERT_EQ(run("xdotool key ctrl+shift+e"), 0);
  EXPECT_TRUE(pump_until([&] { return !control_state()["dspEnabled"].get<bool>(); }, 5s));
  const double clean_db = testing::cable_tone_level_db(*pulse_);
  EXPECT_NEAR(clean_db - processed_db, 12.0, 1.5)
      << processed_db << " then " << clean_db << " (plain at half volume " << half_db << ")";
  XDestroyWindow(other, away);
  XCloseDisplay(other);
}

}  // namespace
}  // namespace kivo::app::control_action_page_test
