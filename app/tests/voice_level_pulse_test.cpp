// The level of the effects voice on the cable of the private sound server (scripts/pulse-test-daemon),
// with the session driven through the application's dispatcher as the window drives it: a signal
// is played into "Kivo Test Mic" and "Kivo Test Cable" is recorded from outside the session. Each
// change of the chain (the session's start, a preset applied, Pause then Resume) reaches the level
// the voice settles on at once, for a steady tone and for syllables, and for syllables with the
// noise suppression on, and under presets of the pitch family on a steady tone; the suppression
// keeps white noise and a hum down under every factory preset while spoken sentences keep their
// level; a settings save that turns a layer off is heard on the cable and read back.
// Real time and real devices, run alone. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/base/commands/command_table.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/realtime_counters.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/shell/application/application_commands.h"
#include "app/soundboard/soundboard_library/decoded_sound_cache.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/session_playback_counters.h"
#include "app/voice_setup/session_events/session_events.h"
#include "app/voice_setup/app_state/app_clock.h"
#include "app/tests/command_test_support.h"
#include "app/tests/control_test_support.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-beatrice/voice.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "platform/shell.h"
#include "kivo-audio/beatrice_fast_voice.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::voice_level_pulse_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using base::json::Value;
using control_testing::TempDataFolder;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kMs = kRate / 1000;
constexpr std::size_t kWindow = 50 * kMs;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";

double db(double linear) { return 20.0 * std::log10(std::max(linear, 1e-10)); }

float peak_of(const std::vector<float>& samples, std::size_t from, std::size_t length) {
  float top = 0.0f;
  for (std::size_t n = from; n < std::min(from + length, samples.size()); ++n) top = std::max(top, std::fabs(samples[n]));
  return top;
}

double rms_of(const std::vector<float>& samples, std::size_t from, std::size_t length) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t n = from; n < std::min(from + length, samples.size()); ++n, ++count) {
    sum += static_cast<double>(samples[n]) * samples[n];
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// A steady 440 Hz tone of peak 0.3.
std::vector<float> tone(std::size_t frames) { return audio::testing::sine(440.0, 0.3f, frames, kRate); }

// Syllables of testing::voiced_syllables: 200 ms of a voiced sound, then 120 ms of silence; `rms`
// is the sound's RMS inside a syllable.
constexpr std::size_t kSyllable = 320 * kMs;
std::vector<float> syllables(std::size_t frames, double rms) {
  return testing::voiced_syllables(static_cast<double>(frames) / kRate, rms);
}

// Seeded white noise of RMS `rms`.
std::vector<float> white_noise(std::size_t frames, double rms) {
  std::mt19937 generator(7);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(rms));
  std::vector<float> samples(frames);
  for (float& sample : samples) sample = std::clamp(noise(generator), -1.0f, 1.0f);
  return samples;
}

// A steady mains hum of RMS `rms`: 50 Hz and its harmonics up to 1 kHz, the k-th at 1/k of the first.
std::vector<float> hum(std::size_t frames, double rms) {
  constexpr int kHarmonics = 20;
  double power = 0.0;
  for (int k = 1; k <= kHarmonics; ++k) power += 0.5 / (k * k);
  const double scale = rms / std::sqrt(power);
  std::vector<float> samples(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    double sound = 0.0;
    for (int k = 1; k <= kHarmonics; ++k) sound += std::sin(2.0 * std::numbers::pi * 50.0 * k * n / kRate) / k;
    samples[n] = static_cast<float>(scale * sound);
  }
  return samples;
}

// Speech, as the noise suppression must keep it: the three sentences of
// tests/fixtures/spoken_sentences.flac (scripts/make-speech-fixture), 7.6 s with their pauses,
// padded with silence to whole 10 ms frames. Its active frames are the 10 ms frames whose RMS lies
// within 30 dB of the loudest one's (78 % of them: the words, not the pauses and the faint ends of
// words), and it is scaled so that they are at `rms` together.
constexpr std::size_t kSpeechFrame = 10 * kMs;
struct Speech {
  std::vector<float> samples;  // one reading, 48 kHz mono
  std::vector<bool> active;    // per 10 ms frame
};
Speech spoken_sentences(double rms) {
  DecodedSoundCache cache;
  auto sound = load_sound_cached(KIVO_SPOKEN_SENTENCES, cache);
  EXPECT_TRUE(sound.has_value()) << sound.error().message;
  if (!sound || sound->sample_rate != kRate || sound->channels != 1) return {};
  Speech speech{.samples = *sound->samples, .active = {}};
  speech.samples.resize((speech.samples.size() + kSpeechFrame - 1) / kSpeechFrame * kSpeechFrame, 0.0f);
  const std::size_t frames = speech.samples.size() / kSpeechFrame;
  std::vector<double> frame_rms(frames);
  for (std::size_t f = 0; f < frames; ++f) frame_rms[f] = rms_of(speech.samples, f * kSpeechFrame, kSpeechFrame);
  const double loudest = *std::max_element(frame_rms.begin(), frame_rms.end());
  double power = 0.0;
  std::size_t count = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    speech.active.push_back(db(frame_rms[f]) > db(loudest) - 30.0);
    if (!speech.active.back()) continue;
    power += frame_rms[f] * frame_rms[f];
    ++count;
  }
  const float gain = static_cast<float>(rms / std::sqrt(power / static_cast<double>(count)));
  for (float& sample : speech.samples) sample *= gain;
  return speech;
}

// `readings` readings of `speech` one after another.
std::vector<float> read_aloud(const Speech& speech, std::size_t readings) {
  std::vector<float> samples;
  for (std::size_t r = 0; r < readings; ++r) samples.insert(samples.end(), speech.samples.begin(), speech.samples.end());
  return samples;
}

// Pearson's correlation of two envelopes of the same length.
double correlation(std::vector<double> x, std::vector<double> y) {
  const auto centre = [](std::vector<double>& envelope) {
    double mean = 0.0;
    for (const double e : envelope) mean += e;
    mean /= static_cast<double>(envelope.size());
    double power = 0.0;
    for (double& e : envelope) {
      e -= mean;
      power += e * e;
    }
    return std::sqrt(power);
  };
  const double norm = centre(x) * centre(y);
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * y[i];
  return norm > 0.0 ? sum / norm : 0.0;
}

// What the cable carried of repeated readings of `speech` over one reading's length from `from`,
// lined up with the dry reading where their 1 ms RMS envelopes correlate best (the shift, in 1 ms
// steps around the reading, between the two): the level of the speech's active frames in dBFS,
// over the whole reading and over each second of it as the cable carried it, and the correlation
// of the two 10 ms envelopes so lined up (whether the cable carried the speech whole: a gap or a
// burst in it takes the correlation down).
struct HeardSpeech {
  double level_db = -200.0;
  std::vector<double> second_db;
  double correlation = 0.0;
  std::size_t shift_ms = 0;
};
HeardSpeech heard_speech(const std::vector<float>& samples, std::size_t from, const Speech& speech) {
  const std::size_t length = speech.samples.size();
  if (speech.active.empty() || samples.size() < from + length) return {};
  // The cable's sample `from + q` carries the dry reading's sample (q - shift) mod length.
  const std::size_t ms = length / kMs;
  std::vector<double> dry(ms), wet(ms);
  for (std::size_t i = 0; i < ms; ++i) {
    dry[i] = rms_of(speech.samples, i * kMs, kMs);
    wet[i] = rms_of(samples, from + i * kMs, kMs);
  }
  HeardSpeech heard;
  double best = -1.0;
  for (std::size_t shift = 0; shift < ms; ++shift) {
    double sum = 0.0;
    for (std::size_t i = 0; i < ms; ++i) sum += wet[i] * dry[(i + ms - shift) % ms];
    if (sum <= best) continue;
    best = sum;
    heard.shift_ms = shift;
  }
  const std::size_t shift = heard.shift_ms * kMs;
  const std::size_t frames = length / kSpeechFrame;
  std::vector<double> dry_frames(frames), wet_frames(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    double power = 0.0;
    for (std::size_t n = 0; n < kSpeechFrame; ++n) {
      const float sample = speech.samples[(j * kSpeechFrame + n + length - shift) % length];
      power += static_cast<double>(sample) * sample;
    }
    dry_frames[j] = std::sqrt(power / kSpeechFrame);
    wet_frames[j] = rms_of(samples, from + j * kSpeechFrame, kSpeechFrame);
  }
  heard.correlation = correlation(dry_frames, wet_frames);
  const std::size_t seconds = length / kRate;
  std::vector<double> power(seconds + 1);
  std::vector<std::size_t> count(seconds + 1);
  for (std::size_t f = 0; f < speech.active.size(); ++f) {
    if (!speech.active[f]) continue;
    const std::size_t at = (f * kSpeechFrame + shift) % length;
    double frame_power = 0.0;
    for (std::size_t n = 0; n < kSpeechFrame; ++n) {
      const float sample = samples[from + (at + n) % length];
      frame_power += static_cast<double>(sample) * sample;
    }
    // The last part second counts with the one before it.
    const std::size_t second = std::min(at / kRate, seconds - 1);
    power[second] += frame_power;
    count[second] += kSpeechFrame;
    power[seconds] += frame_power;
    count[seconds] += kSpeechFrame;
  }
  for (std::size_t second = 0; second <= seconds; ++second) {
    const double level = count[second] == 0 ? -200.0 : db(std::sqrt(power[second] / static_cast<double>(count[second])));
    if (second < seconds) {
      heard.second_db.push_back(level);
    } else {
      heard.level_db = level;
    }
  }
  return heard;
}

// A first-generation preset file (the effects list a version-1 document keeps) with `effects`.
std::string first_generation_preset(std::string_view id, std::string_view name, std::string_view effects) {
  auto legacy = dsp::LegacyVoicePreset::deserialize(fmt::format(R"({{"name":"{}","icon":"x","effects":{}}})", name, effects));
  EXPECT_TRUE(legacy.has_value());
  if (!legacy) return {};
  auto document = dsp::import_legacy_voice_preset(*legacy, id, "1.0.0");
  EXPECT_TRUE(document.has_value());
  if (!document) return {};
  EXPECT_TRUE(finalize_user_preset_document(*document).has_value());
  return document->serialize(base::json::Layout::kPretty);
}

constexpr char kLevelEffects[] = R"([{"type":"gain","enabled":true,"params":{"gain_db":0.0}}])";
constexpr char kOctaveUpEffects[] = R"([{"type":"pitch_shift","enabled":true,"params":{"semitones":12.0}}])";
constexpr char kPitchUpEffects[] = R"([{"type":"pitch_shift","enabled":true,"params":{"semitones":4.0}}])";

class VoiceLevelPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
    auto cable = audio::find_audio_device(*pulse_, kCableMonitor, true);
    if (!mic || !cable) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    mic_.emplace(std::move(*mic));
    cable_.emplace(std::move(*cable));
    ::setenv("KIVORVC_PRESETS_DIR", (fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets").c_str(), 1);
    paths_ = std::make_shared<platform::Paths>(folder_.paths());
    auto dirs = resolve_dsp_preset_dirs(*paths_);
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
    testing::write_file(dirs_.user_dir / "level-a.json", first_generation_preset("level-a", "Level A", kLevelEffects));
    testing::write_file(dirs_.user_dir / "level-b.json", first_generation_preset("level-b", "Level B", kLevelEffects));
    testing::write_file(dirs_.user_dir / "octave-up.json",
                        first_generation_preset("octave-up", "Octave Up", kOctaveUpEffects));
    testing::write_file(dirs_.user_dir / "pitch-up.json", first_generation_preset("pitch-up", "Pitch Up", kPitchUpEffects));
    {
      auto settings = hold(live_->state().pipeline->voice_pipeline_settings);
      settings->input_device = kMicSource;
      settings->output_device = kCable;
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
      settings->rvc_enabled = false;
      settings->dsp_enabled = false;
    }
    live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
    // A launch that deferred its audio: the first preset applied starts the session.
    live_->state().audio_start_deferred.store(true);
    states_.add(typeid(base::Clock), "Clock", clock_state(base::real_clock()));
    states_.add(typeid(LiveParameterSlot), "LiveParameterSlot", live_->state().live_parameters);
    states_.add(typeid(LiveVoice), "LiveVoice", live_);
    states_.add(typeid(platform::Paths), "Paths", paths_);
    states_.add(typeid(SessionEventSink), "SessionEventSink",
                std::make_shared<SessionEventSink>(SessionEventSink{[](std::string, Value) {}}));
    context_.states = &states_;
    auto recorder = audio::testing::SignalRecorder::start(*cable_, 180 * kRate);
    ASSERT_TRUE(recorder) << recorder.error();
    recorder_.emplace(std::move(*recorder));
  }

  void TearDown() override {
    stop_voice_conversion(*live_, {});
    EXPECT_TRUE(testing::session_helpers_ended());
    live_->state().fast_voice_active->store(false);
    live_->state().fast_voice_slot->lock()->reset();
    live_->state().ai_processing_enabled->store(false);
    recorder_.reset();
    player_.reset();
  }

  void play(std::vector<float> signal) {
    player_.reset();
    auto player = audio::testing::SignalPlayer::start(*mic_, std::move(signal));
    ASSERT_TRUE(player) << player.error();
    player_.emplace(std::move(*player));
  }

  // One call through the dispatcher, as the window makes it; the answer's JSON, or the failure.
  std::string call(std::string name, Value payload = Value::object()) {
    testing::AnswerSlot slot;
    EXPECT_TRUE(commands::invoke_handler(registry_, context_, testing::invocation(name, std::move(payload), slot)));
    const auto answer = slot.wait();
    EXPECT_TRUE(answer.has_value()) << name;
    if (!answer) return {};
    EXPECT_TRUE(answer->ok) << name << ": " << answer->json;
    return answer->json;
  }
  void apply(std::string_view id) { call("apply_dsp_preset", Value{{"id", std::string(id)}}); }

  // Starts the session by applying `id` (the launch deferred its audio) and waits until the cable
  // has carried sound for `settle`; the frame the cable's sound starts at.
  std::size_t start_with(std::string_view id, std::chrono::milliseconds settle) {
    const std::size_t at = now();
    apply(id);
    EXPECT_TRUE(live_->state().audio_running->load());
    return wait_for_sound(at, settle);
  }

  // Waits until the cable carries sound after frame `at` and then `settle` more; the frame the
  // sound starts at (`at` when none came). Reads only what came since it last looked.
  std::size_t wait_for_sound(std::size_t at, std::chrono::milliseconds settle) {
    std::optional<std::size_t> sound;
    std::size_t looked = at;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(25ms);
      if (!sound) {
        const std::vector<float> fresh = recorder_->samples_from(looked);
        for (std::size_t n = 0; n < fresh.size() && !sound; ++n) {
          if (std::fabs(fresh[n]) > 0.01f) sound = looked + n;
        }
        looked += fresh.size();
      }
      if (sound && now() >= *sound + settle.count() * kMs) break;
    }
    EXPECT_TRUE(sound.has_value()) << "the session's sound does not reach the cable";
    return sound.value_or(at);
  }

  // Starts the session with the preset chosen, as the window's `start_audio_passthrough` does, and waits as
  // `start_with` does; the frame the cable's sound starts at.
  std::size_t start_with_command(std::chrono::milliseconds settle) {
    const std::size_t at = now();
    const auto started = start_audio_passthrough(*live_, base::real_clock(), {}, paths_.get());
    EXPECT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(live_->state().audio_running->load());
    return wait_for_sound(at, settle);
  }

  // Stops the session and leaves the next apply to start it again.
  void stop() {
    stop_voice_conversion(*live_, {});
    live_->state().audio_start_deferred.store(true);
    live_->state().passthrough_active->store(true);
    live_->state().dsp_effects_enabled->store(false);
  }

  // The recording so far.
  std::vector<float> heard() const { return recorder_->samples(); }
  std::size_t now() const { return recorder_->recorded_frames(); }

  std::shared_ptr<LiveVoice> live_ = std::make_shared<LiveVoice>(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  TempDataFolder folder_;
  std::shared_ptr<platform::Paths> paths_;
  DspPresetDirs dirs_;
  platform::shell::StateRegistry states_;
  commands::CommandRegistry registry_ = application_commands();
  commands::CommandContext context_;
  std::unique_ptr<pa::AudioHost> pulse_;
  std::optional<pa::AudioDevice> mic_;
  std::optional<pa::AudioDevice> cable_;
  std::optional<audio::testing::SignalPlayer> player_;
  std::optional<audio::testing::SignalRecorder> recorder_;
};

// The peaks of the 50 ms windows from `from`, `count` of them.
std::vector<float> window_peaks(const std::vector<float>& samples, std::size_t from, std::size_t count);

// What the session counted of its cable output and its loop, read without taking the counters back
// to 0: beside a hole, whether the session starved the cable (its underruns, the frames the cable
// played with its queue empty), the server played silence for the stream, or the loop came late.
struct CableFigures {
  std::uint64_t underruns = 0;
  std::uint64_t empty_frames = 0;
  std::uint64_t server_underflows = 0;
  std::uint64_t stalls = 0;

  // What a count rose by since `then`; a count taken back to 0 meanwhile counts from there.
  static std::uint64_t counted(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : now; }

  static CableFigures read(const LiveVoice& live) {
    const SessionPlaybackCounters& playback = *live.state().session_playback_counters;
    return {playback.primary_underruns.load(), playback.primary_empty_frames.load(),
            playback.primary_server_underflows.load(), realtime_counters().stalls.load()};
  }
  // Whether the session starved the cable, the server played silence for it or the loop came late
  // since `before`.
  bool disturbed_since(const CableFigures& before) const {
    return counted(underruns, before.underruns) != 0 || counted(empty_frames, before.empty_frames) != 0 ||
           counted(server_underflows, before.server_underflows) != 0 || counted(stalls, before.stalls) != 0;
  }
  // Whether the session dropped out since `before`, for a change that `starts` the session or
  // not: a start always counts the empty queue its new streams begin with, one or two of the
  // server's periods (of 240 or 256 frames), and nothing else.
  bool dropped_out_since(const CableFigures& before, bool starts) const {
    if (!starts) return disturbed_since(before);
    CableFigures opening = before;
    opening.empty_frames = empty_frames;
    const std::uint64_t empty = counted(empty_frames, before.empty_frames);
    return disturbed_since(opening) || empty > 512 || (empty % 240 != 0 && empty % 256 != 0);
  }
  // The counts since `before` (a count taken back to 0 meanwhile counts from there).
  std::string since(const CableFigures& before) const {
    return fmt::format("the session counted {} cable underruns, {} frames played empty, {} server underflows, {} loop stalls",
                       counted(underruns, before.underruns), counted(empty_frames, before.empty_frames),
                       counted(server_underflows, before.server_underflows), counted(stalls, before.stalls));
  }
};

// How a cold chain answers the tone entering from silence, run off line in 10 ms blocks as the
// session runs it: from its first sound (above 0.01) on for `length`, the lowest and the highest
// peak of the 50 ms window that starts every 5 ms, in dBFS, over five entries of the tone at other
// points of its period, of the blocks and of a shifter's frame grid (where the cable's change
// meets them is chance: a formant shift behind a pitch shift plays the tone at a phase that
// wanders against its grid, and the echoes behind it sum with it in or out of phase by that). The
// session's input stage leads the chain and the output adds no gain of its own, so the cable
// carries a chain's sound at these levels.
struct ColdOnset {
  std::vector<double> low_dbfs;  // per 5 ms of start
  std::vector<double> high_dbfs;
  std::size_t latency_frames = 0;
};
constexpr std::size_t kOnsetStep = 5 * kMs;
ColdOnset cold_onset(const std::function<std::optional<dsp::EffectChain>()>& make_chain, std::size_t length) {
  constexpr std::size_t kEntries[] = {0, 370, 925, 1739, 1961};  // samples into the tone
  ColdOnset onset;
  for (const std::size_t entry : kEntries) {
    std::optional<dsp::EffectChain> chain = make_chain();
    if (!chain) return {};
    chain->prepare(kRate);
    chain->reset();
    // The tone from `entry` on, behind silence that ends inside a block.
    const std::vector<float> tone_from = tone(entry + length + 200 * kMs);
    std::vector<float> input(entry % (10 * kMs), 0.0f);
    input.insert(input.end(), tone_from.begin() + static_cast<std::ptrdiff_t>(entry), tone_from.end());
    std::vector<float> side(input.size(), 0.0f);
    for (std::size_t from = 0; from < input.size(); from += 10 * kMs) {
      const std::size_t n = std::min(10 * kMs, input.size() - from);
      chain->process_into(std::span<float>(input).subspan(from, n), std::span<float>(side).subspan(from, n), kRate);
    }
    onset.latency_frames = 0;
    for (const auto& effect : chain->effects()) {
      if (effect->is_enabled()) onset.latency_frames += effect->latency_samples();
    }
    const auto sound = std::ranges::find_if(input, [](float sample) { return std::fabs(sample) > 0.01f; });
    const auto first = static_cast<std::size_t>(sound - input.begin());
    if (sound == input.end() || first + length > input.size()) return {};
    std::size_t step = 0;
    for (std::size_t at = first; at + kWindow <= first + length; at += kOnsetStep, ++step) {
      const double level = db(peak_of(input, at, kWindow));
      if (step == onset.low_dbfs.size()) {
        onset.low_dbfs.push_back(level);
        onset.high_dbfs.push_back(level);
      }
      onset.low_dbfs[step] = std::min(onset.low_dbfs[step], level);
      onset.high_dbfs[step] = std::max(onset.high_dbfs[step], level);
    }
  }
  return onset;
}

std::vector<float> window_peaks(const std::vector<float>& samples, std::size_t from, std::size_t count) {
  std::vector<float> peaks;
  for (std::size_t w = 0; w < count && from + (w + 1) * kWindow <= samples.size(); ++w) {
    peaks.push_back(peak_of(samples, from + w * kWindow, kWindow));
  }
  return peaks;
}

std::string describe(const std::vector<float>& peaks) {
  std::string text;
  for (const float p : peaks) text += fmt::format("{:.3f} ", p);
  return text;
}

// Where the cable leaves the level `before` after `from`: the first 5 ms whose peak is more than
// 0.5 dB off it (for `before` 0, the first audible 5 ms), before `until`; none when it stays there.
std::optional<std::size_t> departure(const std::vector<float>& samples, std::size_t from, std::size_t until,
                                     float before) {
  const std::size_t chunk = 5 * kMs;
  for (std::size_t at = from; at + chunk <= std::min(samples.size(), until); at += chunk) {
    const float peak = peak_of(samples, at, chunk);
    const bool off = before == 0.0f ? peak > 0.01f : std::fabs(db(peak) - db(before)) > 0.5;
    if (off) return at;
  }
  return std::nullopt;
}

// A change of the effects chain while the microphone carries a steady tone or syllables: the
// session's start with a 0 dB preset, another 0 dB preset applied, and Resume after Pause. From
// the change on the cable carries the level the voice settles on: for the tone every 50 ms window
// of the first 300 ms within 1 dB of the settled peak; for the syllables no window up to the next
// change more than 1 dB over it, and the first syllable after the start within 1 dB of it. With
// the noise suppression on the voice is the syllables: the denoiser's output of a pure tone
// wanders by several dB from one run to the next, so no level settles to compare with. The
// denoiser takes the syllables for noise too, a few seconds on (some 25 dB down by the Resume), so
// with it on the case holds past the start only that no change plays the voice louder than it
// settled at; the level the suppression keeps a voice at is the next test's, on speech.
TEST_F(VoiceLevelPulseTest, EveryChangeOfTheEffectsChainStartsAtTheSettledLevel) {
  const struct {
    const char* name;
    bool steady;  // the tone, else syllables at -20 dBFS
    bool suppression;
  } cases[] = {
      {"tone", true, false},
      {"syllables", false, false},
      {"syllables, noise suppression on", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().live_parameters->set(&LiveParameters::noise_suppression, c.suppression);
    play(c.steady ? tone(30 * kRate) : syllables(30 * kRate, 0.1));

    struct Change {
      const char* name;
      std::size_t at = 0;
      std::size_t until = 0;  // the next change's frame
    };
    Change start{"start"}, preset{"preset applied"}, resume{"resume"};
    start.at = start_with("level-a", 800ms);
    std::vector<float> samples = heard();
    // Settled: the median 50 ms peak of the last 400 ms for the tone, the loudest of two syllables.
    const auto settled_peak = [&samples, steady = c.steady](std::size_t end) {
      if (!steady) return peak_of(samples, end - 2 * kSyllable, 2 * kSyllable);
      std::vector<double> peaks;
      for (const float p : window_peaks(samples, end - 8 * kWindow, 8)) peaks.push_back(p);
      return static_cast<float>(audio::testing::median(peaks));
    };
    const float settled = settled_peak(samples.size());
    ASSERT_GT(settled, 0.05f) << "the signal does not reach the cable";
    start.until = samples.size();
    preset.at = now();
    apply("level-b");
    std::this_thread::sleep_for(800ms);
    preset.until = now();
    call("set_passthrough", Value{{"enabled", true}});
    std::this_thread::sleep_for(600ms);
    resume.at = now();
    call("set_passthrough", Value{{"enabled", false}});
    std::this_thread::sleep_for(800ms);
    resume.until = now();
    samples = heard();
    const float dry = c.steady ? settled_peak(resume.at) : 0.0f;

    for (const Change& change : {start, preset, resume}) {
      SCOPED_TRACE(change.name);
      const bool starting = change.at == start.at;
      const float before = starting ? 0.0f : (change.at == resume.at ? dry : settled);
      const auto left = departure(samples, change.at, change.until, c.steady ? before : 0.0f);
      if (!left) {
        EXPECT_FALSE(starting) << "nothing reached the cable";
        std::printf("[ level    ] %s / %s: settled %.3f, kept throughout: %s\n", c.name, change.name, settled,
                    describe(window_peaks(samples, change.at, 6)).c_str());
        continue;
      }
      // 10 ms on: past a crossfade from the dry voice.
      const std::size_t from = *left + (starting ? 0 : 10 * kMs);
      // The windows end at the next change: what the cable carries from there on is that change's.
      // Syllables: every window up to it, since a window may fall in a gap.
      const std::size_t room = change.until > from ? (change.until - from) / kWindow : 0;
      const std::size_t count = c.steady ? std::min<std::size_t>(6, room) : room;
      const std::vector<float> peaks = window_peaks(samples, from, count);
      // A tone that left its level only in the last 300 ms before the next change (a server's
      // short gap, say) kept it through the first 300 ms after this one; what is left is checked.
      const bool left_late = c.steady && *left >= change.at + 6 * kWindow;
      ASSERT_GE(peaks.size(), left_late ? count : 6u);
      const std::string shown = fmt::format("settled {:.3f}, from the change {}", settled, describe(peaks));
      std::printf("[ level    ] %s / %s: %s\n", c.name, change.name, shown.c_str());
      for (std::size_t w = 0; w < peaks.size(); ++w) {
        EXPECT_LT(db(peaks[w]) - db(settled), 1.0) << "window " << w << "; " << shown;
        if (c.steady) {
          EXPECT_GT(db(peaks[w]) - db(settled), -1.0) << "window " << w << "; " << shown;
        }
      }
      if (!c.steady && starting) {
        EXPECT_GT(db(*std::max_element(peaks.begin(), peaks.end())) - db(settled), -1.0) << shown;
      }
    }
    stop();
  }
}

// The same under presets of the pitch family, whose shifter has a latency of its own (2048
// samples), on a steady tone at -13.5 dBFS that the input stage takes down to -18 dBFS: a session
// started with a pitch +4 preset, and Pause then Resume under the 0 dB preset and then under the
// factory Deep Voice (pitch -4) swapped in. From where the cable leaves the level it carried
// before (a swapped-in preset from the end of its handover), every 50 ms window of the first
// 300 ms peaks within 1 dB of the level that change settles on: a shifter that meets the voice anew does not blend the unshifted voice over its own
// at its first frames, and the lead-in a resumed chain plays through its latency is the voice at
// the level the input stage sets, so the cable leaves the paused voice as soon after Resume as it
// does under the 0 dB preset (within 20 ms), not a latency later. Each preset on a tone its
// shifter keeps within 0.5 dB of the level it is given (440 Hz for pitch +4, 300 Hz for Deep
// Voice): the lead-in plays the voice unshifted, and a shifter's level on a pure tone wanders with
// the tone's frequency by several dB. A preset applied or a Resume during which the session itself
// dropped out is shown, not judged, once in each case at most.
TEST_F(VoiceLevelPulseTest, APitchPresetStartsAndResumesAtTheLevelItSettlesOn) {
  const DspPresetLibrary library = collect_dsp_presets(dirs_);
  const auto deep_voice = std::ranges::find_if(library.presets, [](const DspPresetEntry& entry) {
    return entry.isFactory && entry.name == "Deep Voice";
  });
  ASSERT_NE(deep_voice, library.presets.end());
  enum class Kind { kStart, kApply, kResume };
  struct Step {
    Kind kind;
    std::string preset;  // started or applied; for Resume the preset running
    std::string label;
  };
  const struct {
    const char* name;
    double tone_hz;
    std::vector<Step> steps;
  } cases[] = {
      {"pitch +4, 440 Hz",
       440.0,
       {{Kind::kStart, "pitch-up", "start pitch +4"},
        {Kind::kApply, "level-a", "0 dB applied"},
        {Kind::kApply, "pitch-up", "pitch +4 applied"}}},
      {"Deep Voice, 300 Hz",
       300.0,
       {{Kind::kStart, "level-a", "start 0 dB"},
        {Kind::kResume, "level-a", "resume 0 dB"},
        {Kind::kApply, deep_voice->id, "Deep Voice applied"},
        {Kind::kResume, deep_voice->id, "resume Deep Voice"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(audio::testing::sine(c.tone_hz, 0.3f, 40 * kRate, kRate));
    struct Change {
      std::string name;
      Kind kind;
      std::size_t at = 0;
      std::size_t until = 0;
      std::size_t paused_at = 0;  // Resume: where Pause began
      CableFigures counted_at{};
      CableFigures counted_until{};
    };
    std::vector<Change> changes;
    for (const Step& step : c.steps) {
      Change change{.name = step.label, .kind = step.kind};
      change.counted_at = CableFigures::read(*live_);
      if (step.kind == Kind::kStart) {
        change.at = start_with(step.preset, 800ms);
      } else if (step.kind == Kind::kApply) {
        change.at = now();
        apply(step.preset);
        std::this_thread::sleep_for(800ms);
      } else {
        change.paused_at = now();
        call("set_passthrough", Value{{"enabled", true}});
        std::this_thread::sleep_for(600ms);
        change.at = now();
        call("set_passthrough", Value{{"enabled", false}});
        std::this_thread::sleep_for(800ms);
      }
      change.until = now();
      change.counted_until = CableFigures::read(*live_);
      changes.push_back(change);
    }
    const std::vector<float> samples = heard();
    // The median 50 ms peak of the last 400 ms before `end`.
    const auto level_before = [&samples](std::size_t end) {
      std::vector<double> peaks;
      for (const float p : window_peaks(samples, end - 8 * kWindow, 8)) peaks.push_back(p);
      return static_cast<float>(audio::testing::median(peaks));
    };
    std::optional<std::size_t> reference_delay;  // Resume under the 0 dB preset: the cable's delay
    // A preset applied or a Resume during which the session itself dropped out says nothing of how
    // it sounds: it is shown, not judged, once in a case at most (the dropouts are the continuity
    // test's). A start is judged whatever it counted.
    std::size_t disturbed = 0;
    for (std::size_t n = 0; n < changes.size(); ++n) {
      const Change& change = changes[n];
      SCOPED_TRACE(change.name);
      const float settled = level_before(change.until);
      ASSERT_GT(settled, 0.05f) << "the signal does not reach the cable";
      const float before = change.kind == Kind::kStart    ? 0.0f
                           : change.kind == Kind::kResume ? level_before(change.at)
                                                          : level_before(changes[n - 1].until);
      const auto left = departure(samples, change.at, change.until, before);
      if (!left) {
        // A preset whose level lies within 0.5 dB of its predecessor's: nothing to leave.
        EXPECT_EQ(change.kind, Kind::kApply) << "the cable keeps the level it had before";
        std::printf("[ pitch    ] %s / %s: settled %.3f, kept throughout: %s\n", c.name, change.name.c_str(), settled,
                    describe(window_peaks(samples, change.at, 6)).c_str());
        continue;
      }
      // A preset swapped in fades from the chain it replaces over the first block the engine runs
      // after the change (EffectChain::swap_chain), so its windows are taken from 30 ms after the
      // cable leaves the old level, past that handover, as the chain's own onset test skips it; a
      // Resume's lead-in fades in over one block from the dry voice it joins.
      const std::size_t from =
          *left + (change.kind == Kind::kStart ? 0 : change.kind == Kind::kApply ? 30 * kMs : 10 * kMs);
      // The windows end at the next change. A preset swapped in within 0.5 dB of the one before
      // may leave that level only late, in a wander of its own: what is left before the next
      // change is checked.
      const std::size_t room = change.until > from ? (change.until - from) / kWindow : 0;
      const std::vector<float> peaks = window_peaks(samples, from, std::min<std::size_t>(6, room));
      const bool left_late = change.kind == Kind::kApply && *left >= change.at + 6 * kWindow;
      ASSERT_GE(peaks.size(), left_late ? std::min<std::size_t>(6, room) : 6u);
      const std::string shown = fmt::format("settled {:.3f}, before {:.3f}, from {} ms after the change: {}", settled,
                                            before, (from - change.at) / kMs, describe(peaks));
      std::printf("[ pitch    ] %s / %s: %s (%s)\n", c.name, change.name.c_str(), shown.c_str(),
                  change.counted_until.since(change.counted_at).c_str());
      if (change.kind != Kind::kStart && change.counted_until.disturbed_since(change.counted_at)) {
        ++disturbed;
        std::printf("[ dropout  ] %s / %s: not judged, the session dropped out meanwhile\n", c.name, change.name.c_str());
        continue;
      }
      for (std::size_t w = 0; w < peaks.size(); ++w) {
        EXPECT_LT(std::fabs(db(peaks[w]) - db(settled)), 1.0) << "window " << w << "; " << shown;
      }
      if (change.kind != Kind::kResume) continue;
      const std::size_t delay = *left - change.at;
      if (!reference_delay) {
        reference_delay = delay;
      } else {
        EXPECT_LE(delay, *reference_delay + 20 * kMs)
            << "the cable leaves the paused voice " << (delay - *reference_delay) / kMs
            << " ms later than under the 0 dB preset; " << shown;
      }
    }
    EXPECT_LE(disturbed, 1u) << "of " << changes.size() << " changes, " << disturbed
                             << " came while the session dropped out";
    stop();
  }
}

// Every factory preset, on a steady tone and on syllables at -20 dBFS, with each change a user
// makes: the session started with it after the session before ran another preset (the preset
// chosen while no session runs), Pause then Resume under it, and a switch into it from a running
// preset. From one block (10 ms) after the change reaches the cable, the cable carries the
// preset's own sound: on the tone every 50 ms window of the first 300 ms peaks within 1 dB of the
// level the change settles on, no 5 ms where the change reaches the cable falls 20 dB under that
// level (a hole), and its first
// window is at the settled pitch within 2 % where the preset plays one tone (the voice that ran
// before, or the dry voice, is at another); on the syllables no window up to the next change
// peaks more than 1 dB over the settled syllables, and the first syllables of a start reach them
// within 1 dB. A start reaches the cable where its first sound does; Resume and a switch, counted
// from the answer to their call (a preset's chain is built before the answer), where the
// session's own Pause reached the cable after its call (else where Resume under the 0 dB preset
// does: the step from the paused tone at the microphone's level to the input stage's), with one
// block more for where in its block the change lands: a new chain's latency
// held with the old sound, a lead-in of the dry voice or a handover of 50 ms is heard in the first
// window. A preset whose tone builds up through a delay, a reverb or a chorus (its echoes sum
// with the tone in or out of phase, one by one, until they settle) is held on the tone to its own
// onset instead: each window within 1 dB of the range the same preset's chain, cold, gives the
// tone entering from silence around the same time after its first sound, at any point of the
// tone (see `cold_onset`). The table lists every factory preset the library offers; the 0 dB
// preset leads, as the reference of where a change reaches the cable.
TEST_F(VoiceLevelPulseTest, EveryFactoryPresetStartsResumesAndSwitchesOnItsOwnSound) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers slow the engine's blocks so that its starts drop blocks of their own, which this
  // case counts against the change; the release tree measures it.
  GTEST_SKIP() << "a sanitized engine drops blocks of its own";
#endif
  const struct {
    const char* name;
    bool builds_up;  // a delay, a reverb or a chorus on the tone
    bool one_tone;   // plays a tone as one tone, whose pitch the first window must have
  } kPresets[] = {
      {"Level A", false, true},         {"Banana", true, false},          {"Bounty Hunter", true, false},
      {"Cartoon Mouse", false, true},   {"Chord Singer", false, false},   {"Dark Commander", true, false},
      {"Dark Lord", true, false},       {"Deep Voice", false, true},      {"Disco Robot", true, false},
      {"Evil Clown", true, false},      {"Masked Brute", false, false},   {"Military Radio", false, false},
      {"Robot", false, false},          {"Space Trooper", false, false},  {"Symbiote", true, false},
      {"Tin Tyrant", false, false},
  };
  const DspPresetLibrary library = collect_dsp_presets(dirs_);
  std::vector<std::string> ids;
  for (const auto& row : kPresets) {
    const auto entry = std::ranges::find_if(library.presets, [&row](const DspPresetEntry& e) { return e.name == row.name; });
    ASSERT_NE(entry, library.presets.end()) << row.name;
    ids.push_back(entry->id);
  }
  for (const DspPresetEntry& entry : library.presets) {
    if (!entry.isFactory) continue;
    EXPECT_TRUE(std::ranges::any_of(kPresets, [&entry](const auto& row) { return entry.name == row.name; }))
        << entry.name << " is a factory preset the table does not hold";
  }
  // What each preset that builds its tone up gives on a cold chain: the tone the microphone plays,
  // at the level the input stage passes on, entering from silence.
  std::vector<std::optional<ColdOnset>> cold(std::size(kPresets));
  for (std::size_t row = 0; row < std::size(kPresets); ++row) {
    if (!kPresets[row].builds_up) continue;
    cold[row] = cold_onset(
        [&]() -> std::optional<dsp::EffectChain> {
          auto chain = prepare_offline_dsp_chain(*paths_, ids[row]);
          EXPECT_TRUE(chain.has_value()) << kPresets[row].name << ": " << chain.error();
          if (!chain) return std::nullopt;
          return apply_stereo_output_settings(*live_->state().live_parameters, std::move(*chain));
        },
        700 * kMs);
    ASSERT_FALSE(cold[row]->low_dbfs.empty()) << kPresets[row].name << " is silent on the tone";
  }
  enum class Kind { kStart, kResume, kSwitch };
  struct Change {
    std::size_t row;
    Kind kind;
    std::size_t at = 0;
    std::size_t until = 0;
    std::size_t paused_at = 0;  // Resume and switch: where the session's Pause was called
    std::size_t resumed_at = 0;
    CableFigures counted_at{};
    CableFigures counted_until{};
  };
  std::optional<std::size_t> reaches_cable;  // after the call, for Resume under the 0 dB preset on the tone
  const auto kind_name = [](Kind kind) { return kind == Kind::kStart ? "start" : kind == Kind::kResume ? "resume" : "switch"; };
  for (const bool steady : {true, false}) {
    SCOPED_TRACE(steady ? "tone" : "syllables");
    // Room for every row and for a few rows run again.
    play(steady ? tone(200 * kRate) : syllables(200 * kRate, 0.1));
    const std::size_t count = std::size(kPresets);
    std::size_t last_running = count;  // the preset the last session ended on
    // One row: the session started with the row's preset, Pause then Resume, and a switch into
    // the preset two rows on; its three changes.
    const auto run_row = [&](std::size_t row) {
      std::array<Change, 3> made{Change{row, Kind::kStart}, Change{row, Kind::kResume},
                                 Change{(row + 2) % count, Kind::kSwitch}};
      Change& start = made[0];
      start.counted_at = CableFigures::read(*live_);
      if (row == 0 && last_running == count) {
        start.at = start_with(ids[row], 700ms);
      } else {
        // The effect layer stays on through a stop, as the program keeps it.
        live_->state().audio_start_deferred.store(false);
        live_->state().dsp_effects_enabled->store(true);
        apply(ids[row]);
        EXPECT_FALSE(live_->state().audio_running->load());
        start.at = start_with_command(700ms);
      }
      start.until = now();
      start.counted_until = CableFigures::read(*live_);
      const std::size_t paused_at = now();
      call("set_passthrough", Value{{"enabled", true}});
      std::this_thread::sleep_for(400ms);
      Change& resume = made[1];
      resume.paused_at = paused_at;
      resume.counted_at = CableFigures::read(*live_);
      call("set_passthrough", Value{{"enabled", false}});
      resume.at = now();
      resume.resumed_at = resume.at;
      std::this_thread::sleep_for(700ms);
      resume.until = now();
      resume.counted_until = CableFigures::read(*live_);
      Change& into = made[2];
      into.paused_at = paused_at;
      into.resumed_at = resume.at;
      into.counted_at = CableFigures::read(*live_);
      apply(ids[into.row]);
      into.at = now();
      std::this_thread::sleep_for(700ms);
      into.until = now();
      into.counted_until = CableFigures::read(*live_);
      stop();
      last_running = into.row;
      return made;
    };
    // Whether the session dropped out during a change (it counted an underrun, frames the cable
    // played empty, a server underflow or a late loop).
    const auto dropped_out = [](const Change& change) {
      return change.counted_until.dropped_out_since(change.counted_at, change.kind == Kind::kStart);
    };
    std::vector<Change> changes;
    for (std::size_t row = 0; row < count; ++row) {
      for (const Change& change : run_row(row)) changes.push_back(change);
    }
    // A row during which the session dropped out says nothing of how its changes sound: it runs
    // again, up to twice, and its last run is judged. (The session before a row run again ran
    // another preset, as in the first run.)
    for (int again = 0; again < 2; ++again) {
      for (std::size_t row = 0; row < count; ++row) {
        if (std::none_of(changes.begin() + 3 * row, changes.begin() + 3 * row + 3, dropped_out)) continue;
        for (auto change = changes.begin() + 3 * row; change != changes.begin() + 3 * row + 3; ++change) {
          if (!dropped_out(*change)) continue;
          std::printf("[ again    ] %s / %s / %s: %s; the row runs again\n", steady ? "tone" : "syllables",
                      kPresets[row].name, kind_name(change->kind), change->counted_until.since(change->counted_at).c_str());
        }
        if (last_running == row) {
          live_->state().audio_start_deferred.store(false);
          live_->state().dsp_effects_enabled->store(true);
          apply(ids[(row + 1) % count]);
          start_with_command(200ms);
          stop();
          last_running = (row + 1) % count;
        }
        std::ranges::copy(run_row(row), changes.begin() + 3 * row);
      }
    }
    const std::vector<float> samples = heard();
    // The median 50 ms peak of the 400 ms before `end` (the tone), or the loudest of the two
    // syllables before it.
    const auto settled_before = [&samples, steady](std::size_t end) {
      if (!steady) return peak_of(samples, end - 2 * kSyllable, 2 * kSyllable);
      std::vector<double> peaks;
      for (const float p : window_peaks(samples, end - 8 * kWindow, 8)) peaks.push_back(p);
      return static_cast<float>(audio::testing::median(peaks));
    };
    // A Resume or a switch during which the session itself dropped out in every run of its row is
    // shown, not judged. The dropouts are the continuity test's and the dropout bench's to hold;
    // here they may cost no more than one change in ten. (A start is judged whatever it counted.)
    std::size_t disturbed = 0;
    for (std::size_t n = 0; n < changes.size(); ++n) {
      const Change& change = changes[n];
      const auto& row = kPresets[change.row];
      SCOPED_TRACE(fmt::format("{} / {}", row.name, kind_name(change.kind)));
      const float settled = settled_before(change.until);
      ASSERT_GT(settled, 0.03f) << "the signal does not reach the cable";
      const float before = !steady || change.kind == Kind::kStart ? 0.0f
                           : change.kind == Kind::kResume        ? settled_before(change.at)
                                                                 : settled_before(changes[n - 1].until);
      std::optional<std::size_t> left;
      if (change.kind == Kind::kStart) {
        left = departure(samples, change.at, change.until, 0.0f);
        ASSERT_TRUE(left.has_value()) << "nothing reached the cable";
      } else if (change.row == 0 && change.kind == Kind::kResume && steady) {
        left = departure(samples, change.at, change.until, before);
        ASSERT_TRUE(left.has_value()) << "the cable keeps the paused tone";
        reaches_cable = *left - change.at;
      }
      ASSERT_TRUE(change.kind == Kind::kStart || reaches_cable.has_value());
      // The cable's delay moves from one session to the next (a sound server's queue): a Resume
      // and a switch are counted from where this session's Pause reached the cable (the first
      // 5 ms whose peak lies more than half way from the preset's level to the paused tone's),
      // where the two lie more than 3 dB apart, else from the reference.
      std::size_t delay = reaches_cable.value_or(0);
      if (change.kind != Kind::kStart && steady) {
        const double playing_db = db(settled_before(change.paused_at));
        const double paused_db = db(settled_before(change.resumed_at));
        if (std::fabs(paused_db - playing_db) > 3.0) {
          for (std::size_t at = change.paused_at; at + 5 * kMs <= change.resumed_at; at += 5 * kMs) {
            const double toward = (db(peak_of(samples, at, 5 * kMs)) - playing_db) / (paused_db - playing_db);
            if (toward <= 0.5) continue;
            delay = at - change.paused_at;
            break;
          }
        }
      }
      const std::size_t from = change.kind == Kind::kStart ? *left + 10 * kMs : change.at + delay + 20 * kMs;
      const std::size_t room = change.until > from ? (change.until - from) / kWindow : 0;
      const std::vector<float> peaks = window_peaks(samples, from, steady ? std::min<std::size_t>(6, room) : room);
      ASSERT_GE(peaks.size(), 6u);
      const std::string shown =
          fmt::format("settled {:.3f}, before {:.3f}, from {} ms after the change: {}({})", settled, before,
                      (from - change.at) / kMs, describe(peaks), change.counted_until.since(change.counted_at));
      // Where the cable leaves the level before a Resume or a switch, after the call's answer.
      const std::optional<std::size_t> departed =
          change.kind == Kind::kStart || !steady ? std::nullopt : departure(samples, change.at, change.until, before);
      std::printf("[ factory  ] %s / %s / %s: %s%s\n", steady ? "tone" : "syllables", row.name, kind_name(change.kind),
                  shown.c_str(),
                  departed ? fmt::format("| left the level before {} ms after the call", (*departed - change.at) / kMs).c_str()
                           : "");
      if (change.kind != Kind::kStart && dropped_out(change)) {
        ++disturbed;
        std::printf("[ dropout  ] %s / %s / %s: not judged, the session dropped out meanwhile\n",
                    steady ? "tone" : "syllables", row.name, kind_name(change.kind));
        continue;
      }
      double off_cold_db = 0.0;  // the furthest a window lies outside its cold chain's range
      for (std::size_t w = 0; w < peaks.size(); ++w) {
        const double off_db = db(peaks[w]) - db(settled);
        if (steady && row.builds_up) {
          // The tone summed with echoes that arrive one by one: the window's peak is held to the
          // range the cold chain's own windows span where this one may stand on its time line. A start
          // is timed by its first sound (one 5 ms step either way); a Resume or a switch by the
          // cable's delay, within a block either way, and its chain primes itself with the voice
          // of its latency and a shifter's window before the change, so its echoes may be that
          // much further on.
          const ColdOnset& own = *cold[change.row];
          const std::size_t at = (change.kind == Kind::kStart ? 10 * kMs : 20 * kMs) + w * kWindow;
          const std::size_t primed =
              change.kind == Kind::kStart
                  ? 0
                  : std::min(own.latency_frames + dsp::EffectChain::kPrimeExtraSamples, dsp::EffectChain::kInputHistorySamples);
          const std::size_t early = change.kind == Kind::kStart ? kOnsetStep : 10 * kMs;
          const std::size_t late = (change.kind == Kind::kStart ? kOnsetStep : 10 * kMs) + primed;
          double low = std::numeric_limits<double>::infinity();
          double high = -low;
          for (std::size_t t = at - std::min(at, early); t <= at + late; t += kOnsetStep) {
            if (t / kOnsetStep >= own.low_dbfs.size()) break;
            low = std::min(low, own.low_dbfs[t / kOnsetStep]);
            high = std::max(high, own.high_dbfs[t / kOnsetStep]);
          }
          const std::string held = fmt::format("window {} at {:.2f} dBFS, the cold chain's {:.2f} ... {:.2f}; ", w,
                                               db(peaks[w]), low, high);
          EXPECT_LT(db(peaks[w]), high + 1.0) << held << shown;
          EXPECT_GT(db(peaks[w]), low - 1.0) << held << shown;
          const double outside = db(peaks[w]) > high ? db(peaks[w]) - high : db(peaks[w]) < low ? db(peaks[w]) - low : 0.0;
          if (std::fabs(outside) > std::fabs(off_cold_db)) off_cold_db = outside;
          continue;
        }
        EXPECT_LT(off_db, 1.0) << "window " << w << "; " << shown;
        if (steady) {
          EXPECT_GT(off_db, -1.0) << "window " << w << "; " << shown;
        }
      }
      if (steady) {
        // A hole the change makes (a latency heard as silence, a fade between two sounds that
        // cancel) lies where the change reaches the cable, within a chain's latency and a block or
        // two of it: from a block before that point to 100 ms after `from`. A hole later in the
        // stretch is a gap of the streams (a block the server missed), which the continuity test
        // counts; it is shown, not held against the change.
        if (row.builds_up) {
          std::printf("[ onset    ] %s / %s: off its cold onset by %+.2f dB at most\n", row.name, kind_name(change.kind),
                      off_cold_db);
        }
        const std::size_t reached = change.kind == Kind::kStart
                                        ? *left
                                        : std::max(change.at, change.at + delay - std::min(delay, 10 * kMs));
        const auto hole_in = [&](std::size_t begin, std::size_t end) -> std::optional<std::pair<std::size_t, std::size_t>> {
          for (std::size_t at = begin; at + 5 * kMs <= end; at += kMs) {
            if (db(peak_of(samples, at, 5 * kMs)) - db(settled) >= -20.0) continue;
            std::size_t length = 5 * kMs;
            while (at + length + kMs <= samples.size() && db(peak_of(samples, at + length, kMs)) - db(settled) < -20.0) {
              length += kMs;
            }
            return std::pair(at, length);
          }
          return std::nullopt;
        };
        const auto hole = hole_in(reached, from + 2 * kWindow);
        EXPECT_FALSE(hole.has_value()) << "a hole of " << (hole ? hole->second / kMs : 0) << " ms, "
                                       << (hole ? (hole->first - change.at) / kMs : 0) << " ms after the change; "
                                       << shown;
        if (const auto gap = hole_in(from + 2 * kWindow, from + 6 * kWindow)) {
          std::printf("[ gap      ] %s / %s: %zu ms, %zu ms after the change; %s\n", row.name, kind_name(change.kind),
                      gap->second / kMs, (gap->first - change.at) / kMs,
                      change.counted_until.since(change.counted_at).c_str());
        }
        if (row.one_tone) {
          const double first = audio::testing::measure_whole_cycles(samples, from, kWindow, kRate).frequency_hz;
          const double own = audio::testing::measure_whole_cycles(samples, change.until - 4 * kWindow, 4 * kWindow, kRate)
                                 .frequency_hz;
          EXPECT_NEAR(first, own, 0.02 * own) << "the first window's pitch; " << shown;
        }
      } else if (change.kind == Kind::kStart) {
        EXPECT_GT(db(*std::max_element(peaks.begin(), peaks.end())) - db(settled), -1.0) << shown;
      }
    }
    EXPECT_LE(disturbed, changes.size() / 10) << "of " << changes.size() << " changes, " << disturbed
                                               << " came while the session dropped out";
  }
}

// What the cable carried over the last `length` frames: level and frequency.
audio::testing::Measured last_heard(const std::vector<float>& samples, std::size_t length) {
  if (samples.size() < length) return {};
  return audio::testing::measure_whole_cycles(samples, samples.size() - length, length, kRate);
}

// Noise at -26 dBFS with the noise suppression on comes out at least 12 dB under the microphone's
// level under every factory preset, white noise and a steady mains hum alike, and white noise also
// 12 dB under what the same preset gives without it (what a preset adds of its own, as the
// walkie-talkie's static, is measured without the suppression on a microphone 34 dB quieter than
// the noise, still above the silence gate, and taken out of the noise it leaves). Speech at -20
// dBFS through a 0 dB first-generation preset comes out within 1 dB of its level without it, over
// the speech's active frames, from 3.5 s after it starts for one reading of it: by then the
// denoiser has taken the measure of what it hears and the input gain control has settled, so the
// level is the one a voice keeps. The voice is read sentences, not a generated sound: a sound whose
// spectrum never changes, as syllables of one vowel, is what the denoiser learns as noise, a few
// seconds on. The voice is measured on the 0 dB preset: what the suppression can change in it is
// decided before any effect, by the denoiser and the input gain control every first-generation
// chain starts with, while a pitch or formant shifter freshly built gives levels that differ from
// one build to the next with the suppression off (by up to 1.6 dB on syllables).
TEST_F(VoiceLevelPulseTest, NoiseSuppressionKeepsNoiseDownUnderEveryFactoryPresetAndTheVoiceItsLevel) {
  const DspPresetLibrary library = collect_dsp_presets(dirs_);
  std::vector<DspPresetEntry> factory;
  for (const DspPresetEntry& entry : library.presets) {
    if (entry.isFactory) factory.push_back(entry);
  }
  ASSERT_GE(factory.size(), 15u);
  const struct {
    const char* name;
    std::vector<float> samples;  // at -26 dBFS
    // Whether the noise's level without the suppression under a preset is one to hold its level
    // with the suppression against. Not for the hum: a pitch or formant shifter's output of its
    // harmonics differs by a few dB from one build of the chain to the next and by up to 10 dB from
    // one sound server to the other, and a preset that adds voices or resonates on a harmonic
    // (Chord Singer, Dark Lord) plays it up to 7 dB over the microphone's level.
    bool against_preset;
  } noises[] = {
      {"white noise", white_noise(60 * kRate, 0.05), true},
      {"hum", hum(60 * kRate, 0.05), false},
  };
  constexpr std::size_t kNoises = std::size(noises);
  // Per noise and preset, with the suppression off and on.
  std::array<std::vector<std::array<double, 2>>, kNoises> noise_db;
  for (auto& levels : noise_db) levels.resize(factory.size());
  std::vector<double> own_db(factory.size());  // the preset's own sound
  std::array<HeardSpeech, 2> voice;
  const Speech speech = spoken_sentences(0.1);  // -20 dBFS over its active frames
  ASSERT_FALSE(speech.active.empty());
  constexpr std::size_t kSpeechSettle = 3500 * kMs;
  for (const int on : {0, 1}) {
    // Each pass starts a session of its own on the noise, so that both measure every preset
    // after the same history: the presets before it and no voice. A preset swapped in goes on
    // from the gain its predecessor's input stage held, so the voice measured at the end of the
    // first pass would otherwise set the start of the second.
    if (on == 1) stop();
    live_->state().live_parameters->set(&LiveParameters::noise_suppression, on == 1);
    for (std::size_t k = 0; k < kNoises; ++k) {
      SCOPED_TRACE(noises[k].name);
      play(noises[k].samples);
      if (k == 0) {
        start_with(factory.front().id, 300ms);
      } else {
        apply(factory.front().id);
        std::this_thread::sleep_for(300ms);
      }
      if (on == 1) {
        // Switched on, or on a noise it has not heard, the suppression takes up to a few seconds
        // to engage: it is waited for until the preset running (the first one) holds the noise
        // 12 dB down, at most 5 s: at 6 dB down the first preset measured next may still be on
        // its way to its level. A gap between two noise players reads as silence, not as the
        // suppression.
        const double engaged_db = std::min(noise_db[k].front()[0], -26.0) - 12.0;
        for (int i = 0, down = 0; i < 100 && down < 3; ++i) {
          std::this_thread::sleep_for(50ms);
          const std::vector<float> samples = heard();
          const double level = db(rms_of(samples, samples.size() - 50 * kMs, 50 * kMs));
          down = level < engaged_db && level > -80.0 ? down + 1 : 0;
        }
      }
      for (std::size_t p = 0; p < factory.size(); ++p) {
        apply(factory[p].id);
        std::this_thread::sleep_for(300ms);
        const std::vector<float> samples = heard();
        noise_db[k][p][on] = db(rms_of(samples, samples.size() - 200 * kMs, 200 * kMs));
      }
    }
    play(read_aloud(speech, 4));
    const std::size_t from = now() + kSpeechSettle;
    apply("level-a");
    for (int i = 0; i < 400 && now() < from + speech.samples.size(); ++i) std::this_thread::sleep_for(50ms);
    voice[on] = heard_speech(heard(), from, speech);
  }
  live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
  play(white_noise(60 * kRate, 0.001));  // -60 dBFS
  for (std::size_t p = 0; p < factory.size(); ++p) {
    apply(factory[p].id);
    std::this_thread::sleep_for(300ms);
    const std::vector<float> samples = heard();
    own_db[p] = db(rms_of(samples, samples.size() - 200 * kMs, 200 * kMs));
  }
  // The noise left with the suppression on, the preset's own sound taken out (powers add).
  const auto left_db = [&](std::size_t k, std::size_t p) {
    const double left = std::pow(10.0, noise_db[k][p][1] / 10.0) - std::pow(10.0, own_db[p] / 10.0);
    return left > 0.0 ? 10.0 * std::log10(left) : -120.0;
  };
  for (std::size_t k = 0; k < kNoises; ++k) {
    for (std::size_t p = 0; p < factory.size(); ++p) {
      std::printf("[ preset   ] %-11s %-16s noise off %6.1f on %6.1f own %6.1f dBFS (%5.1f dB down)\n", noises[k].name,
                  factory[p].name.c_str(), noise_db[k][p][0], noise_db[k][p][1], own_db[p],
                  noise_db[k][p][0] - left_db(k, p));
    }
  }
  for (const int on : {0, 1}) {
    std::string seconds;
    for (const double level : voice[on].second_db) seconds += fmt::format(" {:.2f}", level);
    std::printf("[ voice    ] 0 dB preset, suppression %s: %6.2f dBFS over the active frames, by the second%s "
                "(shift %zu ms, correlation %.3f)\n",
                on == 1 ? "on " : "off", voice[on].level_db, seconds.c_str(), voice[on].shift_ms,
                voice[on].correlation);
  }
  for (std::size_t k = 0; k < kNoises; ++k) {
    SCOPED_TRACE(noises[k].name);
    for (std::size_t p = 0; p < factory.size(); ++p) {
      SCOPED_TRACE(factory[p].name);
      EXPECT_GT(noise_db[k][p][0], -60.0) << "the noise does not reach the cable";
      if (noises[k].against_preset) {
        EXPECT_LE(left_db(k, p), noise_db[k][p][0] - 12.0)
            << "the noise is not 12 dB under the preset's without the suppression";
      }
      EXPECT_LE(noise_db[k][p][1], -26.0 - 12.0) << "the noise is not 12 dB under the microphone's";
    }
  }
  for (const HeardSpeech& heard : voice) {
    // The measured frames are the speech's: lined up, the cable's envelope and the dry one
    // correlate at 0.75 to 0.95 on either server, where the dry reading against itself shifted by
    // 50 ms gives 0.36 and by 100 ms or more at most 0.21.
    EXPECT_GT(heard.correlation, 0.5);
  }
  EXPECT_GT(voice[0].level_db, -30.0) << "the voice does not reach the cable";
  EXPECT_NEAR(voice[1].level_db, voice[0].level_db, 1.0);
}

// A settings save that turns a layer off is heard: with the octave-up preset live on the 440 Hz
// tone the cable carries 880 Hz, and update_settings with dspEnabled false gives the tone back;
// true again brings the effect back, and get_settings reads what the cable carries each time. The
// same for rvcEnabled over the fast voice (a 220 Hz tone for speaker 1).
TEST_F(VoiceLevelPulseTest, ASettingsSaveThatTurnsALayerOffIsHeardAndReadBack) {
  play(tone(60 * kRate));
  const auto wait_for = [this](double hz) {
    audio::testing::Measured measured;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      measured = last_heard(heard(), 200 * kMs);
      if (measured.rms > 0.01 && std::fabs(measured.frequency_hz - hz) < 5.0) break;
    }
    return measured.frequency_hz;
  };
  const auto save = [this](std::string_view key, bool enabled) {
    Value settings = testing::json(call("get_settings"));
    settings[std::string(key)] = enabled;
    call("update_settings", Value{{"settings", settings}});
    return testing::json(call("get_settings")).at(std::string(key)).get<bool>();
  };

  apply("octave-up");
  ASSERT_NEAR(wait_for(880.0), 880.0, 5.0);
  EXPECT_FALSE(save("dspEnabled", false));
  EXPECT_NEAR(wait_for(440.0), 440.0, 5.0);
  EXPECT_TRUE(save("dspEnabled", true));
  EXPECT_NEAR(wait_for(880.0), 880.0, 5.0);
  EXPECT_FALSE(save("dspEnabled", false));

  auto bundle = beatrice::load_beatrice_bundle(fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100");
  ASSERT_TRUE(bundle) << bundle.error().display_alternate();
  auto fast = beatrice::BeatriceVoice::open(std::move(*bundle), 1, 0.0f);
  ASSERT_TRUE(fast) << fast.error().display();
  *live_->state().fast_voice_slot->lock() = std::make_unique<audio::BeatriceFastVoice>(std::move(*fast), "tone");
  live_->state().fast_voice_active->store(true);
  EXPECT_TRUE(save("rvcEnabled", true));
  EXPECT_NEAR(wait_for(220.0), 220.0, 5.0);
  EXPECT_FALSE(save("rvcEnabled", false));
  EXPECT_NEAR(wait_for(440.0), 440.0, 5.0);
}

}  // namespace
}  // namespace kivo::app::voice_level_pulse_test
