// Mic-to-virtual-microphone latency of the real program, per voice mode, on a sound server set up
// as a desktop's: the built kivo-daze, started with a fresh profile on a private display
// (scripts/xvfb-test-display) against a private server that scripts/pulse-test-daemon starts as a
// user's session starts it (KIVO_TEST_SERVER_AS_USER=1: its default script and defaults, not the
// test set-up's `-n` list). The server's default source is the monitor of "Kivo Test Mic" (the
// microphone), its default sink "Kivo Test Headphones", and our virtual cable is loaded as its
// installer loads it. The program is driven only through its own control connection
// (scripts/control-client); the profile holds one paired client, as after a pairing.
//
// One recording client measures every path: a three-channel null sink takes, on its own channel
// each, the microphone (the mic sink's monitor), the virtual microphone and the monitor of "Kivo
// Test Cable", where the server's own module-loopback plays the microphone (a sink the program
// does not use, so the program's own monitor route into the default sink cannot reach that
// channel). Each channel arrives through the same chain (a remap source and a module-loopback),
// and the sink's monitor is recorded in one stream, so the onsets of a burst on the three channels
// share one clock. Before the modes run, that chain's alignment is measured: the server's loopback
// on two channels at once (their difference is the recorder's own skew between channels, printed
// and subtracted).
//
// The modes: the dry passthrough (the fresh profile's voice, noise suppression off), one factory
// preset per pitch method (Deep Voice: pitch_shift, Bounty Hunter: formant_shift, Chord Singer:
// harmonizer, Robot: robotifier) and the fast voice, the generated bench bundle installed as a voice
// copy that comes with the program (see install_program); then the High Quality voice at each of the
// window's response modes, the program started again with that mode saved (see
// prepare_high_quality for the core models and the voice, and the rows' own comment for how a
// block's latency is taken). Bursts of a 200 Hz square wave are played into the mic sink; an onset
// is a burst's first sample at a quarter of the channel's peak.
//
// Per mode: `latency_ms` (mic -> virtual microphone), `loopback_ms` (mic -> the server's
// module-loopback, in the same recording), `added_ms` = latency - loopback, the label the
// window shows for that mode, added / label, and `floor_ms`: what the engine's own numbers add for
// that mode (the capture frame, the output queue's fill target, the fast voice's input block and
// the preset's effects' own latency as they report it); for the High Quality rows `expected_ms`
// in its place: the response mode's block + one inference + the crossfade.
//
// Arguments: 0 PulseAudio, 1 PipeWire (with pipewire-pulse). Each runs once.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/control/control/auth/control_clients.h"
#include "app/control/control/transport/control_pairing.h"
#include "app/control/control/transport/control_server.h"
#include "app/devices/devices/vb_cable_installer.h"
#include "app/inference/core_models/core_models.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/state/device_facts/virtual_cable.h"
#include "app/tests/full_size_model_files.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/paths.h"
#include "rvc-core/pipeline.h"
#include "rvc-dsp/effect.h"
#include "rvc-dsp/effect_factory.h"

namespace {

namespace fs = std::filesystem;
using kivo::base::json::Value;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kChannels = 3;  // microphone, virtual microphone, the server's loopback
constexpr int kMicChannel = 0;
constexpr int kVoiceChannel = 1;
constexpr int kLoopbackChannel = 2;
constexpr float kClickLevel = 0.5f;
constexpr float kOnsetLevel = 0.05f;
constexpr int kLoopbackLatencyMs = 20;  // the reference module-loopback's latency_msec
constexpr int kJoinLatencyMs = 20;      // each recording channel's module-loopback

// `text` as one shell word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Starts `argv` with `environment` in a process group of its own; its output to `log`.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, const fs::path& log) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = -1;
  const int failed = ::posix_spawn(&child, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

// Ends the process group `pid` leads: SIGTERM, then SIGKILL after `grace`; reaps the leader.
void end_group(pid_t pid, std::chrono::milliseconds grace = 5s) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The private server, in a temporary folder, started as a user's session starts it.
class DesktopServer {
 public:
  DesktopServer(const fs::path& dir, const std::string& kind) : dir_(dir), kind_(kind) {
    const std::string command = fmt::format(
        "KIVO_TEST_SOUND_SERVER={} KIVO_TEST_SERVER_AS_USER=1 KIVO_PIPEWIRE_MIN_PROCESSORS=1 {} start {} >/dev/null", kind,
        quoted(KIVO_PULSE_TEST_DAEMON), quoted(dir.string()));
    started_ = std::system(command.c_str()) == 0;
  }
  ~DesktopServer() {
    (void)std::system(fmt::format("{} stop {} >/dev/null", quoted(KIVO_PULSE_TEST_DAEMON), quoted(dir_.string())).c_str());
  }
  DesktopServer(const DesktopServer&) = delete;
  DesktopServer& operator=(const DesktopServer&) = delete;

  bool started() const { return started_; }
  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  std::string tool(const std::string& program, const std::string& arguments) const {
    return fmt::format("PULSE_SERVER={} {} {}", quoted(address()), program, arguments);
  }
  std::string pactl(const std::string& arguments) const { return trimmed(run_output(tool("pactl", arguments) + " 2>&1")); }
  std::string load(const std::string& module, const std::string& arguments) {
    std::string id = pactl("load-module " + module + " " + quoted(arguments));
    if (!id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return id;
    std::fprintf(stderr, "%s %s: %s\n", module.c_str(), arguments.c_str(), id.c_str());
    return {};
  }
  void unload(const std::string& id) {
    if (!id.empty()) pactl("unload-module " + id);
  }
  // The value after "<key>: " in pactl info.
  // The value of the first line of `pactl info` whose name starts with `key`.
  std::string info(const std::string& key) const {
    std::istringstream lines(pactl("info"));
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(": ");
      if (line.starts_with(key) && colon != std::string::npos) return line.substr(colon + 2);
    }
    return {};
  }

 private:
  fs::path dir_;
  std::string kind_;
  bool started_ = false;
};

// The recording sink's channel `channel` fed from `source` (its first channel) through a remap
// source and a module-loopback; the modules' ids, the last loaded first in `modules`.
void feed_channel(DesktopServer& server, const std::string& source, bool mono_source, int channel,
                  const std::string& tag, std::vector<std::string>& modules) {
  const std::string remap = fmt::format("kivo_bench_{}", tag);
  modules.push_back(server.load("module-remap-source",
                                fmt::format("source_name={} master={} channels=1 master_channel_map={} "
                                            "channel_map=aux{} remix=no",
                                            remap, source, mono_source ? "mono" : "front-left", channel)));
  modules.push_back(server.load("module-loopback", fmt::format("source={} sink=kivo_bench_join latency_msec={} channels=1 "
                                                               "channel_map=aux{} remix=no",
                                                               remap, kJoinLatencyMs, channel)));
}

std::vector<float> click_train(int clicks, int spacing_frames, int lead_frames) {
  std::vector<float> signal(static_cast<std::size_t>(lead_frames + clicks * spacing_frames + kRate / 2), 0.0f);
  // 40 ms bursts of a 200 Hz square wave: an onset every voice mode passes (a lone 1 ms click is
  // what the pitch methods' analysis windows spread below any threshold).
  for (int k = 0; k < clicks; ++k) {
    for (int i = 0; i < kRate / 25; ++i) {
      signal[static_cast<std::size_t>(lead_frames + k * spacing_frames + i)] =
          kClickLevel * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * i / kRate) >= 0 ? 1.0 : -1.0);
    }
  }
  return signal;
}

struct Recording {
  std::vector<std::vector<float>> channels;
};

// Plays `signal` into the mic sink while the recording sink's monitor is recorded in one stream.
std::optional<Recording> record_clicks(DesktopServer& server, const fs::path& dir, const std::vector<float>& signal) {
  const fs::path played = dir / "clicks.raw";
  const fs::path recorded = dir / "recording.raw";
  {
    std::ofstream out(played, std::ios::binary);
    out.write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size() * sizeof(float)));
  }
  std::error_code ignored;
  fs::remove(recorded, ignored);
  std::vector<std::string> environment = {"PULSE_SERVER=" + server.address(), "PATH=/usr/bin:/bin"};
  const pid_t recorder = spawn({"/usr/bin/parec", "-d", "kivo_bench_join.monitor", "--format=float32le",
                                fmt::format("--rate={}", kRate), fmt::format("--channels={}", kChannels),
                                "--channel-map=aux0,aux1,aux2", "--raw", "--latency-msec=10",
                                "--file-format=wav", recorded.string()},
                               environment, dir / "parec.log");
  if (recorder <= 0) return std::nullopt;
  std::this_thread::sleep_for(1s);
  const int played_status = std::system(
      (server.tool("pacat", fmt::format("-d kivo_test_mic --format=float32le --rate={} --channels=1 --raw "
                                        "--latency-msec=10 {}",
                                        kRate, quoted(played.string()))) +
       " >/dev/null 2>&1")
          .c_str());
  std::this_thread::sleep_for(1500ms);
  ::kill(recorder, SIGINT);
  int status = 0;
  ::waitpid(recorder, &status, 0);
  if (played_status != 0) return std::nullopt;
  std::ifstream in(recorded, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // parec's WAVE file: the samples follow the "data" chunk's header.
  const std::string text(bytes.begin(), bytes.end());
  const auto data = text.find("data");
  if (data == std::string::npos) return std::nullopt;
  const std::size_t start = data + 8;
  const std::size_t frames = (bytes.size() - start) / (sizeof(float) * kChannels);
  Recording recording;
  recording.channels.assign(kChannels, std::vector<float>(frames));
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      float v = 0;
      std::memcpy(&v, bytes.data() + start + (f * kChannels + c) * sizeof(float), sizeof v);
      recording.channels[static_cast<std::size_t>(c)][f] = v;
    }
  }
  return recording;
}

// Where the bursts begin: the first sample of each that reaches a quarter of the channel's peak
// (at least kOnsetLevel), since an effect may change a burst's level. With `quiet_frames`, only a
// sample after that many quiet ones begins a burst (a converted block may sound for longer than
// half a spacing).
std::vector<std::size_t> onsets(const std::vector<float>& channel, int spacing_frames, std::size_t quiet_frames = 0) {
  std::vector<std::size_t> found;
  float peak = 0.0f;
  for (const float v : channel) peak = std::max(peak, std::fabs(v));
  const float level = std::max(kOnsetLevel, 0.25f * peak);
  std::optional<std::size_t> last_loud;
  for (std::size_t i = 0; i < channel.size(); ++i) {
    if (std::fabs(channel[i]) < level) continue;
    const bool after_quiet = !last_loud || i - *last_loud > quiet_frames;
    last_loud = i;
    if (quiet_frames > 0 && !after_quiet) continue;
    found.push_back(i);
    if (quiet_frames == 0) i += static_cast<std::size_t>(spacing_frames) / 2;
  }
  return found;
}

// The delays in milliseconds from the onsets of `from` to the first onset of `to` within one click
// spacing after each, in click order; clicks with no arrival are left out.
std::vector<double> delays_ms(const Recording& recording, int from, int to, int spacing_frames,
                              std::size_t quiet_frames = 0) {
  const auto starts = onsets(recording.channels[static_cast<std::size_t>(from)], spacing_frames);
  const auto arrivals = onsets(recording.channels[static_cast<std::size_t>(to)], spacing_frames, quiet_frames);
  std::vector<double> delays;
  constexpr std::size_t kEarlyFrames = kRate / 200;  // the channels' own skew may put one a little ahead
  for (const std::size_t start : starts) {
    const auto arrival = std::find_if(arrivals.begin(), arrivals.end(), [&](std::size_t t) {
      return t + kEarlyFrames >= start && t < start + static_cast<std::size_t>(spacing_frames);
    });
    if (arrival != arrivals.end()) {
      delays.push_back((static_cast<double>(*arrival) - static_cast<double>(start)) * 1000.0 / kRate);
    }
  }
  return delays;
}

// The median of delays_ms; none without any. `matched` receives how many clicks were found.
std::optional<double> median_delay_ms(const Recording& recording, int from, int to, int spacing_frames,
                                      std::size_t* matched) {
  std::vector<double> delays = delays_ms(recording, from, to, spacing_frames);
  *matched = delays.size();
  if (delays.empty()) return std::nullopt;
  std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2), delays.end());
  return delays[delays.size() / 2];
}

// An installed program of its own under `prefix`: the built executable as <prefix>/bin/kivo-daze
// and its resources beside it (the factory presets and sounds of the build), with the generated
// bench bundle as the fast voice "jett", a voice copy that comes with the program (its resource
// folder). The executable is copied: the program finds its resources from its own file.
std::optional<fs::path> install_program(const fs::path& prefix) {
  std::error_code error;
  const fs::path built = fs::path(KIVO_DAZE_EXECUTABLE);
  const fs::path share = prefix / "share" / "kivo-daze";
  fs::create_directories(prefix / "bin", error);
  fs::create_directories(share / "hyperlite", error);
  fs::copy_file(built, prefix / "bin" / "kivo-daze", fs::copy_options::overwrite_existing, error);
  if (error) return std::nullopt;
  for (const char* folder : {"presets", "sounds"}) {
    fs::create_directory_symlink(built.parent_path().parent_path() / "share" / "kivo-daze" / folder, share / folder, error);
  }
  fs::copy(fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100", share / "hyperlite" / "jett", fs::copy_options::recursive,
           error);
  if (error) return std::nullopt;
  return prefix / "bin" / "kivo-daze";
}

// The profile's folders of the program `executable` run with HOME=`home`.
kivo::platform::Paths profile_paths(const fs::path& executable, const fs::path& home) {
  return kivo::platform::Paths(kivo::platform::PathEnvironment{.home = home.string(),
                                                               .xdg_data_home = std::nullopt,
                                                               .xdg_state_home = std::nullopt,
                                                               .xdg_config_home = std::nullopt,
                                                               .xdg_runtime_dir = (home / "run").string(),
                                                               .executable = executable});
}

// The program with a fresh profile on the private display and server, and its paired client;
// `audio` adds its members to the settings file's audio section (a response mode, as the window
// saves it).
class Program {
 public:
  Program(const fs::path& executable, const fs::path& home, const std::string& display, const DesktopServer& server,
          const Value& audio = Value::object())
      : home_(home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const kivo::platform::Paths paths = profile_paths(executable, home);
    // What a pairing leaves: the connection turned on and one confirmed client.
    token_ = kivo::app::random_control_secret().value_or("");
    client_id_ = "6f1c2a9e-3b7d-4e58-9a61-0c2d4b8e7f13";
    kivo::app::ClientTable clients;
    clients[client_id_] = kivo::app::Client{.id = client_id_,
                                            .name = "mode latency bench",
                                            .scopes = {kivo::app::ControlScope::kCatalogRead,
                                                       kivo::app::ControlScope::kStateRead,
                                                       kivo::app::ControlScope::kVoiceControl},
                                            .token_hash = kivo::app::control_secret_digest(token_),
                                            .generation = 1,
                                            .confirmed = true};
    if (!kivo::app::ensure_control_private_dir(paths) || !kivo::app::save_control_clients(paths, clients) ||
        !kivo::app::persist_connection_enabled(paths, true)) {
      return;
    }
    if (auto dir = kivo::app::control_dir(paths)) discovery_ = *dir / "discovery.json";
    // What the first run's set-up leaves: our cable chosen as the voice's output.
    if (auto data = paths.roaming_data_dir()) {
      fs::create_directories(*data);
      Value section{{"output_device", std::string(kivo::app::kKivoCableSinkName)},
                    {"virtual_cable_provider", kivo::app::CableInstallSupport{}.provider_id},
                    {"virtual_cable_output_id", std::string(kivo::app::kKivoCableSinkId)},
                    {"virtual_cable_input_id", std::string(kivo::app::kKivoCableSourceId)}};
      for (const auto& [key, value] : audio.items()) section[key] = value;
      std::ofstream(*data / "config.json") << Value{{"audio", section}}.dump();
    }
    std::error_code ignored;
    fs::remove(discovery_, ignored);  // a previous run's; the program writes its own once it listens
    pid_ = spawn({executable.string()},
                 {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(), "DISPLAY=" + display,
                  "PULSE_SERVER=" + server.address(), "PATH=/usr/bin:/bin"},
                 home / "program.log");
  }
  ~Program() { end_group(pid_, 15s); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits for the control connection's discovery file.
  bool wait_ready(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ignored;
      if (pid_ > 0 && fs::exists(discovery_, ignored)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Sends `requests` one after another (each waits for its reply); the replies by request order.
  std::vector<Value> request(const std::vector<Value>& methods, int stay_seconds = 1) {
    std::string command = fmt::format("/usr/bin/python3 {} --timeout 30 auth {} --client-id {} --token {} --wait-each",
                                      quoted(KIVO_CONTROL_CLIENT), quoted(discovery_.string()), client_id_, token_);
    std::vector<std::string> ids;
    for (const Value& method : methods) {
      ids.push_back(fmt::format("{:032x}", ++request_counter_));
      command += " --request " + quoted(Value{{"id", ids.back()}, {"request", method}}.dump());
    }
    command += fmt::format(" --stay {} 2>&1", stay_seconds);
    std::vector<Value> replies(methods.size(), Value::object());
    std::istringstream lines(run_output(command));
    for (std::string line; std::getline(lines, line);) {
      auto parsed = kivo::base::json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      const auto id = parsed->find("id");
      if (id == parsed->end() || !id->is_string()) continue;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == id->get<std::string>()) replies[i] = *parsed;
      }
    }
    return replies;
  }
  Value perform(Value action) { return request({Value{{"method", "perform"}, {"action", std::move(action)}}}).front(); }

  // The catalogue's voices: (name, target).
  std::vector<std::pair<std::string, Value>> voices() {
    std::vector<std::pair<std::string, Value>> found;
    const Value reply = request({Value{{"method", "catalog"}, {"offset", 0}, {"limit", 50}}}).front();
    const auto result = reply.find("result");
    if (result == reply.end() || !result->contains("entries")) return found;
    for (const Value& entry : (*result)["entries"]) {
      if (entry.value("type", "") != "voice") continue;
      const Value& value = entry["value"];
      if (!value.value("available", false)) continue;
      found.emplace_back(value.value("name", ""), value["target"]);
    }
    return found;
  }

  // Waits until the live state shows an AI voice of `engine` on and nothing loading; the last state.
  Value wait_voice_loaded(const std::string& engine, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Value last = Value::object();
    while (std::chrono::steady_clock::now() < deadline) {
      const Value reply = request({Value{{"method", "state"}}}, 0).front();
      if (const auto result = reply.find("result"); result != reply.end() && result->is_object()) {
        last = *result;
        const auto ai = result->find("ai");
        if (ai != result->end() && ai->is_object() && ai->value("engine", "") == engine && !result->value("loading", true)) {
          return last;
        }
      }
      std::this_thread::sleep_for(1s);
    }
    return last;
  }

  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  fs::path log_file() const { return home_ / ".local/state/daze.marlquist.app/logs/kivorvc.log"; }

 private:
  fs::path home_;
  fs::path discovery_;
  std::string client_id_;
  std::string token_;
  pid_t pid_ = -1;
  unsigned request_counter_ = 0;
};

std::string start_display(const fs::path& dir) {
  if (std::system(fmt::format("{} start {} >/dev/null", quoted(KIVO_XVFB_SCRIPT), quoted(dir.string())).c_str()) != 0) {
    return {};
  }
  std::ifstream in(dir / "display");
  std::string name;
  in >> name;
  return name;
}

struct Mode {
  std::string name;
  Value target;        // the voice to select; null for the dry passthrough
  double label_ms;     // the added latency the window's mode table promises
  const char* label;
  int spacing_frames;  // longer than the mode's latency
  int clicks;
  double floor_ms;     // what the design's own values add (see the constants below)
};

// The engine's own numbers for the added latency's floor: the 10 ms capture frame and the output
// queue's fill target (20 ms for the effects voice; for the fast voice a fixed 40 ms plus the same
// 20 ms), and the fast voice's 40 ms input block (640 samples at 16 kHz).
constexpr double kCaptureFrameMs = 10.0;
constexpr double kEffectsFillTargetMs = 20.0;
constexpr double kFastVoiceFillTargetMs = 40.0 + 20.0;
constexpr double kFastVoiceBlockMs = 40.0;

// The algorithmic latency of a factory preset's enabled effects at kRate, in milliseconds, as the
// effects report it once they ran a block; none when the preset cannot be read.
std::optional<double> preset_latency_ms(const std::string& file_name) {
  const fs::path file = fs::path(KIVO_DAZE_EXECUTABLE).parent_path().parent_path() / "share" / "kivo-daze" / "presets" /
                        file_name;
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto preset = kivo::base::json::parse(text);
  if (!preset || !preset->is_object() || !preset->contains("effects")) return std::nullopt;
  std::uint64_t samples = 0;
  std::vector<float> block(static_cast<std::size_t>(kRate / 100), 0.0f);
  for (const Value& entry : (*preset)["effects"]) {
    if (!entry.value("enabled", true)) continue;
    auto effect = kivo::dsp::create_effect(entry.value("type", ""));
    if (!effect) return std::nullopt;
    if (entry.contains("params") && !effect->set_params(entry["params"])) return std::nullopt;
    effect->process(block, kRate);
    samples += effect->latency_samples();
  }
  return static_cast<double>(samples) * 1000.0 / kRate;
}

// The response modes the window offers a High Quality voice, fastest first, as
// app/frontend/ai/responseModes.ts gives them: the block (samples at 16 kHz), the extra context
// and the crossfade (samples at the voice's rate).
struct ResponseMode {
  const char* name;
  std::uint32_t block;
  std::uint32_t extra;
  std::uint32_t crossfade;
};
constexpr ResponseMode kResponseModes[] = {
    {"Minimum delay", 2048, 8192, 1024}, {"Very fast", 3072, 8192, 2048}, {"Responsive", 4096, 4096, 2048},
    {"Balanced", 6144, 4096, 4096},      {"Stable", 8192, 4096, 4096},    {"Smooth", 10240, 4096, 4096},
    {"Maximum stability", 16384, 4096, 2048},
};
constexpr double kVoiceRate = 48000.0;   // the bench voice's samplingRate
constexpr double kSolaSearchMs = 12.0;   // the crossfade's search range
constexpr int kHighQualityBursts = 12;   // one per twelfth of a block (see the High Quality rows)
constexpr double kHighQualityLabelMs = 700.0;

// The profile's High Quality set-up: the core models where a user places them, at the published
// files' sizes (the real-width content encoder of the bench and the RMVPE-contract fixture, grown
// as app/tests/full_size_model_files.h grows them), and the bench's voice imported into the
// library by the library's own import (the probe's facts given for the file, which is the bench
// voice's graph). Its voice id; none on a failure, printed.
std::optional<std::string> prepare_high_quality(const fs::path& executable, const fs::path& home) {
  const kivo::platform::Paths paths = profile_paths(executable, home);
  const auto models = kivo::app::app_models_dir(paths);
  if (!models) {
    std::printf("High Quality: %s\n", models.error().c_str());
    return std::nullopt;
  }
  for (const kivo::app::CoreModel& row : kivo::app::CORE_MODELS) {
    if (!row.required_by_default) continue;
    const fs::path source = row.filename == "contentvec.onnx"
                                ? fs::path(KIVO_CORE_BENCH_MODEL_DIR) / "bench_contentvec.onnx"
                                : fs::path(KIVO_CORE_FIXTURE_DIR) / "rmvpe_constant.onnx";
    auto written = kivo::app::testing::write_full_size_onnx(source, *models / row.filename, row.expected_size);
    if (!written) {
      std::printf("High Quality: %s\n", written.error().c_str());
      return std::nullopt;
    }
  }
  const kivo::app::CustomVoiceProbe probe = [](const std::string&) {
    return std::expected<kivo::core::WorkerModelInfo, std::string>(kivo::core::WorkerModelInfo{.sample_rate = 48000,
                                                                                               .is_half = false,
                                                                                               .emb_channels = 768,
                                                                                               .requires_f0 = true,
                                                                                               .rvc_version = "v2",
                                                                                               .input_style = "okada",
                                                                                               .input_count = 5,
                                                                                               .output_count = 1});
  };
  auto entry = kivo::app::import_custom_voice(paths, kivo::base::real_clock(), probe, "Bench Tone",
                                              KIVO_MODE_LATENCY_VOICE, std::nullopt, std::nullopt);
  if (!entry) {
    std::printf("High Quality: the voice's import failed: %s\n", entry.error().c_str());
    return std::nullopt;
  }
  return entry->id;
}

// One inference of the High Quality voice at a response mode, in this process on the same three
// graphs: the pipeline's conversion of the mode's window (16 kHz samples of block + extra context +
// crossfade + search, sized as the worker's warm-up sizes it) with the live path's streaming hint,
// the median of three runs after a first one. Its time in milliseconds and the window's length.
struct Inference {
  double ms = 0;
  std::uint64_t window = 0;
};
std::optional<Inference> one_inference(const ResponseMode& response) {
  static std::unique_ptr<kivo::core::RvcPipeline> pipeline = [] {
    kivo::core::RvcPipelineConfig config;
    config.pitch_model = (fs::path(KIVO_CORE_FIXTURE_DIR) / "rmvpe_constant.onnx").string();
    config.embedder_model = (fs::path(KIVO_CORE_BENCH_MODEL_DIR) / "bench_contentvec.onnx").string();
    config.rvc_model = KIVO_MODE_LATENCY_VOICE;
    config.rvc_version = "v2";
    config.execution_backend = kivo::core::ExecutionBackend::Cpu;
    config.gpu_preference = kivo::core::GpuPreference::CpuOnly;
    auto created = kivo::core::RvcPipeline::create(config);
    if (!created) std::printf("High Quality: the inference pipeline: %s\n", created.error().display().c_str());
    return created ? std::move(*created) : nullptr;
  }();
  if (!pipeline) return std::nullopt;
  constexpr std::uint64_t kHop = 160;
  const std::uint64_t search = static_cast<std::uint64_t>(kVoiceRate * kSolaSearchMs / 1000.0);
  const std::uint64_t total = (search + response.extra + response.crossfade + response.block * 3 + 127) / 128 * 128;
  const std::uint64_t window = total / 3 / kHop * kHop;
  const std::uint64_t reuse = std::min(window - kHop, response.extra / 3 / kHop * kHop);
  std::vector<float> audio(window);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
  }
  std::vector<double> times;
  for (int run = 0; run < 4; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = pipeline->convert_chunk(
        audio, 0, 0, kivo::core::StreamingHint{.reuse_samples = reuse, .advance_samples = response.block});
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) return std::nullopt;
    if (run > 0) times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  pipeline->reset();
  std::sort(times.begin(), times.end());
  return Inference{times[times.size() / 2], window};
}

void BM_ModeLatency(benchmark::State& state) {
  const std::string kind = state.range(0) == 0 ? "pulseaudio" : "pipewire";
  state.SetLabel(kind);
  const fs::path dir = fs::temp_directory_path() / fmt::format("kivo-mode-latency-{}-{}", kind, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (auto _ : state) {
    DesktopServer server(dir / "server", kind);
    if (!server.started()) {
      state.SkipWithError("the private sound server did not start");
      break;
    }
    // A desktop's default devices: the microphone and the headphones; our cable as set up.
    server.pactl("set-default-sink kivo_test_headphones");
    server.pactl("set-default-source kivo_test_mic.monitor");
    std::vector<std::string> modules;
    modules.push_back(server.load("module-null-sink", kivo::app::kivo_cable_sink_arguments()));
    modules.push_back(server.load("module-remap-source", kivo::app::kivo_cable_source_arguments()));
    server.pactl("set-default-source kivo_test_mic.monitor");
    std::printf("%s: %s, default sample format %s, default source %s\n", kind.c_str(),
                server.info("Server Name").c_str(), server.info("Default Sample").c_str(),
                server.info("Default Source").c_str());

    const std::string display = start_display(dir / "display");
    if (display.empty()) {
      state.SkipWithError("the private display did not start");
      break;
    }
    struct DisplayStop {
      fs::path dir;
      ~DisplayStop() {
        (void)std::system(fmt::format("{} stop {} >/dev/null", quoted(KIVO_XVFB_SCRIPT), quoted(dir.string())).c_str());
      }
    } display_stop{dir / "display"};

    const auto executable = install_program(dir / "prefix");
    if (!executable) {
      state.SkipWithError("the program could not be installed into the bench's folder");
      break;
    }
    std::optional<Program> program;
    program.emplace(*executable, dir / "home", display, server);
    if (!program->wait_ready(60s)) {
      state.SkipWithError("the program's control connection did not come up");
      break;
    }

    // The recording sink and its channels; the reference path into the headphones.
    modules.push_back(server.load(
        "module-null-sink",
        fmt::format("sink_name=kivo_bench_join rate={} channels={} format=float32le channel_map=aux0,aux1,aux2 "
                    "sink_properties='device.description=\"Kivo Bench Recorder\"'",
                    kRate, kChannels)));
    modules.push_back(server.load("module-loopback", fmt::format("source=kivo_test_mic.monitor sink=kivo_test_cable "
                                                                 "latency_msec={}",
                                                                 kLoopbackLatencyMs)));
    // Alignment: the loopback's output on the virtual microphone's channel and its own.
    std::vector<std::string> alignment;
    feed_channel(server, "kivo_test_mic.monitor", true, kMicChannel, "mic", modules);
    feed_channel(server, "kivo_test_cable.monitor", false, kVoiceChannel, "align", alignment);
    feed_channel(server, "kivo_test_cable.monitor", false, kLoopbackChannel, "loopback", modules);
    std::this_thread::sleep_for(2s);
    double skew_ms = 0.0;
    {
      const int spacing = kRate / 4;
      const auto recording = record_clicks(server, dir, click_train(20, spacing, kRate));
      std::size_t matched = 0;
      std::size_t matched_mic = 0;
      const auto on_voice = recording ? median_delay_ms(*recording, kMicChannel, kVoiceChannel, spacing, &matched)
                                      : std::nullopt;
      const auto on_loopback =
          recording ? median_delay_ms(*recording, kMicChannel, kLoopbackChannel, spacing, &matched_mic) : std::nullopt;
      if (!on_voice || !on_loopback) {
        state.SkipWithError("the alignment recording showed no clicks");
        break;
      }
      skew_ms = *on_voice - *on_loopback;
      std::printf("%s alignment: the server's loopback on both channels %.2f / %.2f ms, skew %.2f ms (%zu, %zu clicks)\n",
                  kind.c_str(), *on_voice, *on_loopback, skew_ms, matched, matched_mic);
      state.counters["alignment_skew_ms"] = skew_ms;
    }
    for (auto it = alignment.rbegin(); it != alignment.rend(); ++it) server.unload(*it);
    feed_channel(server, "kivo_daze_mic", false, kVoiceChannel, "voice", modules);

    program->perform(Value{{"action", "set_noise_suppression"}, {"enabled", false}});
    const auto voices = program->voices();
    const auto target_named = [&](const std::string& name) -> std::optional<Value> {
      for (const auto& [voice, target] : voices)
        if (voice == name) return target;
      return std::nullopt;
    };
    std::vector<Mode> modes = {
        {"dry passthrough", nullptr, 20.0, "<20 ms", kRate / 4, 30, kCaptureFrameMs + kEffectsFillTargetMs}};
    // One factory preset per pitch method.
    for (const auto& [name, file] : {std::pair{"Deep Voice", "deep_voice.json"}, {"Bounty Hunter", "bounty_hunter.json"},
                                     {"Chord Singer", "chord_singer.json"}, {"Robot", "robot.json"}}) {
      const auto target = target_named(name);
      const auto effects_ms = preset_latency_ms(file);
      if (!target || !effects_ms) {
        std::printf("%s: the factory preset \"%s\" is not in the catalogue or its file\n", kind.c_str(), name);
        continue;
      }
      modes.push_back({fmt::format("effects: {}", name), *target, 20.0, "<20 ms", kRate / 4, 30,
                       kCaptureFrameMs + kEffectsFillTargetMs + *effects_ms});
    }
    modes.push_back({"fast voice (bench bundle)", Value{{"kind", "hyperlite"}, {"id", "jett"}}, 60.0, "~60 ms",
                     kRate / 2, 20, kCaptureFrameMs + kFastVoiceBlockMs + kFastVoiceFillTargetMs});

    std::printf("%-32s %10s %11s %9s %9s %6s %9s %7s\n", "mode", "latency_ms", "loopback_ms", "added_ms", "label",
                "ratio", "floor_ms", "clicks");
    for (const Mode& mode : modes) {
      if (!mode.target.is_null()) {
        const Value reply = program->perform(Value{{"action", "select_voice"}, {"target", mode.target}});
        if (!reply.contains("result")) std::printf("%s: %s: %s\n", kind.c_str(), mode.name.c_str(), reply.dump().c_str());
      }
      // A voice that loads a model answers "accepted" and loads in the background.
      const bool loads_model = mode.target.is_object() && mode.target.value("kind", "dsp") != "dsp";
      std::this_thread::sleep_for(loads_model ? 8s : 2s);
      const auto recording = record_clicks(server, dir, click_train(mode.clicks, mode.spacing_frames, kRate));
      std::size_t voice_clicks = 0;
      std::size_t loopback_clicks = 0;
      const auto latency =
          recording ? median_delay_ms(*recording, kMicChannel, kVoiceChannel, mode.spacing_frames, &voice_clicks)
                    : std::nullopt;
      const auto loopback =
          recording ? median_delay_ms(*recording, kMicChannel, kLoopbackChannel, mode.spacing_frames, &loopback_clicks)
                    : std::nullopt;
      if (!latency || !loopback) {
        float peak = 0.0f;
        if (recording) {
          for (const float v : recording->channels[kVoiceChannel]) peak = std::max(peak, std::fabs(v));
        }
        std::printf("%-32s no click came back (%zu on the virtual microphone, peak %.3f; %zu on the loopback)\n",
                    mode.name.c_str(), voice_clicks, peak, loopback_clicks);
        if (std::getenv("KIVO_BENCH_SHOW_LOG") != nullptr) {
          std::printf("%s\n", run_output("tail -n 30 " + quoted(program->log_file().string())).c_str());
        }
        continue;
      }
      const double voice_ms = *latency - skew_ms;
      const double added_ms = voice_ms - *loopback;
      std::printf("%-32s %10.2f %11.2f %9.2f %9s %6.2f %9.2f %3zu/%-3d\n", mode.name.c_str(), voice_ms, *loopback,
                  added_ms, mode.label, added_ms / mode.label_ms, mode.floor_ms, voice_clicks, mode.clicks);
      std::string key = mode.name;
      std::replace_if(key.begin(), key.end(), [](char c) { return c == ' ' || c == ':'; }, '_');
      state.counters[key + "_added_ms"] = added_ms;
      state.counters[key + "_ratio"] = added_ms / mode.label_ms;
      state.counters[key + "_floor_ms"] = mode.floor_ms;
    }
    std::fflush(stdout);
    if (!program->running()) std::printf("%s: the program ended during the run; see %s\n", kind.c_str(),
                                         program->log_file().c_str());

    // The High Quality voice at each response mode: the program started again for each, with the
    // mode saved in its settings as the window saves it (a row is that mode's only while the live
    // voice starts with the saved mode; the window otherwise hands it over before a load), and the
    // voice selected through select_voice, which must switch it on. The voice converts whole
    // blocks and a converted block sounds from its first sample, so a burst comes out when the block that holds
    // its start comes out: `latency_ms` is that of a block's first sample (what a continuous voice
    // hears at every sample), taken as the mean burst delay plus half a block over bursts that
    // fall at every twelfth of a block (spaced a whole number of blocks and a twelfth apart;
    // +-1/24 block). `expected_ms` is the design's block + one inference + crossfade, the
    // inference timed in this process on the same graphs and window (one_inference).
    // A fresh profile of its own, with the High Quality set-up as its only voice.
    program.reset();
    const fs::path hq_home = dir / "high-quality-home";
    const auto hq_voice = prepare_high_quality(*executable, hq_home);
    for (const ResponseMode& response : hq_voice ? std::span(kResponseModes) : std::span<const ResponseMode>()) {
      const std::string name = fmt::format("high quality: {}", response.name);
      const auto inference = one_inference(response);
      program.emplace(*executable, hq_home, display, server,
                      Value{{"block_size", response.block},
                            {"extra_samples", response.extra},
                            {"crossfade_size", response.crossfade}});
      if (!program->wait_ready(60s)) {
        std::printf("%-32s the program's control connection did not come up\n", name.c_str());
        program.reset();
        continue;
      }
      program->perform(Value{{"action", "set_noise_suppression"}, {"enabled", false}});
      const Value selected =
          program->perform(Value{{"action", "select_voice"}, {"target", Value{{"kind", "rvc"}, {"id", *hq_voice}}}});
      const Value loaded = program->wait_voice_loaded("rvc", 180s);
      if (!loaded.contains("ai") || !loaded["ai"].is_object() || loaded["ai"].value("engine", "") != "rvc") {
        if (loaded.contains("aiEnabled") && !loaded.value("aiEnabled", false) && !loaded.value("loading", true)) {
          // The program loads a High Quality voice that select_voice names but switches the AI
          // layer on only for a fast voice; the window switches it on itself (set_rvc_enabled).
          std::printf("%-32s loaded, but the AI layer stayed off after select_voice (state: ai %s, aiEnabled false)\n",
                      name.c_str(), loaded.value("ai", Value()).dump().c_str());
        } else {
          std::printf("%-32s the voice did not load: %s / %s\n", name.c_str(), selected.dump().c_str(),
                      loaded.dump().c_str());
        }
        std::fflush(stdout);
        if (std::getenv("KIVO_BENCH_SHOW_LOG") != nullptr) {
          std::printf("%s\n", run_output("tail -n 30 " + quoted(program->log_file().string())).c_str());
        }
        program.reset();
        continue;
      }
      std::this_thread::sleep_for(3s);
      const int block_frames = static_cast<int>(response.block) * kRate / 16000;
      const double block_ms = response.block / 16.0;
      // Room for two blocks and more after each burst, and a twelfth of a block more.
      const int cycles = (2 * block_frames + kRate * 6 / 10 + block_frames - 1) / block_frames;
      const int spacing = cycles * block_frames + block_frames / kHighQualityBursts;
      const auto recording = record_clicks(server, dir, click_train(kHighQualityBursts, spacing, kRate));
      const auto voice = recording ? delays_ms(*recording, kMicChannel, kVoiceChannel, spacing, kRate / 20)
                                   : std::vector<double>{};
      std::size_t loopback_clicks = 0;
      const auto loopback =
          recording ? median_delay_ms(*recording, kMicChannel, kLoopbackChannel, spacing, &loopback_clicks)
                    : std::nullopt;
      if (voice.size() != static_cast<std::size_t>(kHighQualityBursts) || !loopback) {
        std::printf("%-32s %zu of %d bursts came back (%zu on the loopback)\n", name.c_str(), voice.size(),
                    kHighQualityBursts, loopback_clicks);
        program.reset();
        continue;
      }
      const double loopback_ms = loopback.value_or(0.0);
      double mean = 0;
      for (const double d : voice) mean += d;
      mean /= static_cast<double>(voice.size());
      const auto [shortest, longest] = std::minmax_element(voice.begin(), voice.end());
      const double voice_ms = mean - skew_ms + block_ms / 2.0;
      const double added_ms = voice_ms - loopback_ms;
      const double inference_ms = inference ? inference->ms : 0.0;
      const double crossfade_ms = response.crossfade * 1000.0 / kVoiceRate;
      const double expected_ms = block_ms + inference_ms + crossfade_ms;
      std::printf("%-32s %10.2f %11.2f %9.2f %9s %6.2f %9.2f %3zu/%-3d\n", name.c_str(), voice_ms, loopback_ms,
                  added_ms, "~400-700", added_ms / kHighQualityLabelMs, expected_ms, voice.size(), kHighQualityBursts);
      std::printf("    block %.1f + inference %.1f (a window of %llu samples) + crossfade %.1f; "
                  "then search %.1f; left %.1f ms for the capture frame, the worker round trip and the output queue; "
                  "burst delays %.1f-%.1f ms; within expected + 10 %%: %s\n",
                  block_ms, inference_ms, static_cast<unsigned long long>(inference ? inference->window : 0),
                  crossfade_ms, kSolaSearchMs, added_ms - expected_ms - kSolaSearchMs, *shortest - skew_ms,
                  *longest - skew_ms,
                  added_ms <= 1.1 * expected_ms ? "yes" : "no");
      std::fflush(stdout);
      std::string key = name;
      std::replace_if(key.begin(), key.end(), [](char c) { return c == ' ' || c == ':'; }, '_');
      state.counters[key + "_added_ms"] = added_ms;
      state.counters[key + "_ratio"] = added_ms / kHighQualityLabelMs;
      state.counters[key + "_expected_ms"] = expected_ms;
      program.reset();
    }
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) server.unload(*it);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_ModeLatency)->ArgNames({"pipewire"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
