// A paired companion drives the live voice end to end: the real embedded page on the test display
// starts an effects voice on a 1 kHz tone played into "Kivo Test Mic" of the private PulseAudio
// server (scripts/pulse-test-daemon), turns the control connection on and pairs the companion
// client (scripts/control-client, its own python process fed line by line on its standard input);
// the companion's requests then change what "Kivo Test Cable" carries. A companion killed with a
// sound and a catalogue build in flight leaves the server as it was; revoking the client ends its
// session before its next request runs. Real time and real devices, so it runs alone.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/control/control_server/action_executor.h"
#include "app/control/control_server/transport/control_commands.h"
#include "app/control/control_server/transport/control_perform.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/session_helpers.h"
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

namespace kivo::app::control_session_page_test {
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

std::string request(const std::string& id, const Value& method) { return Value{{"id", id}, {"request", method}}.dump(); }
Value perform(const Value& action) { return Value{{"method", "perform"}, {"action", action}}; }
Value operation(const std::string& id) { return Value{{"method", "operation"}, {"id", id}}; }
// A reply's result object, or an empty object.
Value result_of(const Value& reply) {
  const auto found = reply.find("result");
  return found != reply.end() && found->is_object() ? *found : Value::object();
}
std::string phase_of(const Value& reply) { return result_of(reply).value("phase", ""); }

// The companion client with `arguments`: its standard input takes lines as the test writes them,
// its lines are read while the main loop runs (the page's commands and events need it).
class Companion {
 public:
  explicit Companion(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"/usr/bin/python3", KIVO_CONTROL_CLIENT, "--timeout", "30"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    char* environment[] = {path.data(), nullptr};
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environment), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
  }
  ~Companion() {
    kill();
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends the standard input: the companion leaves.
  void finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // The first line that `wanted` accepts within `limit`, every line seen kept in `text`; an empty
  // object when none came (or the companion ended first).
  template <class Wanted>
  Value next(Wanted wanted, std::chrono::milliseconds limit = 20s) {
    std::optional<Value> found;
    pump_until([&] {
      while (auto line = take_line()) {
        if (wanted(*line)) {
          found = std::move(*line);
          return true;
        }
      }
      return ended_;
    }, limit);
    return found.value_or(Value::object());
  }
  Value next() {
    return next([](const Value&) { return true; });
  }
  // The reply to request `id`.
  Value reply(const std::string& id, std::chrono::milliseconds limit = 20s) {
    return next([&](const Value& line) { return line.contains("id") && line["id"] == id; }, limit);
  }
  // Every line up to the end of the output.
  std::vector<Value> rest(std::chrono::milliseconds limit = 30s) {
    std::vector<Value> lines;
    pump_until([&] {
      while (auto line = take_line()) lines.push_back(std::move(*line));
      return ended_;
    }, limit);
    return lines;
  }
  const std::string& text() const { return text_; }

 private:
  // A complete line read so far (a line that is not a JSON object comes as {"text": line}).
  std::optional<Value> take_line() {
    char chunk[4096];
    for (;;) {
      const auto n = ::read(output_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) ended_ = true;
      break;
    }
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    const std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    text_ += line + "\n";
    auto parsed = base::json::parse(line);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return Value{{"text", line}};
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
  std::string buffer_;
  std::string text_;
};

class ControlSessionPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-control-session-page-{}", ::getpid());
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
    auto services = std::make_shared<ControlServices>();
    services->limits.tls_handshake = 30s;  // a sanitized companion on a loaded machine
    services->limits.sign_in = 30s;
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(),
                                           [this, services](platform::shell::AppBuilder& builder) {
                                             builder.manage(soundboard_);
                                             builder.manage(situations_);
                                             builder.manage(std::make_shared<SoundboardShortcuts>());
                                             builder.manage(std::make_shared<ControlActionRuntime>(voice_.live->state().live_parameters, testing::process_voice_switching(), paths(),
                                                                      base::real_clock()));
                                             builder.manage(transport_);
                                             builder.manage(services);
                                           }, testing::returning_user_storage(), voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override {
    if (window_ != nullptr) invoke("control_set_connection_enabled", Value{{"enabled", false}});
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
  std::size_t playbacks_started() {
    std::size_t n = 0;
    for (const Value& e : testing::json(script("return window.playbacks;"))) n += e.value("phase", "") == "started";
    return n;
  }
  std::string discovery() const { return control_discovery_path(paths())->string(); }
  std::shared_ptr<ControlServer> server() {
    std::lock_guard slot(transport_->slot_mutex);
    return transport_->server;
  }

  // What the cable carries over `seconds` while the mic is silent, recorded from now.
  std::optional<audio::testing::SignalRecorder> record_cable(double seconds) {
    auto cable = audio::find_audio_device(*pulse_, kCableMonitor, true);
    EXPECT_TRUE(cable.has_value());
    if (!cable) return std::nullopt;
    auto recorder = audio::testing::SignalRecorder::start(*cable, static_cast<std::size_t>(seconds * 48000), 0);
    EXPECT_TRUE(recorder.has_value());
    if (!recorder) return std::nullopt;
    return std::move(*recorder);
  }

  // Pairs a companion through the page with `scopes`; its client id and token.
  std::pair<std::string, std::string> pair(const std::string& scopes) {
    const Value code = ok("control_begin_pairing");
    const Value offer = testing::json(code.is_string() ? code.get<std::string>() : "{}");
    // "=" keeps a secret that starts with "-" an argument.
    Companion deck({"pair", discovery(), "--secret=" + offer.value("secret", ""), "--name", "Deck", "--scopes", scopes});
    EXPECT_EQ(deck.next().value("event", ""), "approval_required") << deck.text();
    Value pending;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      pending = ok("control_connection_status")["pending"];
      if (!pending.is_null()) break;
      pump_until([] { return false; }, 50ms);
    }
    EXPECT_FALSE(pending.is_null()) << deck.text();
    if (!pending.is_object()) return {};
    ok("control_approve_pairing", Value{{"requestId", pending.value("id", "")}, {"allow", true}});
    const Value credentials = deck.next();
    EXPECT_EQ(credentials.value("event", ""), "credentials") << deck.text();
    EXPECT_EQ(deck.next().value("event", ""), "ready") << deck.text();
    EXPECT_EQ(deck.rest(), (std::vector<Value>{Value{{"end", "left"}}})) << deck.text();
    return {credentials.value("clientId", ""), credentials.value("token", "")};
  }
  // The phase of operation `id` once it left "accepted" (polled by `deck`), or "" after 20 s.
  std::string settled_phase(Companion& deck, const std::string& id) {
    const std::string poll_id = "9f0c3a6e-1b2d-4e5f-8a7b-6c5d4e3f2a1b";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      deck.send(request(poll_id, operation(id)));
      const std::string phase = phase_of(deck.reply(poll_id));
      if (phase != "accepted") return phase;
      pump_until([] { return false; }, 100ms);
    }
    return "";
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<pa::AudioHost> pulse_;
  std::shared_ptr<SoundboardState> soundboard_ = std::make_shared<SoundboardState>();
  std::shared_ptr<SituationState> situations_ = std::make_shared<SituationState>();
  std::shared_ptr<ControlTransport> transport_ = std::make_shared<ControlTransport>();
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(ControlSessionPage, APairedCompanionDrivesTheLiveVoice) {
  script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.playbacks = [];
    const handler = bridge.transformCallback((e) => window.playbacks.push(e.payload));
    await bridge.invoke("plugin:event|listen", {event: "soundboard-playback-state", target: {kind: "Any"}, handler});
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
  ASSERT_EQ(execute(R"({"action":"select_voice","target":{"kind":"dsp","id":"plain-voice"}})"), (Value{{"ok", nullptr}}));
  ASSERT_EQ(execute(R"({"action":"set_bypass","enabled":false})"), (Value{{"ok", nullptr}}));
  const fs::path picked = root_ / "picked" / "tone.wav";
  fs::create_directories(picked.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", picked, fs::copy_options::overwrite_existing);
  platform::remember_picked_file(picked, platform::PickedFor::kReading);
  const std::string sound_id = ok("sb_import_sound", Value{{"filePath", picked.string()}})["sound"].value("id", "");
  ASSERT_FALSE(sound_id.empty());

  ASSERT_EQ(ok("control_set_connection_enabled", Value{{"enabled", true}}).value("listening", false), true);
  const auto [client_id, token] = pair("state_read,catalog_read,voice_control,soundboard_control");
  ASSERT_FALSE(client_id.empty());
  Companion deck({"auth", discovery(), "--client-id", client_id, "--token=" + token, "--stdin"});
  ASSERT_EQ(deck.next().value("event", ""), "ready") << deck.text();

  // ---- subscribe: the snapshot
  deck.send(request("00000000-0000-4000-8000-000000000001", {{"method", "subscribe"}}));
  const Value snapshot = result_of(deck.reply("00000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(snapshot.value("voiceVolume", 0), 100) << deck.text();
  EXPECT_EQ(snapshot.value("dspId", ""), "plain-voice") << deck.text();

  // ---- set_voice_volume 50: completed, 6 dB down on the cable, pushed and saved
  (void)testing::cable_tone_level_db(*pulse_);  // the first tone after the start settles the input's gates
  const double full_db = testing::cable_tone_level_db(*pulse_);
  EXPECT_GT(full_db, -30.0) << "the cable stayed silent";
  const std::string volume_id = "00000000-0000-4000-8000-000000000002";
  deck.send(request(volume_id, perform({{"action", "set_voice_volume"}, {"percent", 50}})));
  EXPECT_EQ(phase_of(deck.reply(volume_id)), "completed") << deck.text();
  const Value pushed = deck.next([](const Value& line) {
    return line.value("event", "") == "state" && line["state"].value("voiceVolume", 0) == 50;
  });
  EXPECT_FALSE(pushed.empty()) << deck.text();
  const double half_db = testing::cable_tone_level_db(*pulse_);
  EXPECT_NEAR(full_db - half_db, 6.0, 0.5) << full_db << " then " << half_db;
  EXPECT_TRUE(pump_until([&] { return read_app_config_locked(paths()).audio.output_volume_percent == 50u; }, 5s));

  // ---- play_sound: accepted, then completed, and heard on the cable; once per id
  const std::string sound_request = "00000000-0000-4000-8000-000000000003";
  const Value play = perform({{"action", "play_sound"}, {"id", sound_id}});
  {
    auto recorder = record_cable(3.0);
    ASSERT_TRUE(recorder.has_value());
    deck.send(request(sound_request, play));
    // Accepted while it plays; on a busy machine the short sound may have ended before the reply.
    const std::string first_phase = phase_of(deck.reply(sound_request));
    EXPECT_TRUE(first_phase == "accepted" || first_phase == "completed") << deck.text();
    EXPECT_EQ(settled_phase(deck, sound_request), "completed") << deck.text();
    ASSERT_TRUE(pump_until([&] { return recorder->recorded_frames() >= 3 * 48000; }, 10s));
    EXPECT_GT(testing::loudest_db(recorder->samples()), -30.0) << "the sound was not heard on the cable";
    EXPECT_EQ(playbacks_started(), 1u);
  }
  {
    auto recorder = record_cable(2.0);
    ASSERT_TRUE(recorder.has_value());
    deck.send(request(sound_request, play));
    EXPECT_EQ(phase_of(deck.reply(sound_request)), "completed") << deck.text();
    ASSERT_TRUE(pump_until([&] { return recorder->recorded_frames() >= 2 * 48000; }, 10s));
    EXPECT_LT(testing::loudest_db(recorder->samples()), -45.0) << "the repeat played the sound again";
    EXPECT_EQ(playbacks_started(), 1u);
  }
  deck.send(request(sound_request, perform({{"action", "set_voice_volume"}, {"percent", 40}})));
  EXPECT_EQ(deck.reply(sound_request), (Value{{"error", "REQUEST_ID_REUSED"}, {"id", sound_request}})) << deck.text();

  // ---- select_voice of the -12 dB preset: heard once its operation completed
  const std::string select_request = "00000000-0000-4000-8000-000000000004";
  deck.send(request(select_request, perform({{"action", "select_voice"}, {"target", {{"kind", "dsp"}, {"id", "quiet-voice"}}}})));
  EXPECT_FALSE(deck.reply(select_request).contains("error")) << deck.text();
  EXPECT_EQ(settled_phase(deck, select_request), "completed") << deck.text();
  const double quiet_db = testing::cable_tone_level_db(*pulse_);
  EXPECT_NEAR(half_db - quiet_db, 12.0, 1.0) << half_db << " then " << quiet_db;

  // ---- a companion killed with a sound and a catalogue build in flight
  const auto server = this->server();
  ASSERT_NE(server, nullptr);
  const std::uint64_t subscribers = server->catalog_subscribers.load();
  const std::size_t listeners = control_event_hub().listeners();
  const std::size_t sessions = server->sessions.load();
  EXPECT_EQ(subscribers, 1u);
  const std::string killed_sound = "00000000-0000-4000-8000-000000000005";
  {
    Companion killed({"auth", discovery(), "--client-id", client_id, "--token=" + token, "--stdin"});
    ASSERT_EQ(killed.next().value("event", ""), "ready") << killed.text();
    killed.send(request("00000000-0000-4000-8000-000000000006", {{"method", "subscribe"}}));
    EXPECT_TRUE(killed.reply("00000000-0000-4000-8000-000000000006").contains("result")) << killed.text();
    EXPECT_EQ(server->catalog_subscribers.load(), subscribers + 1);
    EXPECT_GT(control_event_hub().listeners(), listeners);
    killed.send(request(killed_sound, play));
    // Accepted, or already completed when the short sound ended before the reply went out.
    const std::string killed_phase = phase_of(killed.reply(killed_sound));
    EXPECT_TRUE(killed_phase == "accepted" || killed_phase == "completed") << killed.text();
    // The catalogue build reads the live voice settings: held, the build stays in flight while the
    // companion is killed. A thread of its own holds them and kills the companion, while this one
    // waits without running the main loop: the page's status commands read the same settings on
    // the main thread, which would wait there for the holder to let go.
    std::promise<void> taken;
    std::atomic<bool> build_in_flight{false};
    std::thread holder([&] {
      auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
      taken.set_value();
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (!server->catalog_build_taken.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      build_in_flight.store(server->catalog_build_taken.load());
      killed.kill();
    });
    taken.get_future().wait();
    killed.send(request("00000000-0000-4000-8000-000000000007", {{"method", "catalog"}, {"offset", 0}, {"limit", 5}}));
    holder.join();
    EXPECT_TRUE(build_in_flight.load()) << killed.text();
  }
  EXPECT_TRUE(pump_until([&] { return !server->catalog_build_taken.load(); }, 20s));
  // The other session is still served; the sound's operation completes in the registry.
  deck.send(request("00000000-0000-4000-8000-000000000008", {{"method", "state"}}));
  EXPECT_EQ(result_of(deck.reply("00000000-0000-4000-8000-000000000008")).value("voiceVolume", 0), 50) << deck.text();
  EXPECT_EQ(settled_phase(deck, killed_sound), "completed") << deck.text();
  EXPECT_TRUE(pump_until([&] { return control_sound_requests()->load() == 0; }, 20s));
  EXPECT_TRUE(pump_until([&] { return server->catalog_subscribers.load() == subscribers; }, 20s));
  EXPECT_TRUE(pump_until([&] { return control_event_hub().listeners() == listeners; }, 20s));
  EXPECT_TRUE(pump_until([&] { return server->sessions.load() == sessions; }, 20s));

  // ---- revoking ends the session; the perform sent right after it never runs
  ok("control_revoke_client", Value{{"clientId", client_id}});
  const std::string after_revoke = "00000000-0000-4000-8000-000000000009";
  deck.send(request(after_revoke, perform({{"action", "set_voice_volume"}, {"percent", 70}})));
  bool answered = false;
  const Value end = deck.next([&](const Value& line) {
    answered = answered || (line.contains("id") && line["id"] == after_revoke);
    return line.contains("end");
  });
  EXPECT_EQ(end, (Value{{"end", "closed"}})) << deck.text();
  EXPECT_FALSE(answered) << deck.text();
  deck.finish();
  EXPECT_EQ(ok("control_get_state")["voiceVolume"], 50);
  EXPECT_EQ(voice_.live->state().live_parameters->current().output_volume_percent, 50u);
}

}  // namespace
}  // namespace kivo::app::control_session_page_test
