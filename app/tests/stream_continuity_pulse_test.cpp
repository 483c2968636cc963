// The effects voice's stream across its changes, heard on the cable and on the headphones of the
// private PulseAudio server of scripts/pulse-test-daemon: a 440 Hz tone at 0.3 is played into
// "Kivo Test Mic" and "Kivo Test Cable" and "Kivo Test Headphones" are recorded from outside the
// session while the session starts, Hear Yourself opens, a preset is applied, the voice is paused
// and resumed, Hear Yourself is opened again and then asked for once more while it plays. Each
// voice is a plain gain, so every change must leave the tone whole on both outputs: period by
// period, no hole, no cut, no period off by more than 2 %, no click; and each change of level must
// reach the output within one block of the change, joined by a short crossfade. The microphone is
// recorded too: a hole the tone already had there (its player, on a busy machine, late to the
// server) is the microphone's, and what it brings to the outputs is not counted as the session's.
// Real time and real devices. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/control_context.h"
#include "app/live/voice_controls/passthrough_mode.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/monitor_transition.h"
#include "app/live/voice_session/realtime_counters.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/tests/control_test_support.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/effect_factory.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::stream_continuity_pulse_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kToneHz = 440.0;

constexpr double kPeak = 0.3;
constexpr std::size_t kBlock = kRate / 100;  // the live voice's 10 ms block

// The upward zero crossings of samples[from, end), linearly interpolated.
std::vector<double> upward_crossings(const std::vector<float>& samples, std::size_t from, std::size_t end) {
  std::vector<double> crossings;
  for (std::size_t i = from + 1; i < end; ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
    }
  }
  return crossings;
}

// Frames [begin, end) of a recording.
struct Frames {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Breaks {
  std::vector<std::string> session;     // what the session broke
  std::vector<std::string> microphone;  // what the microphone's own holes brought
};

// The first frame of samples[from, end) that is not silent; `end` when none is.
std::size_t first_sound(const std::vector<float>& samples, std::size_t from, std::size_t end) {
  while (from < end && std::fabs(samples[from]) < 1e-4f) ++from;
  return from;
}

// The holes of samples[from, end) after its first sound: runs of at least 8 samples below 1e-4 (a
// 440 Hz tone at 0.3 never rests that long), as frames; one that runs to the end ends at `end`.
std::vector<Frames> holes_in(const std::vector<float>& samples, std::size_t from, std::size_t end) {
  std::vector<Frames> holes;
  end = std::min(samples.size(), end);
  std::size_t quiet = 0;
  for (std::size_t i = first_sound(samples, from, end); i < end; ++i) {
    if (std::fabs(samples[i]) < 1e-4f) {
      ++quiet;
      continue;
    }
    if (quiet >= 8) holes.push_back(Frames{i - quiet, i});
    quiet = 0;
  }
  if (quiet >= 8) holes.push_back(Frames{end - quiet, end});
  return holes;
}

// Where the tone is broken within `samples[from, from + length)`, after its first sound there:
// its holes (`holes_in`), the upward zero crossings whose period is more than 2 % off the tone's,
// and the steps from one sample to the next that are steeper than the loudest tone heard there can
// make (a click: a level switched without a crossfade, a splice), as "<kind> at <ms>" texts.
// Within `unjoined`, a step is a change of level made without a crossfade and no break.
// Within `inherited`, a break is the microphone's: a hole it already had and the tone's steps and
// periods around it.
Breaks breaks_in(const std::vector<float>& samples, std::size_t from, std::size_t length,
                 std::optional<Frames> unjoined = std::nullopt, const std::vector<Frames>& inherited = {}) {
  Breaks breaks;
  const auto note = [&](double i, std::string text) {
    const bool microphone = std::ranges::any_of(inherited, [i](const Frames& f) {
      return i >= static_cast<double>(f.begin) && i < static_cast<double>(f.end);
    });
    (microphone ? breaks.microphone : breaks.session).push_back(std::move(text));
  };
  const std::size_t end = std::min(samples.size(), from + length);
  const std::size_t first = first_sound(samples, from, end);
  const auto ms = [&](double i) { return (i - static_cast<double>(from)) * 1000.0 / kRate; };
  const double period = kRate / kToneHz;
  const std::vector<double> crossings = upward_crossings(samples, first, end);
  float loudest = 0.0f;
  for (std::size_t i = first; i < end; ++i) loudest = std::max(loudest, std::fabs(samples[i]));
  for (const Frames& hole : holes_in(samples, from, end)) {
    const auto at = static_cast<double>(hole.begin);
    note(at, hole.end == end ? fmt::format("hole at {:.1f} ms to the end", ms(at))
                             : fmt::format("hole of {} samples at {:.1f} ms", hole.end - hole.begin, ms(at)));
  }
  const auto excused = [&](double i) {
    return unjoined && i >= static_cast<double>(unjoined->begin) && i < static_cast<double>(unjoined->end);
  };
  // The steepest step of a sine of that peak, with room for the level's own ramp.
  const double steepest = 1.15 * 2.0 * std::numbers::pi * kToneHz / kRate * loudest;
  for (std::size_t i = first + 1; i < end; ++i) {
    if (excused(static_cast<double>(i))) continue;
    if (std::fabs(samples[i] - samples[i - 1]) > steepest) {
      note(static_cast<double>(i),
           fmt::format("click of {:.3f} at {:.1f} ms", std::fabs(samples[i] - samples[i - 1]), ms(static_cast<double>(i))));
    }
  }
  for (std::size_t k = 1; k < crossings.size(); ++k) {
    if (excused(crossings[k]) && excused(crossings[k - 1])) continue;
    if (std::fabs(crossings[k] - crossings[k - 1] - period) > 0.02 * period) {
      note(crossings[k], fmt::format("period of {:.1f} samples at {:.1f} ms", crossings[k] - crossings[k - 1], ms(crossings[k])));
    }
  }
  return breaks;
}

// The peak of each whole period in samples[from, end), with the frame where the period begins.
struct PeriodPeak {
  std::size_t at = 0;
  float peak = 0.0f;
};
std::vector<PeriodPeak> period_peaks(const std::vector<float>& samples, std::size_t from, std::size_t end) {
  std::vector<PeriodPeak> peaks;
  std::optional<std::size_t> begin;
  float peak = 0.0f;
  for (std::size_t i = from + 1; i < end; ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      if (begin) peaks.push_back({*begin, peak});
      begin = i;
      peak = 0.0f;
    }
    peak = std::max(peak, std::fabs(samples[i]));
  }
  return peaks;
}

// Where the output left the level `before` and where it reached `after` (both within 3 %), as
// frames of `samples`; none when the level does not settle at `after`.
struct LevelChange {
  std::size_t left = 0;
  std::size_t reached = 0;
};
std::optional<LevelChange> level_change(const std::vector<float>& samples, std::size_t from, std::size_t end,
                                        float before, float after) {
  const std::vector<PeriodPeak> peaks = period_peaks(samples, from, end);
  const auto near = [](float peak, float level) { return std::fabs(peak - level) <= 0.03f * level; };
  std::size_t settled = peaks.size();
  while (settled > 0 && near(peaks[settled - 1].peak, after)) --settled;
  if (settled == peaks.size() || settled == 0) return std::nullopt;
  std::size_t left = settled;
  while (left > 0 && !near(peaks[left - 1].peak, before)) --left;
  return LevelChange{left < peaks.size() ? peaks[left].at : peaks.front().at, peaks[settled].at};
}

// A count since `then`: a count taken back to 0 meanwhile, as a segment of the session's figures
// ends, counts from there.
std::uint64_t counted_since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : now; }

// One output's part of EngineFigures.
struct OutputFigures {
  std::uint64_t underruns = 0;
  std::uint64_t starved = 0;
  std::uint64_t empty = 0;
  std::uint64_t server_underflows = 0;

  std::string since(const OutputFigures& before) const {
    return fmt::format("{} underruns, {} frames starved, {} played empty, {} server underflows",
                       counted_since(underruns, before.underruns), counted_since(starved, before.starved),
                       counted_since(empty, before.empty),
                       counted_since(server_underflows, before.server_underflows));
  }
};

// What the engine counted of its own outputs and loop, read without taking the counters back to 0:
// beside a break, whether the session starved its outputs (its underruns and starved frames), its
// loop came late (its longest gap between two passes) or neither did (the break came after the
// session's outputs: the server's or the machine's). An output counts as starved only the frames
// the loop had already taken from the capture: a loop late before it reads them (or a capture
// late to deliver them) empties the outputs with no frame starved, and the frames each output
// played with its queue empty, counted beside them, tell that hole (as the sound server's notices
// that it played silence for a stream tell one it made itself).
struct EngineFigures {
  OutputFigures cable;
  OutputFigures headphones;
  std::uint64_t stalls = 0;
  std::uint64_t longest_loop_gap_us = 0;
  std::uint64_t lock_waits = 0;
  std::uint64_t longest_lock_wait_us = 0;

  static EngineFigures read(const LiveVoice& live) {
    const SessionPlaybackCounters& playback = *live.state().session_playback_counters;
    const RealtimeCounters& loop = realtime_counters();
    return {{playback.primary_underruns.load(), playback.primary_starved_frames.load(),
             playback.primary_empty_frames.load(), playback.primary_server_underflows.load()},
            {playback.monitor_underruns.load(), playback.monitor_starved_frames.load(),
             playback.monitor_empty_frames.load(), playback.monitor_server_underflows.load()},
            loop.stalls.load(),
            loop.longest_loop_gap_us.load(),
            loop.lock_waits.load(),
            loop.longest_lock_wait_us.load()};
  }
  // The counts since `before` and the longest waits so far.
  std::string since(const EngineFigures& before) const {
    return fmt::format("the engine counted: cable {}; headphones {}; {} loop stalls, its longest loop gap {} us; "
                       "{} chain lock waits, the longest {} us",
                       cable.since(before.cable), headphones.since(before.headphones),
                       counted_since(stalls, before.stalls), longest_loop_gap_us,
                       counted_since(lock_waits, before.lock_waits), longest_lock_wait_us);
  }
};

dsp::EffectChain gain_chain(double gain_db) {
  dsp::EffectChain chain;
  auto gain = dsp::create_effect("gain");
  EXPECT_TRUE(gain->set_params(base::json::Value{{"gain_db", gain_db}}));
  chain.add_effect(std::move(gain));
  chain.prepare(kRate);
  return chain;
}

// One output recorded from outside the session.
struct Listener {
  const char* name;
  audio::testing::SignalRecorder recorder;
  bool playing = false;  // the tone is expected on it
  float level = 0.0f;    // the settled peak after the last change
};

class StreamContinuityPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no sound server reachable";
    auto mic = audio::find_audio_device(*pulse_, "Kivo Test Mic", false);
    auto cable = audio::find_audio_device(*pulse_, "Monitor of Kivo Test Cable", true);
    auto headphones = audio::find_audio_device(*pulse_, "Monitor of Kivo Test Headphones", true);
    auto mic_heard = audio::find_audio_device(*pulse_, "Monitor of Kivo Test Mic", true);
    if (!mic || !cable || !headphones || !mic_heard) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    live_ = std::make_shared<LiveVoice>(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(),
                                        PipelineSettings::create());
    *hold(live_->state().routing->audio_host) = std::shared_ptr<pa::AudioHost>(std::move(pulse_));
    {
      auto settings = hold(live_->state().pipeline->voice_pipeline_settings);
      settings->input_device = "Monitor of Kivo Test Mic";
      settings->output_device = "Kivo Test Cable";
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
    live_->state().live_parameters->set(&LiveParameters::high_pass, false);
    *live_->state().live_effect_chain->lock() = gain_chain(-6.0);
    live_->state().dsp_effects_enabled->store(true);
    live_->state().passthrough_active->store(false);
    // The player keeps a deep queue: a hole in the tone before the microphone would be read as
    // the session's.
    auto player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(kToneHz, kPeak, 90 * kRate, kRate),
                                                      audio::testing::PlayerQueue::kDeep);
    ASSERT_TRUE(player) << player.error();
    player_.emplace(std::move(*player));
    auto microphone = audio::testing::SignalRecorder::start(*mic_heard, 90 * kRate);
    ASSERT_TRUE(microphone) << microphone.error();
    microphone_.emplace(std::move(*microphone));
    for (auto& [name, device] : {std::pair{"cable", &*cable}, std::pair{"headphones", &*headphones}}) {
      auto recorder = audio::testing::SignalRecorder::start(*device, 90 * kRate);
      ASSERT_TRUE(recorder) << recorder.error();
      listeners_.push_back(Listener{name, std::move(*recorder)});
    }
  }

  void TearDown() override {
    if (live_) stop_voice_conversion(*live_, {});
    EXPECT_TRUE(testing::session_helpers_ended());
    listeners_.clear();
    microphone_.reset();
    player_.reset();
  }

  std::unique_ptr<pa::AudioHost> pulse_;
  std::shared_ptr<LiveVoice> live_;
  DeviceCatalogue devices_{base::real_clock()};
  control_testing::TempDataFolder folder_;
  std::optional<audio::testing::SignalPlayer> player_;
  std::optional<audio::testing::SignalRecorder> microphone_;  // what the session captures
  std::vector<Listener> listeners_;
};

TEST_F(StreamContinuityPulseTest, EveryChangeLeavesTheToneWholeAndReachesTheOutputsWithinABlock) {
  const ControlContext control{&base::real_clock(), live_, folder_.paths(), {}, nullptr};
  const auto hear_yourself = [&](bool on) {
    auto changed = transition_monitor_route(devices_, *live_, base::real_clock(), control.paths, control.events,
                                            MonitorDeviceChoice{"Kivo Test Headphones", std::nullopt, on});
    ASSERT_TRUE(changed) << changed.error();
  };
  const struct {
    const char* name;
    std::function<void()> change;
    bool cable;       // the cable plays the tone after the change
    bool headphones;  // the headphones do
    bool new_level;   // the change gives the voice another level
    bool joined;      // ... through a crossfade
  } steps[] = {
      {"start",
       [&] {
         auto started = start_audio_engine_thread(*live_, base::real_clock(), {});
         ASSERT_TRUE(started) << started.error();
       },
       true, false, false, true},
      {"hear yourself on", [&] { hear_yourself(true); }, true, true, false, true},
      // A new chain takes over between two blocks.
      {"preset", [&] { *live_->state().live_effect_chain->lock() = gain_chain(-12.0); }, true, true, true, false},
      // A preset switch, as the voice commands publish one, hands the old chain's output over to
      // the new one's within a block.
      {"preset switch", [&] { apply_preset_to_daze_graph(*live_, gain_chain(-3.0), true); }, true, true, true,
       true},
      {"pause", [&] { ASSERT_TRUE(apply_passthrough_mode(control, PassthroughMode::kOn)); }, true, true, true, true},
      {"resume", [&] { ASSERT_TRUE(apply_passthrough_mode(control, PassthroughMode::kOff)); }, true, true, true, true},
      {"hear yourself off", [&] { hear_yourself(false); }, true, false, false, true},
      {"hear yourself on again", [&] { hear_yourself(true); }, true, true, false, true},
      // Asked for once more onto the headphones it already plays on (as a session started with
      // Hear Yourself on is asked again): the stream playing there goes on.
      {"hear yourself on while on", [&] { hear_yourself(true); }, true, true, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::size_t> from;
    for (const Listener& listener : listeners_) from.push_back(listener.recorder.recorded_frames());
    const std::size_t microphone_from = microphone_->recorded_frames();
    const EngineFigures figures_before = EngineFigures::read(*live_);
    const auto changed_at = std::chrono::steady_clock::now();
    step.change();
    if (::testing::Test::HasFatalFailure()) return;
    // How long the change itself took on this thread: on a busy machine the thread that asks for it
    // can be held up before the change is made.
    const double change_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed_at).count();
    // A monitor records only while its sink plays, and reaches the change a little after it
    // happened: what it recorded from the moment of the change on, at least a second and at most
    // one and a half, holds the change and what follows it.
    std::this_thread::sleep_for(3000ms);
    // The microphone's holes from a little before the change on (what it captured last reaches the
    // outputs after the change), as instants.
    struct Span {
      audio::testing::Nanoseconds begin = 0;
      audio::testing::Nanoseconds end = 0;
    };
    std::vector<Span> microphone_holes;
    {
      const std::vector<float> captured = microphone_->samples();
      const std::size_t before = std::min<std::size_t>(microphone_from, kRate / 4);
      for (const Frames& hole : holes_in(captured, microphone_from - before, captured.size())) {
        const auto begin = microphone_->instant_of(hole.begin);
        const auto end = microphone_->instant_of(hole.end);
        if (begin && end) microphone_holes.push_back({*begin, *end});
      }
    }
    for (std::size_t k = 0; k < listeners_.size(); ++k) {
      Listener& listener = listeners_[k];
      SCOPED_TRACE(listener.name);
      const bool playing = k == 0 ? step.cable : step.headphones;
      const std::vector<float> samples = listener.recorder.samples();
      if (!playing) {
        listener.playing = false;
        continue;
      }
      ASSERT_GE(samples.size(), from[k] + kRate) << "the output was not recorded for a second";
      const std::size_t length = std::min<std::size_t>(samples.size() - from[k], 3 * kRate / 2);
      const std::size_t end = from[k] + length;
      // The tone is there at all: a second that is all silence breaks nothing.
      const auto heard = audio::testing::measure_whole_cycles(samples, end - kRate / 2, kRate / 2, kRate);
      EXPECT_NEAR(heard.frequency_hz, kToneHz, 2.0);
      float settled = 0.0f;
      for (const PeriodPeak& p : period_peaks(samples, end - kRate / 2, end)) settled = std::max(settled, p.peak);
      std::optional<Frames> unjoined;
      if (step.new_level && listener.playing) {
        const auto change = level_change(samples, from[k], end, listener.level, settled);
        ASSERT_TRUE(change) << fmt::format("the level did not move from {:.3f} to {:.3f}", listener.level, settled);
        const auto left = listener.recorder.instant_of(change->left);
        ASSERT_TRUE(left);
        const double after_ms =
            static_cast<double>(*left - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            changed_at.time_since_epoch()).count()) / 1e6;
        const double ramp_ms = static_cast<double>(change->reached - change->left) * 1000.0 / kRate;
        // The block in flight, then what the output holds: at most its 30 ms fill ceiling and
        // the server's 20 ms. The old sound does not play on after that.
        EXPECT_LE(after_ms, 60.0) << fmt::format("the old level played on (the change took {:.1f} ms); ", change_ms)
                                  << EngineFigures::read(*live_).since(figures_before);
        // One block of crossfade, read to a period on either side.
        EXPECT_LE(ramp_ms, 10.0 + 2 * 1000.0 / kToneHz) << "the change took more than a block";
        // The period in which the level steps may still read as the old level's.
        if (!step.joined) unjoined = Frames{change->left - 2 * kRate / 440, change->reached + kBlock};
        fmt::print("{} on the {}: {:.3f} -> {:.3f}, left the old level {:.1f} ms after the change ({:.1f} ms to make), "
                   "ramp {:.1f} ms\n",
                   step.name, listener.name, listener.level, settled, after_ms, change_ms, ramp_ms);
      }
      // A hole of the microphone reaches an output within the session's latency (at most 250 ms
      // here); what the output breaks from its start until then, and a few periods after, is the
      // microphone's.
      std::vector<Frames> inherited;
      if (const auto origin = listener.recorder.instant_of(from[k])) {
        const auto frame_at = [&](audio::testing::Nanoseconds t) {
          const double frame = static_cast<double>(from[k]) + static_cast<double>(t - *origin) * kRate / 1e9;
          return static_cast<std::size_t>(std::max(0.0, frame));
        };
        for (const Span& hole : microphone_holes) {
          inherited.push_back(Frames{frame_at(hole.begin), frame_at(hole.end) + kRate / 4 + 4 * kRate / 440});
        }
      }
      const Breaks breaks = breaks_in(samples, from[k], length, unjoined, inherited);
      if (!breaks.microphone.empty()) fmt::print("{} on the {}: the microphone's {}\n", step.name, listener.name, breaks.microphone);
      EXPECT_EQ(breaks.session, std::vector<std::string>{}) << EngineFigures::read(*live_).since(figures_before);
      listener.playing = true;
      listener.level = settled;
    }
  }
}

}  // namespace
}  // namespace kivo::app::stream_continuity_pulse_test
