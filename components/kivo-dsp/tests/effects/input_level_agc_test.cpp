#include "kivo-dsp/input_level_agc.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_parse.h"
#include "kivo-dsp/preset_values.h"
#include "support/alloc_counter.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::input_level_agc_test {
namespace {

using base::json::Value;

EffectConfig entry(std::string type, Value params, bool enabled = true,
                   std::optional<std::string> instance_id = std::nullopt) {
  EffectConfig config;
  config.type = std::move(type);
  config.params = std::move(params);
  config.enabled = enabled;
  config.effect_instance_id = std::move(instance_id);
  return config;
}

const Value kGain{{"gain_db", 6.0}};
const Value kLimiter{{"ceiling_db", -1.0}, {"release_ms", 100.0}};

std::vector<std::string> types_of(const EffectChain& chain) {
  std::vector<std::string> types;
  for (const auto& effect : chain.effects()) types.emplace_back(effect->type_id());
  return types;
}

TEST(InputLevelAgcTest, BuildsTheChainWithItsInputStageInFront) {
  const std::vector<EffectConfig> entries{entry("limiter", kLimiter), entry("gain", kGain)};
  auto chain = build_input_level_agc(entries);
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  EXPECT_EQ(types_of(*chain), (std::vector<std::string>{"agc", "gain", "limiter"}));
  const Effect& agc = *chain->effects()[0];
  EXPECT_EQ(agc.params(), (Value{{"target_db", -18.0}, {"max_gain_db", 18.0}, {"attack_ms", 10.0},
                                 {"release_ms", 100.0}, {"gate_db", -50.0}}));
  EXPECT_FALSE(agc.instance_id().has_value());
  EXPECT_EQ(chain->effects()[1]->params(), kGain);
  EXPECT_EQ(chain->effects()[2]->params(), kLimiter);
}

TEST(InputLevelAgcTest, PresetAgcReplacesTheInputStageEvenWhenDisabled) {
  const std::vector<EffectConfig> entries{entry("gain", kGain), entry("agc", Value{{"target_db", -10}}, false)};
  auto chain = build_input_level_agc(entries);
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  EXPECT_EQ(types_of(*chain), (std::vector<std::string>{"agc", "gain", "limiter"}));
  EXPECT_FALSE(chain->effects()[0]->is_enabled());
  EXPECT_EQ(chain->effects()[0]->params().at("target_db"), Value(-10.0));
  EXPECT_EQ(chain->effects()[2]->instance_id(), std::optional<std::string_view>("kivo-output-protection"));
}

TEST(InputLevelAgcTest, DisabledLimiterGetsOutputProtectionAndIdsAreKept) {
  const std::vector<EffectConfig> entries{entry("limiter", kLimiter, false, "my-limiter"),
                                          entry("noise_gate", Value::array({-45, 1, 50}), true, "gate")};
  auto chain = build_input_level_agc(entries);
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  EXPECT_EQ(types_of(*chain), (std::vector<std::string>{"noise_gate", "agc", "limiter", "limiter"}));
  EXPECT_EQ(chain->effects()[0]->instance_id(), std::optional<std::string_view>("gate"));
  EXPECT_EQ(chain->effects()[2]->instance_id(), std::optional<std::string_view>("my-limiter"));
  EXPECT_FALSE(chain->effects()[2]->is_enabled());
  EXPECT_EQ(chain->effects()[3]->instance_id(), std::optional<std::string_view>("kivo-output-protection"));
}

TEST(InputLevelAgcTest, FirstFailingEntryIsReported) {
  const struct {
    const char* name;
    std::vector<EffectConfig> entries;
    std::string want_error;
  } cases[] = {
      {"unknown type", {entry("gain", kGain), entry("echo", Value::object())}, "Unknown DSP effect: echo"},
      {"refused params", {entry("gain", Value::object())},
       "Invalid gain settings: Invalid gain params: missing field `gain_db`"},
      {"disabled entry still needs valid params", {entry("limiter", Value::array({-1}), false)},
       "Invalid limiter settings: invalid length 1, expected struct LimiterParams with 2 elements"},
      {"own check of the effect", {entry("agc", Value{{"max_gain_db", 61}})},
       "Invalid agc settings: Invalid gain limit, target, gate or response time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = build_input_level_agc(c.entries);
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().text(), c.want_error);
  }
}

// The live chain's input stage alone, as the session builds it for a preset without an agc.
std::unique_ptr<Effect> input_stage() {
  auto chain = build_input_level_agc({});
  if (!chain) return nullptr;
  std::unique_ptr<Effect> stage = create_effect("agc");
  if (!stage->set_params(chain->effects()[0]->params())) return nullptr;
  return stage;
}

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kMs = kRate / 1000;

double db(double linear) { return 20.0 * std::log10(linear); }

// A signal as a function of the sample index, so that a run can start anywhere in it.
using Signal = std::function<float(std::size_t)>;

std::vector<float> take(const Signal& signal, std::size_t from, std::size_t length) {
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) samples[n] = signal(from + n);
  return samples;
}

// A steady 440 Hz tone of peak 0.3 (-13.5 dBFS RMS), starting at a zero crossing.
float tone(std::size_t n) {
  return 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / kRate));
}

// Syllables: 200 ms of a 150 Hz voiced sound (six harmonics falling as 1/k) with 15 ms raised
// cosine edges, then 120 ms of silence; `rms` is the sound's RMS inside a syllable.
constexpr std::size_t kSyllable = 320 * kMs;
Signal syllables(float rms) {
  double power = 0.0;
  for (int k = 1; k <= 6; ++k) power += 0.5 / (k * k);
  const double scale = rms / std::sqrt(power);
  return [scale](std::size_t n) {
    const std::size_t at = n % kSyllable;
    if (at >= 200 * kMs) return 0.0f;
    const double edge = 15.0 * kMs;
    const double from_edge = std::min<double>(static_cast<double>(at), static_cast<double>(200 * kMs - at));
    const double envelope = from_edge >= edge ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * from_edge / edge);
    double sound = 0.0;
    for (int k = 1; k <= 6; ++k) {
      sound += std::sin(2.0 * std::numbers::pi * 150.0 * k * static_cast<double>(n) / kRate) / k;
    }
    return static_cast<float>(scale * envelope * sound);
  };
}

// The tone gated into syllables: 250 ms of it with 15 ms raised-cosine edges, then 150 ms of
// silence. A burst starts at the same point of the tone, of a frame grid of 256 samples and of
// the 10 ms blocks as every other.
constexpr std::size_t kBurst = 400 * kMs;
float tone_bursts(std::size_t n) {
  const std::size_t at = n % kBurst;
  constexpr std::size_t kOn = 250 * kMs;
  if (at >= kOn) return 0.0f;
  const double edge = 15.0 * kMs;
  const double from_edge = std::min<double>(static_cast<double>(at), static_cast<double>(kOn - at));
  const double envelope = from_edge >= edge ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * from_edge / edge);
  return static_cast<float>(envelope) * tone(n);
}

// A denoiser's residue: seeded white noise whose level wanders by up to +-6 dB every 20 ms around
// `rms`.
std::vector<float> residue(std::size_t length, float rms, std::uint32_t seed = 11) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> wander_db(-6.0f, 6.0f);
  std::vector<float> samples(length);
  float level = rms;
  for (std::size_t n = 0; n < length; ++n) {
    if (n % (20 * kMs) == 0) level = rms * std::pow(10.0f, wander_db(generator) / 20.0f);
    samples[n] = level * noise(generator);
  }
  return samples;
}

float peak(std::span<const float> samples) {
  float top = 0.0f;
  for (const float sample : samples) top = std::max(top, std::fabs(sample));
  return top;
}

double rms_of(std::span<const float> samples) {
  double sum = 0.0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(InputLevelAgcTest, FirstFiftyMillisecondsAfterANewStageOrAResetSitOnTheSettledLevel) {
  // An instance that runs from the start of the signal for 4 s gives the settled output; the
  // first 50 ms of sound after the change, and every 50 ms window of the 300 ms after it, are
  // compared with the settled output at the same point of the signal (a whole number of
  // syllables on).
  const struct {
    const char* name;
    Signal signal;
    std::size_t change_at;  // samples into the signal
    bool reset;             // a reset of a running stage, else a new stage
  } cases[] = {
      {"new stage, tone at a zero crossing", tone, 0, false},
      {"new stage, tone at its peak", tone, 27, false},
      {"reset, tone", tone, 1234 * kMs + 5, true},
      {"new stage, quiet syllables at an onset", syllables(0.1f), 0, false},
      {"new stage, quiet syllables in the middle of one", syllables(0.1f), 100 * kMs, false},
      {"new stage, quiet syllables in a gap", syllables(0.1f), 290 * kMs, false},
      {"reset, quiet syllables in the middle of one", syllables(0.1f), 5 * kSyllable + 130 * kMs, true},
      {"new stage, loud syllables at an onset", syllables(0.3f), 0, false},
      {"reset, loud syllables at an onset", syllables(0.3f), 4 * kSyllable, true},
      {"reset, loud syllables in the middle of one", syllables(0.3f), 4 * kSyllable + 60 * kMs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settled = input_stage();
    ASSERT_NE(settled, nullptr);
    const std::size_t settled_at = c.change_at + 13 * kSyllable;  // past 4 s, same syllable phase
    std::vector<float> reference = take(c.signal, 0, settled_at + 450 * kMs);
    settled->process(reference, kRate);

    auto stage = input_stage();
    if (c.reset) {
      std::vector<float> before = take(c.signal, 0, c.change_at);
      stage->process(before, kRate);
      stage->reset();
    }
    std::vector<float> after = take(c.signal, c.change_at, 450 * kMs);
    const auto sound = std::ranges::find_if(after, [](float sample) { return sample != 0.0f; });
    const std::size_t sound_at = static_cast<std::size_t>(sound - after.begin());
    ASSERT_LT(sound_at, 150 * kMs);
    stage->process(after, kRate);

    for (std::size_t window = 0; window < 6; ++window) {
      SCOPED_TRACE(window);
      const std::size_t from = sound_at + window * 50 * kMs;
      const std::span<const float> got(after.data() + from, 50 * kMs);
      const std::span<const float> want(reference.data() + settled_at + from, 50 * kMs);
      if (peak(want) == 0.0f) continue;  // a window of silence both ways
      const double over_db = db(peak(got)) - db(peak(want));
      EXPECT_LT(over_db, 1.0);
      if (window == 0) {
        EXPECT_GT(over_db, -1.0);
      }
    }
  }
}

TEST(InputLevelAgcTest, NoWindowAfterAChangeAnywhereInASyllableRisesOverTheSettledPeak) {
  // A change may come at any point of a syllable: in its tail the stage primes on a falling
  // level and holds the gain over the gap, so the next syllable is the first one it meets whole.
  // For changes every 5 ms across one syllable, every 50 ms window of the 600 ms after the change
  // stays within 1 dB of the settled peak (the loudest of two syllables after 4 s).
  const struct {
    const char* name;
    float rms;
    bool reset;  // a reset of a running stage, else a new stage
  } cases[] = {
      {"new stage, quiet syllables", 0.03f, false},  // -30 dBFS: +12 dB to go
      {"new stage, syllables", 0.1f, false},         // -20 dBFS: +2 dB
      {"reset, syllables", 0.1f, true},
      {"new stage, loud syllables", 0.3f, false},  // -10.5 dBFS: a cut of 7.5 dB
      {"reset, loud syllables", 0.3f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Signal signal = syllables(c.rms);
    auto settled = input_stage();
    ASSERT_NE(settled, nullptr);
    std::vector<float> reference = take(signal, 0, 15 * kSyllable);
    settled->process(reference, kRate);
    const float settled_peak = peak(std::span<const float>(reference).last(2 * kSyllable));
    double worst_db = -100.0;
    std::size_t worst_at = 0;
    for (std::size_t offset = 0; offset < kSyllable; offset += 5 * kMs) {
      const std::size_t change_at = (c.reset ? 5 * kSyllable : 0) + offset;
      auto stage = input_stage();
      if (c.reset) {
        std::vector<float> before = take(signal, 0, change_at);
        stage->process(before, kRate);
        stage->reset();
      }
      std::vector<float> after = take(signal, change_at, 600 * kMs);
      stage->process(after, kRate);
      for (std::size_t from = 0; from + 50 * kMs <= after.size(); from += 50 * kMs) {
        const double over_db = db(peak(std::span<const float>(after.data() + from, 50 * kMs))) - db(settled_peak);
        if (over_db > worst_db) {
          worst_db = over_db;
          worst_at = offset / kMs;
        }
      }
    }
    EXPECT_LT(worst_db, 1.0) << "after a change " << worst_at << " ms into a syllable";
  }
}

TEST(InputLevelAgcTest, NoiseWithoutVoiceKeepsTheGainTheVoiceLeft) {
  const std::vector<float> noise = residue(4 * kRate, 0.01f);  // -40 dBFS
  const double noise_db = db(rms_of(std::span(noise).subspan(kRate)));

  {
    SCOPED_TRACE("noise from the start");
    auto stage = input_stage();
    std::vector<float> out = noise;
    stage->process(out, kRate);
    EXPECT_LT(db(rms_of(std::span<const float>(out).subspan(kRate))), noise_db + 0.5);
  }
  {
    SCOPED_TRACE("noise after syllables at -20 dBFS (2 dB under the target) over it");
    auto stage = input_stage();
    std::vector<float> voice = take(syllables(0.1f), 0, 10 * kSyllable);
    const std::vector<float> under = residue(voice.size(), 0.01f, 5);
    for (std::size_t n = 0; n < voice.size(); ++n) voice[n] += under[n];
    stage->process(voice, kRate);
    std::vector<float> out = noise;
    stage->process(out, kRate);
    EXPECT_LT(db(rms_of(std::span<const float>(out).subspan(kRate))), noise_db + 2.0 + 1.0);
  }
}

TEST(InputLevelAgcTest, ASteadyNoiseADenoiserFadesOutComesOutAtOneLevelHoweverSlowlyItFades) {
  // A mains hum at -26 dBFS takes the place of a noise the denoiser leaves at -48 dBFS. The
  // denoiser lets the hum through for its first 550 ms, as it lets any new sound through, then
  // fades it to what it leaves of it, -49 dBFS, as fast or as slowly as it happens to learn it.
  // The onset alike, the stage holds the faded hum at one level whatever the fade took (within
  // 1 dB), 12 dB and more under the hum it heard: a level that sinks with no dip under it is no
  // voice getting quieter.
  constexpr int kHarmonics = 20;  // 50 Hz and its harmonics up to 1 kHz, the k-th at 1/k
  double power = 0.0;
  for (int k = 1; k <= kHarmonics; ++k) power += 0.5 / (k * k);
  const auto hum = [power](std::size_t n, double level_db) {
    double sound = 0.0;
    for (int k = 1; k <= kHarmonics; ++k) {
      sound += std::sin(2.0 * std::numbers::pi * 50.0 * k * static_cast<double>(n) / kRate) / k;
    }
    return static_cast<float>(std::pow(10.0, level_db / 20.0) / std::sqrt(power) * sound);
  };
  constexpr std::size_t kBefore = 1500 * kMs;
  constexpr std::size_t kPassed = 550 * kMs;
  constexpr std::size_t kAfter = 1500 * kMs;
  std::vector<double> held_db;
  for (const std::size_t fade_ms : {200, 600, 1500, 3000}) {
    SCOPED_TRACE(fade_ms);
    const std::size_t fade = fade_ms * kMs;
    std::vector<float> in = residue(kBefore, 0.004f);
    for (std::size_t n = kBefore; n < kBefore + kPassed + fade + kAfter; ++n) {
      const std::size_t into_fade = n - std::min(n, kBefore + kPassed);
      const double faded = static_cast<double>(std::min(into_fade, fade)) / static_cast<double>(fade);
      in.push_back(hum(n, -26.0 + (-49.0 + 26.0) * faded));
    }
    auto stage = input_stage();
    ASSERT_NE(stage, nullptr);
    stage->process(in, kRate);
    held_db.push_back(db(rms_of(std::span<const float>(in).subspan(in.size() - kRate))));
    EXPECT_LT(held_db.back(), -26.0 - 12.0);
  }
  const auto [lowest, highest] = std::ranges::minmax(held_db);
  EXPECT_LT(highest - lowest, 1.0) << fmt::format("held at {:.1f} to {:.1f} dBFS", lowest, highest);
}

TEST(InputLevelAgcTest, ASteadySoundTheStageStartsOnIsNotLiftedForGood) {
  // After a reset the stage cannot tell a steady noise from a voice: it may lift the noise at
  // first, but from 800 ms on every 50 ms window comes out within 1 dB of what goes in; syllables
  // at -20 dBFS that follow over the same noise, 12 dB or more under them, still come out at the
  // -18 dBFS target.
  const auto white = [](float rms, std::uint32_t seed) {
    return [rms, seed](std::size_t length) {
      std::mt19937 generator(seed);
      std::normal_distribution<float> noise(0.0f, rms);
      std::vector<float> samples(length);
      for (float& sample : samples) sample = noise(generator);
      return samples;
    };
  };
  const struct {
    const char* name;
    std::function<std::vector<float>(std::size_t)> noise;
    bool voice_follows;
  } cases[] = {
      {"a room's noise at -26 dBFS", white(0.05f, 3), false},
      {"a room's noise at -32 dBFS", white(0.025f, 4), true},
      {"a denoiser engaging: -26 dBFS falling to -40 over 600 ms",
       [white](std::size_t length) {
         std::vector<float> samples = white(0.05f, 9)(length);
         for (std::size_t n = 0; n < length; ++n) {
           const double t = std::clamp((static_cast<double>(n) / kMs - 400.0) / 600.0, 0.0, 1.0);
           samples[n] *= static_cast<float>(std::pow(10.0, -14.0 * t / 20.0));
         }
         return samples;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stage = input_stage();
    ASSERT_NE(stage, nullptr);
    const std::size_t noise_only = 2 * kRate;
    const std::vector<float> noise = c.noise(noise_only + 10 * kSyllable);
    std::vector<float> in = noise;
    const std::vector<float> voice = take(syllables(0.1f), 0, 10 * kSyllable);
    for (std::size_t n = 0; n < voice.size(); ++n) in[noise_only + n] += voice[n];
    std::vector<float> out = in;
    stage->process(out, kRate);
    for (std::size_t from = 800 * kMs; from + 50 * kMs <= noise_only; from += 50 * kMs) {
      const double lift_db = db(rms_of(std::span<const float>(out).subspan(from, 50 * kMs))) -
                             db(rms_of(std::span<const float>(in).subspan(from, 50 * kMs)));
      EXPECT_LT(lift_db, 1.0) << "at " << from / kMs << " ms";
    }
    if (!c.voice_follows) continue;
    const std::span<const float> middle(out.data() + noise_only + 9 * kSyllable + 50 * kMs, 100 * kMs);
    EXPECT_NEAR(db(rms_of(middle)), -18.0, 1.0) << "the voice that follows";
  }
}

TEST(InputLevelAgcTest, VoiceKeepsItsLevelOverNoise) {
  // Syllables at -20 dBFS with and without the residue under them and in their gaps: the
  // syllables' own output level stays within 1 dB of the -18 dBFS target either way.
  const Signal voice = syllables(0.1f);
  const std::vector<float> noise = residue(20 * kSyllable, 0.01f);
  for (const bool noisy : {false, true}) {
    SCOPED_TRACE(noisy ? "over noise" : "in silence");
    auto stage = input_stage();
    std::vector<float> in = take(voice, 0, 20 * kSyllable);
    if (noisy) {
      for (std::size_t n = 0; n < in.size(); ++n) in[n] += noise[n];
    }
    std::vector<float> out = in;
    stage->process(out, kRate);
    // The steady middle of the last syllable.
    const std::span<const float> middle(out.data() + 19 * kSyllable + 50 * kMs, 100 * kMs);
    EXPECT_NEAR(db(rms_of(middle)), -18.0, 1.0);
  }
}

TEST(InputLevelAgcTest, ALevelThatRisesSoonAfterAResetIsCutWithinFiftyMilliseconds) {
  // A new stage meets the tone 12 dB down (the tail of a syllable, a denoiser holding it back),
  // which it boosts; the tone then comes back. 50 ms after the rise (the 10 ms short-term level
  // and the 10 ms attack) every 10 ms of the output is within 1 dB of the settled peak, however
  // little of the tone the window had seen before.
  const float settled_peak = 0.178f;
  for (const std::size_t quiet_ms : {30, 100, 250}) {
    SCOPED_TRACE(quiet_ms);
    auto stage = input_stage();
    ASSERT_NE(stage, nullptr);
    std::vector<float> in = take(tone, 0, (quiet_ms + 400) * kMs);
    for (std::size_t n = 0; n < quiet_ms * kMs; ++n) in[n] *= 0.25f;
    std::vector<float> out = in;
    stage->process(out, kRate);
    for (std::size_t from = (quiet_ms + 50) * kMs; from + 10 * kMs <= out.size(); from += 10 * kMs) {
      const float top = peak(std::span<const float>(out.data() + from, 10 * kMs));
      EXPECT_LT(db(top) - db(settled_peak), 1.0) << "at " << from / kMs << " ms";
    }
  }
}

TEST(InputLevelAgcTest, APresetSwappedInGoesOnAtTheLevelOfTheChainItReplaces) {
  // Two 0 dB presets: the running chain has carried syllables at -20 dBFS over a denoiser's
  // residue, then the residue alone; another preset's chain is swapped in smoothly while the
  // residue goes on. Every 50 ms window of the second after the swap stays within 1 dB of the
  // same chain left running: the new chain's input stage neither starts from an empty window
  // nor takes the residue's louder stretches for a voice of its own.
  const struct {
    const char* name;
    float residue_rms;
    bool voice_first;
  } cases[] = {
      {"residue at -40 dBFS after a voice", 0.01f, true},
      {"residue at -36 dBFS after a voice", 0.0158f, true},
      {"residue at -36 dBFS alone", 0.0158f, false},
      {"residue at -46 dBFS after a voice", 0.005f, true},
  };
  const std::vector<EffectConfig> zero_db{entry("gain", Value{{"gain_db", 0.0}})};
  constexpr std::size_t kBlock = 10 * kMs;
  const auto run = [](EffectChain& chain, std::vector<float>& samples) {
    for (std::size_t from = 0; from < samples.size(); from += kBlock) {
      chain.process_in_place(std::span<float>(samples).subspan(from, kBlock), kRate);
    }
  };
  for (const auto& c : cases) {
    for (const std::uint32_t seed : {3u, 7u, 19u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      auto running = build_input_level_agc(zero_db);
      auto reference = build_input_level_agc(zero_db);
      auto next = build_input_level_agc(zero_db);
      ASSERT_TRUE(running && reference && next);

      std::vector<float> history = c.voice_first ? take(syllables(0.1f), 0, 10 * kSyllable) : std::vector<float>();
      const std::vector<float> quiet = residue(history.size() + 2 * kRate, c.residue_rms, seed);
      history.resize(history.size() + kRate, 0.0f);
      for (std::size_t n = 0; n < history.size(); ++n) history[n] += quiet[n];
      std::vector<float> kept = history;
      run(*running, history);
      run(*reference, kept);

      EffectChain::swap_chain(*running, std::move(*next), true);
      std::vector<float> after(quiet.end() - kRate, quiet.end());
      std::vector<float> want = after;
      run(*running, after);
      run(*reference, want);
      for (std::size_t from = 0; from < after.size(); from += 50 * kMs) {
        const double got_db = db(rms_of(std::span<const float>(after).subspan(from, 50 * kMs)));
        const double want_db = db(rms_of(std::span<const float>(want).subspan(from, 50 * kMs)));
        EXPECT_NEAR(got_db, want_db, 1.0) << "at " << from / kMs << " ms after the swap";
      }
    }
  }
}

// The chain of a first-generation preset as the live voice runs it: the chain with its input stage
// and output protection, laid out in order as a version-1 graph; or that chain itself.
std::optional<EffectChain> live_chain(const std::vector<EffectConfig>& effects, bool as_graph) {
  auto classic = build_input_level_agc(effects);
  if (!classic) return std::nullopt;
  if (!as_graph) {
    classic->prepare(kRate);
    return std::move(*classic);
  }
  DspPresetDocumentV2 document;
  document.schema = "kivo-live:dsp-preset";
  document.schema_version = 2;
  document.document_id = "v1-runtime-preset";
  document.revision = 1;
  document.metadata.name = "Runtime preset";
  document.graph.root = "root";
  document.graph.ordering = GraphOrdering::V1Stages;
  GraphNodeSerial root{.id = "root", .bypass = false, .children = {}};
  std::vector<GraphNode> nodes;
  std::set<std::string> types;
  for (std::size_t n = 0; n < classic->effects().size(); ++n) {
    const Effect& effect = *classic->effects()[n];
    const std::string id = effect.instance_id() ? std::string(*effect.instance_id())
                                                : std::string(effect.type_id()) + "-" + std::to_string(n + 1);
    root.children.push_back(id);
    types.emplace(effect.type_id());
    nodes.push_back(GraphNode{GraphNodeEffect{.id = id, .bypass = !effect.is_enabled(),
                                              .type = std::string(effect.type_id()), .params = effect.params(),
                                              .inputs = {}}});
  }
  document.graph.nodes.push_back(GraphNode{std::move(root)});
  for (GraphNode& node : nodes) document.graph.nodes.push_back(std::move(node));
  document.compatibility.required_effects.assign(types.begin(), types.end());
  auto compiled = compile_preset_graph(document);
  if (!compiled) return std::nullopt;
  compiled->prepare(kRate);
  return std::move(*compiled);
}

// A preset the live voice runs: a first-generation chain of effects, or a graph preset's document,
// which the voice compiles as it stands (with its controls at their defaults) and runs only as a
// graph.
struct LivePreset {
  std::string name;
  std::vector<EffectConfig> effects;
  std::optional<DspPresetDocumentV2> graph = std::nullopt;
};

std::optional<EffectChain> live_chain(const LivePreset& preset, bool as_graph) {
  if (!preset.graph) return live_chain(preset.effects, as_graph);
  if (!as_graph) return std::nullopt;
  auto concrete = apply_graph_preset_values(*preset.graph, std::nullopt);
  if (!concrete) return std::nullopt;
  auto compiled = compile_preset_graph(*concrete);
  if (!compiled) return std::nullopt;
  compiled->prepare(kRate);
  return std::move(*compiled);
}

// The chains the live voice changes between: a 0 dB preset, the factory Deep Voice (pitch -4) and
// a pitch +4.
const LivePreset kLivePresets[] = {
    {"0 dB", {entry("gain", Value{{"gain_db", 0.0}})}},
    {"Deep Voice", {entry("pitch_shift", Value{{"semitones", -4.0}})}},
    {"pitch +4", {entry("pitch_shift", Value{{"semitones", 4.0}})}},
};

// Every factory preset the program ships: its voice files in the order of their file names, then
// its graph presets.
std::vector<LivePreset> factory_presets() {
  namespace fs = std::filesystem;
  const fs::path folder(KIVO_FACTORY_PRESET_DIR);
  std::vector<LivePreset> presets;
  for (const bool graphs : {false, true}) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& item : fs::directory_iterator(graphs ? folder / "graph" : folder, error)) {
      if (item.is_regular_file() && item.path().extension() == ".json") files.push_back(item.path());
    }
    EXPECT_FALSE(error) << folder << ": " << error.message();
    std::ranges::sort(files);
    for (const fs::path& file : files) {
      auto bytes = base::read_file_capped(file, MAX_PRESET_BYTES + 1);
      if (!bytes) {
        ADD_FAILURE() << file << " cannot be read";
        continue;
      }
      if (graphs) {
        auto document = parse_graph_preset_document(*bytes);
        if (!document) {
          ADD_FAILURE() << file << ": " << document.error().message;
          continue;
        }
        presets.push_back(LivePreset{document->metadata.name + " (graph)", {}, std::move(*document)});
      } else {
        auto voice = LegacyVoicePreset::deserialize(*bytes);
        if (!voice) {
          ADD_FAILURE() << file << ": " << voice.error().message;
          continue;
        }
        presets.push_back(LivePreset{voice->name, voice->effects});
      }
    }
  }
  return presets;
}

// How the live voice changes its chain: a chain built while the voice runs (the session's start),
// a preset swapped in smoothly over a 0 dB preset's running chain, and a chain reset for the same
// input and primed with the voice it was shown while paused (Resume after Pause).
enum class Change { kNewChain, kPresetSwappedIn, kResumed };

const char* name_of(Change change) {
  return change == Change::kNewChain ? "new chain" : change == Change::kPresetSwappedIn ? "preset swapped in" : "resumed";
}

constexpr std::size_t kLiveBlock = 10 * kMs;

void run_live(EffectChain& chain, std::vector<float>& samples) {
  for (std::size_t from = 0; from < samples.size(); from += kLiveBlock) {
    chain.process_in_place(std::span<float>(samples).subspan(from, std::min(kLiveBlock, samples.size() - from)), kRate);
  }
}

// The effects whose output sums the voice with its own delayed or reverberated copies: a new or
// reset one starts without the copies of what it never heard, and builds them up from the voice.
bool has_tail(const Effect& effect) {
  const std::string_view type = effect.type_id();
  return type == "delay" || type == "reverb" || type == "chorus";
}

// What the chain of `preset` plays from the change on, `length` samples of `signal` from
// `change_at`; the signal up to there ran through the chain the change replaces or resets. The
// effects with a tail are reset at each of `clear_tails_at` (samples after the change, ascending),
// between two blocks of the run.
std::vector<float> after_change(const LivePreset& preset, bool as_graph, Change change, const Signal& signal,
                                std::size_t change_at, std::size_t length,
                                std::span<const std::size_t> clear_tails_at = {}) {
  std::optional<EffectChain> chain = live_chain(preset, as_graph);
  if (!chain) return {};
  const std::size_t before_at = change_at - std::min(change_at, 6 * kSyllable);
  std::vector<float> before = take(signal, before_at, change_at - before_at);
  switch (change) {
    case Change::kNewChain:
      break;
    case Change::kPresetSwappedIn: {
      std::optional<EffectChain> running = live_chain(kLivePresets[0].effects, as_graph);
      if (!running) return {};
      run_live(*running, before);
      EffectChain::swap_chain(*running, std::move(*chain), true);
      chain = std::move(running);
      break;
    }
    case Change::kResumed: {
      // Paused for the last 600 ms before the change: the chain was only shown the voice.
      const std::size_t paused = std::min(before.size(), 600 * kMs);
      std::vector<float> heard(before.begin(), before.end() - static_cast<std::ptrdiff_t>(paused));
      run_live(*chain, heard);
      chain->reset_for_same_input();
      for (std::size_t from = before.size() - paused; from < before.size(); from += kLiveBlock) {
        chain->hear(std::span<const float>(before).subspan(from, std::min(kLiveBlock, before.size() - from)), kRate);
      }
      chain->prime_from_input();
      break;
    }
  }
  std::vector<float> out = take(signal, change_at, length);
  std::size_t done = 0;
  for (std::size_t part = 0; part <= clear_tails_at.size(); ++part) {
    const std::size_t end = part < clear_tails_at.size() ? std::min(clear_tails_at[part], length) : length;
    std::vector<float> piece(out.begin() + static_cast<std::ptrdiff_t>(done),
                             out.begin() + static_cast<std::ptrdiff_t>(end));
    run_live(*chain, piece);
    std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
    done = end;
    if (part == clear_tails_at.size()) break;
    for (const auto& effect : chain->effects()) {
      if (has_tail(*effect)) effect->reset();
    }
  }
  return out;
}

std::string peaks_text(const std::vector<double>& over_db) {
  std::string text;
  for (const double value : over_db) text += fmt::format(" {:+.2f}", value);
  return text;
}

// The lowest and the highest peak of 10 ms of `samples`, whichever sample the 10 ms start at: the
// stretches after a change meet a chain that beats (a ring modulator, a chord) at any point of
// its beat.
std::pair<float, float> ten_ms_peak_range(std::span<const float> samples) {
  constexpr std::size_t kSpan = 10 * kMs;
  std::deque<std::size_t> loudest;  // the stretch's sample indices, by falling magnitude
  float low = std::numeric_limits<float>::infinity();
  float high = 0.0f;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    while (!loudest.empty() && std::fabs(samples[loudest.back()]) <= std::fabs(samples[n])) loudest.pop_back();
    loudest.push_back(n);
    if (loudest.front() + kSpan <= n) loudest.pop_front();
    if (n + 1 < kSpan) continue;
    low = std::min(low, std::fabs(samples[loudest.front()]));
    high = std::max(high, std::fabs(samples[loudest.front()]));
  }
  return {low, high};
}

TEST(InputLevelAgcTest, EveryChangeOfTheLiveChainStartsAtTheLevelItSettlesOn) {
  // Under every factory preset, a steady tone at -13.5 dBFS, which the input stage takes down to
  // -18 dBFS, met by the change at five points of its period and of the shifter's frame grid (two
  // for a voice file's classic form), and the same tone gated into syllables (250 ms with 15 ms
  // edges, 150 ms of silence), met 60 ms into one by the graph form. From where the chain's own
  // sound starts after the change (its first sound when it was built while the voice ran;
  // otherwise one block on: a chain switched in or resumed is primed with the voice it missed and
  // fades in over its first block) each of the six 50 ms windows peaks within 1 dB of what it is
  // held to, and on the steady tone every 10 ms of those 300 ms after the first
  // as well (the bursts' edges fall on 10 ms of the references as they fall on the change's only
  // where the chain plays no beat): a shifter that meets the voice already running neither takes the start of its history
  // for an attack nor resynthesises the voice cut off by the silence its reset left.
  //
  // On the steady tone a chain without a delay, a reverb or a chorus is held to where it stands
  // 1.2 s after it was built at the same point of the tone: its 50 ms windows to the median 50 ms
  // peak of the 400 ms before, its 10 ms to the range the peak of any 10 ms of those 400 ms spans (a
  // ring modulator or a chord beats within 10 ms, and the stretches after the change meet the beat
  // anywhere).
  //
  // A chain with a delay, a reverb or a chorus settles on the tone summed with its own delayed
  // copies, which a new or reset chain has not made yet: on a steady tone they add up in or out
  // of phase with it (Dark Lord's room settles 7 dB over where it starts, Evil Clown's echo 2 dB under
  // it). Such a chain starts as a settled one whose tails begin at the change: each stretch is held
  // to the range the same stretch spans 1.2, 1.6 and 2 s on (the same phase of the tone, of every
  // frame grid and of the blocks) with those effects reset there (for a chain switched in or
  // resumed, which primes itself with the voice through its latency and 2048 samples more, that
  // much earlier), so that everything before and
  // beside the tails (the voice itself, the input stage, the shifters) must stand at its settled
  // level from the start, and the tails must build up as they do from any reset, neither a blast
  // nor a hole. Three of them, because a formant shift behind a pitch shift plays a tone whose
  // phase against its frame grid wanders, and the level of a pure tone through it with it, up to
  // 1 dB over a second in a running chain. The bursts are held to the range of the same three
  // stretches of the same run, whatever the chain (a stretch they hold at under a tenth of their
  // loudest is not held).
  //
  // Cartoon Mouse's formant shift plays a pure tone at its envelope's skirt, 9 dB under the tone
  // at 6 semitones, and that skirt follows the slightest spread of the tone's line, or a second
  // line beside it: a new input stage's gain that moved by half a dB over its first 20 ms came out
  // of it 4 dB loud for 50 ms. The stage gives the tone one gain from its first period on, and the
  // new chain plays it within 0.3 dB of where it settles; a swapped-in chain's input stage goes on
  // from the running one's gain, and a resumed chain's from the gain it had measured before the
  // pause. On the bursts, the pitch shift of a running chain takes every burst that rises out of
  // silence for an attack, which its detector hears four hops into the rise, and blends the dry
  // voice in where the rise began (blended in where the detector heard it, on the tone already at
  // its level, the dry 440 Hz beside the shifted tone came out of the formant shift behind it in
  // Banana and Cartoon Mouse up to 10 dB over the rest of the burst, not settled 60 ms in). A
  // chorus behind a shifter's latency starts its sweep with the voice, as after the reset the
  // references make: with its LFOs run on through the latency, Symbiote's chorus played the
  // silence after a new chain's first burst 1.8 dB under the references.
  enum class Met { kTone, kBursts };
  std::vector<LivePreset> presets{kLivePresets[0], kLivePresets[2]};
  for (LivePreset& preset : factory_presets()) presets.push_back(std::move(preset));
  // Each signal once, read by every run.
  const std::vector<float> tone_samples = take(tone, 0, 5 * kRate);
  const Signal stored_tone = [&tone_samples](std::size_t n) { return tone_samples.at(n); };
  const std::vector<float> burst_samples = take(tone_bursts, 0, 5 * kRate);
  const Signal stored_bursts = [&burst_samples](std::size_t n) { return burst_samples.at(n); };
  // Whole tone periods, hops and blocks on; the bursts also whole syllables on.
  constexpr std::size_t kToneSettledAfter = 1200 * kMs;
  constexpr std::size_t kToneTailReferences[] = {1200 * kMs, 1600 * kMs, 2000 * kMs};
  constexpr std::size_t kBurstReferences[] = {1200 * kMs, 1600 * kMs, 2000 * kMs};
  for (const Met met : {Met::kTone, Met::kBursts}) {
    const bool is_tone = met == Met::kTone;
    const char* met_name = is_tone ? "tone" : "bursts";
    const Signal& signal = is_tone ? stored_tone : stored_bursts;
    for (const bool as_graph : {true, false}) {
      if (!is_tone && !as_graph) continue;
      for (const LivePreset& preset : presets) {
        if (preset.graph && !as_graph) continue;
        std::optional<EffectChain> probe = live_chain(preset, as_graph);
        ASSERT_TRUE(probe.has_value()) << preset.name;
        std::size_t latency = 0;
        std::optional<std::size_t> before_tails;  // latency in front of the first effect with a tail
        std::size_t after_tails = 0;              // latency behind it
        for (const auto& effect : probe->effects()) {
          if (!effect->is_enabled()) continue;
          if (has_tail(*effect) && !before_tails) before_tails = latency;
          latency += effect->latency_samples();
          if (before_tails && !has_tail(*effect)) after_tails += effect->latency_samples();
        }
        // Where the new chain settles on the tone at each point of it. A chain without tails stands
        // there after a swap or a Resume too, which is then run only as far as the stretches it is
        // held to.
        struct Settled {
          double level;
          float low_10ms;
          float high_10ms;
        };
        std::vector<Settled> new_chain_settled;
        // The stretches of the same run that a chain with tails, or any chain met by the bursts, is
        // held to.
        const bool held_to_own_run = before_tails.has_value() || !is_tone;
        const std::span<const std::size_t> references =
            !is_tone ? std::span<const std::size_t>(kBurstReferences)
            : before_tails ? std::span<const std::size_t>(kToneTailReferences)
                           : std::span<const std::size_t>();
        for (const Change change : {Change::kNewChain, Change::kPresetSwappedIn, Change::kResumed}) {
          const char* change_name = name_of(change);
          double worst_window_db = 0.0;
          double worst_10ms_db = 0.0;
          std::vector<double> worst_windows;
          // A voice file's classic chain holds the effects of its graph, which comes out alike at
          // every point of the tone: the classic form meets it at two of them. The bursts are met
          // 60 ms into one, by the graph form only.
          constexpr std::size_t kGraphOffsets[] = {0, 370, 925, 1739, 1961};
          constexpr std::size_t kClassicOffsets[] = {0, 925};
          constexpr std::size_t kBurstOffsets[] = {60 * kMs};
          const std::span<const std::size_t> offsets =
              !is_tone   ? std::span<const std::size_t>(kBurstOffsets)
              : as_graph ? std::span<const std::size_t>(kGraphOffsets)
                         : std::span<const std::size_t>(kClassicOffsets);
          for (std::size_t point = 0; point < offsets.size(); ++point) {
            const std::size_t offset = offsets[point];
            SCOPED_TRACE(preset.name + ", " + met_name + ", " + change_name + (as_graph ? ", graph" : ", classic") +
                         ", offset " + std::to_string(offset));
            const std::size_t changed_at = is_tone ? 1234 * kMs : 3 * kBurst;
            const std::size_t change_at = (change == Change::kNewChain ? 0 : changed_at) + offset;
            const bool own_run = change == Change::kNewChain || held_to_own_run;
            // Past the latency, the handoff and the 300 ms held, when the new chain's settled level
            // stands for this one's.
            const std::size_t settled_after = held_to_own_run ? references.back() : kToneSettledAfter;
            const std::size_t length =
                own_run ? settled_after + latency + 400 * kMs : latency + 20 * kMs + 2 * kLiveBlock + 300 * kMs;
            std::vector<std::size_t> clear_at;
            if (before_tails) {
              // A chain switched in or resumed replays the voice it kept before the change through
              // itself: its tails began with that voice, as long before the change.
              const std::size_t primed =
                  change == Change::kNewChain
                      ? 0
                      : std::min(latency + EffectChain::kPrimeExtraSamples, EffectChain::kInputHistorySamples);
              for (const std::size_t after : references) clear_at.push_back(*before_tails + after - primed);
            }
            const std::vector<float> out = after_change(preset, as_graph, change, signal, change_at, length, clear_at);
            ASSERT_EQ(out.size(), length);
            if (!held_to_own_run && change == Change::kNewChain) {
              std::vector<double> tail;
              for (std::size_t w = 1; w <= 8; ++w) {
                tail.push_back(peak(std::span<const float>(out).subspan(length - w * 50 * kMs, 50 * kMs)));
              }
              std::ranges::sort(tail);
              const auto [low, high] = ten_ms_peak_range(std::span<const float>(out).last(400 * kMs));
              new_chain_settled.push_back(
                  Settled{.level = (tail[3] + tail[4]) / 2.0, .low_10ms = low, .high_10ms = high});
            }

            std::size_t from = 0;
            if (change == Change::kNewChain) {
              while (from < out.size() && std::fabs(out[from]) < 0.01f) ++from;
              // A shifter's first frame may ring a few samples before its latency: the stretches start
              // no earlier than the tails' reset reaches the output in the stretches they are held to.
              if (before_tails) from = std::max(from, *before_tails + after_tails);
            } else {
              // A chain switched in or resumed is primed with the voice it missed and fades in over
              // its first block: its own sound from there on.
              from = kLiveBlock;
            }
            // How far a stretch is off what it is held to: the settled level, or the range the same
            // stretch spans in the references (a stretch of the bursts the references hold at under a
            // tenth of their loudest is not held).
            const auto off_db = [&](std::size_t at, std::size_t size, bool is_window) -> std::optional<double> {
              const double got = db(peak(std::span<const float>(out).subspan(at, size)));
              double low = 0.0;
              double high = 0.0;
              if (!held_to_own_run) {
                if (point >= new_chain_settled.size()) return std::nullopt;
                const Settled& settled = new_chain_settled[point];
                low = db(is_window ? settled.level : settled.low_10ms);
                high = db(is_window ? settled.level : settled.high_10ms);
              } else {
                low = std::numeric_limits<double>::infinity();
                high = -low;
                for (const std::size_t after : references) {
                  const double want = db(peak(std::span<const float>(out).subspan(at + after, size)));
                  low = std::min(low, want);
                  high = std::max(high, want);
                }

                if (!is_tone) {
                  const double loudest = db(peak(std::span<const float>(out).subspan(from + references[0], 300 * kMs)));
                  if (high < loudest - 20.0) return std::nullopt;
                }
              }
              return got > high ? got - high : got < low ? got - low : 0.0;
            };
            ASSERT_TRUE(held_to_own_run || point < new_chain_settled.size());
            std::vector<double> over_db;
            for (std::size_t w = 0; w < 6; ++w) {
              over_db.push_back(off_db(from + w * 50 * kMs, 50 * kMs, true).value_or(0.0));
            }
            for (std::size_t w = 0; w < over_db.size(); ++w) {
              EXPECT_LT(std::fabs(over_db[w]), 1.0) << "window " << w << ":" << peaks_text(over_db);
              if (std::fabs(over_db[w]) > std::fabs(worst_window_db)) {
                worst_window_db = over_db[w];
                worst_windows = over_db;
              }
            }
            for (std::size_t at = from + 10 * kMs; is_tone && at + 10 * kMs <= from + 300 * kMs; at += 10 * kMs) {
              const double off = off_db(at, 10 * kMs, false).value_or(0.0);
              EXPECT_LT(std::fabs(off), 1.0) << (at - from) / kMs << " ms after the chain's own sound starts";
              if (std::fabs(off) > std::fabs(worst_10ms_db)) worst_10ms_db = off;
            }
          }
          std::printf("[ onset    ] %-19s %-6s %-17s %-7s furthest off (dB): 50 ms %+.2f, 10 ms %+.2f (%s) |%s\n",
                      preset.name.c_str(), met_name, change_name, as_graph ? "graph" : "classic", worst_window_db,
                      worst_10ms_db, held_to_own_run ? "held to its own run" : "held to the settled level",
                      peaks_text(worst_windows).c_str());
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::input_level_agc_test
namespace kivo::dsp::input_level_agc_test {
namespace {

// A sound server may open a capture with a run of digital silence before the first sample of its
// source (PipeWire: 256 zeros in about half the starts), so a session's reset chain meets the voice
// 5 ms in, mid-tone: a step out of silence. A pitch shift followed by a formant shift takes that
// step for an attack and blends the dry tone in, which the formant shift behind it plays loud
// (Cartoon Mouse's first 50 ms 6.5 dB over its settled level after 256 zeros). The reset chain
// begins at the first sound instead: on a 440 Hz tone after a run of zeros (up to the 50 ms it
// waits, after which a chain of sources of its own plays on), in one block or
// across several, each of the first three 50 ms windows from 10 ms after its sound reaches the
// output peaks within 1 dB of the level it settles on, as for a chain that starts on the tone.
TEST(InputLevelAgcTest, AResetChainBeginsAtItsFirstSoundNotAtTheSilenceBeforeIt) {
  std::vector<LivePreset> presets{kLivePresets[1], kLivePresets[2]};
  for (LivePreset& preset : factory_presets()) {
    if (preset.name == "Cartoon Mouse") presets.push_back(std::move(preset));
  }
  ASSERT_EQ(presets.size(), 3u) << "Cartoon Mouse is a factory preset";
  for (const LivePreset& preset : presets) {
    for (const std::size_t zeros : {std::size_t{0}, std::size_t{1}, std::size_t{256}, std::size_t{1300}}) {
      SCOPED_TRACE(fmt::format("{}, {} zeros", preset.name, zeros));
      std::optional<EffectChain> chain = live_chain(preset, false);
      ASSERT_TRUE(chain.has_value());
      chain->reset();
      std::vector<float> samples(2 * kRate, 0.0f);
      for (std::size_t n = zeros; n < samples.size(); ++n) samples[n] = tone(n + 37);
      run_live(*chain, samples);
      const auto sound = std::ranges::find_if(samples, [](float sample) { return std::fabs(sample) >= 0.01f; });
      ASSERT_NE(sound, samples.end()) << "nothing comes out";
      const auto first = static_cast<std::size_t>(sound - samples.begin());
      const float settled = peak(std::span<const float>(samples).subspan(1200 * kMs, 400 * kMs));
      for (std::size_t w = 0; w < 3; ++w) {
        const float level = peak(std::span<const float>(samples).subspan(first + 10 * kMs + w * 50 * kMs, 50 * kMs));
        EXPECT_LT(std::fabs(db(level) - db(settled)), 1.0) << "window " << w << ": " << level << " against " << settled;
      }
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::input_level_agc_test
