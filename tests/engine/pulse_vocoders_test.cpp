// Both vocoders end to end on a real PulseAudio server (the private one scripts/pulse-test-daemon
// starts for CTest), with no carrier connected. A voiced 150 Hz pulse train is played into the
// null sink "Kivo Test Mic" twice; the live chain runs vocoder_v2 for the first phrase and
// cross_synth for the second (switched by their enabled flags during the pause between them), and
// the monitor of "Kivo Test Cable" is recorded. While the voice sounds the recording's fundamental
// is that of the built-in 110 Hz sawtooth and the pauses stay silent. The server's path latency
// moves between phrases by more than cross_synth's 512 samples, so the delay it adds over the
// vocoder is measured on the same effects run offline. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "support/callback_alloc_guard.h"
#include "support/offline_chain.h"
#include "support/live_retry.h"
#include "support/passthrough_driver.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::audio::pulse_vocoders_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kLeadIn = kRate / 2;
constexpr std::size_t kPhrase = 3 * kRate / 2;
constexpr std::size_t kPause = 3 * kRate / 2;
constexpr std::size_t kSecondStart = kLeadIn + kPhrase + kPause;
constexpr std::size_t kSignalFrames = kSecondStart + kPhrase + kRate / 2;
constexpr std::size_t kRecordFrames = kSignalFrames + 4 * kRate;
constexpr std::size_t kLatency = 512;  // cross_synth's dry path

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

// A 150 Hz pulse train through a gentle low-pass, as a glottal source: cosine harmonics up to
// 3900 Hz falling off as 1/k, about -17 dBFS RMS.
std::vector<float> pulse_phrase() {
  std::vector<float> out(kPhrase);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    double v = 0.0;
    for (int k = 1; k <= 26; ++k) v += std::cos(2.0 * std::numbers::pi * 150.0 * k * t) / k;
    out[n] = static_cast<float>(0.05 * v);
  }
  return out;
}

// Two phrases of the pulse train with the silences around them.
std::vector<float> two_phrases() {
  std::vector<float> out(kSignalFrames, 0.0f);
  const std::vector<float> phrase = pulse_phrase();
  std::copy(phrase.begin(), phrase.end(), out.begin() + kLeadIn);
  std::copy(phrase.begin(), phrase.end(), out.begin() + kSecondStart);
  return out;
}

// The period of x[begin, begin + window) as the lag (60..600 Hz) of the smallest normalised
// difference, refined by a parabola; in Hz.
double fundamental_hz(const std::vector<float>& x, std::size_t begin, std::size_t window) {
  const std::size_t min_lag = kRate / 600;
  const std::size_t max_lag = kRate / 60;
  std::vector<double> d(max_lag + 2, 0.0);
  for (std::size_t lag = min_lag - 1; lag <= max_lag + 1; ++lag) {
    double diff = 0.0;
    double energy = 0.0;
    for (std::size_t n = begin; n < begin + window; ++n) {
      const double e = static_cast<double>(x[n]) - x[n + lag];
      diff += e * e;
      energy += static_cast<double>(x[n]) * x[n] + static_cast<double>(x[n + lag]) * x[n + lag];
    }
    d[lag] = energy > 0.0 ? diff / energy : 1.0;
  }
  std::size_t best = min_lag;
  for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
    if (d[lag] < d[best]) best = lag;
  }
  const double a = d[best - 1];
  const double b = d[best];
  const double c = d[best + 1];
  const double denominator = a - 2.0 * b + c;
  const double shift = denominator > 0.0 ? 0.5 * (a - c) / denominator : 0.0;
  return kRate / (static_cast<double>(best) + shift);
}

// True when x[begin, end) holds a dropout: 32 or more samples in a row at digital silence (a block
// the server or a slow build did not deliver in time).
bool has_dropout(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  std::size_t run = 0;
  for (std::size_t n = begin; n < end; ++n) {
    run = std::fabs(x[n]) < 1e-6f ? run + 1 : 0;
    if (run >= 32) return true;
  }
  return false;
}

// The median fundamental over the windows of x[begin, end) without a dropout; 0 when fewer than
// five windows are clean.
double median_fundamental_hz(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  constexpr std::size_t kWindow = 2400;
  constexpr std::size_t kSpan = kWindow + kRate / 60 + 2;
  std::vector<double> found;
  for (std::size_t at = begin; at + kSpan <= end; at += kWindow) {
    if (!has_dropout(x, at, at + kSpan)) found.push_back(fundamental_hz(x, at, kWindow));
  }
  return found.size() < 5 ? 0.0 : testing::median(found);
}

// Where the 5 ms RMS envelope of x, read from `from` on, first reaches `level`: the start of that
// window, or none.
std::optional<std::size_t> onset(const std::vector<float>& x, std::size_t from, double level) {
  constexpr std::size_t kWindow = kRate / 200;
  for (std::size_t n = from; n + kWindow <= x.size(); n += 8) {
    double energy = 0.0;
    for (std::size_t k = n; k < n + kWindow; ++k) energy += static_cast<double>(x[k]) * x[k];
    if (std::sqrt(energy / kWindow) >= level) return n;
  }
  return std::nullopt;
}

double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  return testing::measure(x, begin, end - begin, kRate).rms;
}

std::unique_ptr<dsp::Effect> made(std::string_view id) {
  auto effect = dsp::create_v2_effect(id);
  EXPECT_NE(effect, nullptr) << id;
  return effect;
}

// The level that marks an onset: half the steady RMS of the effect's output.
constexpr double kOnsetShare = 0.5;

TEST(PulseVocodersTest, PulseTrainSoundsOnTheFallbackSawtoothAndPausesStaySilent) {
  auto pulse = pa::make_pulse_audio_host();
  if (auto probe = pulse->devices(); !probe) {
    GTEST_SKIP() << "no PulseAudio server reachable (" << probe.error().text() << ")";
  }
  auto mic = find_audio_device(*pulse, kMicSink, false);
  auto cable_monitor = find_audio_device(*pulse, kCableMonitor, true);
  if (!mic || !cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  // Offline: where each effect's output starts for one phrase after the lead-in.
  std::vector<float> phrase(kLeadIn, 0.0f);
  const std::vector<float> voiced = pulse_phrase();
  phrase.insert(phrase.end(), voiced.begin(), voiced.end());
  phrase.resize(phrase.size() + kRate / 2, 0.0f);
  std::optional<std::size_t> offline_onsets[2];
  double onset_levels[2] = {0.0, 0.0};
  double slowest_share = 0.0;  // of real time, the slower effect offline
  for (int which = 0; which < 2; ++which) {
    dsp::EffectChain chain;
    chain.add_effect(made(which == 0 ? "vocoder_v2" : "cross_synth"));
    const auto started_at = std::chrono::steady_clock::now();
    const std::vector<float> out = testing::run_chain_offline(chain, phrase, kRate);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_at;
    slowest_share = std::max(slowest_share, spent.count() * kRate / static_cast<double>(phrase.size()));
    onset_levels[which] = kOnsetShare * rms(out, kLeadIn + kRate / 2, kLeadIn + kPhrase);
    offline_onsets[which] = onset(out, 0, onset_levels[which]);
    ASSERT_TRUE(offline_onsets[which]) << which;
  }
  const auto offline_delay = static_cast<double>(*offline_onsets[1]) - static_cast<double>(*offline_onsets[0]);
  // cross_synth's dry path is exactly 512 samples late; its wet output rises earlier, as soon as a
  // frame holding the voice's onset has run (the bin gains apply to the whole frame), but never
  // before the vocoder's.
  EXPECT_GT(offline_delay, 0.0);
  EXPECT_LT(offline_delay, static_cast<double>(kLatency));

  if (auto why = testing::live_check_skip("the effects", slowest_share)) GTEST_SKIP() << *why;

  // One live run; what its recording misses goes to `misses`. A loaded server may drop a fragment
  // and move a phrase, so a run that misses is made once more before the test fails.
  const auto run_live = [&](std::vector<std::string>& misses) {
    auto vocoder = made("vocoder_v2");
    auto cross = made("cross_synth");
    ASSERT_TRUE(vocoder && cross);
    dsp::Effect* vocoder_node = vocoder.get();
    dsp::Effect* cross_node = cross.get();
    cross->set_enabled(false);
    dsp::EffectChain live;
    live.add_effect(std::move(vocoder));
    live.add_effect(std::move(cross));
    auto slot = std::make_shared<ChainSlot>(std::move(live));

    std::shared_ptr<pa::AudioHost> host = testing::guard_callbacks(*pulse);
    const std::uint64_t allocations_before = testing::callback_allocations();
    testing::PassthroughDriver driver({.input_device = kMicSource,
                                       .output_device = kCable,
                                       .noise_suppression = 0,
                                       .high_pass = 0,
                                       .monitor_opener = false},
                                      host, base::real_clock(), slot);
    auto started = driver.start();
    ASSERT_TRUE(started) << started.error().text();
    std::jthread loop([&driver](std::stop_token stop) { driver.run(stop); });

    auto recorder = testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
    ASSERT_TRUE(recorder) << recorder.error();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder->recorded_frames() < kRate / 10 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    auto player = testing::SignalPlayer::start(*mic, two_phrases());
    ASSERT_TRUE(player) << player.error();
    // Halfway through the pause (as the cable hears it) the first phrase has long left the chain:
    // switch effects. The player hands the sink its signal ahead of time, so the recording decides.
    deadline = std::chrono::steady_clock::now() + 15s;
    bool switched = false;
    while (!switched && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const std::vector<float> so_far = recorder->samples();
      const auto heard = onset(so_far, 0, onset_levels[0]);
      if (heard && so_far.size() > *heard + kPhrase + kPause / 2) {
        auto chain = slot->lock();
        vocoder_node->set_enabled(false);
        cross_node->set_enabled(true);
        switched = true;
      }
    }
    ASSERT_TRUE(switched) << "the first phrase did not reach the cable in time";
    while (!player->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(player->finished());
    std::this_thread::sleep_for(700ms);
    loop.request_stop();
    loop.join();
    recorder->stop();
    driver.stop();

    const std::vector<float> recording = recorder->samples();
    const auto first = onset(recording, 0, onset_levels[0]);
    if (!first) {
      misses.push_back(fmt::format("nothing audible reached the cable ({} frames)", recording.size()));
      return;
    }
    // The second phrase starts kSecondStart - kLeadIn after the first in the played signal.
    const std::size_t second_from = *first + kPhrase + kPause / 2;
    ASSERT_LT(second_from, recording.size());
    const auto second = onset(recording, second_from, onset_levels[1]);
    if (!second) {
      misses.push_back("the second phrase did not reach the cable");
      return;
    }
    // While the voice sounds (past the onsets' glides), the fundamental is the 110 Hz sawtooth's.
    for (const std::size_t start : {*first, *second}) {
      const std::size_t begin = start + kRate / 5;
      const std::size_t end = start + kPhrase - kRate / 5;
      if (end > recording.size()) {
        misses.push_back(fmt::format("the phrase at {} ends past the recording", start));
        continue;
      }
      const double fundamental = median_fundamental_hz(recording, begin, end);
      if (std::abs(fundamental - 110.0) > 2.0) {
        misses.push_back(fmt::format("the phrase at {} sounds at {} Hz, not 110 Hz", start, fundamental));
      }
      const double level = rms(recording, begin, end);
      if (!(level > 0.01)) misses.push_back(fmt::format("the phrase at {} is too quiet (rms {})", start, level));
    }
    // Silence stays silent: before the first phrase, in the pause and after the second phrase (a
    // third into each pause, past the tails, however far a loaded server let the path latency move).
    const std::size_t settle = kPause / 3;
    const std::size_t lead = std::min<std::size_t>(*first, kRate / 4);
    const auto silent = [&](std::string_view where, std::size_t from, std::size_t to) {
      const double level = rms(recording, from, to);
      if (!(level < 1e-3)) misses.push_back(fmt::format("{} is not silent (rms {})", where, level));
    };
    silent("the lead-in", *first - lead, *first - std::min<std::size_t>(*first, kRate / 20));
    silent("the pause", *first + kPhrase + settle, *second - kRate / 10);
    if (*second + kPhrase + settle + kRate / 10 <= recording.size()) {
      silent("the end", *second + kPhrase + settle, *second + kPhrase + settle + kRate / 10);
    }
    EXPECT_EQ(testing::callback_allocations(), allocations_before) << "a device callback allocated";
  };
  std::vector<std::string> misses;
  run_live(misses);
  if (::testing::Test::HasFatalFailure()) return;
  if (!misses.empty()) {
    std::string first;
    for (const std::string& miss : misses) first += "\n  " + miss;
    std::printf("[ RETRY    ] the first run's measurement missed; playing both phrases once more:%s\n", first.c_str());
    misses.clear();
    run_live(misses);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (const std::string& miss : misses) ADD_FAILURE() << miss;
}

}  // namespace
}  // namespace kivo::audio::pulse_vocoders_test
