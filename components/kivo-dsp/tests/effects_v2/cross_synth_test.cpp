// The cross-synthesis vocoder "cross_synth": its record, live edits and lifecycle, the spectral
// frame and the envelope estimators, and the pitch follower that runs its hold features.

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/cross_synth/cross_synth.h"
#include "kivo-base/json.h"
#include "pitch/pitch_follower.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp::cross_synth_test {
namespace {

using base::json::Value;
using Bins = std::array<float, CrossSynth::kBins>;
using Spectrum = std::array<std::complex<float>, CrossSynth::kFrame>;

// A voiced vowel: 150 Hz with twenty harmonics falling off as 1/h.
std::vector<float> vowel(std::size_t length, float amplitude = 0.3f) {
  std::vector<float> x(length, 0.0f);
  // The harmonics are summed directly for a 48 kHz rate; the highest, 20 * 150 = 3000 Hz, lies
  // well below half of it, so nothing folds back.
  for (std::size_t n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) / 48000.0;
    for (int h = 1; h <= 20; ++h) {
      x[n] += static_cast<float>(amplitude / h * std::sin(2.0 * std::numbers::pi * 150.0 * h * t));
    }
  }
  return x;
}

TEST(CrossSynthTest, PropertiesAndRecord) {
  const auto effect = create_v2_effect("cross_synth");
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->display_name(), "Cross-synthesis vocoder (carrier input)");
  EXPECT_EQ(effect->latency_samples(), 512u);
  EXPECT_EQ(effect->chain_order(), 30);
  ASSERT_EQ(effect->side_input_names().size(), 1u);
  EXPECT_EQ(effect->side_input_names()[0], "carrier");
  EXPECT_EQ(effect->stereo_class(), StereoClass::MonoOnly);
  EXPECT_EQ(effect->param_descriptors().size(), 15u);
  // The record has more fields than there are descriptors, so not every setting is offered as a
  // parameter; fallback, for one, is refused by set_param below and is set through set_params in a
  // later test.
  EXPECT_EQ(effect->params().size(), 24u);
  // The value is stored as float and widened for the record, so it equals 1.8f as a double, not
  // 1.8.
  EXPECT_EQ(effect->params()["lifter_ms"], Value(static_cast<double>(1.8f)));
  testing::expect_set_params(*effect, Value{{"lifter_ms", 0.4}}, "lifter_ms must be between 0.5 and 4");
  testing::expect_set_params(*effect, Value{{"env_frames", 9}}, "env_frames must be between 1 and 8");
  testing::expect_set_params(*effect, Value{{"carrier_floor_db", 1}}, "carrier_floor_db must be between -80 and 0");
  EXPECT_FALSE(effect->set_param("fallback", 0.0f));
  EXPECT_TRUE(effect->set_param("hold_ms", 4000.0f));
  EXPECT_FALSE(effect->set_param("hold_db", 7.0f));

  // The cast reaches accessors the effect interface lacks. Casting to a reference throws if the
  // factory built another type, so a wrong type fails the test instead of being read.
  const auto& synth = dynamic_cast<const CrossSynth&>(*effect);
  EXPECT_NEAR(synth.learning_coefficient(), 0.0066445f, 1e-6f);
  EXPECT_NEAR(synth.gain_coefficient(), 0.0850528f, 1e-6f);
  // Lengths are in samples and already worked out for 48 kHz before any block arrives: 33600 is
  // 0.7 s and 2880 is 60 ms.
  EXPECT_EQ(synth.fade_length(), 33600u);
  EXPECT_EQ(synth.arming_length(), 2880u);
  EXPECT_EQ(synth.noise_state(), 0x5EEDC0DEu);
}

// The rule is gate on, and hold or sustain on as well. The gate is off by default, so a hold time
// alone asks for nothing.
TEST(CrossSynthTest, WantsTheAnalysisOnlyWhileAHoldFeatureIsOn) {
  struct Case {
    std::string_view name;
    Value record;
    bool want;
  };
  for (const Case& c : {Case{"defaults", Value::object(), false},
                        Case{"gate without hold or sustain", Value{{"gate_db", -40}}, false},
                        Case{"gate and hold", Value{{"gate_db", -40}, {"hold_ms", 500}}, true},
                        Case{"gate and sustain", Value{{"gate_db", -40}, {"sustain", 1}}, true},
                        Case{"hold without gate", Value{{"hold_ms", 500}}, false}}) {
    SCOPED_TRACE(c.name);
    CrossSynth synth;
    ASSERT_TRUE(synth.set_params(c.record).has_value());
    EXPECT_EQ(synth.wants_graph_context(), c.want);
    // The effect's own tracker exists under the same condition under which it asks the graph for
    // its analysis; keep the two in step.
    EXPECT_EQ(synth.has_pitch_tracker(), c.want);
  }
}

TEST(CrossSynthTest, MixZeroDelaysTheInputByExactly512Samples) {
  CrossSynth synth;
  ASSERT_TRUE(synth.set_params(Value{{"mix", 0}}).has_value());
  const std::vector<float> input = testing::seeded_noise(2000, 0.5f);
  // 300 does not divide 512 or 2000, so frames complete in the middle of blocks and the last block
  // has 200 samples.
  const std::vector<float> output = testing::run_in_blocks(synth, input, 300);
  for (std::size_t n = 0; n < 512; ++n) ASSERT_EQ(output[n], 0.0f) << n;
  for (std::size_t n = 512; n < input.size(); ++n) ASSERT_EQ(output[n], input[n - 512]) << n;
}

TEST(CrossSynthTest, ARateChangeClearsNothing) {
  CrossSynth synth;
  ASSERT_TRUE(synth.set_params(Value{{"mix", 0}}).has_value());
  const std::vector<float> input = testing::seeded_noise(600, 0.5f);
  testing::run(synth, input, 48000);
  const std::vector<float> later = testing::run(synth, std::vector<float>(600, 0.0f), 44100);
  // The dry ring carried over: the first block's samples come out 512 samples late.
  for (std::size_t n = 0; n < 600 - 88; ++n) ASSERT_EQ(later[n], input[n + 88]) << n;
  // Only lengths derived from the rate are worked out anew: 0.7 s is now 30870 samples instead of
  // 33600.
  EXPECT_EQ(synth.fade_length(), static_cast<std::uint32_t>(0.70000005f * 44100.0f));
}

TEST(CrossSynthTest, FallbackSoundsFromTheFirstSampleUnlessSwitchedOff) {
  const std::vector<float> voice = vowel(4800);
  CrossSynth on;
  std::vector<float> block = voice;
  // A block of a single sample lets the mix be read right after the first sample, which shows that
  // it starts at 1 instead of fading in.
  on.process(std::span<float>(block).first(1), 48000);
  EXPECT_EQ(on.fallback_mix(), 1.0f);
  on.process(std::span<float>(block).subspan(1), 48000);
  // The window starts after the 512 samples of latency and as many again.
  EXPECT_GT(testing::rms_between(block, 1024, 4800), 0.01f);

  // Fallback 0.4: the carrier ring stays silent, and without passthrough or noise so does the wet.
  CrossSynth off;
  // 0.4 counts as off. unvoiced is set to 0 as well so that no part of the voice can reach the
  // output by another way.
  ASSERT_TRUE(off.set_params(Value{{"fallback", 0.4}, {"unvoiced", 0}}).has_value());
  const std::vector<float> silent = testing::run(off, voice);
  EXPECT_EQ(silent, std::vector<float>(voice.size(), 0.0f));

  // A connected carrier leaves the fallback off.
  CrossSynth carried;
  std::vector<float> with_carrier = voice;
  const std::vector<float> carrier = testing::seeded_noise(voice.size(), 0.3f, 2);
  carried.process_with_side_input(with_carrier, std::span<const float>(carrier), 48000);
  EXPECT_EQ(carried.fallback_mix(), 0.0f);
}

TEST(CrossSynthTest, FallbackFadesInWhenTheCarrierFallsSilentAndOutWhenItReturns) {
  CrossSynth synth;
  const std::vector<float> loud = testing::seeded_noise(24000, 0.3f, 2);
  // Every call continues with the same effect, so the carrier's level and the fade carry over from
  // one feed to the next; only the vowel starts afresh.
  auto feed = [&synth](const std::vector<float>& carrier) {
    std::vector<float> block = vowel(carrier.size());
    synth.process_with_side_input(block, std::span<const float>(carrier), 48000);
  };
  feed(loud);
  EXPECT_EQ(synth.fallback_mix(), 0.0f);
  // The carrier's 50 ms mean square needs about 0.86 s to fall from -15 dB below 1e-9 (-90 dB).
  feed(std::vector<float>(38400, 0.0f));
  EXPECT_EQ(synth.fallback_mix(), 0.0f);
  // Silence now totals 1 s, about 0.14 s past the threshold or seven times the 20 ms smoothing,
  // enough to exceed 0.9.
  feed(std::vector<float>(9600, 0.0f));  // then the sawtooth glides in with its 20 ms smoothing
  EXPECT_GT(synth.fallback_mix(), 0.9f);
  feed(std::vector<float>(14400, 0.0f));
  // Exact equality: the fade has to arrive at its end value, not just approach it, and the same
  // holds for 0 when the carrier returns.
  EXPECT_EQ(synth.fallback_mix(), 1.0f);
  feed(loud);
  EXPECT_EQ(synth.fallback_mix(), 0.0f);
}

TEST(CrossSynthTest, ShortCarrierLeavesTheRestOfTheBlockWithoutIt) {
  const std::vector<float> voice = vowel(1000);
  const std::vector<float> carrier = testing::seeded_noise(300, 0.3f, 3);
  CrossSynth split;
  std::vector<float> got = voice;
  split.process_with_side_input(got, std::span<const float>(carrier), 48000);
  // The reference splits the block by hand: 300 samples with the carrier, then 700 through
  // process, which has none. A carrier shorter than the block must give the same samples, so its
  // missing part means "not connected", not "silent".
  CrossSynth by_hand;
  std::vector<float> want = voice;
  by_hand.process_with_side_input(std::span<float>(want).first(300), std::span<const float>(carrier), 48000);
  by_hand.process(std::span<float>(want).subspan(300), 48000);
  EXPECT_EQ(got, want);
}

TEST(CrossSynthTest, WordsPathImposesTheVoiceMagnitudeOnTheCarrierPhase) {
  CrossSynth synth;
  ASSERT_TRUE(synth.set_params(Value{{"unvoiced", 0}}).has_value());
  Spectrum voice{};
  Spectrum carrier{};
  // Each bin takes four numbers from the noise, two for the voice and two for the carrier. Only
  // bins 0 to 256 are filled; the mirrored upper half is left at zero for the call to write.
  const std::vector<float> a = testing::seeded_noise(4 * CrossSynth::kBins, 3.0f, 21);
  float carrier_total = 0.0f;
  for (std::size_t j = 0; j < CrossSynth::kBins; ++j) {
    voice[j] = {a[4 * j], a[4 * j + 1]};
    carrier[j] = {a[4 * j + 2], a[4 * j + 3]};
    carrier_total += std::norm(carrier[j]);
  }
  // The call overwrites the voice with the result, so the input is kept for the comparison.
  const Spectrum original = voice;
  synth.shape_spectrum_for_testing(voice, carrier);
  // The floor is 1e-4 of the carrier's mean power per bin, but never less than 1.6e-5. A carrier
  // bin well above it takes on the voice's full magnitude; one whose power equals the floor gets 1
  // / sqrt(2) of it, 3 dB less.
  const float floor = std::max(1e-4f * carrier_total / 257.0f, 1.6e-5f);
  // Bins 0 and 256 are left out because they are made real, and so cannot keep the carrier's
  // phase.
  for (std::size_t j = 1; j < CrossSynth::kBins - 1; ++j) {
    const float want = std::abs(original[j]) * std::abs(carrier[j]) / std::sqrt(std::norm(carrier[j]) + floor);
    EXPECT_NEAR(std::abs(voice[j]), want, want * 1e-4f + 1e-6f) << j;
    EXPECT_NEAR(std::arg(voice[j]), std::arg(carrier[j]), 1e-4f) << j;
    // The upper half must be the conjugate mirror of the lower, or the inverse transform would not
    // be a real signal.
    EXPECT_EQ(voice[CrossSynth::kFrame - j], std::conj(voice[j]));
  }
  EXPECT_EQ(voice[0].imag(), 0.0f);
  EXPECT_EQ(voice[256].imag(), 0.0f);

  // A silent carrier gives a silent output spectrum.
  Spectrum quiet_voice = original;
  // Here the floor is what keeps the division defined: 0 / sqrt(1.6e-5) is 0, whereas without it
  // each bin would be 0 / 0.
  synth.shape_spectrum_for_testing(quiet_voice, Spectrum{});
  for (const auto& bin : quiet_voice) ASSERT_EQ(bin, std::complex<float>(0.0f, 0.0f));
}

TEST(CrossSynthTest, BrightnessDecaysByFortyPercentPerSilentFrame) {
  CrossSynth synth;
  testing::run(synth, testing::sine(2048, 0.5f, 6000.0f, 48000.0f));
  float before = synth.brightness();
  ASSERT_GT(before, 0.9f);
  testing::run(synth, std::vector<float>(512, 0.0f));  // the rings hold only silence after this
  for (int frame = 0; frame < 4; ++frame) {
    before = synth.brightness();
    // 128 samples complete exactly one frame, so the loop sees every single update.
    testing::run(synth, std::vector<float>(128, 0.0f));
    // Each silent frame keeps 60 %: 0.9 would become 0.54, then 0.324.
    EXPECT_FLOAT_EQ(synth.brightness(), before + (0.0f - before) * 0.4f) << frame;
  }
}

TEST(CrossSynthTest, FormantShiftReadsTheEnvelopeAtTheScaledBin) {
  Bins v{};
  // A straight line in steps of 0.5 is exact in float, so interpolated values can be compared with
  // EXPECT_EQ.
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<float>(j) * 0.5f + 1.0f;
  const float up = std::pow(2.0f, 12.0f / 12.0f);
  const float down = std::pow(2.0f, -12.0f / 12.0f);
  // The envelope is read at j / ratio. An octave up reads bin 200 at 100, and bin 201 at 100.5,
  // halfway between two neighbours.
  EXPECT_EQ(formant_shifted(v, 200, up), v[100]);
  EXPECT_EQ(formant_shifted(v, 0, up), v[0]);
  EXPECT_EQ(formant_shifted(v, 201, up), 0.5f * v[100] + 0.5f * v[101]);
  // An octave down reads bin j at 2j. From 128 on that reaches the last bin or passes it, and the
  // value of bin 256 is held.
  for (std::size_t j = 128; j < v.size(); ++j) EXPECT_EQ(formant_shifted(v, j, down), v[256]) << j;
  EXPECT_EQ(formant_shifted(v, 127, down), v[254]);
}

TEST(CrossSynthEnvelopesTest, ProportionalBandsAverageWidensWithFrequency) {
  Bins impulse{};
  impulse[100] = 1.0f;
  Bins out{};
  // Working space supplied by the caller, in double and one longer than the 257 bins.
  std::array<double, 258> prefix{};
  smooth_proportional_bands(impulse, out, prefix);
  // The half width is floor(k / 8): 12 at bin 100, so 25 bins are averaged, and 11 at bin 90, so
  // 23.
  EXPECT_FLOAT_EQ(out[100], 1.0f / 25.0f);  // 88..112
  EXPECT_FLOAT_EQ(out[90], 1.0f / 23.0f);   // 79..101
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_GE(out[k], 0.0f);
    const std::size_t w = std::max<std::size_t>(k / 8, 1);
    // True when the impulse lies outside the window of bin k. The min keeps the unsigned
    // subtraction from wrapping at bin 0, where the half width of 1 exceeds k.
    if (k + w < 100 || k - std::min(w, k) > 100) {
      EXPECT_EQ(out[k], 0.0f) << k;
    }
  }
}

TEST(CrossSynthEnvelopesTest, LifterAndCarrierWidthInBins) {
  struct Case {
    std::uint32_t rate;
    float lifter_ms;
    std::uint64_t want;
  };
  // The length is rate times time, 48000 * 1.8 ms = 86.4 giving 86, with a ceiling: 192000 * 4 ms
  // would be 768 and is held at 255.
  for (const Case& c : {Case{8000, 0.5f, 4}, Case{192000, 4.0f, 255}, Case{48000, 1.8f, 86}, Case{48000, 0.5f, 24}}) {
    EXPECT_EQ(cepstral_lifter_length(c.rate, c.lifter_ms), c.want) << c.rate << " " << c.lifter_ms;
  }
  // Bins are 48000 / 512 = 93.75 Hz apart, so 600 Hz is 6.4 bins and gives 6, and 4000 Hz is 42.7
  // and gives 43: rounded, not cut off.
  EXPECT_EQ(carrier_width_bins(48000, 600.0f), 6u);
  EXPECT_EQ(carrier_width_bins(48000, 4000.0f), 43u);
}

TEST(CrossSynthEnvelopesTest, SongEnvelopeAveragesTheRoundedFrameCountAndKeepsThePower) {
  struct Case {
    float env_frames;
    float want_mean;  // frames 1, 2, 3, 4 have every bin at their number
  };
  // 2.5 rounds to 3 frames, the mean of 2, 3 and 4; 1 keeps just the last frame. With 8, the four
  // frames not yet seen count as zero, so 10 is divided by 8.
  for (const Case& c : {Case{2.5f, 3.0f}, Case{1.0f, 4.0f}, Case{8.0f, 10.0f / 8.0f}}) {
    SCOPED_TRACE(c.env_frames);
    CrossSynth synth;
    ASSERT_TRUE(synth.set_params(Value{{"env_frames", c.env_frames}, {"melody", 1}}).has_value());
    Bins carrier{};
    for (int frame = 1; frame <= 4; ++frame) {
      Bins voice{};
      voice.fill(static_cast<float>(frame));
      synth.update_envelopes_for_testing(voice, carrier);
    }
    double total = 0.0;
    for (const float e : synth.song_envelope()) total += e;
    // The tolerance is relative to the total, since summing 257 floats leaves a rounding error
    // that grows with it.
    EXPECT_NEAR(total, 257.0 * c.want_mean, 1e-3 * total);
    EXPECT_NEAR(synth.song_envelope()[128], c.want_mean, 0.01f * c.want_mean);  // flat in, flat out
  }
  // Silence: an all-zero envelope; the carrier width power is still computed.
  CrossSynth silent;
  Bins carrier{};
  carrier[100] = 1.0f;
  // The voice is silent but the carrier is not: the early way out for silence must not skip the
  // carrier's part.
  silent.update_envelopes_for_testing(Bins{}, carrier);
  for (const float e : silent.song_envelope()) ASSERT_EQ(e, 0.0f);
  EXPECT_FLOAT_EQ(silent.carrier_width_power()[100], 1.0f / 51.0f);  // +-25 bins
  EXPECT_FLOAT_EQ(silent.carrier_width_power()[94], 1.0f / 47.0f);   // floor(94 / 4) = 23
  EXPECT_FLOAT_EQ(silent.carrier_width_power()[10], 0.0f);           // +-6 bins
  CrossSynth wide;
  // The half width is the larger of floor(k / 4) and the setting's width in bins. 43 bins beat the
  // 25 at bin 100, and bin 60 now averages 17 to 103, which takes in the impulse at 100.
  ASSERT_TRUE(wide.set_params(Value{{"carrier_width_hz", 4000}}).has_value());
  wide.update_envelopes_for_testing(Bins{}, carrier);
  EXPECT_FLOAT_EQ(wide.carrier_width_power()[100], 1.0f / 87.0f);  // +-43 bins
  EXPECT_FLOAT_EQ(wide.carrier_width_power()[60], 1.0f / 87.0f);
  EXPECT_FLOAT_EQ(wide.carrier_width_power()[0], 0.0f);  // 0..43
}

// RMS of the output from 20 ms after the voice stops to 400 ms after it.
float rms_after_voice(CrossSynth& synth) {
  std::vector<float> input = vowel(48000);
  // Adds half a second of zeros after one second of voice.
  input.resize(48000 + 24000, 0.0f);
  const std::vector<float> output = testing::run_in_blocks(synth, input, 480);
  // The effect's 512 samples of latency come first, then 960 samples (20 ms) in which the gate may
  // still be closing. What is measured after that can come only from a hold.
  return testing::rms_between(output, 48000 + 512 + 960, 48000 + 512 + 19200);
}

TEST(CrossSynthTest, GrooveHoldSwitchedOnLiveSoundsAfterTheVoiceStops) {
  CrossSynth live;
  ASSERT_FALSE(live.wants_graph_context());
  // The gate alone creates no tracker; the second edit completes the condition. Both go through
  // set_param, so the tracker has to appear on a live edit and not only when a whole record is
  // set.
  ASSERT_TRUE(live.set_param("gate_db", -40.0f));
  ASSERT_TRUE(live.set_param("hold_ms", 500.0f));
  EXPECT_TRUE(live.has_pitch_tracker());
  const float held = rms_after_voice(live);

  CrossSynth gate_only;
  // The control has the same gate but no hold. It shows how much sound is left anyway, so that the
  // factor 30 (about 30 dB) can be put down to the hold.
  ASSERT_TRUE(gate_only.set_param("gate_db", -40.0f));
  const float gated = rms_after_voice(gate_only);
  EXPECT_GT(held, 0.01f);
  EXPECT_GT(held, 30.0f * gated);

  // Switching the hold off again drops the tracker.
  ASSERT_TRUE(live.set_param("hold_ms", 0.0f));
  EXPECT_FALSE(live.has_pitch_tracker());
}

TEST(CrossSynthTest, AnalysisRecordSuppliesTheVoicedFlag) {
  // A graph that says "unvoiced" throughout never arms the hold, however voiced the input.
  CrossSynth synth;
  ASSERT_TRUE(synth.set_params(Value{{"gate_db", -40}, {"hold_ms", 500}}).has_value());
  std::vector<float> input = vowel(48000);
  for (std::size_t start = 0; start < input.size(); start += 480) {
    // A default context says "unvoiced". It is handed over before each block, because process has
    // to find it when it runs.
    synth.set_graph_context(GraphContext{});
    synth.process(std::span<float>(input).subspan(start, 480), 48000);
  }
  EXPECT_FALSE(synth.holding());
  GraphContext voiced;
  voiced.analysis.voiced = true;
  // 9600 samples are 200 ms, well over the 60 ms that arming takes, so the hold must be on by the
  // end.
  for (std::size_t start = 0; start < 9600; start += 480) {
    synth.set_graph_context(voiced);
    synth.process(std::span<float>(input).subspan(start, 480), 48000);
  }
  EXPECT_TRUE(synth.holding());
  synth.reset();
  EXPECT_FALSE(synth.holding());
  EXPECT_EQ(synth.hold_gain(), 0.0f);
}

TEST(CrossSynthTest, ResetReseedsTheNoiseAndStartsTheGateClosed) {
  CrossSynth synth;
  ASSERT_TRUE(synth.set_params(Value{{"gate_db", -60}, {"melody", 1}, {"noise", 1}}).has_value());
  testing::run(synth, testing::seeded_noise(4800, 0.5f));
  // Checks that the generator really ran; otherwise the seed found after the reset would prove
  // nothing.
  EXPECT_NE(synth.noise_state(), 0x5EEDC0DEu);
  synth.reset();
  EXPECT_EQ(synth.noise_state(), 0x5EEDC0DEu);
  // One silent sample is enough: a gate that started open could not have closed fully by then.
  std::vector<float> block(1, 0.0f);
  synth.process(block, 48000);
  EXPECT_EQ(synth.gate().gain, 0.0f);
}

TEST(PitchFollowerTest, HoldsATrackerOnlyWhileEnabledAndPreparesItForTheRate) {
  PitchFollower follower;
  // The rate may be set while no tracker exists. It is remembered and used when one is created, as
  // the window length below shows.
  follower.set_sample_rate(16000.0f);
  EXPECT_EQ(follower.tracker(), nullptr);
  EXPECT_EQ(follower.sample_rate(), 16000.0f);
  follower.set_enabled(true);
  ASSERT_NE(follower.tracker(), nullptr);
  EXPECT_EQ(follower.tracker()->window_length(), 256u);
  follower.set_sample_rate(48000.0f);
  // A rate change prepares the running tracker anew: with a decimation of 4 it works at 12 kHz,
  // and its other lengths change too.
  EXPECT_EQ(follower.tracker()->decimation(), 4u);
  EXPECT_EQ(follower.tracker()->window_length(), 200u);
  EXPECT_EQ(follower.tracker()->min_lag(), 20u);
  EXPECT_EQ(follower.tracker()->hop(), 60u);
  for (const float x : vowel(4800)) follower.tracker()->push_sample(x);
  EXPECT_TRUE(follower.tracker()->voiced());
  // On again while on keeps the running tracker; preparing again clears it.
  follower.set_enabled(true);
  EXPECT_TRUE(follower.tracker()->voiced());
  // Setting the rate clears the tracker even when the value is the same, so call it only where
  // losing the pitch history is acceptable.
  follower.set_sample_rate(48000.0f);
  EXPECT_FALSE(follower.tracker()->voiced());
  EXPECT_EQ(follower.tracker()->level_db(), -120.0f);
  // Switching off destroys the tracker, so a pointer taken from tracker() must not be kept beyond
  // this call.
  follower.set_enabled(false);
  EXPECT_EQ(follower.tracker(), nullptr);
}

}  // namespace
}  // namespace kivo::dsp::cross_synth_test
