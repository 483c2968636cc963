// The live voice through the loss of its sound server or of its virtual cable, on a private server
// of each kind started here by scripts/pulse-test-daemon (PulseAudio, and PipeWire with WirePlumber
// and pipewire-pulse): a dry voice carries a 1 kHz tone from "Kivo Test Mic" to "Kivo Test Cable",
// recorded from outside the program.
// - The server restarts mid-voice: every stream of the program and of this test dies with it. The
//   window is told the primary output is unavailable, the session keeps running, and the cable
//   carries the voice again within 5 s of the server answering; with the server stopped for good,
//   stopping the voice still answers at once.
// - The cable's module is unloaded mid-voice: the voice is heard on no other sink (the server does
//   not move the stream to its default), the window is told, and the session runs on degraded.
// - A route naming a cable the server lacks starts degraded with a text the window words as a
//   missing virtual output.
// Real time; a server kind that the machine cannot run (PipeWire on fewer than 8 processors) skips.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/devices/devices/audio_route.h"
#include "app/live/voice_session/audio_session.h"
#include "app/state/state/app_state.h"
#include "app/tests/pulse_test_server.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "rvc-audio/device_selection.h"
#include "support/signal_io.h"

namespace kivo::app::sound_server_loss_pulse_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using app::testing::kCable;
using app::testing::kCableMonitor;
using app::testing::kMicSink;
using app::testing::kMicSource;
using app::testing::rms_db;
using app::testing::run_command;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindowFrames = kRate / 100;  // 10 ms
constexpr double kHeardDb = -30.0;                  // the tone arrives near -15 dBFS
constexpr double kSilentDb = -70.0;

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The first frame, at or after `from`, of a 10 ms window of `heard` at the tone's level.
std::optional<std::size_t> first_heard(const std::vector<float>& heard, std::size_t from) {
  for (std::size_t at = from; at + kWindowFrames <= heard.size(); at += kWindowFrames) {
    if (rms_db(heard, at, at + kWindowFrames) > kHeardDb) return at;
  }
  return std::nullopt;
}

class SoundServerLossTest : public ::testing::TestWithParam<const char*> {
 protected:
  // One AppState per process, as in the program; each case points it at its own server.
  static void SetUpTestSuite() { state_ = AppState::create(base::real_clock()); }
  static void TearDownTestSuite() { state_.reset(); }

  void SetUp() override {
    kind_ = GetParam();
    dir_ = fs::temp_directory_path() / fmt::format("kivo-server-loss-{}-{}", kind_, ::getpid());
    const std::string started = daemon("start");
    if (started.find("status=77") != std::string::npos) GTEST_SKIP() << started;
    ASSERT_NE(started.find("status=0"), std::string::npos) << started;
    address_ = "unix:" + (dir_ / "native").string();
    host_ = std::shared_ptr<pa::AudioHost>(pa::make_pulse_audio_host(address_));
    *hold(state_->audio_host) = host_;
    forget_events();
    state_->preprocessing.neural_denoise->store(false);
    state_->ai_processing_enabled->store(false);
    state_->dsp_effects_enabled->store(false);
    state_->passthrough_active->store(true);
  }
  void TearDown() override {
    stop_voice_conversion(*state_, {});
    player_.reset();
    recorder_.reset();
    daemon("stop");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string daemon(const char* command) {
    return run_command(fmt::format("KIVO_TEST_SOUND_SERVER={} KIVO_TEST_SERVER_AS_USER=0 {} {} {}; echo status=$?", kind_,
                                   KIVO_SOUND_SERVER_SCRIPT, command, dir_.string()));
  }
  std::string pactl(const std::string& arguments) {
    return run_command(fmt::format("PULSE_SERVER={} pactl {}", address_, arguments));
  }

  void route_to(const char* cable) {
    auto settings = hold(state_->voice_pipeline_settings);
    settings->input_device = kMicSource;
    settings->output_device = cable;
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
    settings->rvc_enabled = false;
  }

  // Plays the tone into the test microphone and records `monitor` afresh (a restarted server has
  // dropped the old streams).
  ::testing::AssertionResult listen(const char* monitor) {
    player_.reset();
    recorder_.reset();
    auto mic = audio::find_audio_device(*host_, kMicSink, false);
    auto heard = audio::find_audio_device(*host_, monitor, true);
    if (!mic || !heard) return ::testing::AssertionFailure() << "the server lacks the test sinks";
    auto player = audio::testing::SignalPlayer::start(*mic, app::testing::sine(1000.0, 120.0, 0.25f));
    if (!player) return ::testing::AssertionFailure() << player.error();
    auto recorder = audio::testing::SignalRecorder::start(*heard, 60 * kRate);
    if (!recorder) return ::testing::AssertionFailure() << recorder.error();
    player_.emplace(std::move(*player));
    recorder_.emplace(std::move(*recorder));
    return ::testing::AssertionSuccess();
  }

  // Waits up to `limit` for the tone on the recorded monitor; the instant it was first heard.
  std::optional<std::int64_t> heard_within(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::vector<float> heard = recorder_->samples();
      if (auto at = first_heard(heard, 0)) return recorder_->instant_of(*at);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  EventSink events() {
    return [this](std::string name, base::json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::move(name), payload.is_string() ? payload.get<std::string>() : std::string());
    };
  }
  bool was_told(std::string_view name, std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& [seen, said] : events_) {
      if (seen == name && said == text) return true;
    }
    return false;
  }
  bool was_told(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_) {
      if (event.first == name) return true;
    }
    return false;
  }
  void forget_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::string kind_;
  fs::path dir_;
  std::string address_;
  std::shared_ptr<pa::AudioHost> host_;
  static inline std::shared_ptr<AppState> state_;
  std::optional<audio::testing::SignalPlayer> player_;
  std::optional<audio::testing::SignalRecorder> recorder_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_P(SoundServerLossTest, TheVoiceComesBackWithinFiveSecondsOfTheRestartedServerAnswering) {
  route_to(kCable);
  ASSERT_TRUE(listen(kCableMonitor));
  auto started = start_audio_engine_thread(*state_, events());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, kAudioStartedText);
  ASSERT_TRUE(heard_within(10s).has_value()) << "the tone does not reach the cable";

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(fmt::format("restart {}", restart + 1));
    forget_events();
    const std::string restarted = daemon("restart");
    ASSERT_NE(restarted.find("status=0"), std::string::npos) << restarted;
    // The server answers and lists its sinks again: the voice is owed from here.
    const std::int64_t answered = monotonic_ns();
    ASSERT_TRUE(listen(kCableMonitor));
    const std::optional<std::int64_t> heard = heard_within(10s);
    ASSERT_TRUE(heard.has_value()) << "the cable stays silent after the restart; clients:\n" << pactl("list clients");
    EXPECT_LT(*heard - answered, 5'000'000'000) << "heard " << (*heard - answered) / 1'000'000 << " ms after";
    EXPECT_TRUE(state_->audio_running->load());
    EXPECT_TRUE(was_told("control-action-error", kPrimaryOutputDegradedStartText));
    EXPECT_TRUE(was_told("audio-started"));
    EXPECT_FALSE(state_->primary_output_degraded->load());
  }

  // A server that stays away: the session waits for it, and a stop ends the wait at once.
  ASSERT_NE(daemon("stop").find("status=0"), std::string::npos);
  const auto stop_began = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_voice_conversion(*state_, {}), "Voice conversion stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 2s);
  EXPECT_FALSE(state_->audio_running->load());
}

TEST_P(SoundServerLossTest, ARemovedCableLeavesTheVoiceOnNoOtherSink) {
  route_to(kCable);
  ASSERT_TRUE(listen(kCableMonitor));
  auto started = start_audio_engine_thread(*state_, events());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(heard_within(10s).has_value()) << "the tone does not reach the cable";

  // The cable's module goes, as a user's removal steps unload it.
  const std::string modules = pactl("list short modules");
  std::string index;
  for (std::size_t at = 0; at < modules.size();) {
    const std::size_t end = modules.find('\n', at);
    const std::string line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("sink_name=kivo_test_cable") != std::string::npos) index = line.substr(0, line.find('\t'));
    at = end == std::string::npos ? modules.size() : end + 1;
  }
  ASSERT_FALSE(index.empty()) << modules;
  pactl("unload-module " + index);

  // Every sink the server has left, the default among them, stays silent.
  for (const char* monitor : {"Monitor of Kivo Test Sink", "Monitor of Kivo Test Headphones", "Monitor of Kivo Test Sink S16"}) {
    SCOPED_TRACE(monitor);
    ASSERT_TRUE(listen(monitor));
    // An idle null sink hands its monitor long blocks at a time on PulseAudio.
    const auto recorded_by = std::chrono::steady_clock::now() + 6s;
    while (recorder_->recorded_frames() < kRate / 2 && std::chrono::steady_clock::now() < recorded_by) {
      std::this_thread::sleep_for(20ms);
    }
    const std::vector<float> heard = recorder_->samples();
    ASSERT_GE(heard.size(), kRate / 2);
    EXPECT_LT(rms_db(heard, 0, heard.size()), kSilentDb) << "default sink: " << pactl("get-default-sink");
  }
  const auto told_by = std::chrono::steady_clock::now() + 5s;
  while (!was_told("control-action-error") && std::chrono::steady_clock::now() < told_by) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(was_told("control-action-error", kPrimaryOutputDegradedStartText)) << "the window was not told";
  EXPECT_TRUE(state_->audio_running->load());
  EXPECT_TRUE(state_->primary_output_degraded->load());
}

TEST_P(SoundServerLossTest, ARouteToACableTheServerLacksStartsDegradedAsAMissingOutput) {
  route_to("Kivo Removed Cable");
  auto started = start_audio_engine_thread(*state_, events());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->starts_with("[AUDIO_PRIMARY_OUTPUT_DEGRADED] ")) << *started;
  EXPECT_NE(started->find(kNoPrimaryOutputText), std::string::npos) << *started;
  EXPECT_NE(started->find("[AUDIO_OUTPUT_NOT_FOUND]"), std::string::npos) << *started;
  EXPECT_NE(started->find("[audio_route_role=primary_output]"), std::string::npos) << *started;
  EXPECT_TRUE(state_->primary_output_degraded->load());
}

INSTANTIATE_TEST_SUITE_P(BothServers, SoundServerLossTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace kivo::app::sound_server_loss_pulse_test
