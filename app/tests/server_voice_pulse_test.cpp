// The live voice on a private server of each kind started here by scripts/pulse-test-daemon
// (PulseAudio, and PipeWire with WirePlumber and pipewire-pulse): a dry voice carries a 1 kHz tone
// (or clicks) from "Kivo Test Mic" to "Kivo Test Cable", recorded from outside the program.
// - A session's clicks take, from its start on, what the server's own loopback takes plus at most
//   the effects voice's fill target.
// - The server restarts mid-voice: every stream of the program and of this test dies with it. The
//   window is told the primary output is unavailable, the session keeps running, and the cable
//   carries the voice again within 5 s of the server answering; with the server stopped for good,
//   stopping the voice still answers at once.
// - The cable's module is unloaded mid-voice: the voice is heard on no other sink (the server does
//   not move the stream to its default), the window is told, and the session runs on degraded
//   until the module is loaded again, when the cable carries the voice again within 5 s; twice.
// - A route naming a cable the server lacks starts degraded with a text the window words as a
//   missing virtual output.
// Real time; a server kind that the machine cannot run (PipeWire on fewer than 8 processors) skips.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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

#include "app/devices/device_routes/audio_route.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_session.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"

namespace kivo::app::server_voice_pulse_test {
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

class ServerVoiceTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    kind_ = GetParam();
    dir_ = fs::temp_directory_path() / fmt::format("kivo-server-loss-{}-{}", kind_, ::getpid());
    const std::string started = daemon("start");
    if (started.find("status=77") != std::string::npos) GTEST_SKIP() << started;
    ASSERT_NE(started.find("status=0"), std::string::npos) << started;
    address_ = "unix:" + (dir_ / "native").string();
    host_ = std::shared_ptr<pa::AudioHost>(pa::make_pulse_audio_host(address_));
    *hold(live_->state().routing->audio_host) = host_;
    forget_events();
    live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
  }
  void TearDown() override {
    stop_voice_conversion(*live_, {});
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
    auto settings = hold(live_->state().pipeline->voice_pipeline_settings);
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
  std::shared_ptr<LiveVoice> live_ =
      std::make_shared<LiveVoice>(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  std::optional<audio::testing::SignalPlayer> player_;
  std::optional<audio::testing::SignalRecorder> recorder_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_P(ServerVoiceTest, TheVoiceComesBackWithinFiveSecondsOfTheRestartedServerAnswering) {
  route_to(kCable);
  ASSERT_TRUE(listen(kCableMonitor));
  auto started = start_audio_engine_thread(*live_, base::real_clock(), events());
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
    EXPECT_TRUE(live_->state().audio_running->load());
    EXPECT_TRUE(was_told("control-action-error", kPrimaryOutputDegradedStartText));
    EXPECT_TRUE(was_told("audio-started"));
    EXPECT_FALSE(live_->state().primary_output_degraded->load());
  }

  // A server that stays away: the session waits for it, and a stop ends the wait at once.
  ASSERT_NE(daemon("stop").find("status=0"), std::string::npos);
  const auto stop_began = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_voice_conversion(*live_, {}), "Voice conversion stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 2s);
  EXPECT_FALSE(live_->state().audio_running->load());
}

TEST_P(ServerVoiceTest, ARemovedCableLeavesTheVoiceOnNoOtherSinkUntilItIsBack) {
  route_to(kCable);
  ASSERT_TRUE(listen(kCableMonitor));
  auto started = start_audio_engine_thread(*live_, base::real_clock(), events());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(heard_within(10s).has_value()) << "the tone does not reach the cable";

  // Twice: the session that came back on the cable follows it again.
  for (int removal = 0; removal < 2; ++removal) {
    SCOPED_TRACE(fmt::format("removal {}", removal + 1));
    forget_events();
    // The cable's module goes, as a user's removal steps unload it.
    const std::string modules = pactl("list short modules");
    // Its index, name and argument: "4\tmodule-null-sink\tsink_name=kivo_test_cable ...\t".
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < modules.size();) {
      const std::size_t end = modules.find('\n', at);
      const std::string line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find("sink_name=kivo_test_cable") != std::string::npos) {
        fields.clear();
        for (std::size_t from = 0; from <= line.size();) {
          const std::size_t tab = std::min(line.find('\t', from), line.size());
          fields.push_back(line.substr(from, tab - from));
          from = tab + 1;
        }
      }
      at = end == std::string::npos ? modules.size() : end + 1;
    }
    ASSERT_GE(fields.size(), 3u) << modules;
    const std::string& index = fields[0];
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
    // The window is told the route lost its cable, and the session runs on without it.
    const auto told_by = std::chrono::steady_clock::now() + 5s;
    while (!was_told("control-action-error") && std::chrono::steady_clock::now() < told_by) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(was_told("control-action-error", kPrimaryOutputDegradedStartText)) << "the window was not told";
    EXPECT_TRUE(live_->state().audio_running->load());
    EXPECT_TRUE(live_->state().primary_output_degraded->load());

    // The cable comes back as its modules are loaded again (its drop-in, or the user's setup).
    forget_events();
    std::string quoted;  // the argument as one word of the shell
    for (const char c : fields[2]) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string reloaded = pactl(fmt::format("load-module {} '{}'", fields[1], quoted));
    ASSERT_FALSE(reloaded.empty()) << "the cable's module did not load again: " << fields[2];
    const std::int64_t back = monotonic_ns();
    ASSERT_TRUE(listen(kCableMonitor));
    const std::optional<std::int64_t> heard = heard_within(10s);
    ASSERT_TRUE(heard.has_value()) << "the cable stays silent after it came back";
    EXPECT_LT(*heard - back, 5'000'000'000) << "heard " << (*heard - back) / 1'000'000 << " ms after";
    EXPECT_TRUE(was_told("audio-started"));
    EXPECT_FALSE(was_told("control-action-error"));
    EXPECT_FALSE(live_->state().primary_output_degraded->load());
  }
}

TEST_P(ServerVoiceTest, ARouteToACableTheServerLacksStartsDegradedAsAMissingOutput) {
  route_to("Kivo Removed Cable");
  auto started = start_audio_engine_thread(*live_, base::real_clock(), events());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->starts_with("[AUDIO_PRIMARY_OUTPUT_DEGRADED] ")) << *started;
  EXPECT_NE(started->find(kNoPrimaryOutputText), std::string::npos) << *started;
  EXPECT_NE(started->find("[AUDIO_OUTPUT_NOT_FOUND]"), std::string::npos) << *started;
  EXPECT_NE(started->find("[audio_route_role=primary_output]"), std::string::npos) << *started;
  EXPECT_TRUE(live_->state().primary_output_degraded->load());
}

// The delay of each click of `played` (bursts every kClickPeriod from frame 0) as the cable's
// recording heard it: (instant heard - instant played) in ms, by the instant heard.
constexpr std::size_t kClickPeriod = kRate / 4;
constexpr std::size_t kClickFrames = kRate / 200;  // 5 ms

std::vector<float> clicks(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t at = 0; at + kClickFrames < out.size(); at += kClickPeriod) {
    for (std::size_t i = 0; i < kClickFrames; ++i) {
      out[at + i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / kRate));
    }
  }
  return out;
}

// The onsets of the clicks in `heard`, by their instants on the stream clock.
std::vector<std::int64_t> click_onsets(const audio::testing::SignalRecorder& recorder) {
  const std::vector<float> heard = recorder.samples();
  std::vector<std::int64_t> onsets;
  for (std::size_t at = 0; at < heard.size(); ++at) {
    if (std::abs(heard[at]) < 0.1f) continue;
    if (auto instant = recorder.instant_of(at)) onsets.push_back(*instant);
    at += kClickPeriod / 2;
  }
  return onsets;
}

// The delays (ms) of the clicks `heard` after their onsets in `said`, by the instant heard.
struct Delay {
  std::int64_t heard_ns;
  double ms;
};
std::vector<Delay> delays_of(const std::vector<std::int64_t>& said, const std::vector<std::int64_t>& heard) {
  std::vector<Delay> delays;
  for (const std::int64_t at : heard) {
    const auto next = std::upper_bound(said.begin(), said.end(), at);
    if (next != said.begin()) delays.push_back({at, static_cast<double>(at - *std::prev(next)) / 1e6});
  }
  return delays;
}

double mean_ms(const std::vector<Delay>& delays, std::size_t from) {
  double sum = 0.0;
  for (std::size_t i = from; i < delays.size(); ++i) sum += delays[i].ms;
  return delays.size() > from ? sum / static_cast<double>(delays.size() - from) : 0.0;
}

// A session opens its output before its capture, so nothing the microphone said while the output
// connected waits in the output queue for the rest of the session: in its first second the dry
// voice adds at most the effects voice's fill target (and 5 ms of measuring: the loopback's own
// figure wanders) to what the server's own loopback takes on the same server. A session that
// opens its capture first keeps PipeWire's 12-16 ms of connecting in the queue for good (27-31 ms
// added).
constexpr double kFillTargetMs = 20.0;
constexpr double kMeasuringMs = 5.0;

TEST_P(ServerVoiceTest, ASessionStartsAtTheLatencyItKeeps) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers slow the engine's own blocks by more than the few milliseconds of margin this
  // case keeps over the loopback's wander; the release tree measures it.
  GTEST_SKIP() << "a sanitized engine adds latency of its own";
#endif
  route_to(kCable);
  player_.reset();
  recorder_.reset();
  const std::string loopback =
      pactl("load-module module-loopback source=kivo_test_mic.monitor sink=kivo_test_headphones latency_msec=20");
  ASSERT_FALSE(loopback.empty());
  auto mic = audio::find_audio_device(*host_, kMicSink, false);
  auto mic_monitor = audio::find_audio_device(*host_, kMicSource, true);
  auto cable = audio::find_audio_device(*host_, kCableMonitor, true);
  auto looped = audio::find_audio_device(*host_, app::testing::kHeadphonesMonitor, true);
  ASSERT_TRUE(mic && mic_monitor && cable && looped);
  // The microphone is recorded beside the cable and the loopback: each click's delay is the span
  // between its onsets on the one stream clock.
  auto spoken = audio::testing::SignalRecorder::start(*mic_monitor, 10 * kRate);
  ASSERT_TRUE(spoken) << spoken.error();
  auto through_server = audio::testing::SignalRecorder::start(*looped, 10 * kRate);
  ASSERT_TRUE(through_server) << through_server.error();
  auto recorder = audio::testing::SignalRecorder::start(*cable, 10 * kRate);
  ASSERT_TRUE(recorder) << recorder.error();
  recorder_.emplace(std::move(*recorder));
  auto player = audio::testing::SignalPlayer::start(*mic, clicks(8.0));
  ASSERT_TRUE(player) << player.error();
  player_.emplace(std::move(*player));
  auto started = start_audio_engine_thread(*live_, base::real_clock(), events());
  ASSERT_TRUE(started.has_value()) << started.error();
  std::this_thread::sleep_for(5s);

  const std::vector<std::int64_t> said = click_onsets(*spoken);
  const std::vector<Delay> voice = delays_of(said, click_onsets(*recorder_));
  const std::vector<Delay> server = delays_of(said, click_onsets(*through_server));
  ASSERT_GE(voice.size(), 12u) << "the clicks do not reach the cable";
  ASSERT_GE(server.size(), 12u) << "the clicks do not pass the server's loopback";
  // The first clicks through the loopback come while it settles.
  const double loopback_ms = mean_ms(server, 4);
  std::string all;
  for (const Delay& delay : voice) all += fmt::format("{:.1f} ", delay.ms);
  // The session's first second: its quickest click there is what the start left in the queue (a
  // start's own glitches only add to single clicks, and a loaded machine's later growth comes after).
  double start_ms = voice.front().ms;
  for (const Delay& delay : voice) {
    if (delay.heard_ns - voice.front().heard_ns < 1'000'000'000) start_ms = std::min(start_ms, delay.ms);
  }
  EXPECT_LT(start_ms - loopback_ms, kFillTargetMs + kMeasuringMs)
      << "the voice " << start_ms << " ms, the loopback " << loopback_ms << " ms; clicks: " << all;
}

INSTANTIATE_TEST_SUITE_P(BothServers, ServerVoiceTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace kivo::app::server_voice_pulse_test
