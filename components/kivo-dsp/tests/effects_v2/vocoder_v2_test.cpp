// The speech gate, the vocoder's filter bank and the channel vocoder "vocoder_v2"; the contracts
// both vocoders keep (disabled, reset, allocation-free and finite at every rate).

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effect_contracts.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/vocoder_v2/vocoder_v2.h"
#include "helpers/speech_gate.h"
#include "helpers/v2_math.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::vocoder_v2_test {
namespace {

using base::json::Value;

// A gate at 48000 Hz whose follower sits at `level_db` (a steady mean square).
SpeechGate gate_at(float level_db) {
  SpeechGate gate;
  // Configure comes first because it derives the coefficients from the rate; the level is written
  // after reset so that the first update sees it.
  gate.configure(48000.0f);
  gate.reset();
  // The follower holds power, so decibels are divided by 10 and not by 20: -20 dB becomes 0.01.
  gate.power_env = std::pow(10.0f, level_db / 10.0f);
  return gate;
}

// Runs `frames` control frames on a steady level, the follower held at `level_db`.
void run_frames(SpeechGate& gate, float level_db, int frames, float threshold_db, float margin_db, float range_db,
                bool freeze = false) {
  for (int f = 0; f < frames; ++f) {
    // The level is written again before each update, so the gate is driven by control frames alone
    // and push_sample is not needed.
    gate.power_env = std::pow(10.0f, level_db / 10.0f);
    gate.update(threshold_db, margin_db, range_db, freeze);
  }
}

// A control frame is 16 samples, so 48000 Hz gives 3000 frames per second. 300 frames are then a
// slot of 100 ms and 1440 samples a hold of 30 ms. At 8000 Hz the same times become 50 frames and
// 240 samples, and the second configure must replace the first one's values.
TEST(SpeechGateTest, ConfiguresItsConstantsFromTheRate) {
  SpeechGate gate;
  gate.configure(48000.0f);
  EXPECT_EQ(gate.slot_frames, 300u);
  EXPECT_EQ(gate.hold_samples, 1440u);
  EXPECT_EQ(gate.hold_step, 16u);
  EXPECT_EQ(gate.freeze_limit, 480000u);
  EXPECT_FLOAT_EQ(gate.level_coef, one_pole_coefficient(20.0f, 3000.0f));
  gate.configure(8000.0f);
  EXPECT_EQ(gate.slot_frames, 50u);
  EXPECT_EQ(gate.hold_samples, 240u);
}

TEST(SpeechGateTest, ThresholdFollowsTheFloorAndAttenuatesBySixPerDb) {
  struct Case {
    std::string_view name;
    float background_db;
    float frame_db;
    float range_db;
    bool want_open;
    // Six decibels for each decibel below the effective threshold, capped by range_db. That
    // threshold is the higher of -50 and floor + margin: -53 is 3 dB short of -50, giving 18, or
    // 12 when the range is 12; -47 over a -55 floor is 2 dB short of -45, giving 12.
    float want_attenuation_db;
  };
  // Threshold -50 dB, margin 10 dB; a floor of -70 keeps the threshold at -50, -55 raises it to -45.
  for (const Case& c : {Case{"-45 over a -70 floor opens", -70, -45, 80, true, 0},
                        Case{"-53 over a -70 floor: 3 dB short", -70, -53, 80, false, 18},
                        Case{"range 12 caps the attenuation", -70, -53, 12, false, 12},
                        Case{"range 0 never attenuates", -70, -80, 0, false, 0},
                        Case{"-47 over a -55 floor is below -45", -55, -47, 80, false, 12}}) {
    SCOPED_TRACE(c.name);
    SpeechGate gate = gate_at(c.background_db);
    // Twenty slots of background fill the whole history with the settled level.
    run_frames(gate, c.background_db, 300 * 20, -50, 10, c.range_db);
    // The floor must have settled on the background before the level changes, since the threshold
    // of the next step is derived from it.
    EXPECT_NEAR(gate.floor_db, c.background_db, 0.01f);
    // The level smoothing (20 ms of frames) settles on the new level; the hold then runs out.
    run_frames(gate, c.frame_db, 400, -50, 10, c.range_db);
    // One more frame is run by hand because run_frames drops the result of update.
    gate.power_env = std::pow(10.0f, c.frame_db / 10.0f);
    EXPECT_EQ(gate.update(-50, 10, c.range_db, false), c.want_open);
    // The gain is an amplitude factor, hence 20 and not 10: an attenuation of 18 dB is a gain of
    // about 0.126.
    EXPECT_NEAR(-20.0f * std::log10(gate.gain), c.want_attenuation_db, 0.01f);
  }
}

TEST(SpeechGateTest, HoldsFor1440SamplesThenCloses) {
  SpeechGate gate = gate_at(-20.0f);
  EXPECT_TRUE(gate.update(-50, 10, 80, false));
  // An open frame fills the hold completely, and the frames below the threshold then use it up.
  EXPECT_EQ(gate.hold, 1440u);
  gate.power_env = 0.0f;
  // 90 frames of 16 samples consume the 1440 exactly. The frame that brings the hold to 0 still
  // counts as open, so the gate closes on the 91st.
  for (int frame = 0; frame < 90; ++frame) {
    ASSERT_TRUE(gate.update(-50, 10, 80, false)) << frame;
    EXPECT_EQ(gate.gain, 1.0f);
  }
  EXPECT_EQ(gate.hold, 0u);
  EXPECT_FALSE(gate.update(-50, 10, 80, false));
  EXPECT_LT(gate.gain, 1.0f);
}

TEST(SpeechGateTest, FloorStaysBelowMinus15AndFreezeKeepsTheHistory) {
  SpeechGate loud = gate_at(0.0f);
  run_frames(loud, 0.0f, 300 * 17, -120, 10, 80);
  // 17 slots at 0 dB would lift the floor to 0 if it were not capped at -15.
  EXPECT_EQ(loud.floor_db, -15.0f);
  // The floor's threshold never exceeds -5 dB with a 10 dB margin: a -6 dB frame stays closed.
  loud.hold = 0;
  // With the cap the threshold is the higher of -120 and -15 + 10, so -5, and a frame at -6 dB
  // misses it by 1 dB. The hold is cleared and level_db set directly so that neither the hold nor
  // the smoothing keeps the gate open.
  loud.power_env = std::pow(10.0f, -0.6f);
  loud.level_db = -6.0f;
  EXPECT_FALSE(loud.update(-120, 10, 80, false));

  SpeechGate frozen = gate_at(-40.0f);
  // 700 frames are two slots of 300 and 100 frames of a third, so the comparison below also covers
  // a slot in progress.
  run_frames(frozen, -40.0f, 700, -120, 10, 80);
  const auto history = frozen.history;
  const float slot_min = frozen.slot_min;
  const std::uint32_t slot_count = frozen.slot_count;
  const float level_before = frozen.level_db;
  // 1000 frames span more than three slots, so without the freeze the -90 dB level would have
  // entered the history. The number stays far below freeze_limit.
  run_frames(frozen, -90.0f, 1000, -50, 10, 80, true);
  EXPECT_EQ(frozen.history, history);
  EXPECT_EQ(frozen.slot_min, slot_min);
  EXPECT_EQ(frozen.slot_count, slot_count);
  EXPECT_LT(frozen.level_db, level_before - 40.0f);  // the level still follows the input
  EXPECT_FALSE(frozen.update(-50, 10, 80, true));    // and so does the decision
}

TEST(SpeechGateTest, MinimaIgnoreANotANumberLevel) {
  SpeechGate gate = gate_at(-60.0f);
  // Ten frames do not complete a slot, so the history still holds its starting value of -120.
  run_frames(gate, -60.0f, 10, -120, 10, 80);
  gate.history[3] = std::numeric_limits<float>::quiet_NaN();
  gate.update(-120, 10, 80, false);
  // Every comparison with not-a-number is false, so a running minimum can get stuck on such an
  // entry, depending on the order of the operands. One bad slot must not decide the floor.
  EXPECT_FALSE(std::isnan(gate.floor_db));
  EXPECT_EQ(gate.floor_db, -120.0f);  // the other entries still hold -120
}

// push_sample runs per sample and returns the smoothed gain, while update sets the target in gain.
// Here the gain is 0 by hand and the smoothed gain starts at 1.
TEST(SpeechGateTest, PushSampleSmoothsPowerAndGain) {
  SpeechGate gate = gate_at(-120.0f);
  gate.power_env = 0.0f;
  gate.gain = 0.0f;
  EXPECT_FLOAT_EQ(gate.push_sample(1.0f), 1.0f - gate.close_coef);  // closing toward 0 from 1
  // From 0, an input whose square is 1 moves the follower by exactly one attack coefficient.
  EXPECT_FLOAT_EQ(gate.power_env, gate.power_attack);
  // Raising the target above the smoothed gain switches the smoothing from close_coef to
  // open_coef. The silent sample only feeds the power follower.
  gate.gain = 1.0f;
  const float before = gate.smoothed_gain;
  EXPECT_FLOAT_EQ(gate.push_sample(0.0f), before + (1.0f - before) * gate.open_coef);
}

VocoderV2Params params_with(float bands, float low_hz, float high_hz) {
  VocoderV2Params p;
  p.bands = bands;
  p.low_hz = low_hz;
  p.high_hz = high_hz;
  return p;
}

// The band count is rounded with halves going up, so 16.5 gives 17. The top centre is the lower of
// high_hz and 0.45 of the rate: at 8000 Hz that is 3600, while at 48000 Hz the limit of 21600
// leaves 12000 as it is.
TEST(VocoderBandsTest, LayoutFromBandsRangeAndRate) {
  struct Case {
    std::string_view name;
    float bands;
    float low_hz;
    float high_hz;
    std::uint32_t rate;
    std::uint32_t want_count;
    float want_bottom;
    float want_top;
  };
  for (const Case& c : {Case{"16.4 rounds down", 16.4f, 80, 12000, 48000, 16, 80, 12000},
                        Case{"16.5 rounds up", 16.5f, 80, 12000, 48000, 17, 80, 12000},
                        Case{"48", 48, 80, 12000, 48000, 48, 80, 12000},
                        Case{"top at 0.45 x 8000", 40, 80, 12000, 8000, 40, 80, 3600},
                        Case{"400 Hz stays at 8000 Hz", 40, 400, 12000, 8000, 40, 400, 3600}}) {
    SCOPED_TRACE(c.name);
    VocoderBands bank;
    bank.configure(params_with(c.bands, c.low_hz, c.high_hz), c.rate);
    EXPECT_EQ(bank.count, c.want_count);
    EXPECT_FLOAT_EQ(bank.records[0].centre_hz, c.want_bottom);
    // The bottom centre is low_hz itself, while the top one is derived from the spacing, so it
    // gets a relative tolerance: 0.036 Hz at 3600 Hz.
    EXPECT_NEAR(bank.records[c.want_count - 1].centre_hz, c.want_top, c.want_top * 1e-5f);
  }
}

TEST(VocoderBandsTest, DefaultLayoutAt48000) {
  VocoderBands bank;
  bank.configure(VocoderV2Params{}, 48000);
  EXPECT_EQ(bank.count, 40u);
  // 40 bands have 39 steps, and 80 to 12000 Hz spans log2(150), about 7.229 octaves: 39 / 7.229 =
  // 5.395. The ratio of neighbouring centres is then 2^(1/5.395) = 1.1371.
  EXPECT_NEAR(bank.bands_per_octave, 5.395f, 0.001f);
  const VocoderBand& bottom = bank.records[0];
  EXPECT_NEAR(1.0f / bottom.norm, 5.056f, 0.001f);
  EXPECT_NEAR(bottom.norm, 0.1978f, 0.0001f);
  EXPECT_EQ(bottom.centre_hz, 80.0f);
  // The lowest band is slower than the default 3 and 18 ms: 6.25 ms is half a period of 80 Hz and
  // 18.75 ms one and a half. The top band keeps the plain settings. The envelopes run at the
  // control rate of 3000 frames per second.
  EXPECT_FLOAT_EQ(bottom.attack_coef, one_pole_coefficient(6.25f, 3000.0f));
  EXPECT_FLOAT_EQ(bottom.release_coef, one_pole_coefficient(18.75f, 3000.0f));
  EXPECT_NEAR(bank.records[1].centre_hz / bottom.centre_hz, 1.13710f, 1e-5f);
  // The slots past the 40 bands in use are filled as well and repeat the top centre.
  for (std::size_t i = 39; i < 48; ++i) EXPECT_NEAR(bank.records[i].centre_hz, 12000.0f, 0.1f) << i;
  EXPECT_FLOAT_EQ(bank.records[39].attack_coef, one_pole_coefficient(3.0f, 3000.0f));
  EXPECT_FLOAT_EQ(bank.records[39].release_coef, one_pole_coefficient(18.0f, 3000.0f));
  // Noise bands from slot 32, low bands up to 19, high bands from 29.
  for (std::size_t i = 0; i < 40; ++i) {
    // The default noise_hz of 4500 falls between band 31 at about 4293 Hz and band 32 at about
    // 4882 Hz, so the noise bands start at 32.
    EXPECT_EQ(bank.records[i].is_noise_band, i >= 32) << i;
    EXPECT_EQ(bank.records[i].is_low_band, i <= 19) << i;
    EXPECT_EQ(bank.records[i].is_high_band, i >= 29) << i;
  }
}

TEST(VocoderBandsTest, SectionsSettleToZeroForAConstant) {
  VocoderBands bank;
  bank.configure(VocoderV2Params{}, 48000);
  VocoderV2 vocoder;
  // The loop variable is a copy, so ticking a section leaves the bank and the vocoder as they
  // were. The list takes one voice filter, one carrier filter and both consonant high-passes; a
  // constant input must die away in each of them.
  for (StateVariableFilter section :
       {bank.records[0].mod_filters[0], bank.records[20].car_filters[1], vocoder.consonant_highpass()[0],
        vocoder.consonant_highpass()[1]}) {
    float out = 1.0f;
    // 96000 ticks are two seconds at 48000 Hz, which leaves the start-up transient time to fade
    // below the tolerance.
    for (int n = 0; n < 96000; ++n) out = section.tick(1.0f);
    EXPECT_NEAR(out, 0.0f, 1e-5f);
  }
}

std::vector<float> voice_like(std::size_t length, std::uint32_t rate = 48000) {
  // A 150 Hz pulse-rich tone with some noise: a crude voiced vowel.
  std::vector<float> x = testing::seeded_noise(length, 0.02f, 5);
  for (std::size_t n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) / rate;
    // Twenty harmonics of 150 Hz reach 3000 Hz, each with amplitude 0.3 / h. The noise seed is
    // fixed, so calls with the same length and rate give the same signal, on which the exact
    // comparisons below rely.
    for (int h = 1; h <= 20; ++h) {
      x[n] += static_cast<float>(0.3 / h * std::sin(2.0 * std::numbers::pi * 150.0 * h * t));
    }
  }
  return x;
}

TEST(VocoderV2Test, StartsInItsDocumentedState) {
  const auto effect = create_v2_effect("vocoder_v2");
  ASSERT_NE(effect, nullptr);
  // The cast to a reference throws if the factory built another type. It is needed for the
  // accessors that only VocoderV2 has.
  auto& vocoder = dynamic_cast<VocoderV2&>(*effect);
  EXPECT_EQ(vocoder.display_name(), "Vocoder v2 (carrier input)");
  EXPECT_EQ(vocoder.latency_samples(), 0u);
  EXPECT_EQ(vocoder.chain_order(), 30);
  ASSERT_EQ(vocoder.side_input_names().size(), 1u);
  EXPECT_EQ(vocoder.side_input_names()[0], "carrier");
  EXPECT_EQ(vocoder.param_descriptors().size(), 9u);
  // The record lists all 21 parameters, of which 9 are live. noise_highs is kept as a float, and
  // 0.35f widened to double is not the double 0.35, hence the cast; the other defaults are exact
  // in both types.
  EXPECT_EQ(vocoder.params(),
            (Value{{"air", 0.0}, {"attack_ms", 3.0}, {"bands", 40.0}, {"fallback", 1.0}, {"fallback_hz", 110.0},
                   {"formant_semitones", 0.0}, {"gate_db", -120.0}, {"gate_margin_db", 10.0},
                   {"gate_range_db", 80.0}, {"high_hz", 12000.0}, {"level_match", 1.0}, {"low_hz", 80.0},
                   {"mix", 1.0}, {"noise_highs", static_cast<double>(0.35f)}, {"noise_hz", 4500.0},
                   {"output_db", 0.0}, {"release_ms", 18.0}, {"unvoiced", 1.0}, {"unvoiced_hz", 2500.0},
                   {"whiten", 1.0}, {"whiten_ms", 0.0}}));
  EXPECT_EQ(vocoder.bank().count, 40u);
  EXPECT_EQ(vocoder.prepared_rate(), 48000u);
  EXPECT_EQ(vocoder.noise_state(), 0x5EEDC0DEu);
  EXPECT_TRUE(vocoder.first_block_pending());
  EXPECT_EQ(vocoder.gate().history[0], -120.0f);
  EXPECT_EQ(vocoder.gate().hold_samples, 1440u);
  EXPECT_EQ(vocoder.gate().slot_frames, 300u);
  // The two values are 2 cos(pi/8) and 2 cos(3 pi/8), the damping pair that makes two second-order
  // sections a fourth-order Butterworth filter.
  EXPECT_EQ(vocoder.consonant_highpass()[0].k, 1.847759f);
  EXPECT_EQ(vocoder.consonant_highpass()[1].k, 0.76536685f);
  // In this filter form a2 is a1 times tan(pi x cutoff / rate), so the quotient recovers the
  // cutoff: the default unvoiced_hz of 2500.
  EXPECT_FLOAT_EQ(vocoder.consonant_highpass()[0].a2 / vocoder.consonant_highpass()[0].a1,
                  std::tan(std::numbers::pi_v<float> * 2500.0f / 48000.0f));

  // The noise generator runs on and is never reseeded.
  std::vector<float> block = voice_like(480);
  vocoder.process(block, 48000);
  const std::uint32_t state = vocoder.noise_state();
  EXPECT_NE(state, 0x5EEDC0DEu);
  vocoder.reset();
  EXPECT_EQ(vocoder.noise_state(), state);
  EXPECT_TRUE(vocoder.first_block_pending());
}

TEST(VocoderV2Test, FirstBlockClosesTheGateAndEngagesTheFallbackWithoutCarrier) {
  for (const bool with_carrier : {false, true}) {
    SCOPED_TRACE(with_carrier);
    VocoderV2 vocoder;
    ASSERT_TRUE(vocoder.set_params(Value{{"gate_db", -60}}).has_value());
    // With one sample the smoothing has no time to travel, so the exact 0 and 1 below show that
    // the first block sets the gate and the fallback at once instead of gliding there.
    std::vector<float> block(1, 0.0f);
    const std::vector<float> carrier(1, 0.5f);
    // Both branches must have the same type, so the carrier is wrapped in an optional to match
    // nullopt.
    vocoder.process_with_side_input(block, with_carrier ? std::optional<std::span<const float>>(carrier) : std::nullopt,
                                    48000);
    EXPECT_EQ(vocoder.gate().gain, 0.0f);
    EXPECT_EQ(vocoder.gate().smoothed_gain, 0.0f);
    EXPECT_EQ(vocoder.fallback_mix(), with_carrier ? 0.0f : 1.0f);
    EXPECT_FALSE(vocoder.first_block_pending());
  }
  // With the gate off the first block leaves it open.
  VocoderV2 open;
  std::vector<float> block(16, 0.0f);
  open.process(block, 48000);
  // At the default gate_db of -120 even a silent first block must not fade in.
  EXPECT_EQ(open.gate().smoothed_gain, 1.0f);
}

TEST(VocoderV2Test, RatesOutsideTheRangeGiveZerosAndChangeNothing) {
  const std::vector<float> voice = voice_like(960);
  VocoderV2 reference;
  const std::vector<float> want = testing::run(reference, voice);
  // 7999 and 192001 are the nearest rates outside the accepted range of 8000 to 192000.
  for (const std::uint32_t rate : {4000u, 7999u, 192001u, 200000u}) {
    SCOPED_TRACE(rate);
    VocoderV2 vocoder;
    // The output is silence, not the input passed through.
    EXPECT_EQ(testing::run(vocoder, voice, rate), std::vector<float>(voice.size(), 0.0f));
    EXPECT_TRUE(vocoder.first_block_pending());
    EXPECT_EQ(vocoder.prepared_rate(), 48000u);
    // The later run equals that of an unused vocoder sample for sample, so the refused block
    // touched neither the filters nor the noise generator.
    EXPECT_EQ(testing::run(vocoder, voice), want);
  }
}

// A carrier of 100 samples in a block of 256 must act like two calls: 100 samples with the
// carrier, then 156 without one, where the fallback starts to come in. The buffers are processed
// in place.
TEST(VocoderV2Test, ShortCarrierLeavesTheRestOfTheBlockWithoutIt) {
  const std::vector<float> voice = voice_like(256);
  const std::vector<float> carrier = testing::seeded_noise(100, 0.5f, 3);
  VocoderV2 split;
  std::vector<float> got = voice;
  split.process_with_side_input(got, std::span<const float>(carrier), 48000);
  VocoderV2 by_hand;
  std::vector<float> want = voice;
  by_hand.process_with_side_input(std::span<float>(want).first(100), std::span<const float>(carrier), 48000);
  by_hand.process(std::span<float>(want).subspan(100), 48000);
  EXPECT_EQ(got, want);
}

// The target gains of the last control frame: gain + 16 x gain_step, right after a frame.
std::vector<float> frame_targets(const VocoderV2& vocoder) {
  std::vector<float> targets;
  for (std::uint32_t j = 0; j < vocoder.bank().count; ++j) {
    const VocoderBand& band = vocoder.bank().records[j];
    // A gain ramps to its target over the 16 samples of a frame, so this sum holds only when the
    // number of samples processed is a multiple of 16, such as 4800.
    targets.push_back(band.gain + 16.0f * band.gain_step);
  }
  return targets;
}

// An octave is 5.395 bands, so band j reads the envelope 5.395 bands away, mixed from its two
// neighbours with weights 0.605 and 0.395. Upward, band 10 takes 0.605 of band 5 and 0.395 of band
// 4.
TEST(VocoderV2Test, FormantShiftMovesTheEnvelopeAcrossBands) {
  for (const float semitones : {12.0f, -12.0f}) {
    SCOPED_TRACE(semitones);
    VocoderV2 vocoder;
    ASSERT_TRUE(vocoder.set_params(Value{{"whiten", 0}, {"formant_semitones", semitones}}).has_value());
    testing::run(vocoder, voice_like(4800));  // a whole number of control frames
    const std::vector<float> targets = frame_targets(vocoder);
    std::vector<float> env;
    for (std::uint32_t j = 0; j < 40; ++j) env.push_back(vocoder.bank().records[j].mod_env);
    auto expect_env = [&](std::size_t band, float want) {
      // With whitening off the target gain is the square root of the envelope, which is a power,
      // so the square is compared. The small absolute term covers bands that should be 0.
      EXPECT_NEAR(targets[band] * targets[band], want, 1e-3f * want + 1e-12f) << "band " << band;
    };
    if (semitones > 0) {
      // Beyond the bank the envelope counts as 0. For an octave up, bands 0 to 4 read entirely
      // below band 0, while band 5 reads between band 0 and nothing and so keeps only the 0.605
      // share.
      for (std::size_t j = 0; j < 5; ++j) expect_env(j, 0.0f);
      expect_env(5, 0.605f * env[0]);
      for (std::size_t j = 6; j < 40; ++j) expect_env(j, 0.395f * env[j - 6] + 0.605f * env[j - 5]);
    } else {
      for (std::size_t j = 35; j < 40; ++j) expect_env(j, 0.0f);
      expect_env(34, 0.605f * env[39]);
      for (std::size_t j = 0; j < 34; ++j) expect_env(j, 0.605f * env[j + 5] + 0.395f * env[j + 6]);
    }
  }
}

// car_env is a power, so full whitening would use the exponent -0.5 and half of it uses -0.25.
TEST(VocoderV2Test, HalfWhiteningDividesByTheQuarterPowerOfTheCarrierLevel) {
  VocoderV2 vocoder;
  ASSERT_TRUE(vocoder.set_params(Value{{"whiten", 0.5}}).has_value());
  const std::vector<float> carrier = testing::seeded_noise(4800, 0.3f, 9);
  std::vector<float> voice = voice_like(4800);
  vocoder.process_with_side_input(voice, std::span<const float>(carrier), 48000);
  const std::vector<float> targets = frame_targets(vocoder);
  float total = 0.0f;
  for (std::uint32_t j = 0; j < 40; ++j) total += vocoder.bank().records[j].car_env;
  // A ten-thousandth of the mean carrier level is added to each band, so an almost empty carrier
  // band does not get a huge gain; the constant keeps the sum above 0 for a silent carrier.
  const float epsilon = total / 40.0f * 1e-4f + 1e-14f;
  for (std::uint32_t j = 0; j < 40; ++j) {
    const VocoderBand& band = vocoder.bank().records[j];
    const float want = std::sqrt(band.mod_env) * std::pow(band.car_env + epsilon, -0.25f);
    EXPECT_NEAR(targets[j], want, want * 1e-4f) << j;
  }
}

TEST(VocoderV2Test, ParameterRecordsAndLiveEdits) {
  VocoderV2 vocoder;
  testing::expect_set_params(vocoder, Value{{"bands", 49}}, "bands must be between 16 and 48");
  testing::expect_set_params(vocoder, Value{{"attack_ms", 0.4}}, "attack_ms must be between 0.5 and 50");
  // The error names bands although the record writes mix first, so the order of keys in the record
  // does not choose the message.
  testing::expect_set_params(vocoder, Value{{"mix", 2}, {"bands", 10}}, "bands must be between 16 and 48");
  EXPECT_FALSE(vocoder.set_param("gate_db", -10.0f));
  EXPECT_FALSE(vocoder.set_param("formant_semitones", 12.5f));
  EXPECT_FALSE(vocoder.set_param("bands", 20.0f));  // a record key, not a live one
  EXPECT_FALSE(vocoder.set_param("mix", std::nanf("")));
  testing::run(vocoder, voice_like(480));
  EXPECT_TRUE(vocoder.set_param("mix", 0.3f));
  EXPECT_EQ(vocoder.params()["mix"], Value(static_cast<double>(0.3f)));
  // A live edit reaches the target and the reported parameters at once, while the value in use
  // moves only during processing: it is still 1 here and lies between the two after 48 samples.
  EXPECT_EQ(vocoder.mix_target(), 0.3f);
  EXPECT_EQ(vocoder.mix_value(), 1.0f);
  testing::run(vocoder, voice_like(48));
  EXPECT_LT(vocoder.mix_value(), 1.0f);
  EXPECT_GT(vocoder.mix_value(), 0.3f);
  testing::run(vocoder, voice_like(48000));
  // The comparison is exact, so the glide must end on the target and not merely come close to it.
  EXPECT_EQ(vocoder.mix_value(), 0.3f);
}

// The bank keeps its envelopes and gains across an edit as long as the rounded band count and the
// band centres stay the same; clearing it needlessly would interrupt the sound.
TEST(VocoderV2Test, OnlyALayoutChangeClearsTheBank) {
  struct Case {
    std::string_view name;
    Value record;
    bool clears;
  };
  for (const Case& c : {Case{"attack_ms refreshes", Value{{"attack_ms", 10}}, false},
                        Case{"mix only retargets", Value{{"mix", 0.5}}, false},
                        Case{"bands 40.3 rounds to the same count", Value{{"bands", 40.3}}, false},
                        Case{"low_hz moves the layout", Value{{"low_hz", 100}}, true},
                        Case{"bands 41 moves the layout", Value{{"bands", 41}}, true}}) {
    SCOPED_TRACE(c.name);
    VocoderV2 vocoder;
    testing::run(vocoder, voice_like(2400));
    // A copy of the whole bank, since the one inside the vocoder may be changed by set_params.
    const VocoderBands before = vocoder.bank();
    ASSERT_TRUE(vocoder.set_params(c.record).has_value());
    for (std::size_t j = 0; j < 40; ++j) {
      const VocoderBand& band = vocoder.bank().records[j];
      if (c.clears) {
        EXPECT_EQ(band.mod_env, 0.0f);
        EXPECT_EQ(band.gain, 0.0f);
      } else {
        EXPECT_EQ(band.mod_env, before.records[j].mod_env);
        EXPECT_EQ(band.gain, before.records[j].gain);
        EXPECT_EQ(band.centre_hz, before.records[j].centre_hz);
      }
    }
  }
  VocoderV2 refreshed;
  ASSERT_TRUE(refreshed.set_params(Value{{"attack_ms", 10}}).has_value());
  // The new attack takes effect without clearing anything. At 12000 Hz the setting of 10 ms
  // applies unchanged.
  EXPECT_FLOAT_EQ(refreshed.bank().records[39].attack_coef, one_pole_coefficient(10.0f, 3000.0f));
}

TEST(VocoderV2Test, LevelMatchTargetStaysWithinItsBoundsAndHoldsWhileTheGateIsClosed) {
  // A carrier 60 dB below the voice and no whitening: the wet band sum is far too quiet.
  VocoderV2 vocoder;
  ASSERT_TRUE(vocoder.set_params(Value{{"whiten", 0}, {"fallback", 0}}).has_value());
  const std::vector<float> carrier = testing::seeded_noise(9600, 0.001f, 9);
  std::vector<float> voice = voice_like(9600);
  vocoder.process_with_side_input(voice, std::span<const float>(carrier), 48000);
  // A gap of about 60 dB would need a gain near 1000, so the target stops at its upper bound of 8.
  EXPECT_EQ(vocoder.level_gain_target(), 8.0f);

  VocoderV2 gated;
  ASSERT_TRUE(gated.set_params(Value{{"gate_db", -20}, {"gate_range_db", 60}}).has_value());
  std::vector<float> quiet = testing::seeded_noise(9600, 0.01f, 4);
  gated.process(quiet, 48000);
  // Noise scaled by 0.01 lies near -40 dB, below the gate's -20, so the gate stays closed and the
  // target never leaves its starting value of 1.
  EXPECT_EQ(gated.level_gain_target(), 1.0f);
  EXPECT_LT(testing::rms_between(quiet, 4800, 9600), 1e-3f);
}

TEST(VocoderV2Test, WithoutCarrierOrFallbackOnlyTheHighsRemain) {
  VocoderV2 vocoder;
  ASSERT_TRUE(vocoder.set_params(Value{{"fallback", 0}, {"air", 0}}).has_value());
  std::vector<float> voice = voice_like(9600);
  // Measured before process, which overwrites the buffer. Only the second half is used, after the
  // smoothing has settled.
  const float input_rms = testing::rms_between(voice, 4800, 9600);
  vocoder.process(voice, 48000);
  // A low voiced vowel: the voicing estimate stays near 0, so neither band sum nor highs sound.
  EXPECT_LT(testing::rms_between(voice, 4800, 9600), input_rms * 0.05f);
}

// Both vocoders, set so that the gate, the fallback and the hold move on loud swinging noise.
struct VocoderCase {
  std::string_view id;
  Value params;
};

std::vector<VocoderCase> vocoder_cases() {
  return {{"vocoder_v2", Value{{"gate_db", -40}, {"whiten_ms", 50}, {"formant_semitones", 3}}},
          {"cross_synth", Value{{"gate_db", -40}, {"melody", 0.5}, {"hold_ms", 500}, {"sustain", 1},
                                {"noise", 0.5}, {"character", 0.3}, {"tonal", 0.4}}}};
}

std::unique_ptr<Effect> make_vocoder(const VocoderCase& c) {
  auto effect = create_v2_effect(c.id);
  EXPECT_NE(effect, nullptr);
  EXPECT_TRUE(effect->set_params(c.params).has_value());
  return effect;
}

TEST(VocodersTest, KeepTheEffectContracts) {
  std::vector<float> loud = testing::swinging_noise(9600);
  for (float& s : loud) s *= 1.5f;
  for (const VocoderCase& c : vocoder_cases()) {
    SCOPED_TRACE(c.id);
    const testing::EffectMaker make = [&c] { return make_vocoder(c); };
    testing::expect_disabled_passes_through(make, loud, loud);
    // vocoder_v2 is left out because its settings here mix in noise, which does not restart on
    // reset; it is tested below with the noise turned off.
    if (c.id == "cross_synth") testing::expect_reset_repeats(make, loud);
    // At their defaults (no hold, whose bookkeeping runs per block) blocks of any size agree.
    testing::expect_block_size_independent([&c] { return create_v2_effect(c.id); }, loud);
  }
  // The vocoder's noise generator runs on across a reset, so its output repeats after a reset
  // exactly when no noise is mixed into the carrier.
  const testing::EffectMaker noiseless = [] {
    return make_vocoder({"vocoder_v2", Value{{"gate_db", -40}, {"noise_highs", 0}, {"unvoiced", 0}}});
  };
  testing::expect_reset_repeats(noiseless, loud);
}

TEST(VocodersTest, ProcessingAllocatesNothingAndStaysFiniteAtEveryRate) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<float> hostile{std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 1e-40f, 1.0f, -1.0f, 0.5f};
  for (const VocoderCase& c : vocoder_cases()) {
    SCOPED_TRACE(c.id);
    for (const std::uint32_t rate : {8000u, 44100u, 48000u, 96000u, 192000u}) {
      SCOPED_TRACE(rate);
      auto effect = make_vocoder(c);
      effect->set_sample_rate(rate);
      std::vector<float> block = testing::seeded_noise(rate / 100, 1.0f);
      std::vector<float> bad(rate / 100);
      for (std::size_t n = 0; n < bad.size(); ++n) bad[n] = hostile[n % hostile.size()];
      // The carrier is a separate copy because bad is processed in place, and the carrier must
      // still hold the hostile values when it is used again in the loop.
      std::vector<float> carrier = bad;
      std::size_t allocations = 0;
      {
        testing::AllocationCounter counter;
        effect->process(block, rate);
        effect->process_with_side_input(bad, std::span<const float>(carrier), rate);
        // The lowest value is run without a carrier and the highest with one, so the sweep also
        // keeps switching between the two kinds of input.
        for (const ParamDescriptor& d : effect->param_descriptors()) {
          EXPECT_TRUE(effect->set_param(d.key, d.min));
          effect->process(block, rate);
          EXPECT_TRUE(effect->set_param(d.key, d.max));
          effect->process_with_side_input(block, std::span<const float>(carrier), rate);
        }
        effect->reset();
        effect->process(block, rate);
        allocations = counter.count();
      }
      EXPECT_EQ(allocations, 0u);
      for (const float s : bad) ASSERT_TRUE(std::isfinite(s));
      // The block was processed after hostile values had come in through both the voice and the
      // carrier, so this also checks the state they left behind.
      for (const float s : block) ASSERT_TRUE(std::isfinite(s));
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::vocoder_v2_test
