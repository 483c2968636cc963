// The sound sources end to end on a real PulseAudio server (the private one scripts/pulse-test-daemon
// starts for CTest), each as the live chain of the passthrough driver (its silence muting off, so
// the sources are heard between the bursts too), fed 200 ms tone bursts through the null sink
// "Kivo Test Mic" and recorded from the monitor of "Kivo Test Cable". Skips when no server is
// reachable.
//   - the song source with its defaults (the fallback song's lead arpeggio, one step per
//     syllable): each burst plays the next chord, Am, F, C, G, Am, and a burst after a pause
//     longer than `restart_ms` starts again at Am;
//   - the loop player on a carrier of three sections holding three tones, `section` 1: after two
//     seconds of silence the first burst restarts the loop at the second tone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/carrier_assets.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/source_factory.h"
#include "support/callback_alloc_guard.h"
#include "support/offline_chain.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/live_retry.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_sources_test {
namespace {

namespace pa = platform::audio;
using base::json::Value;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBurst = kRate / 5;  // 200 ms
constexpr std::size_t kBlock = kRate / 100;
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

// Silence, then 200 ms bursts of a 200 Hz tone, each after the pause (samples) listed.
std::vector<float> bursts_after(std::initializer_list<std::size_t> pauses) {
  std::vector<float> out;
  for (const std::size_t pause : pauses) {
    out.insert(out.end(), pause, 0.0f);
    for (std::size_t n = 0; n < kBurst; ++n) {
      out.push_back(0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 200.0f * static_cast<float>(n) / kRate));
    }
  }
  out.insert(out.end(), kRate, 0.0f);
  return out;
}

struct NoteRun {
  int note = 0;  // MIDI
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The notes heard, in the order they begin: in 20 ms windows above 0.01 RMS, every note (36 ... 108)
// whose component is a peak among its neighbours' and at least half the window's strongest,
// so that a released note still sounding under the next one is a note of its own and not a
// frequency between the two (where zero crossings put it, by their phases). A note's run lasts
// while its windows follow each other; runs shorter than 80 ms (a transition, or a block the live
// path lost on a loaded machine) are left out, and runs of one note that follow each other merge.
std::vector<NoteRun> note_runs(const std::vector<float>& x) {
  constexpr std::size_t kWindow = kRate / 50;
  constexpr int kLowest = 36;
  constexpr int kHighest = 108;
  constexpr double kShareOfStrongest = 0.5;
  std::vector<NoteRun> runs;
  std::vector<std::size_t> open(kHighest + 1, SIZE_MAX);  // per note, its run in `runs` still going
  std::vector<double> amplitude(kHighest - kLowest + 3, 0.0);  // with a neighbour below and above
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
    if (testing::measure(x, at, kWindow, kRate).rms < 0.01) continue;
    for (int note = kLowest - 1; note <= kHighest + 1; ++note) {
      amplitude[static_cast<std::size_t>(note - kLowest + 1)] =
          testing::amplitude_at(x, at, kWindow, 440.0 * std::exp2((note - 69) / 12.0), kRate);
    }
    const double strongest = *std::ranges::max_element(amplitude);
    for (int note = kLowest; note <= kHighest; ++note) {
      const auto i = static_cast<std::size_t>(note - kLowest + 1);
      const bool sounds = amplitude[i] >= kShareOfStrongest * strongest && amplitude[i] >= amplitude[i - 1] &&
                          amplitude[i] >= amplitude[i + 1];
      std::size_t& run = open[static_cast<std::size_t>(note)];
      if (!sounds) continue;
      if (run != SIZE_MAX && runs[run].end == at) {
        runs[run].end = at + kWindow;
      } else {
        run = runs.size();
        runs.push_back({note, at, at + kWindow});
      }
    }
  }
  std::erase_if(runs, [](const NoteRun& r) { return r.end - r.begin < 4 * kWindow; });
  std::stable_sort(runs.begin(), runs.end(), [](const NoteRun& a, const NoteRun& b) { return a.begin < b.begin; });
  std::vector<NoteRun> merged;
  for (const NoteRun& r : runs) {
    if (!merged.empty() && merged.back().note == r.note) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// True when the notes, in order, fall into the chords in order, each chord taking at least one.
bool follows_chords(const std::vector<NoteRun>& runs, const std::vector<std::vector<int>>& chords) {
  const auto holds = [&](std::size_t chord, int note) {
    return std::find(chords[chord].begin(), chords[chord].end(), ((note % 12) + 12) % 12) != chords[chord].end();
  };
  // reachable[c]: the notes so far can end in chord c.
  std::vector<bool> reachable(chords.size(), false);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<bool> next(chords.size(), false);
    for (std::size_t c = 0; c < chords.size(); ++c) {
      const bool from = i == 0 ? c == 0 : (reachable[c] || (c > 0 && reachable[c - 1]));
      next[c] = from && holds(c, runs[i].note);
    }
    reachable = next;
  }
  return !runs.empty() && reachable.back();
}

std::unique_ptr<dsp::Effect> source(std::string_view id, const Value& params) {
  auto made = dsp::create_source(id);
  EXPECT_NE(made, nullptr) << id;
  if (made) {
    const auto applied = made->set_params(params);
    EXPECT_TRUE(applied.has_value()) << applied.error().text();
  }
  return made;
}

// Plays `signal` through a live chain of `effect` and returns the cable's recording.
std::vector<float> played_through(pa::AudioHost& pulse, std::unique_ptr<dsp::Effect> effect,
                                  const std::vector<float>& signal) {
  auto mic = find_audio_device(pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) return {};
  dsp::EffectChain live;
  live.add_effect(std::move(effect));
  auto slot = std::make_shared<ChainSlot>(std::move(live));
  std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(pulse);
  const std::uint64_t allocations_before = testing::callback_allocations();
  testing::PassthroughDriver driver({.input_device = kMicSource,
                                     .output_device = kCable,
                                     .noise_suppression = 0,
                                     .silence_threshold_e4 = 0,
                                     .high_pass = 0,
                                     .monitor_opener = false},
                                    host, base::real_clock(), slot);
  auto started = driver.start();
  EXPECT_TRUE(started) << started.error().text();
  if (!started) return {};
  std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });
  auto recorder = testing::SignalRecorder::start(*cable_monitor, signal.size() + 4 * kRate);
  EXPECT_TRUE(recorder) << recorder.error();
  if (!recorder) return {};
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (recorder->recorded_frames() < kRate / 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto player = testing::SignalPlayer::start(*mic, signal);
  EXPECT_TRUE(player) << player.error();
  if (!player) return {};
  deadline = std::chrono::steady_clock::now() + 30s;
  while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(player->finished());
  std::this_thread::sleep_for(700ms);
  loop.request_stop();
  loop.join();
  recorder->stop();
  driver.stop();
  EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
  return recorder->samples();
}

// Runs the chain offline and reports, through `share`, the fraction of real time it took (see
// live_check_skip).
std::vector<float> offline_timed(std::unique_ptr<dsp::Effect> effect, const std::vector<float>& signal, double& share) {
  dsp::EffectChain chain;
  chain.add_effect(std::move(effect));
  const auto started_at = std::chrono::steady_clock::now();
  std::vector<float> out = testing::run_chain_offline(chain, signal, kRate);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_at;
  share = spent.count() * kRate / static_cast<double>(signal.size());
  return out;
}

bool server_ready(pa::AudioHost& pulse, std::string& why) {
  if (auto probe = pulse.devices(); !probe) {
    why = "no PulseAudio server reachable (" + probe.error().text() + ")";
    return false;
  }
  if (!find_audio_device(pulse, kMicSink, false) || !find_audio_device(pulse, kCableMonitor, true)) {
    why = "the server lacks the sinks of scripts/pulse-test-daemon";
    return false;
  }
  return true;
}

// The arpeggio's notes walk through Am, F, C, G and Am; the note held through the long pause is
// followed by the first tone of Am (A5, note 81): the song started again.
void expect_song_chords(const std::vector<float>& recording, const char* where) {
  SCOPED_TRACE(where);
  const std::vector<NoteRun> runs = note_runs(recording);
  std::string heard;
  for (const NoteRun& r : runs) heard += std::to_string(r.note) + "@" + std::to_string(r.begin * 1000 / kRate) + " ";
  const auto held = std::find_if(runs.begin(), runs.end(), [](const NoteRun& r) { return r.end - r.begin > kRate * 3 / 2; });
  ASSERT_NE(held, runs.end()) << heard;
  ASSERT_NE(held + 1, runs.end()) << heard;
  EXPECT_EQ((held + 1)->note, 81) << heard;
  // Up to that restart (what follows it, up to the end of the recording, is not judged).
  const std::vector<NoteRun> until_restart(runs.begin(), held + 2);
  EXPECT_TRUE(follows_chords(until_restart, {{9, 0, 4}, {5, 9, 0}, {0, 4, 7}, {7, 11, 2}, {9, 0, 4}})) << heard;
}

TEST(PulseSourcesTest, SongBurstsStepThroughTheFallbackChordsAndRestartAfterAPause) {
  const std::vector<float> signal =
      bursts_after({kRate / 2, kRate * 3 / 10, kRate * 3 / 10, kRate * 3 / 10, kRate * 3 / 10, 2 * kRate});
  double share = 0.0;
  expect_song_chords(offline_timed(source("song", Value::object()), signal, share), "offline");

  auto pulse = pa::make_pulse_audio_host();
  if (std::string why; !server_ready(*pulse, why)) GTEST_SKIP() << why;
  if (auto why = testing::live_check_skip("the song source", share)) GTEST_SKIP() << *why;
  testing::check_live_once_more([&] { return played_through(*pulse, source("song", Value::object()), signal); },
                       [](const std::vector<float>& live) { expect_song_chords(live, "live"); });
}

// A preset library root with one carrier, "three-tones": three one-second sections holding
// notes 60, 64 and 67 as sine tones, 16-bit mono at 48 kHz, registered from its manifest.
void register_three_tones() {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / ("kivo-sources-root-" + std::to_string(::getpid()));
  const fs::path carriers = root / "assets" / "carriers";
  fs::create_directories(carriers);
  std::string data;
  for (const int note : {60, 64, 67}) {
    const double hz = 440.0 * std::exp2((note - 69) / 12.0);
    for (std::size_t n = 0; n < kRate; ++n) {
      const auto v = static_cast<std::int16_t>(std::lround(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * n / kRate)));
      data.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
      data.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
    }
  }
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  const std::string fmt = u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(kRate) + u32(2 * kRate) +
                          std::string("\x02\x00\x10\x00", 4);
  const std::string body = "WAVEfmt " + fmt + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
  const std::string bytes = "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
  std::ofstream(carriers / "three.wav", std::ios::binary) << bytes;
  const Value manifest{{"schema", "kivo.carriers.v1"},
                       {"assets", Value::array({Value{{"id", "three-tones"},
                                                      {"file", "three.wav"},
                                                      {"sha256", base::sha256_hex(base::sha256(bytes))},
                                                      {"sample_rate", kRate},
                                                      {"sections", Value::array({Value::array({0, kRate}),
                                                                                 Value::array({kRate, 2 * kRate}),
                                                                                 Value::array({2 * kRate, 3 * kRate})})}}})}};
  std::ofstream(carriers / "manifest.json") << manifest.dump();
  const auto registered = dsp::register_carrier_manifest(root);
  ASSERT_TRUE(registered.has_value()) << registered.error().text();
  ASSERT_EQ(*registered, 1u);
}

// Sections follow each other by their length (64, 67, 60, ...); the burst after two seconds of
// silence cuts the third section short and starts the loop again at the chosen second one.
void expect_loop_restart(const std::vector<float>& recording, const char* where) {
  SCOPED_TRACE(where);
  const std::vector<NoteRun> runs = note_runs(recording);
  std::string heard;
  for (const NoteRun& r : runs) heard += std::to_string(r.note) + "@" + std::to_string(r.begin * 1000 / kRate) + " ";
  ASSERT_GE(runs.size(), 4u) << heard;
  EXPECT_EQ(runs[0].note, 64) << heard;
  EXPECT_EQ(runs[1].note, 67) << heard;
  EXPECT_EQ(runs[2].note, 60) << heard;
  // Cut short by the restart: shorter than a whole section (1 s) by five windows. Live, the burst
  // reaches the chain after the player's start and the server's path, which a loaded machine
  // stretches to about half a second.
  EXPECT_LT(runs[2].end - runs[2].begin, kRate * 9 / 10) << heard;
  EXPECT_EQ(runs[3].note, 64) << heard;
  EXPECT_GT(runs[3].end - runs[3].begin, kRate * 8 / 10) << heard;  // a whole section from its start
}

TEST(PulseSourcesTest, LoopPlayerRestartsAtTheChosenSectionAfterSilence) {
  register_three_tones();
  const Value params{{"asset", "three-tones"}, {"section", 1}};
  // The burst comes 2.3 s in, while the third section plays.
  const std::vector<float> signal = bursts_after({kRate * 23 / 10});
  double share = 0.0;
  expect_loop_restart(offline_timed(source("loop_player", params), signal, share), "offline");

  auto pulse = pa::make_pulse_audio_host();
  if (std::string why; !server_ready(*pulse, why)) GTEST_SKIP() << why;
  if (auto why = testing::live_check_skip("the loop player", share)) GTEST_SKIP() << *why;
  testing::check_live_once_more([&] { return played_through(*pulse, source("loop_player", params), signal); },
                       [](const std::vector<float>& live) { expect_loop_restart(live, "live"); });
}

}  // namespace
}  // namespace kivo::audio::pulse_sources_test
