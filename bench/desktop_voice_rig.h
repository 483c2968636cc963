#pragma once
// The desktop-style rig the benchmarks of the real program share: a private sound server started
// as a user's session starts it (scripts/pulse-test-daemon with KIVO_TEST_SERVER_AS_USER=1), the
// built kivo-daze installed into a folder of its own and started with a fresh profile on a private
// display, driven only through its control connection (scripts/control-client), and one recording
// client for every path: a three-channel null sink ("kivo_bench_join") that takes the microphone,
// the virtual microphone and the server's own module-loopback on a channel each, through the same
// chain (a remap source and a module-loopback), recorded in one stream so that the three share
// one clock.
//
// The including benchmark defines KIVO_PULSE_TEST_DAEMON, KIVO_XVFB_SCRIPT, KIVO_DAZE_EXECUTABLE,
// KIVO_CONTROL_CLIENT and KIVO_BEATRICE_FIXTURE_DIR (bench/CMakeLists.txt). Not thread-safe: one
// benchmark thread drives the rig.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dropout_counter.h"
#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/devices/device_routes/vb_cable_installer.h"
#include "app/devices/device_catalogue/virtual_cable.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/paths.h"

namespace kivo_bench_rig {

namespace fs = std::filesystem;
using kivo::base::json::Value;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kChannels = 3;  // microphone, virtual microphone, the server's loopback
constexpr int kMicChannel = 0;
constexpr int kVoiceChannel = 1;
constexpr int kLoopbackChannel = 2;
constexpr int kLoopbackLatencyMs = 20;  // the reference module-loopback's latency_msec
constexpr int kJoinLatencyMs = 20;      // each recording channel's module-loopback
constexpr const char* kReferenceCableSource = "kivo_bench_cable_mic";  // where the reference loopback is heard

// `text` as one shell word.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Starts `argv` with `environment` in a process group of its own; its output to `log`.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, const fs::path& log) {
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
inline void end_group(pid_t pid, std::chrono::milliseconds grace = 5s) {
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
  // The server's processes (the sound server, and with PipeWire its session manager and
  // pipewire-pulse), as the start script recorded them.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> found;
    std::ifstream in(dir_ / "pids");
    for (pid_t pid = 0; in >> pid;) found.push_back(pid);
    return found;
  }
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
inline void feed_channel(DesktopServer& server, const std::string& source, bool mono_source, int channel,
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

struct Recording {
  std::vector<std::vector<float>> channels;
};

// The float samples of parec's WAVE file `file` of `channels` interleaved channels, one vector per
// channel; none when it has no data chunk.
inline std::optional<Recording> read_recording(const fs::path& file, int channels) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The samples follow the "data" chunk's header.
  const std::string header(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 4096)));
  const auto data = header.find("data");
  if (data == std::string::npos) return std::nullopt;
  const std::size_t start = data + 8;
  const std::size_t frames = (bytes.size() - start) / (sizeof(float) * static_cast<std::size_t>(channels));
  Recording recording;
  recording.channels.assign(static_cast<std::size_t>(channels), std::vector<float>(frames));
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      float v = 0;
      std::memcpy(&v, bytes.data() + start + (f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * sizeof(float), sizeof v);
      recording.channels[static_cast<std::size_t>(c)][f] = v;
    }
  }
  return recording;
}

// Plays `signal` (mono float at kRate) into the mic sink while the recording sink's monitor is
// recorded in one stream; both clients ask for `latency_ms` of buffering. With `realtime`, both
// run at SCHED_FIFO 3 (chrt), below the program's audio threads and the server's, as a sound
// card's own reader and writer would not be starved by a busy machine.
inline std::optional<Recording> record_while_playing(DesktopServer& server, const fs::path& dir,
                                                     const std::vector<float>& signal, int latency_ms = 10,
                                                     bool realtime = false) {
  const fs::path played = dir / "played.raw";
  const fs::path recorded = dir / "recording.wav";
  {
    std::ofstream out(played, std::ios::binary);
    out.write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size() * sizeof(float)));
  }
  std::error_code ignored;
  fs::remove(recorded, ignored);
  std::vector<std::string> environment = {"PULSE_SERVER=" + server.address(), "PATH=/usr/bin:/bin"};
  std::vector<std::string> recorder_argv = {"/usr/bin/parec", "-d", "kivo_bench_join.monitor", "--format=float32le",
                                            fmt::format("--rate={}", kRate), fmt::format("--channels={}", kChannels),
                                            "--channel-map=aux0,aux1,aux2", "--raw",
                                            fmt::format("--latency-msec={}", latency_ms), "--file-format=wav",
                                            recorded.string()};
  if (realtime) recorder_argv.insert(recorder_argv.begin(), {"/usr/bin/chrt", "-f", "3"});
  const pid_t recorder = spawn(recorder_argv, environment, dir / "parec.log");
  if (recorder <= 0) return std::nullopt;
  std::this_thread::sleep_for(1s);
  const int played_status = std::system(
      (server.tool(realtime ? "/usr/bin/chrt -f 3 pacat" : "pacat",
                   fmt::format("-d kivo_test_mic --format=float32le --rate={} --channels=1 --raw "
                               "--latency-msec={} {}",
                               kRate, latency_ms, quoted(played.string()))) +
       " >/dev/null 2>&1")
          .c_str());
  std::this_thread::sleep_for(1500ms);
  ::kill(recorder, SIGINT);
  int status = 0;
  ::waitpid(recorder, &status, 0);
  fs::remove(played, ignored);
  if (played_status != 0) return std::nullopt;
  auto recording = read_recording(recorded, kChannels);
  fs::remove(recorded, ignored);
  return recording;
}

// An installed program of its own under `prefix`: the built executable as <prefix>/bin/kivo-daze
// and its resources beside it (the factory presets and sounds of the build), with the generated
// bench bundle as the fast voice "jett", a voice copy that comes with the program (its resource
// folder). The executable is copied: the program finds its resources from its own file.
// `built` is a built kivo-daze (<build>/app/kivo-daze, its resources in <build>/share/kivo-daze).
inline std::optional<fs::path> install_program(const fs::path& prefix, const fs::path& built) {
  std::error_code error;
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

// KIVO_BENCH_PROGRAM names another built kivo-daze to run in place of this tree's: an older build
// measured on the same rig.
inline std::optional<fs::path> install_program(const fs::path& prefix) {
  const char* other = std::getenv("KIVO_BENCH_PROGRAM");
  return install_program(prefix, other != nullptr && *other != '\0' ? fs::path(other) : fs::path(KIVO_DAZE_EXECUTABLE));
}

// The profile's folders of the program `executable` run with HOME=`home`.
inline kivo::platform::Paths profile_paths(const fs::path& executable, const fs::path& home) {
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
  // One action; asked once more when no answer came (the benchmarks' actions are idempotent).
  Value perform(Value action) {
    Value reply = request({Value{{"method", "perform"}, {"action", action}}}).front();
    if (reply.empty()) reply = request({Value{{"method", "perform"}, {"action", std::move(action)}}}).front();
    return reply;
  }

  // The catalogue's voices: (name, target).
  std::vector<std::pair<std::string, Value>> voices() {
    std::vector<std::pair<std::string, Value>> found;
    Value reply = Value::object();
    // A busy machine may keep the control client from its answer in time: asked again.
    for (int attempt = 0; attempt < 3 && !reply.contains("result"); ++attempt) {
      reply = request({Value{{"method", "catalog"}, {"offset", 0}, {"limit", 50}}}).front();
    }
    const auto result = reply.find("result");
    if (result == reply.end() || !result->contains("entries")) {
      std::printf("the catalogue did not come: %s\n", reply.dump().c_str());
      return found;
    }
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
  pid_t pid() const { return pid_; }
  fs::path log_file() const { return home_ / ".local/state/daze.marlquist.app/logs/kivorvc.log"; }

 private:
  fs::path home_;
  fs::path discovery_;
  std::string client_id_;
  std::string token_;
  pid_t pid_ = -1;
  unsigned request_counter_ = 0;
};

inline std::string start_display(const fs::path& dir) {
  if (std::system(fmt::format("{} start {} >/dev/null", quoted(KIVO_XVFB_SCRIPT), quoted(dir.string())).c_str()) != 0) {
    return {};
  }
  std::ifstream in(dir / "display");
  std::string name;
  in >> name;
  return name;
}

// A busy machine: `per_processor` threads spinning at nice 0 on each processor this process may
// use, pinned to it, from construction to destruction (two per processor: twice a desktop's load,
// where a SCHED_OTHER thread of the program waits for its share of a processor behind two others).
class CpuLoad {
 public:
  explicit CpuLoad(int per_processor = 1) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      for (int k = 0; k < per_processor; ++k) {
        threads_.emplace_back([this, cpu] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
          std::uint64_t spin = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 4096; ++i) spin = spin * 6364136223846793005ULL + 1442695040888963407ULL;
          }
          sink_.fetch_add(spin, std::memory_order_relaxed);
        });
      }
    }
  }
  ~CpuLoad() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  std::size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// The threads of `pid` that run under a real-time policy, as "name FIFO 4, ..."; "none" without any.
inline std::string realtime_threads(pid_t pid) {
  std::string out;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    // Fields 40 and 41 of proc_pid_stat(5): rt_priority and policy; `field` starts at field 3.
    if (field.size() < 39) continue;
    const int priority = std::atoi(field[37].c_str());
    const int policy = std::atoi(field[38].c_str());
    if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} {}", stat.substr(open + 1, close - open - 1), policy == SCHED_FIFO ? "FIFO" : "RR",
                       priority);
  }
  return out.empty() ? "none" : out;
}

// The whole rig, set up in order: the server with a desktop's default devices (the microphone and
// the headphones) and our cable as its installer loads it, the private display, the program
// installed and started with its control connection up, the recording sink with the microphone
// and the server's own module-loopback (the microphone into "Kivo Bench Cable", a cable of our
// cable's shape, heard at its remap source) on their channels.
// The virtual microphone's channel is fed by feed_voice, so that a benchmark may first put
// something else there. Taken down in reverse order.
// An empty folder of its own for one run of `bench` on a server of `kind`.
inline fs::path fresh_run_folder(const std::string& bench, const std::string& kind) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("{}-{}-{}", bench, kind, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct DesktopRig {
  std::optional<DesktopServer> server;
  fs::path display_dir;
  std::string display;
  std::optional<fs::path> executable;
  std::optional<Program> program;
  std::vector<std::string> modules;

  DesktopRig() = default;
  DesktopRig(const DesktopRig&) = delete;
  DesktopRig& operator=(const DesktopRig&) = delete;
  ~DesktopRig() {
    program.reset();
    if (server) {
      for (auto it = modules.rbegin(); it != modules.rend(); ++it) server->unload(*it);
    }
    if (!display_dir.empty()) {
      (void)std::system(fmt::format("{} stop {} >/dev/null", quoted(KIVO_XVFB_SCRIPT), quoted(display_dir.string())).c_str());
    }
  }

  // What failed, none when all is up.
  std::optional<std::string> start(const fs::path& dir, const std::string& kind) {
    server.emplace(dir / "server", kind);
    if (!server->started()) return "the private sound server did not start";
    server->pactl("set-default-sink kivo_test_headphones");
    server->pactl("set-default-source kivo_test_mic.monitor");
    modules.push_back(server->load("module-null-sink", kivo::app::kivo_cable_sink_arguments()));
    modules.push_back(server->load("module-remap-source", kivo::app::kivo_cable_source_arguments()));
    server->pactl("set-default-source kivo_test_mic.monitor");
    std::printf("%s: %s, default sample format %s, default source %s\n", kind.c_str(),
                server->info("Server Name").c_str(), server->info("Default Sample").c_str(),
                server->info("Default Source").c_str());
    display = start_display(dir / "display");
    if (display.empty()) return "the private display did not start";
    display_dir = dir / "display";
    executable = install_program(dir / "prefix");
    if (!executable) return "the program could not be installed into the bench's folder";
    program.emplace(*executable, dir / "home", display, *server);
    if (!program->wait_ready(60s)) return "the program's control connection did not come up";
    modules.push_back(server->load(
        "module-null-sink",
        fmt::format("sink_name=kivo_bench_join rate={} channels={} format=float32le channel_map=aux0,aux1,aux2 "
                    "sink_properties='device.description=\"Kivo Bench Recorder\"'",
                    kRate, kChannels)));
    // The reference: a cable of our cable's shape (a null sink at the server's defaults and a remap
    // source of its monitor) that the server's own module-loopback plays the microphone into.
    modules.push_back(server->load("module-null-sink",
                                   "sink_name=kivo_bench_cable sink_properties='device.description=\"Kivo Bench Cable\"'"));
    modules.push_back(server->load("module-remap-source",
                                   "source_name=kivo_bench_cable_mic master=kivo_bench_cable.monitor "
                                   "source_properties='device.description=\"Kivo Bench Cable Microphone\"'"));
    modules.push_back(server->load("module-loopback", fmt::format("source=kivo_test_mic.monitor sink=kivo_bench_cable "
                                                                  "latency_msec={}",
                                                                  kLoopbackLatencyMs)));
    feed_channel(*server, "kivo_test_mic.monitor", true, kMicChannel, "mic", modules);
    feed_channel(*server, kReferenceCableSource, false, kLoopbackChannel, "loopback", modules);
    return std::nullopt;
  }

  void feed_voice() { feed_channel(*server, "kivo_daze_mic", false, kVoiceChannel, "voice", modules); }
};

// The program's own account of its cable stream, from the playback health it logs when the voice
// stops: the underrun callbacks, the frames it had nothing for, and the queue's drops; beside them
// the sound server's underflow notices, the times the server found the stream empty while the
// program's loop thread had not answered yet (none of the program's own counts sees those). All of
// them are the whole session's, not the loaded part's alone: on PulseAudio an idle cable asks a
// new stream once and then, while its clock catches up with the 2 s it rendered idle, not again
// for up to 2 s (1.8-1.9 s here); the queue that grows meanwhile is cut at the request after it,
// and that one cut is nearly all of a run's trimmed frames.
struct LoggedHealth {
  unsigned long long underruns = 0;
  unsigned long long starved_frames = 0;
  unsigned long long drops = 0;
  unsigned long long silence_frames = 0;  // written as silence, owed or not (the start's included)
  unsigned long long quiet_shaved = 0;    // of the drops, those taken from quiet passages; the rest are trims
  std::optional<unsigned long long> server_underflows;  // none from a program that does not log them
};
inline std::optional<LoggedHealth> logged_health(const fs::path& log) {
  const std::string line =
      run_output(fmt::format("grep -o 'primary=Some(PlaybackHealthSnapshot {{.* monitor=' {} | tail -n 1", quoted(log.string())));
  const auto field = [&](const char* name) -> std::optional<unsigned long long> {
    const auto at = line.find(fmt::format("{}: ", name));
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(line.c_str() + at + std::strlen(name) + 2, nullptr, 10);
  };
  const auto underruns = field("underrun_count");
  if (!underruns) return std::nullopt;
  return LoggedHealth{*underruns, field("starved_frames").value_or(0), field("drop_count").value_or(0),
                      field("total_silence_frames").value_or(0), field("quiet_shaved_frames").value_or(0),
                      field("server_underflows")};
}

constexpr int kBufferMs = 100;  // the tone's player and recorders, as a sound card's are not starved

// The defects of a steady tone on the three paths (dropout_counter.h); `own` = the virtual
// microphone's beyond the larger of the microphone's and the loopback's: what the program adds.
struct ChannelCounts {
  DefectCount mic;
  DefectCount voice;
  DefectCount loopback;
  std::size_t own() const {
    const std::size_t reference = std::max(mic.total(), loopback.total());
    return voice.total() > reference ? voice.total() - reference : 0;
  }
};

// Plays `tone` into the mic sink while each of the three sources is recorded by a recorder of
// its own (one mono stream each, at kRate, straight from the source: no loopback of the recording
// sink, whose own hiccups would otherwise count), and counts each one's defects.
inline std::optional<ChannelCounts> play_and_count(DesktopServer& server, const fs::path& dir, const std::vector<float>& tone) {
  const fs::path played = dir / "tone.raw";
  {
    std::ofstream out(played, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * sizeof(float)));
  }
  const std::vector<std::string> environment = {"PULSE_SERVER=" + server.address(), "PATH=/usr/bin:/bin"};
  constexpr const char* kSources[] = {"kivo_test_mic.monitor", "kivo_daze_mic", kReferenceCableSource};
  std::vector<pid_t> recorders;
  for (const char* source : kSources) {
    recorders.push_back(spawn({"/usr/bin/chrt", "-f", "3", "/usr/bin/parec", "-d", source, "--format=float32le",
                               fmt::format("--rate={}", kRate), "--channels=1", "--raw",
                               fmt::format("--latency-msec={}", kBufferMs), "--file-format=wav",
                               (dir / fmt::format("{}.wav", source)).string()},
                              environment, dir / "parec.log"));
  }
  std::this_thread::sleep_for(1s);
  const int played_status = std::system(
      (server.tool("/usr/bin/chrt -f 3 pacat", fmt::format("-d kivo_test_mic --format=float32le --rate={} --channels=1 "
                                                           "--raw --latency-msec={} {}",
                                                           kRate, kBufferMs, quoted(played.string()))) +
       " >/dev/null 2>&1")
          .c_str());
  std::this_thread::sleep_for(1500ms);
  for (const pid_t recorder : recorders) ::kill(recorder, SIGINT);
  for (const pid_t recorder : recorders) {
    int status = 0;
    ::waitpid(recorder, &status, 0);
  }
  std::error_code ignored;
  fs::remove(played, ignored);
  if (played_status != 0) return std::nullopt;
  std::vector<DefectCount> counts;
  for (const char* source : kSources) {
    const fs::path file = dir / fmt::format("{}.wav", source);
    const auto recording = read_recording(file, 1);
    fs::remove(file, ignored);
    if (!recording) return std::nullopt;
    counts.push_back(count_defects(recording->channels[0], kRate));
  }
  return ChannelCounts{counts[0], counts[1], counts[2]};
}

inline std::string describe(const DefectCount& c) {
  std::string where;
  for (std::size_t i = 0; i < c.at_seconds.size() && i < 12; ++i) where += fmt::format(" {:.2f}", c.at_seconds[i]);
  if (c.at_seconds.size() > 12) where += " ...";
  return fmt::format("{:3} ({} holes, {} dips, {} jumps; {:.0f} s){}", c.total(), c.holes, c.dips, c.jumps,
                     c.analysed_seconds, where.empty() ? "" : "; at" + where);
}

inline void print_counts(const std::string& what, const ChannelCounts& c) {
  std::printf("%s\n  microphone         %s\n  virtual microphone %s\n  server's loopback  %s\n  own defects %zu\n",
              what.c_str(), describe(c.mic).c_str(), describe(c.voice).c_str(), describe(c.loopback).c_str(), c.own());
  std::fflush(stdout);
}

}  // namespace kivo_bench_rig
