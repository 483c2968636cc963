#include "platform/pulse_audio_host.h"

#include "platform/audio_endpoints.h"
#include "audio/pipewire_streams.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Runs against the private sound server that `scripts/pulse-test-daemon` starts for CTest
// (PULSE_SERVER): PulseAudio, or PipeWire with pipewire-pulse; skips when no server is reachable.

namespace kivo::platform::pulse_audio_host_test {
using namespace audio;
namespace {

// Fills a mono 48 kHz buffer with the next frames of a 440 Hz tone of peak 0.5, `played` counting
// the frames given so far; from frame `length` on, silence.
void fill_tone(OutputBuffer& buffer, std::atomic<std::size_t>& played,
               std::size_t length = std::numeric_limits<std::size_t>::max()) {
  float* out = buffer.as<float>();
  std::size_t at = played.load();
  for (std::size_t i = 0; i < buffer.size(); ++i, ++at) {
    out[i] = at < length ? static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(at) / 48000.0)) : 0.0f;
  }
  played.store(at);
}

class PulseAudioHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = make_pulse_audio_host();
    auto devices = host_->devices();
    if (!devices) GTEST_SKIP() << "no PulseAudio server reachable (" << devices.error().text() << ")";
    devices_ = std::move(*devices);
  }

  std::optional<AudioDevice> find(std::string_view name, Direction direction) const {
    for (const auto& device : devices_) {
      auto device_name = device.name();
      if (device_name && *device_name == name && device.direction() == direction) return device;
    }
    return std::nullopt;
  }

  std::unique_ptr<AudioHost> host_;
  std::vector<AudioDevice> devices_;
};

TEST_F(PulseAudioHostTest, NullSinksAndMonitorsAppearWithTheirConfigurations) {
  auto sink = find("Kivo Test Sink", Direction::kRender);
  auto monitor = find("Monitor of Kivo Test Sink", Direction::kCapture);
  auto s16 = find("Kivo Test Sink S16", Direction::kRender);
  if (!sink || !monitor || !s16) GTEST_SKIP() << "the server lacks the test sinks of scripts/pulse-test-daemon";
  EXPECT_EQ(sink->id(), "kivo_test_sink");
  EXPECT_EQ(monitor->id(), "kivo_test_sink.monitor");
  EXPECT_TRUE(sink->has_supported_config());
  EXPECT_EQ(*sink->default_output_config(), (SupportedStreamConfig{48000, 2, SampleFormat::kF32}));
  EXPECT_EQ(*monitor->default_input_config(), (SupportedStreamConfig{48000, 2, SampleFormat::kF32}));
  // PipeWire's null sink converts to its own float format whatever the module was asked for.
  auto server = make_pulse_sound_server()->server_name();
  ASSERT_TRUE(server.has_value());
  const SampleFormat s16_format = is_pipewire_server(*server) ? SampleFormat::kF32 : SampleFormat::kI16;
  EXPECT_EQ(*s16->default_output_config(), (SupportedStreamConfig{48000, 1, s16_format}));
  EXPECT_EQ(sink->default_input_config().error().kind, DeviceErrorKind::kStreamTypeNotSupported);
}

TEST_F(PulseAudioHostTest, StreamRunsCallbacksOnlyAfterPlayAndStopsWhenDropped) {
  auto sink = find("Kivo Test Sink", Direction::kRender);
  if (!sink) GTEST_SKIP() << "the server lacks the test sinks of scripts/pulse-test-daemon";
  std::atomic<int> calls{0};
  std::atomic<bool> instant_ahead{false};
  std::optional<AudioStream> stream;
  auto built = sink->build_output_stream(
      {48000, 2}, SampleFormat::kF32,
      [&](OutputBuffer& buffer, const OutputCallbackInfo& info) {
        float* out = buffer.as<float>();
        for (std::size_t i = 0; i < buffer.size(); ++i) out[i] = 0.0f;
        if (info.playback > StreamInstant::now()) instant_ahead = true;
        calls.fetch_add(1);
        return CallbackStatus{};
      },
      nullptr);
  ASSERT_TRUE(built) << built.error().text();
  stream.emplace(std::move(*built));
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(stream->play());
  // Bounded wait for the server to pull: a null sink that was idle finishes its current long
  // sleep (up to 2 s) before it asks every ~10 ms.
  for (int i = 0; i < 2500 && calls.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(calls.load(), 10);
  EXPECT_TRUE(instant_ahead.load());  // the device's latency lies ahead
  stream.reset();
  int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), after);
}

// A playback stream whose callback ends requests where its sound ends (a voice switch that
// dropped the engine's queue: nothing to play until the next voice's first block) goes on being
// asked. The server asks again only as it reads the stream's buffer: a request left unanswered
// when that buffer had run empty was never asked again, and the stream stayed silent for good. The
// stream cannot always tell that moment (the latency it reads includes the sink's own block, up to
// a request's worth), so the callback here declines every request between its bursts of sound,
// 20 ms of every 60, even those that come when the device is about to run dry; then it plays on,
// and must still be asked.
TEST_F(PulseAudioHostTest, AStreamWhoseCallbackEndsRequestsWhereItsSoundEndsIsAskedAgain) {
  auto sink = find("Kivo Test Sink", Direction::kRender);
  if (!sink) GTEST_SKIP() << "the server lacks the test sinks of scripts/pulse-test-daemon";
  using Clock = std::chrono::steady_clock;
  constexpr auto kBursts = std::chrono::milliseconds(1200);
  std::atomic<int> calls{0};
  std::atomic<bool> started{false};
  Clock::time_point begin;
  std::atomic<int> declined{0};
  std::atomic<int> calls_after{0};
  auto built = sink->build_output_stream(
      {48000, 2}, SampleFormat::kF32,
      [&](OutputBuffer& buffer, const OutputCallbackInfo&) {
        calls.fetch_add(1);
        const auto elapsed = started.load() ? Clock::now() - begin : Clock::duration{};
        const bool after = elapsed >= kBursts;
        if (after) calls_after.fetch_add(1);
        if (!after && elapsed % std::chrono::milliseconds(60) >= std::chrono::milliseconds(20)) {
          declined.fetch_add(1);
          return CallbackStatus{{}, 0};
        }
        float* out = buffer.as<float>();
        for (std::size_t i = 0; i < buffer.size(); ++i) out[i] = 0.25f;
        return CallbackStatus{};
      },
      nullptr);
  ASSERT_TRUE(built) << built.error().text();
  std::optional<AudioStream> stream(std::move(*built));
  ASSERT_TRUE(stream->play());
  // A null sink that was idle finishes its current long sleep (up to 2 s) before it asks.
  for (int i = 0; i < 2500 && calls.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(calls.load(), 10);
  begin = Clock::now();
  started = true;
  std::this_thread::sleep_for(kBursts + std::chrono::milliseconds(300));
  stream.reset();
  EXPECT_GT(declined.load(), 0);
  // 300 ms of 5 ms requests; a stream that was left unasked has none.
  EXPECT_GE(calls_after.load(), 20);
}

// The latency the server gave each playback stream into the sink of that index, as pactl lists
// them (PipeWire's `node.latency`, which decides the quantum the sink runs at); none on a server
// that sets no such property.
std::vector<std::string> node_latencies_into(const std::string& sink_index) {
  std::string listing;
  if (FILE* pipe = ::popen("pactl list sink-inputs 2>/dev/null", "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) listing += buffer;
    ::pclose(pipe);
  }
  std::vector<std::string> latencies;
  std::size_t at = 0;
  while ((at = listing.find("Sink Input #", at)) != std::string::npos) {
    const std::size_t end = std::min(listing.find("Sink Input #", at + 1), listing.size());
    const std::string block = listing.substr(at, end - at);
    at = end;
    if (block.find("\tSink: " + sink_index + "\n") == std::string::npos) continue;
    const std::string key = "node.latency = \"";
    const std::size_t value = block.find(key);
    if (value == std::string::npos) continue;
    const std::size_t stop = block.find('"', value + key.size());
    latencies.push_back(block.substr(value + key.size(), stop - value - key.size()));
  }
  return latencies;
}

// A playback stream's `node.latency`, which decides the quantum its sink runs at: 10 ms for a
// stream of its own (a native PipeWire stream, whose sink then runs 256-frame cycles, long enough
// to ride out a loaded machine's stalls; 5 ms gave 128-frame cycles and a gap per stall), 25 ms on
// the shared connection.
TEST_F(PulseAudioHostTest, APlaybackStreamKeepsTheLatencyItAskedFor) {
  auto server = make_pulse_sound_server();
  auto name = server->server_name();
  ASSERT_TRUE(name.has_value());
  if (!is_pipewire_server(*name)) GTEST_SKIP() << "PulseAudio runs its sinks at no graph quantum";
  auto sink = server->load_module("module-null-sink", "sink_name=kivo_platform_latency rate=48000 channels=2");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  std::optional<AudioDevice> device;
  for (int attempt = 0; attempt < 50 && !device; ++attempt) {
    auto devices = host_->devices();
    ASSERT_TRUE(devices.has_value());
    for (const auto& found : *devices) {
      if (found.id() == "kivo_platform_latency") device = found;
    }
    if (!device) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(device.has_value());
  std::string sink_index;
  if (FILE* pipe = ::popen("pactl list short sinks 2>/dev/null", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      const std::string text(line);
      if (text.find("\tkivo_platform_latency\t") != std::string::npos) sink_index = text.substr(0, text.find('\t'));
    }
    ::pclose(pipe);
  }
  ASSERT_FALSE(sink_index.empty());

  struct Case {
    bool shared;
    const char* latency;
  };
  for (const Case& c : {Case{false, "480/48000"}, Case{true, "1200/48000"}}) {
    SCOPED_TRACE(c.shared ? "shared connection" : "own connection");
    StreamConfig config{48000, 2};
    config.share_connection = c.shared;
    auto built = device->build_output_stream(
        config, SampleFormat::kF32,
        [](OutputBuffer& buffer, const OutputCallbackInfo&) {
          float* out = buffer.as<float>();
          for (std::size_t i = 0; i < buffer.size(); ++i) out[i] = 0.0f;
          return CallbackStatus{};
        },
        nullptr);
    ASSERT_TRUE(built) << built.error().text();
    std::optional<AudioStream> stream(std::move(*built));
    ASSERT_TRUE(stream->play());
    std::vector<std::string> latencies;
    for (int i = 0; i < 100 && latencies.empty(); ++i) {
      latencies = node_latencies_into(sink_index);
      if (latencies.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(latencies, std::vector<std::string>{c.latency});
    stream.reset();
    for (int i = 0; i < 100 && !node_latencies_into(sink_index).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(server->unload_module(*sink).has_value());
}

TEST_F(PulseAudioHostTest, FormatsThePulseServerLacksAreRefused) {
  auto sink = find("Kivo Test Sink", Direction::kRender);
  if (!sink) GTEST_SKIP() << "the server lacks the test sinks of scripts/pulse-test-daemon";
  auto stream = sink->build_output_stream({48000, 2}, SampleFormat::kF64, nullptr, nullptr);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, DeviceErrorKind::kStreamConfigNotSupported);
}

TEST(PulseAudioHost, UnreachableServerIsABackendError) {
  auto host = make_pulse_audio_host("unix:/nonexistent/kivo/native");
  auto devices = host->devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind, DeviceErrorKind::kBackendSpecific);
  EXPECT_FALSE(host->default_input_device());
}

// A sink and its monitor share one software path; a remap source over the monitor takes it too;
// a module loaded through the server control is listed and unloaded again.
TEST_F(PulseAudioHostTest, EndpointsCarryTheirOwningModuleAndOneAdapterPath) {
  auto server = make_pulse_sound_server();
  auto name = server->server_name();
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_FALSE(name->empty());
  auto remap = server->load_module(
      "module-remap-source",
      "source_name=kivo_platform_remap master=kivo_test_mic.monitor source_properties='device.description=\"Remap\"'");
  ASSERT_TRUE(remap.has_value()) << remap.error().text();
  auto modules = server->modules();
  ASSERT_TRUE(modules.has_value());
  bool listed = false;
  for (const LoadedModule& module : *modules) listed = listed || module.index == *remap;
  EXPECT_TRUE(listed);

  auto endpoints = host_->endpoints();
  ASSERT_TRUE(server->unload_module(*remap).has_value());
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().text();
  const std::string path = "ROOT\\module-null-sink\\kivo_test_mic";
  std::size_t seen = 0;
  for (const EndpointProperties& e : *endpoints) {
    if (e.id != "kivo_test_mic" && e.id != "kivo_test_mic.monitor" && e.id != "kivo_platform_remap") continue;
    SCOPED_TRACE(e.id);
    ++seen;
    EXPECT_EQ(e.adapter_instance_path, path);
    EXPECT_TRUE(e.is_active);
    EXPECT_EQ(e.service, e.id == "kivo_platform_remap" ? "module-remap-source" : "module-null-sink");
    if (e.id == "kivo_test_mic") {
      EXPECT_EQ(e.friendly_name, "Kivo Test Mic");
      EXPECT_EQ(e.direction, Direction::kRender);
    }
    if (e.id == "kivo_platform_remap") {
      EXPECT_EQ(e.friendly_name, "Remap");
    }
  }
  EXPECT_EQ(seen, 3u);
  auto after = server->modules();
  ASSERT_TRUE(after.has_value());
  for (const LoadedModule& module : *after) EXPECT_NE(module.index, *remap);
  EXPECT_FALSE(server->load_module("module-no-such-thing", "").has_value());
}

// A capture stream whose source goes away reports the device gone instead of following the
// server to another source (its default, which may carry the program's own output).
TEST_F(PulseAudioHostTest, ACaptureStreamEndsWithItsSource) {
  auto server = make_pulse_sound_server();
  auto sink = server->load_module("module-null-sink",
                                  "sink_name=kivo_platform_gone sink_properties='device.description=\"Gone\"'");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  std::optional<AudioDevice> monitor;
  for (int attempt = 0; attempt < 50 && !monitor; ++attempt) {
    auto devices = host_->devices();
    ASSERT_TRUE(devices.has_value());
    for (const auto& device : *devices) {
      if (device.id() == "kivo_platform_gone.monitor") monitor = device;
    }
    if (!monitor) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(monitor.has_value());
  std::atomic<int> calls{0};
  std::atomic<bool> failed{false};
  std::atomic<int> kind{-1};
  auto built = monitor->build_input_stream(
      {48000, 2}, SampleFormat::kF32,
      [&](const InputBuffer&, const InputCallbackInfo&) {
        calls.fetch_add(1);
        return CallbackStatus{};
      },
      [&](const DeviceError& error) {
        kind = static_cast<int>(error.kind);
        failed = true;
      });
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_TRUE(built->play());
  for (int i = 0; i < 2500 && calls.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(calls.load(), 5);
  ASSERT_TRUE(server->unload_module(*sink).has_value());
  for (int i = 0; i < 2500 && !failed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(failed.load()) << "the stream was moved to another source";
  EXPECT_EQ(kind.load(), static_cast<int>(DeviceErrorKind::kDeviceNotAvailable));
}

// A render device's presence follows the server's own announcements: streams that the program
// ends or replaces on it are no departure; its module unloaded is one, and loaded again it is
// present again. A name the server never had is not present.
TEST_F(PulseAudioHostTest, ARenderDevicesPresenceFollowsTheServerNotItsStreams) {
  auto server = make_pulse_sound_server();
  const std::string argument = "sink_name=kivo_platform_watched sink_properties='device.description=\"Watched\"'";
  auto sink = server->load_module("module-null-sink", argument);
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  const auto within = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  std::unique_ptr<DevicePresence> watched = host_->watch_render_device("Watched");
  std::unique_ptr<DevicePresence> never = host_->watch_render_device("Never There");
  ASSERT_TRUE(watched && never);
  EXPECT_TRUE(watched->present());
  EXPECT_FALSE(never->present());

  std::optional<AudioDevice> device;
  ASSERT_TRUE(within([&] {
    if (auto devices = host_->devices()) {
      for (const auto& listed : *devices) {
        if (listed.id() == "kivo_platform_watched") device = listed;
      }
    }
    return device.has_value();
  }));
  // Each stream replaces the one before once it plays, as a session restarts its output; the
  // last one ends.
  std::optional<AudioStream> running;
  for (int stream = 0; stream < 2; ++stream) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto built = device->build_output_stream(
        {48000, 2}, SampleFormat::kF32,
        [calls](OutputBuffer& buffer, const OutputCallbackInfo&) {
          std::fill_n(buffer.as<float>(), buffer.size(), 0.0f);
          calls->fetch_add(1);
          return CallbackStatus{};
        },
        [](const DeviceError&) {});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    ASSERT_TRUE(built->play());
    EXPECT_TRUE(within([&] { return calls->load() >= 3; }));
    running.reset();
    running.emplace(std::move(*built));
  }
  running.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(watched->present());
  EXPECT_EQ(watched->departures(), 0u) << "a stream's end was taken for the device leaving";

  ASSERT_TRUE(server->unload_module(*sink).has_value());
  EXPECT_TRUE(within([&] { return !watched->present(); })) << "the device left unannounced";
  EXPECT_EQ(watched->departures(), 1u);
  auto again = server->load_module("module-null-sink", argument);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(within([&] { return watched->present(); })) << "the device came back unannounced";
  EXPECT_EQ(watched->departures(), 1u);
  EXPECT_FALSE(never->present());
  ASSERT_TRUE(server->unload_module(*again).has_value());
}

// A virtual microphone over a null sink's monitor that the server made its default source is not
// handed out as the default microphone; a plain source is.
TEST_F(PulseAudioHostTest, TheDefaultMicrophoneIsNeverAVirtualMicrophoneOverOutput) {
  auto server = make_pulse_sound_server();
  auto before = server->default_source();
  ASSERT_TRUE(before.has_value());
  auto sink = server->load_module("module-null-sink", "sink_name=kivo_platform_out");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  auto remap = server->load_module("module-remap-source", "source_name=kivo_platform_out_mic master=kivo_platform_out.monitor");
  ASSERT_TRUE(remap.has_value()) << remap.error().text();
  // PipeWire's server reports a new default once WirePlumber has taken it up.
  auto make_default = [&](const std::string& name) {
    if (!server->set_default_source(name).has_value()) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (server->default_source().value_or("") == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(make_default("kivo_platform_out_mic"));
  const auto virtual_default = host_->default_input_device();
  ASSERT_TRUE(make_default("kivo_test_mic.monitor"));
  const auto plain_default = host_->default_input_device();
  if (!before->empty()) (void)server->set_default_source(*before);
  ASSERT_TRUE(server->unload_module(*remap).has_value());
  ASSERT_TRUE(server->unload_module(*sink).has_value());
  EXPECT_FALSE(virtual_default.has_value()) << virtual_default->id();
  ASSERT_TRUE(plain_default.has_value());
  EXPECT_EQ(plain_default->id(), "kivo_test_mic.monitor");
}

// The test server's processes run with the folder of scripts/pulse-test-daemon as their
// configuration: PULSE_CONFIG_PATH for PulseAudio, XDG_CONFIG_HOME for PipeWire.
TEST_F(PulseAudioHostTest, TheUserConfigFolderIsTheOneTheServerProcessReads) {
  const char* address = std::getenv("PULSE_SERVER");
  if (address == nullptr) GTEST_SKIP() << "PULSE_SERVER names no test server";
  std::string socket(address);
  if (socket.starts_with("unix:")) socket.erase(0, 5);
  const std::filesystem::path dir = std::filesystem::path(socket).parent_path();
  auto server = make_pulse_sound_server();
  auto name = server->server_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(server->user_config_folder(), dir / "config" / (is_pipewire_server(*name) ? "pipewire" : "pulse"));
  EXPECT_EQ(make_pulse_sound_server("tcp:127.0.0.1:9")->user_config_folder(), std::nullopt);
}

// The device of `id` once the server lists it (a module just loaded may take a moment).
std::optional<AudioDevice> wait_for_device(AudioHost& host, const std::string& id) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto devices = host.devices()) {
      for (const auto& device : *devices) {
        if (device.id() == id) return device;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// How many threads of this process bear `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

bool on_pipewire() {
  auto name = make_pulse_sound_server()->server_name();
  return name.has_value() && is_pipewire_server(*name);
}

// A tone played through an output stream into a null sink comes back whole from a capture stream
// of the sink's monitor, and of a source remapped over that monitor: once it starts, no run of
// silence (a hole of a graph cycle or more) until it ends. Both streams run their callbacks on
// threads named after their direction, and those threads end with the streams.
TEST_F(PulseAudioHostTest, AToneThroughAStreamComesBackWholeAtTheCapturedSource) {
  auto server = make_pulse_sound_server();
  auto sink = server->load_module("module-null-sink", "sink_name=kivo_platform_tone rate=48000 channels=1 format=float32le");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  auto remap = server->load_module("module-remap-source",
                                   "source_name=kivo_platform_tone_mic master=kivo_platform_tone.monitor channels=1");
  ASSERT_TRUE(remap.has_value()) << remap.error().text();
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {{"the sink's monitor", "kivo_platform_tone.monitor"}, {"a remap source", "kivo_platform_tone_mic"}};
  auto output = wait_for_device(*host_, "kivo_platform_tone");
  ASSERT_TRUE(output.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = wait_for_device(*host_, c.source);
    ASSERT_TRUE(input.has_value());
    constexpr std::size_t kToneFrames = 48000;  // one second
    struct Shared {
      std::mutex mutex;  // guards `captured` and the names between the callbacks and the test
      std::vector<float> captured;
      std::string output_thread;
      std::string input_thread;
      std::atomic<std::size_t> played{0};
    } shared;
    shared.captured.reserve(4 * kToneFrames);
    auto playback = output->build_output_stream(
        {48000, 1}, SampleFormat::kF32,
        [&](OutputBuffer& buffer, const OutputCallbackInfo&) {
          fill_tone(buffer, shared.played, kToneFrames);
          std::lock_guard lock(shared.mutex);
          if (shared.output_thread.empty()) shared.output_thread = current_thread_name();
          return CallbackStatus{};
        },
        nullptr);
    ASSERT_TRUE(playback.has_value()) << playback.error().text();
    auto capture = input->build_input_stream(
        {48000, 1}, SampleFormat::kF32,
        [&](const InputBuffer& buffer, const InputCallbackInfo&) {
          std::lock_guard lock(shared.mutex);
          if (shared.input_thread.empty()) shared.input_thread = current_thread_name();
          if (shared.captured.size() + buffer.size() <= shared.captured.capacity()) {
            shared.captured.insert(shared.captured.end(), buffer.as<float>(), buffer.as<float>() + buffer.size());
          }
          return CallbackStatus{};
        },
        nullptr);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    std::optional<AudioStream> capturing(std::move(*capture));
    std::optional<AudioStream> playing(std::move(*playback));
    ASSERT_TRUE(capturing->play());
    ASSERT_TRUE(playing->play());
    for (int i = 0; i < 2500 && shared.played.load() < kToneFrames + 9600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(threads_named("audio-output"), on_pipewire() ? 2 : 1);
    EXPECT_EQ(threads_named("audio-capture"), on_pipewire() ? 2 : 1);
    playing.reset();
    capturing.reset();
    EXPECT_EQ(threads_named("audio-output"), 0);
    EXPECT_EQ(threads_named("audio-capture"), 0);

    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.output_thread, "audio-output");
    EXPECT_EQ(shared.input_thread, "audio-capture");
    const std::vector<float>& got = shared.captured;
    const auto loud = [](float x) { return std::fabs(x) > 1e-4f; };
    const auto first = std::find_if(got.begin(), got.end(), loud);
    ASSERT_NE(first, got.end()) << "nothing of the tone came back";
    const auto last = std::find_if(got.rbegin(), got.rend(), loud).base();
    // The tone's length, within a cycle, and no run of silence longer than its zero crossings.
    EXPECT_NEAR(static_cast<double>(last - first), static_cast<double>(kToneFrames), 256.0);
    std::size_t quiet = 0;
    std::size_t longest = 0;
    for (auto it = first; it != last; ++it) {
      quiet = loud(*it) ? 0 : quiet + 1;
      longest = std::max(longest, quiet);
    }
    EXPECT_LE(longest, 4u) << "the tone came back with a hole";
  }
  EXPECT_TRUE(server->unload_module(*remap).has_value());
  EXPECT_TRUE(server->unload_module(*sink).has_value());
}

// A capture stream tells each buffer the instant its first frame was captured, also while its
// source only wakes up: a stream connected to a null sink's monitor with nothing played into the
// sink, and then a tone. Each buffer comes within a few fragments of its capture, so an instant
// further back than that is one the stream's clock made up (the source slept meanwhile).
TEST_F(PulseAudioHostTest, ACaptureStreamDatesItsBuffersAsItsSourceWakes) {
  auto server = make_pulse_sound_server();
  auto sink = server->load_module("module-null-sink", "sink_name=kivo_platform_waking rate=48000 channels=1 format=float32le");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  auto output = wait_for_device(*host_, "kivo_platform_waking");
  auto input = wait_for_device(*host_, "kivo_platform_waking.monitor");
  ASSERT_TRUE(output.has_value() && input.has_value());
  const auto nanos = [](const StreamInstant& at) { return at.secs * 1'000'000'000 + static_cast<std::int64_t>(at.nanos); };
  struct Shared {
    std::atomic<std::int64_t> oldest_ns{0};  // the greatest age of a buffer at its callback
    std::atomic<std::size_t> buffers{0};
  } shared;
  auto capture = input->build_input_stream(
      {48000, 1}, SampleFormat::kF32,
      [&](const InputBuffer&, const InputCallbackInfo& info) {
        const std::int64_t age = nanos(StreamInstant::now()) - nanos(info.capture);
        if (age > shared.oldest_ns.load()) shared.oldest_ns.store(age);
        shared.buffers.fetch_add(1);
        return CallbackStatus{};
      },
      nullptr);
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  std::optional<AudioStream> capturing(std::move(*capture));
  ASSERT_TRUE(capturing->play());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::atomic<std::size_t> played{0};
  auto playback = output->build_output_stream(
      {48000, 1}, SampleFormat::kF32,
      [&](OutputBuffer& buffer, const OutputCallbackInfo&) {
        fill_tone(buffer, played);
        return CallbackStatus{};
      },
      nullptr);
  ASSERT_TRUE(playback.has_value()) << playback.error().text();
  std::optional<AudioStream> playing(std::move(*playback));
  ASSERT_TRUE(playing->play());
  for (int i = 0; i < 2500 && played.load() < 48000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  playing.reset();
  capturing.reset();
  ASSERT_GT(shared.buffers.load(), 0u) << "the capture stream never ran";
  EXPECT_LT(shared.oldest_ns.load(), 100'000'000) << "a buffer dated " << shared.oldest_ns.load() / 1'000'000
                                                  << " ms before its callback";
  EXPECT_TRUE(server->unload_module(*sink).has_value());
}

// A stream whose device goes reports it gone, and is not moved to the server's default: a
// playback stream into a sink that is unloaded, a capture stream of a source that is unloaded.
TEST_F(PulseAudioHostTest, AStreamReportsItsDeviceGone) {
  auto server = make_pulse_sound_server();
  struct Case {
    const char* name;
    bool render;
  };
  for (const Case& c : {Case{"playback into a sink", true}, Case{"capture of a remap source", false}}) {
    SCOPED_TRACE(c.name);
    auto sink = server->load_module("module-null-sink", "sink_name=kivo_platform_leaving");
    ASSERT_TRUE(sink.has_value()) << sink.error().text();
    auto remap = server->load_module("module-remap-source",
                                     "source_name=kivo_platform_leaving_mic master=kivo_platform_leaving.monitor");
    ASSERT_TRUE(remap.has_value()) << remap.error().text();
    auto device = wait_for_device(*host_, c.render ? "kivo_platform_leaving" : "kivo_platform_leaving_mic");
    ASSERT_TRUE(device.has_value());
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto kind = std::make_shared<std::atomic<int>>(-1);
    DeviceResult<AudioStream> built = std::unexpected(DeviceError{});
    const auto on_error = [kind](const DeviceError& error) { kind->store(static_cast<int>(error.kind)); };
    if (c.render) {
      built = device->build_output_stream(
          {48000, 2}, SampleFormat::kF32,
          [calls](OutputBuffer& buffer, const OutputCallbackInfo&) {
            std::fill_n(buffer.as<float>(), buffer.size(), 0.0f);
            calls->fetch_add(1);
            return CallbackStatus{};
          },
          on_error);
    } else {
      built = device->build_input_stream(
          {48000, 2}, SampleFormat::kF32,
          [calls](const InputBuffer&, const InputCallbackInfo&) {
            calls->fetch_add(1);
            return CallbackStatus{};
          },
          on_error);
    }
    ASSERT_TRUE(built.has_value()) << built.error().text();
    ASSERT_TRUE(built->play());
    for (int i = 0; i < 2500 && calls->load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(calls->load(), 5);
    ASSERT_TRUE(server->unload_module(c.render ? *sink : *remap).has_value());
    for (int i = 0; i < 2500 && kind->load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(kind->load(), static_cast<int>(DeviceErrorKind::kDeviceNotAvailable)) << "the stream was moved elsewhere";
    (void)server->unload_module(c.render ? *remap : *sink);
  }
}

// A running stream whose server goes reports it, and the host's count of server losses rises; the
// server comes back on the same socket with its sinks.
TEST_F(PulseAudioHostTest, AStreamEndsWhenItsServerGoes) {
  const char* address = std::getenv("PULSE_SERVER");
  if (address == nullptr) GTEST_SKIP() << "PULSE_SERVER names no test server";
  std::string socket(address);
  if (socket.starts_with("unix:")) socket.erase(0, 5);
  const std::filesystem::path dir = std::filesystem::path(socket).parent_path();
  if (!std::filesystem::exists(dir / "server")) GTEST_SKIP() << "the server is not one of scripts/pulse-test-daemon";
  auto sink = find("Kivo Test Sink", Direction::kRender);
  if (!sink) GTEST_SKIP() << "the server lacks the test sinks of scripts/pulse-test-daemon";
  auto losses = host_->server_losses();
  ASSERT_TRUE(losses);
  const std::uint64_t before = losses->load();
  const bool pipewire = on_pipewire();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto text = std::make_shared<std::string>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto built = sink->build_output_stream(
      {48000, 2}, SampleFormat::kF32,
      [calls](OutputBuffer& buffer, const OutputCallbackInfo&) {
        std::fill_n(buffer.as<float>(), buffer.size(), 0.0f);
        calls->fetch_add(1);
        return CallbackStatus{};
      },
      [text, failed](const DeviceError& error) {
        *text = error.text();
        failed->store(true);
      });
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::optional<AudioStream> stream(std::move(*built));
  ASSERT_TRUE(stream->play());
  for (int i = 0; i < 2500 && calls->load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(calls->load(), 5);
  const std::string restart = std::string("'") + KIVO_PULSE_TEST_DAEMON + "' restart '" + dir.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(restart.c_str()), 0);
  for (int i = 0; i < 5000 && !failed->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(failed->load()) << "the stream outlived its server";
  // On PipeWire the sinks of pipewire-pulse's modules leave with it, before PipeWire itself goes.
  const std::string gone = pipewire ? DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}}.text()
                                    : "A backend-specific error has occurred: Connection terminated";
  EXPECT_EQ(*text, gone);
  for (int i = 0; i < 2500 && losses->load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(losses->load(), before);
  stream.reset();
  EXPECT_TRUE(wait_for_device(*host_, "kivo_test_sink").has_value());
}

TEST(PipeWireRemotePath, FollowsLibpipewiresOwnLookup) {
  struct Case {
    std::vector<std::string> environment;
    std::optional<std::string> remote;
  };
  const std::vector<Case> cases = {
      {{"XDG_RUNTIME_DIR=/run/user/1000"}, "/run/user/1000/pipewire-0"},
      {{"XDG_RUNTIME_DIR=/run/user/1000", "PIPEWIRE_RUNTIME_DIR=/pw"}, "/pw/pipewire-0"},
      {{"XDG_RUNTIME_DIR=/run/user/1000", "PIPEWIRE_REMOTE=pipewire-1"}, "/run/user/1000/pipewire-1"},
      {{"XDG_RUNTIME_DIR=/run/user/1000", "PIPEWIRE_REMOTE=/tmp/pw/socket"}, "/tmp/pw/socket"},
      {{"XDG_RUNTIME_DIR=", "USERPROFILE=/home/ada"}, "/home/ada/pipewire-0"},
      {{"HOME=/home/ada"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::pipewire_remote_path(c.environment), c.remote) << c.remote.value_or("none");
  }
}

TEST(ServerUserConfigFolder, FollowsEachServersOwnLookup) {
  struct Case {
    bool pipewire;
    std::vector<std::string> environment;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {false, {"HOME=/home/ada"}, "/home/ada/.config/pulse"},
      {false, {"HOME=/home/ada", "XDG_CONFIG_HOME=/home/ada/etc"}, "/home/ada/etc/pulse"},
      {false, {"XDG_CONFIG_HOME=/x", "PULSE_CONFIG_PATH=/p/pulse", "PIPEWIRE_CONFIG_DIR=/q"}, "/p/pulse"},
      {false, {"XDG_CONFIG_HOME=", "HOME=/home/ada"}, "/home/ada/.config/pulse"},
      {false, {"USER=ada"}, "/home/fallback/.config/pulse"},
      {true, {"HOME=/home/ada"}, "/home/ada/.config/pipewire"},
      {true, {"HOME=/home/ada", "XDG_CONFIG_HOME=/c", "PULSE_CONFIG_PATH=/p"}, "/c/pipewire"},
      {true, {"PIPEWIRE_CONFIG_DIR=/q", "XDG_CONFIG_HOME=/c"}, "/q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_user_config_folder(c.pipewire, c.environment, "/home/fallback"), std::filesystem::path(c.folder))
        << c.folder;
  }
}

}  // namespace
}  // namespace kivo::platform::pulse_audio_host_test
