// The live effect chains end to end from the real embedded page on the test display, against the
// private PulseAudio server of scripts/pulse-test-daemon: a graph preset with a stereo section runs
// in the live slot while the page switches the output to stereo (saved, logged, and the cable's two
// channels part), an environment switch outranks the saved choice, the silence threshold mutes the
// cable without a restart, and on a 44100 Hz microphone the rate watch moves the live DSP rate and
// rebuilds the graph voice for it. Real time and real devices, so it runs alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/base/config/app_config.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/tests/command_page_support.h"
#include "app/tests/preset_test_support.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::live_chains_page_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;

// A test tone is played into a sink, and the application records the matching monitor source as
// its microphone. On the output side the application plays into the cable and the test records the
// cable's monitor.
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
// This microphone is not expected from the server at start; the test loads it itself when it
// reaches the rate watch.
constexpr char kMic44Sink[] = "Kivo Test Mic 44";
constexpr char kMic44Source[] = "Monitor of Kivo Test Mic 44";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

std::vector<float> sine(double hz, double seconds, float amplitude, std::uint32_t rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// Covers the samples from `from` up to but not including `to`, with `to` cut to the recorded
// length. An empty range gives 0, which avoids dividing by zero.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  to = std::min(to, x.size());
  if (from >= to) return 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Error output is mixed into the result and the exit status is dropped, so a caller must judge
// success from the text. An empty string also stands for a pipe that could not be opened.
std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  ::pclose(pipe);
  return out;
}

// A graph preset with one gain node (and a room reverb when `room`) and a stereo section.
std::string stereo_graph_text(std::string_view id, bool room) {
  // Begins with a comma because it is appended straight after the gain node. The list of required
  // effects, the root's children and this node all depend on `room` and have to change together.
  const std::string reverb =
      room ? R"(,{"kind":"effect","id":"space","type":"reverb_ir_v2","params":{"ir_preset":"room","mix":0.2}})" : "";
  // Doubled braces are literal braces for fmt. The gain of 0 dB keeps the level, while the pan of
  // 0.8 is what makes the two channels differ once the output is stereo.
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"Stereo {}"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":[{}]}},)"
      R"("graph":{{"root":"root","nodes":[{{"kind":"serial","id":"root","children":["g"{}]}},)"
      R"({{"kind":"effect","id":"g","type":"gain","params":{{"gain_db":0.0}}}}{}]}},)"
      R"("stereo":{{"width":1.5,"pan":0.8,"max_side_ratio":1.0}}}})",
      id, id, room ? R"("gain","reverb_ir_v2")" : R"("gain")", room ? R"(,"space")" : "", reverb);
}

class LiveChainsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    // The process id in the name keeps runs at the same time apart, and a folder left under the
    // same name is cleared first.
    root_ = fs::temp_directory_path() / fmt::format("kivo-live-chains-page-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    fs::remove_all(root_);
  }

  // A missing display, server or sink skips the test instead of failing it. TearDown still runs
  // after a skip, so the members may be empty there.
  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, kMicSink, false) || !audio::find_audio_device(*pulse_, kCableMonitor, true)) {
      GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    }
    // The presets must be on disk where put_live_voice looks for them through paths(), which is
    // built on the same root.
    const fs::path store = root_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1";
    testing::write_file(store / "stereo.json", stereo_graph_text("stereo-voice", false));
    testing::write_file(store / "room.json", stereo_graph_text("room-voice", true));
    dsp_graph_engine_switch().store(true);
    // The page is given voice_, so the test reads and changes the same live state that the page's
    // commands work on.
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(), {}, testing::returning_user_storage(), voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8192);
    // Lines come out as logger name, level and message, which is the form that the log checks
    // search for. The buffer keeps the newest 8192 lines.
    log_->set_pattern("%n|%l|%v");
    base::set_log_sinks({log_});
  }
  void TearDown() override {
    base::set_log_sinks({});
    // The audio is shut down while the application still exists. The extra microphone is unloaded
    // after that, when no session uses it, and the last check waits until the session helpers are
    // gone.
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    if (!mic44_module_.empty()) run_command("pactl unload-module " + mic44_module_);
    EXPECT_TRUE(pump_until([] { return running_session_helpers() == 0; }));
  }

  // The reply is JSON text, so a returned string arrives with its quotes. A script that returns
  // JSON.stringify output is encoded twice, which explains the backslashes in the expected
  // replies.
  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  std::string log_text() const {
    std::string text;
    for (const std::string& line : log_->last_formatted()) text += line;
    return text;
  }
  platform::Paths paths() const { return testing::paths_under(root_); }

  // Prepares the library preset `id` as a voice switch would and swaps it into the live slot.
  void put_live_voice(std::string_view id) {
    auto loaded = load_daze_dsp_preset(paths(), id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    auto chain = prepare_daze_dsp_chain(paths(), loaded->entry, loaded->preset);
    ASSERT_TRUE(chain.has_value()) << chain.error();
    // The stereo settings are applied to the new chain before the swap, so the live slot never
    // holds it without them.
    ASSERT_TRUE(swap_into_slot(*voice_.live->state().live_effect_chain,
                               apply_stereo_output_settings(*voice_.live->state().live_parameters, std::move(*chain)), false,
                               std::nullopt));
    *hold(*voice_.live->state().live_voice_id) = std::string(id);
    // With effects on and passthrough off, the sound goes through the chain just swapped in.
    voice_.live->state().dsp_effects_enabled->store(true);
    voice_.live->state().passthrough_active->store(false);
  }

  // Starts the audio from the page with `input` as the microphone and the test cable as output,
  // listening for `events` first; the reply of start_audio_passthrough.
  std::string start_audio(std::string_view input) {
    // The listeners are registered once per page, while window.heard is emptied on each call.
    // Registering again at the second start would record each event twice and spoil the event
    // count at the end. The handler looks up window.heard when an event arrives, so it fills the
    // new array.
    return script(fmt::format(R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.heard = [];
      if (!window.listening) {{
        window.listening = true;
        for (const name of ["audio-started", "status-changed", "control-state-changed"]) {{
          const handler = bridge.transformCallback((e) => window.heard.push(e.event));
          await bridge.invoke("plugin:event|listen", {{event: name, target: {{kind: "Any"}}, handler}});
        }}
      }}
      await bridge.invoke("list_input_devices");
      await bridge.invoke("list_output_devices");
      const settings = await bridge.invoke("get_settings");
      await bridge.invoke("update_settings", {{settings: {{...settings, inputDevice: "{}", outputDevice: "{}",
                                                           virtualCableProvider: "linux_kivo_daze_sink"}}}});
      return await bridge.invoke("start_audio_passthrough");)",
                              input, kCable));
  }

  // The RMS of the cable's two channels over the middle of a 2 s tone played into `mic`.
  std::pair<double, double> channel_levels(std::string_view mic, std::uint32_t mic_rate) {
    auto mic_device = audio::find_audio_device(*pulse_, std::string(mic), false);
    auto cable = audio::find_audio_device(*pulse_, kCableMonitor, true);
    // Fatal assertions need a function that returns void, so failures here are recorded and the
    // helper returns a pair of zeros.
    EXPECT_TRUE(mic_device && cable);
    if (!mic_device || !cable) return {};
    // Both recorders start before the player, so the beginning of the tone is not lost. Each has
    // room for 3 s, or 144000 frames.
    auto left = audio::testing::SignalRecorder::start(*cable, 3 * 48000, 0);
    auto right = audio::testing::SignalRecorder::start(*cable, 3 * 48000, 1);
    EXPECT_TRUE(left && right);
    if (!left || !right) return {};
    auto player = audio::testing::SignalPlayer::start(*mic_device, sine(330.0, 2.0, 0.3f, mic_rate));
    EXPECT_TRUE(player.has_value());
    if (!player) return {};
    // Waits for 2.5 s of recording, 120000 frames, which is past the end of the measured range at
    // frame 96000 and still within the recorder's room.
    EXPECT_TRUE(pump_until([&] { return player->finished() && left->recorded_frames() >= 5 * 48000 / 2; }));
    const std::vector<float> l = left->samples();
    const std::vector<float> r = right->samples();
    // Measures the second from frame 48000 to 96000 and leaves out the first one, in which the
    // tone is still starting.
    return {rms(l, 48000, 2 * 48000), rms(r, 48000, 2 * 48000)};
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<pa::AudioHost> pulse_;
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  // Declared after voice_, so it is destroyed before the voice that it was given.
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
  // The index that pactl prints for the loaded module. While it is empty, TearDown has nothing to
  // unload.
  std::string mic44_module_;
};

// The steps build on each other: the output mode, the threshold and the running session carry over
// from one to the next, so their order matters.
TEST_F(LiveChainsPageTest, StereoOutputSilenceThresholdAndTheRateWatchOnTheRunningVoice) {
  // ---- stereo output on the running graph voice
  // The tone counts as speech for the noise suppressor, whose voice detection holds the silence
  // gate open; without it the gate follows the threshold alone.
  EXPECT_EQ(script(R"(return await window.__KIVO_BRIDGE__.invoke("set_neural_denoise", {enabled: false});)"), "null");
  put_live_voice("stereo-voice");
  ASSERT_EQ(start_audio(kMicSource), R"("Audio passthrough started")");
  ASSERT_TRUE(voice_.live->state().audio_running->load());
  const auto [mono_left, mono_right] = channel_levels(kMicSink, 48000);
  // A sine of amplitude 0.3 has an RMS of about 0.21, so 0.02 lies well under a working signal and
  // well over silence.
  EXPECT_GT(mono_left, 0.02) << "the cable stayed silent";
  EXPECT_NEAR(mono_left, mono_right, 0.1 * mono_left) << "mono output differs between channels";

  std::string reply = script(R"(
    const r = await window.__KIVO_BRIDGE__.invoke("set_output_channels", {mode: "stereo"});
    return JSON.stringify([r.outputChannels, r.outputChannelsSource]);)");
  EXPECT_EQ(reply, R"("[\"stereo\",\"config\"]")");
  EXPECT_EQ(read_app_config_locked(paths()).audio.output_channels, "stereo");
  EXPECT_NE(log_text().find("app.voice_session.effects|info|Output: stereo (\"config\")"), std::string::npos)
      << log_text();
  {
    // The lock lasts for this block alone. It must be released before the next measurement, which
    // needs the session to run sound through the same chain.
    auto held = voice_.live->state().live_effect_chain->lock();
    EXPECT_NE(held->stereo_stage(), nullptr);
  }
  const auto [left, right] = channel_levels(kMicSink, 48000);
  EXPECT_GT(std::max(left, right), 0.02);
  // The channels must differ by more than a fifth of the louder one: 0.30 against 0.20 passes, as
  // 0.10 is more than 0.06.
  EXPECT_GT(std::fabs(left - right), 0.2 * std::max(left, right)) << left << " vs " << right;

  ::setenv("KIVO_OUTPUT_CHANNELS", "mono", 1);
  // The variable is set just around this call. The reply separates the mode in force, mono from
  // the environment, from the saved setting, which stays stereo in the config as well.
  reply = script(R"(
    const r = await window.__KIVO_BRIDGE__.invoke("set_output_channels", {mode: "stereo"});
    return JSON.stringify([r.outputChannels, r.outputChannelsSource, r.outputChannelsSetting]);)");
  ::unsetenv("KIVO_OUTPUT_CHANNELS");
  EXPECT_EQ(reply, R"("[\"mono\",\"env\",\"stereo\"]")");
  EXPECT_EQ(read_app_config_locked(paths()).audio.output_channels, "stereo");
  EXPECT_NE(log_text().find("Output: mono (\"env\")"), std::string::npos);

  // ---- the silence threshold mutes the cable while the session runs
  reply = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const r = await bridge.invoke("set_silence_threshold", {threshold: 1.0});
    const settings = await bridge.invoke("get_preprocessing_settings");
    return JSON.stringify([r, settings.silenceThreshold]);)");
  // The first element is the empty result of the set command, the second the threshold read back.
  EXPECT_EQ(reply, R"("[null,1]")");
  const auto [quiet_left, quiet_right] = channel_levels(kMicSink, 48000);
  // A threshold of 1.0 lies above the tone's peak of 0.3, so the gate stays shut and the cable has
  // to be nearly silent.
  EXPECT_LT(std::max(quiet_left, quiet_right), 1e-4) << "the cable still sounds";
  // Puts back a low threshold and the default output mode before the session stops, so the second
  // half does not inherit them.
  script(R"(return await window.__KIVO_BRIDGE__.invoke("set_silence_threshold", {threshold: 0.0003});)");
  script(R"(return await window.__KIVO_BRIDGE__.invoke("reset_output_channels");)");
  script(R"(return await window.__KIVO_BRIDGE__.invoke("stop_conversion");)");
  ASSERT_TRUE(pump_until([&] { return !voice_.live->state().audio_running->load(); }));

  // ---- a 44100 Hz microphone: the rate watch prepares the 48000 Hz graph voice for it
  mic44_module_ = run_command(fmt::format(
      R"(pactl load-module module-null-sink sink_name=kivo_test_mic44 rate=44100 channels=1 format=float32le )"
      R"("sink_properties='device.description=\"{}\"'")",
      kMic44Sink));
  while (!mic44_module_.empty() && (mic44_module_.back() == '\n' || mic44_module_.back() == ' ')) mic44_module_.pop_back();
  // A module index starts with a digit. Without this check an error message from pactl would be
  // taken for an index. The cast is needed because isdigit is undefined for negative char values.
  ASSERT_TRUE(!mic44_module_.empty() && std::isdigit(static_cast<unsigned char>(mic44_module_.front())))
      << mic44_module_;
  // The new source may appear some time after the module is loaded, and starting the audio needs
  // it to be found by name.
  ASSERT_TRUE(pump_until([&] { return audio::find_audio_device(*pulse_, kMic44Source, true).has_value(); }));
  // Set before the voice is prepared, so the chain is built for 48000 Hz and does not fit the
  // 44100 Hz microphone. That mismatch is what the rate watch has to notice.
  daze_dsp_rate().store(48000);
  put_live_voice("room-voice");
  ASSERT_EQ(start_audio(kMic44Source), R"("Audio passthrough started")");
  ASSERT_TRUE(pump_until([&] {
    return log_text().find("Voice effects: graph voice 'room-voice' prepared for 44100 Hz") != std::string::npos;
  })) << log_text();
  const std::string log = log_text();
  const auto rate_line = log.find("app.voice_session.effects|info|Voice effects: live DSP rate is now 44100 Hz");
  ASSERT_NE(rate_line, std::string::npos) << log;
  // The rate has to change first, because the voice is then prepared for the new value.
  EXPECT_LT(rate_line, log.find("Voice effects: graph voice 'room-voice' prepared for 44100 Hz"));
  EXPECT_EQ(daze_dsp_rate().load(), 44100u);
  // Two more watch periods: the voice is prepared, so nothing is rebuilt again.
  const std::string heard = script(R"(
    await new Promise((resolve) => setTimeout(resolve, 1200));
    const after = window.heard.slice(window.heard.indexOf("status-changed") + 1);
    return JSON.stringify(after.filter((e) => e === "control-state-changed").length);)");
  // Counts the control-state-changed events after the first status-changed. The one rebuild
  // accounts for a single event; a voice rebuilt again in a later watch period would raise the
  // count to 2.
  EXPECT_EQ(heard, R"("1")");
  {
    // Asks the chain in the slot itself, since the log line and the shared rate do not prove that
    // the rebuilt chain was swapped in.
    auto held = voice_.live->state().live_effect_chain->lock();
    EXPECT_EQ(held->prepared_rate(), 44100u);
  }
  script(R"(return await window.__KIVO_BRIDGE__.invoke("stop_conversion");)");
}

}  // namespace kivo::app::live_chains_page_test
