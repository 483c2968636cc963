// The real kivo-daze, started and ended again and again over one set of folders on the test display
// and the private PulseAudio server of scripts/pulse-test-daemon, driven from outside by the
// companion client (scripts/control-client) and heard on the test cable and the test headphones:
// a start with --autostart keeps the audio off until the first explicit action, and every start
// shows what the one before it left behind, after a quit and after a SIGKILL, live or paused, with
// Hear Yourself on or off. Real time, real devices and the real window, so it runs alone.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/settings_file.h"
#include "app/base/context/tests/window_harness.h"
#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/shell/window_lifecycle/webview_data_folder.h"
#include "app/tests/cable_tone_level.h"
#include "app/tests/config_test_support.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/uuid.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"

namespace kivo::app::live_program_pulse_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using base::json::Value;
using namespace std::chrono_literals;

constexpr char kClientId[] = "a0000000-0000-4000-8000-0000000000dd";
constexpr char kQuietId[] = "quiet-voice";
constexpr double kQuietDb = -12.0;
constexpr char kDeferredStartLine[] = "[audio] Started after the first explicit action";

std::string file_text(const fs::path& path) { return base::read_file_capped(path, 1 << 24).value_or(""); }

// One run of the program over the test's folders, its standard error appended to stderr.txt.
class Program {
 public:
  Program(const fs::path& root, std::vector<std::string> arguments) {
    // The test display, which start_gtk_on_test_display put in DISPLAY.
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> variables = {"HOME=" + root.string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                          "XDG_STATE_HOME=" + (root / "state").string(),
                                          "XDG_CONFIG_HOME=" + (root / "config").string(),
                                          "XDG_RUNTIME_DIR=" + root.string(), "PATH=/usr/bin:/bin",
                                          std::string("DISPLAY=") + (display != nullptr ? display : "")};
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PULSE_SERVER"}) {
      if (const char* value = std::getenv(kept); value != nullptr) variables.push_back(std::string(kept) + "=" + value);
    }
    std::vector<char*> environment;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string program = KIVO_DAZE_EXECUTABLE;
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string errors = (root / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) end(SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Sends `signal` and waits (at most 60 s, then SIGKILL) for the end; the wait status.
  int end(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// A signed-in companion session: each request is one line on the client's standard input, its
// answer the line that carries the request's id (pushed state lines in between are skipped).
class Companion {
 public:
  Companion(const std::string& discovery, const std::string& token) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> arguments = {"/usr/bin/python3", KIVO_CONTROL_CLIENT, "--timeout", "30", "auth",
                                          discovery, "--client-id", kClientId, "--token=" + token, "--stdin"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    ready_ = next_line(60s).value_or(Value()).value("event", "") == "ready";
  }
  ~Companion() {
    ::close(input_);
    ::close(output_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  bool ready() const { return ready_; }
  const std::string& text() const { return text_; }

  // The answer to `request`; an empty object when none came within 30 s.
  Value ask(Value request) {
    const std::string id = base::uuid_v4();
    const std::string line = Value{{"id", id}, {"request", std::move(request)}}.dump() + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Value::object();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = next_line(30s);
      if (!answer) break;
      if (answer->value("id", "") == id) return std::move(*answer);
    }
    return Value::object();
  }
  Value state() {
    Value answer = ask(Value{{"method", "state"}});
    return answer.contains("result") ? answer["result"] : Value::object();
  }
  Value perform(Value action) { return ask(Value{{"method", "perform"}, {"action", std::move(action)}}); }

  // Performs `action` until the state shows it (`holds`): an action the program refuses while it
  // is still busy with an earlier change (its window's start-up routine) is sent again, as a
  // companion would. The last state read.
  Value bring_about(const Value& action, const std::function<bool(const Value&)>& holds) {
    Value last;
    for (int attempt = 0; attempt < 6; ++attempt) {
      perform(action);
      last = wait_for_state(holds, 10s);
      if (holds(last)) break;
    }
    return last;
  }

  // Asks for the state until `holds` says yes (at most `limit`); the last state read.
  Value wait_for_state(const std::function<bool(const Value&)>& holds, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Value last = state();
    while (!holds(last) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      last = state();
    }
    return last;
  }

 private:
  std::optional<Value> next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        text_ += line + "\n";
        auto parsed = base::json::parse(line);
        if (parsed) return std::move(*parsed);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd wait{output_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const auto n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ready_ = false;
  std::string buffer_;
  std::string text_;
};

// The text at `key`; empty when it is missing or null.
std::string text_at(const Value& state, const char* key) {
  return state.contains(key) && state[key].is_string() ? state[key].get<std::string>() : std::string();
}

bool listening(const Value& state) { return state.value("audioRunning", false) && !state.value("bypass", true); }
// The window's start-up routine has run: the audio is open and Hear Yourself is set up (off) on
// the saved headphones.
bool started_up(const Value& state) {
  return state.value("audioRunning", false) && state.contains("monitorRoute") &&
         text_at(state["monitorRoute"], "configuredDevice") == testing::kHeadphones;
}
bool hear_yourself_on(const Value& state) {
  return state.contains("monitorRoute") && state["monitorRoute"].value("phase", "") == "active";
}

class LiveProgramPulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, testing::kMicSink, false) ||
        !audio::find_audio_device(*pulse_, testing::kHeadphonesMonitor, true)) {
      GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    }
    root_ = fs::temp_directory_path() / fmt::format("kivo-live-program-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
    const platform::Paths here = testing::paths_under(root_);
    // A returning user's settings: the test microphone, the test cable kept as the configured
    // cable, the test headphones for Hear Yourself, and no noise suppression (it takes a steady
    // tone for noise).
    testing::write_file(
        config_path(here),
        fmt::format(R"({{"audio":{{"input_device":"{0}","output_device":"{1}",)"
                    R"("virtual_cable_provider":"linux_kivo_daze_sink","preferred_input_device":"{0}",)"
                    R"("preferred_monitor_device":"{2}","monitor_device":"{2}","device_preferences_version":1,)"
                    R"("neural_denoise_enabled":false}}}})",
                    testing::kMicSource, testing::kCable, testing::kHeadphones));
    testing::write_file(root_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1" / "quiet.json",
                        testing::graph_text(kQuietId, "Quiet", "1.0.0", kQuietDb));
    // The window of someone who has been through the first-run flow, without its interface cues
    // (they play on the default output, the test headphones): the page's local storage as WebKit
    // keeps it, one UTF-16 value a key.
    const fs::path storage = local_storage_path(root_ / "state" / "daze.marlquist.app") / "kivo_localhost_0.localstorage";
    fs::create_directories(storage.parent_path());
    ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 -c \"import sqlite3, sys\n"
                                      "db = sqlite3.connect(sys.argv[1])\n"
                                      "db.execute('CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, "
                                      "value BLOB NOT NULL ON CONFLICT FAIL)')\n"
                                      "for key, value in (('kivo_onboarding_complete', 'true'), ('kivorvc-ui-sounds', '0')):\n"
                                      "    db.execute('INSERT INTO ItemTable VALUES (?, ?)', (key, value.encode('utf-16-le')))\n"
                                      "db.commit()\" '{}'",
                                      storage.string())
                              .c_str()),
              0);
    token_ = *random_control_secret();
    ASSERT_TRUE(save_voice_controls(here, [](ControlsDocument& d) { d.connection_enabled = true; }).has_value());
    ASSERT_TRUE(ensure_control_private_dir(here).has_value());
    ASSERT_TRUE(save_control_clients(
                    here, {{kClientId, Client{kClientId, "Deck", {ControlScope::kStateRead, ControlScope::kVoiceControl, ControlScope::kMonitorControl},
                                              control_secret_digest(token_), 0, true}}})
                    .has_value());
  }
  void TearDown() override {
    companion_.reset();
    program_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string log() const { return file_text(root_ / "state" / "daze.marlquist.app" / "logs" / "kivorvc.log"); }
  std::string stderr_text() const { return file_text(root_ / "stderr.txt"); }

  // Starts the program and signs the companion in once the control server listens.
  void start(std::vector<std::string> arguments = {}) {
    companion_.reset();
    const std::string discovery = control_discovery_path(testing::paths_under(root_))->string();
    std::error_code ignored;
    fs::remove(discovery, ignored);
    program_.emplace(root_, std::move(arguments));
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline && program_->running() &&
           !base::json::parse(file_text(discovery)).has_value()) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(base::json::parse(file_text(discovery)).has_value()) << stderr_text();
    companion_.emplace(discovery, token_);
    ASSERT_TRUE(companion_->ready()) << companion_->text();
  }

  // The level of the tone played into the microphone on `monitor` (the cable or the headphones).
  double tone_db(const char* monitor) { return testing::tone_level_db(*pulse_, monitor); }
  // The same once the tone is heard there at all (at most 40 s): a stream the program has just
  // opened, or opened again for a route change, takes a while on a loaded machine to deliver.
  double heard_db(const char* monitor) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    double level = tone_db(monitor);
    while (level < -60.0 && std::chrono::steady_clock::now() < deadline) level = tone_db(monitor);
    return level;
  }

  static inline bool has_display_ = false;
  fs::path root_;
  std::string token_;
  std::unique_ptr<pa::AudioHost> pulse_;
  std::optional<Program> program_;
  std::optional<Companion> companion_;
};

// With --autostart the window comes up without audio: nothing reaches the cable until the first
// explicit action (a companion selecting an effect), which starts it, says so in the log, and
// from then on the cable carries the effect.
TEST_F(LiveProgramPulseTest, AnAutomaticStartOpensTheAudioAtTheFirstExplicitAction) {
  ASSERT_NO_FATAL_FAILURE(start({"--autostart"}));
  // The window's own start-up routine has had its time: the devices are set, the audio stays off.
  const Value idle = companion_->wait_for_state([](const Value& s) {
    return s.contains("monitorRoute") && text_at(s["monitorRoute"], "configuredDevice") == testing::kHeadphones;
  });
  EXPECT_FALSE(idle.value("audioRunning", true)) << idle.dump();
  EXPECT_LT(tone_db(testing::kCableMonitor), -60.0) << "the cable carried sound before any action";
  EXPECT_EQ(log().find(kDeferredStartLine), std::string::npos);

  const Value live = companion_->bring_about(
      Value{{"action", "select_voice"}, {"target", {{"kind", "dsp"}, {"id", kQuietId}}}},
      [](const Value& s) { return listening(s) && text_at(s, "dspId") == kQuietId; });
  EXPECT_TRUE(listening(live)) << live.dump();
  EXPECT_TRUE(context::testing::pump_until([&] { return log().find(kDeferredStartLine) != std::string::npos; }, 20s))
      << log();
  // -13.5 dBFS into the microphone, the quiet voice's 12 dB down on the cable.
  EXPECT_NEAR(heard_db(testing::kCableMonitor), -13.5 + kQuietDb, 2.0);
  EXPECT_EQ(program_->end(SIGTERM), 0) << stderr_text();
}

// What a start restores. Pausing (the bypass) and Hear Yourself are states of the running program
// that no setting keeps: every start opens the audio, restores the last effect, which makes the
// voice live, and prepares Hear Yourself off on the saved headphones. The effect was saved when
// it was chosen, so a SIGKILL loses nothing a quit keeps.
struct RestartCase {
  const char* name;
  bool paused;
  bool hear_yourself;
  int signal;  // SIGTERM: the quit sequence; SIGKILL: a crash
};

TEST_F(LiveProgramPulseTest, EveryStartIsLiveWithTheLastEffectAndHearYourselfOff) {
  const RestartCase cases[] = {
      {"live, quit", false, false, SIGTERM},
      {"live, killed", false, false, SIGKILL},
      {"paused, quit", true, false, SIGTERM},
      {"paused, killed", true, false, SIGKILL},
      {"live with Hear Yourself, quit", false, true, SIGTERM},
      {"live with Hear Yourself, killed", false, true, SIGKILL},
      {"paused with Hear Yourself, quit", true, true, SIGTERM},
      {"paused with Hear Yourself, killed", true, true, SIGKILL},
  };
  // The first start: no effect saved yet; a companion chooses the quiet voice, which is saved.
  ASSERT_NO_FATAL_FAILURE(start());
  Value state = companion_->wait_for_state(started_up);
  ASSERT_TRUE(started_up(state)) << state.dump() << stderr_text();
  state = companion_->bring_about(Value{{"action", "select_voice"}, {"target", {{"kind", "dsp"}, {"id", kQuietId}}}},
                                  [](const Value& s) { return text_at(s, "dspId") == kQuietId; });
  state = companion_->bring_about(Value{{"action", "set_bypass"}, {"enabled", false}}, listening);
  ASSERT_TRUE(listening(state) && text_at(state, "dspId") == kQuietId) << state.dump();

  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hear_yourself) {
      state = companion_->bring_about(Value{{"action", "set_monitor"}, {"enabled", true}}, hear_yourself_on);
      ASSERT_TRUE(hear_yourself_on(state)) << state.dump();
    }
    if (c.paused) {
      state = companion_->bring_about(Value{{"action", "set_bypass"}, {"enabled", true}},
                                      [](const Value& s) { return s.value("bypass", false); });
      ASSERT_TRUE(state.value("bypass", false)) << state.dump();
      // Paused is the dry voice: the tone comes through at its own level.
      EXPECT_NEAR(heard_db(testing::kCableMonitor), -13.5, 2.0);
    }
    const int status = program_->end(c.signal);
    if (c.signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << stderr_text();
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    ASSERT_NO_FATAL_FAILURE(start());
    state = companion_->wait_for_state(
        [](const Value& s) { return started_up(s) && listening(s) && text_at(s, "dspId") == kQuietId; });
    EXPECT_TRUE(listening(state)) << state.dump();
    EXPECT_EQ(text_at(state, "dspId"), kQuietId) << state.dump();
    ASSERT_TRUE(state.contains("monitorRoute")) << state.dump();
    EXPECT_EQ(text_at(state["monitorRoute"], "configuredDevice"), testing::kHeadphones) << state.dump();
    EXPECT_FALSE(state["monitorRoute"].value("requestedEnabled", true)) << state.dump();
    EXPECT_EQ(state["monitorRoute"].value("phase", ""), "disabled") << state.dump();
    // What the start does, heard: the cable carries the quiet voice, the headphones nothing.
    EXPECT_NEAR(heard_db(testing::kCableMonitor), -13.5 + kQuietDb, 2.0);
    EXPECT_LT(tone_db(testing::kHeadphonesMonitor), -60.0);
  }
  EXPECT_EQ(program_->end(SIGTERM), 0) << stderr_text();
}

}  // namespace
}  // namespace kivo::app::live_program_pulse_test
