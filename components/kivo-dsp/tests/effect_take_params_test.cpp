// Whole-setting live edits (`Effect::take_params_from`) of the effects whose parameters are no
// typed descriptors. A running instance that has heard a voice takes a donor's setting: it then
// reports the donor's parameters, allocates nothing while taking them, and from then on sounds as
// a twin that heard the same voice and was given the setting through `set_params`. A donor of
// another type, or a setting that needs memory the running instance does not hold, is refused and
// leaves the instance as it was.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_factory.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::effect_take_params_test {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;
constexpr std::size_t kHeardBefore = kRate;  // samples each instance runs before the edit
constexpr std::size_t kHeardAfter = kRate;
// Both paths run the same code on the same state; the margin only forgives a reordered sum.
constexpr float kTolerance = 1e-6f;

// A voice-like fixture: a 150 Hz tone with falling harmonics and a little breath noise, spoken in
// syllables of 200 ms every 300 ms, so that gates open and close and followers move.
std::vector<float> voice(std::size_t length, std::uint32_t seed) {
  std::vector<float> samples = testing::seeded_noise(length, 0.02f, seed);
  for (std::size_t n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) / kRate;
    for (int harmonic = 1; harmonic <= 8; ++harmonic) {
      samples[n] += static_cast<float>(0.25 / harmonic * std::sin(2.0 * std::numbers::pi * 150.0 * harmonic * t));
    }
  }
  return testing::gated_into_syllables(std::move(samples), kRate * 3 / 10, kRate / 5, kRate / 100);
}

std::vector<float> run_blocks(Effect& effect, std::vector<float> samples) {
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    effect.process(std::span<float>(samples).subspan(at, std::min(kBlock, samples.size() - at)), kRate);
  }
  return samples;
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = 0.0f;
  for (std::size_t n = 0; n < a.size(); ++n) largest = std::max(largest, std::fabs(a[n] - b[n]));
  return largest;
}

// The first sample where `got` strays from `want` by more than the tolerance, or the length.
std::size_t first_stray(const std::vector<float>& got, const std::vector<float>& want) {
  for (std::size_t n = 0; n < got.size(); ++n) {
    if (!(std::fabs(got[n] - want[n]) <= kTolerance)) return n;
  }
  return got.size();
}

// A melody of `notes` quarter notes as a parameter patch.
std::string melody_patch(std::size_t notes) {
  std::string text = R"({"melody":[)";
  for (std::size_t k = 0; k < notes; ++k) {
    if (k > 0) text += ",";
    text += "[" + std::to_string(60 + k % 12) + ",0.25]";
  }
  return text + "]}";
}

struct Instance {
  std::unique_ptr<Effect> effect;
  base::json::Value params;  // as the effect reports them
  bool is_made = false;
};

// A new effect of `type` given `from` (its creation parameters when null) with `patch` merged in.
Instance make(std::string_view type, const base::json::Value& from, std::string_view patch) {
  Instance made{create_any_effect(type), from};
  if (made.effect == nullptr) {
    ADD_FAILURE() << "no effect " << type;
    return made;
  }
  if (made.params.is_null()) made.params = made.effect->params();
  const auto parsed = base::json::parse(patch);
  if (!parsed) {
    ADD_FAILURE() << "patch " << patch << ": " << parsed.error().text();
    return made;
  }
  made.params.merge_patch(*parsed);
  if (auto set = made.effect->set_params(made.params); !set) {
    ADD_FAILURE() << type << " refuses " << made.params.dump() << ": " << set.error().message;
    return made;
  }
  made.params = made.effect->params();
  made.is_made = true;
  return made;
}

struct Edit {
  std::string_view name;
  std::string_view type;
  std::string start;   // patch of the setting the running instance and its twin start with
  std::string change;  // patch of the donor's setting over the start
};

const std::vector<Edit>& taken_edits() {
  static const std::vector<Edit> edits{
      {"agc target and limit", "agc", "{}", R"({"target_db":-6.0,"max_gain_db":12.0})"},
      {"autotune key and speed", "autotune", "{}", R"({"key":"D","scale":"major","speed":1.0})"},
      {"autotune melody in its room", "autotune", melody_patch(3), melody_patch(64)},
      {"bitcrusher depth and period", "bitcrusher", "{}", R"({"bit_depth":4.0,"downsample":7.5,"jitter":0.5})"},
      {"chorus voices and spread", "chorus", "{}", R"({"voices":6,"delay_max_ms":35.0,"spread":1.0})"},
      {"delay longer with a filter", "delay", "{}", R"({"delay_ms":1900.0,"filter_hz":1500.0})"},
      {"delay shorter", "delay", "{}", R"({"delay_ms":15.0,"feedback":0.8})"},
      {"flanger delay and feedback", "flanger", "{}", R"({"delay_ms":4.0,"feedback":-0.7})"},
      {"formant pitch shift", "formant_pitch", "{}", R"({"semitones":5.0,"preserve":0.5})"},
      {"formant pitch down to no shift", "formant_pitch", R"({"semitones":-7.0})", R"({"semitones":0.0})"},
      {"formant pitch far with half the formants kept", "formant_pitch", "{}", R"({"semitones":20.0,"preserve":0.5})"},
      {"phaser stages and shape", "phaser", "{}", R"({"stages":8,"lfo_shape":"samplehold"})"},
      {"convolution reverb mix and pre-delay", "reverb_ir", "{}", R"({"mix":0.7,"predelay_ms":60.0})"},
      {"vocoder bands and waveform", "vocoder", "{}", R"({"num_bands":28,"waveform":"square"})"},
      {"vocoder melody in its room", "vocoder", melody_patch(8), melody_patch(2)},
      {"autotune v2 scale and retune", "autotune_v2", "{}", R"({"scale":1.0,"retune_ms":5.0,"key":4.0})"},
      {"cross synth hold on", "cross_synth", "{}", R"({"gate_db":-30.0,"hold_ms":500.0,"sustain":1.0})"},
      {"cross synth smoothing", "cross_synth", "{}", R"({"smooth_ms":30.0,"lifter_ms":3.0,"output_db":-6.0})"},
      {"de-esser v2 split", "deesser_v2", "{}", R"({"frequency_hz":2500.0,"threshold_db":-50.0})"},
      {"de-esser v2 release", "deesser_v2", R"({"frequency_hz":2000.0,"threshold_db":-60.0})",
       R"({"release_ms":10.0,"max_reduction_db":20.0})"},
      {"gate v2 look-ahead and detector", "gate_v2", "{}", R"({"lookahead_ms":5.0,"sidechain_hpf_hz":400.0})"},
      {"gate v2 curve", "gate_v2", "{}", R"({"threshold_db":-20.0,"ratio":8.0,"hold_ms":5.0})"},
      {"granular v2 cloud", "granular_v2", "{}", R"({"density":60.0,"grain_ms":40.0,"mix":0.8})"},
      {"leveler target", "leveler", "{}", R"({"target_db":-10.0,"attack_ms":20.0})"},
      {"loudness normaliser target", "loudness_normalizer", "{}", R"({"target_lufs":-12.0,"smoothing_ms":50.0})"},
      {"opto compressor detector", "opto_compressor", "{}", R"({"sidechain_hpf_hz":400.0,"threshold_db":-36.0})"},
      {"opto compressor makeup and mix", "opto_compressor", "{}", R"({"makeup_db":6.0,"mix":0.5})"},
      {"parametric eq cuts and bell", "parametric_eq", "{}", R"({"hp_hz":300.0,"lp_hz":3000.0,"bell2_db":9.0})"},
      {"pitch v2 shift and glide", "pitch_v2", "{}", R"({"semitones":4.0,"glide_ms":5.0})"},
      {"convolution reverb v2 live part", "reverb_ir_v2", "{}", R"({"mix":0.6,"low_cut_hz":500.0,"duck":0.9})"},
      {"robot v2 note and latency", "robot_v2", "{}", R"({"note_hz":220.0,"low_latency":1.0})"},
      {"true-peak limiter look-ahead", "true_peak_limiter", "{}", R"({"lookahead_ms":4.0,"ceiling_db":-12.0})"},
      {"true-peak limiter gain", "true_peak_limiter", "{}", R"({"input_gain_db":12.0,"release_ms":20.0})"},
      {"vocoder v2 layout", "vocoder_v2", "{}", R"({"bands":20.0,"low_hz":120.0})"},
      {"vocoder v2 timing", "vocoder_v2", "{}", R"({"attack_ms":12.0,"noise_hz":7000.0,"whiten_ms":40.0})"},
      {"vocoder v2 levels", "vocoder_v2", "{}", R"({"mix":0.4,"output_db":-6.0})"},
      {"whisper v2 breath", "whisper_v2", "{}", R"({"breath_cutoff_hz":4000.0,"aperiodicity":0.4})"},
  };
  return edits;
}

TEST(EffectTakeParamsTest, RunningEffectTakesDonorSettingAsSetParamsWouldWithoutAllocating) {
  const std::vector<float> before = voice(kHeardBefore, 11);
  const std::vector<float> after = voice(kHeardAfter, 12);
  for (const Edit& c : taken_edits()) {
    SCOPED_TRACE(c.name);
    Instance running = make(c.type, nullptr, c.start);
    Instance twin = make(c.type, nullptr, c.start);
    Instance kept = make(c.type, nullptr, c.start);
    Instance donor = make(c.type, running.params, c.change);
    if (!running.is_made || !twin.is_made || !kept.is_made || !donor.is_made) continue;
    if (donor.effect->params() == running.effect->params()) {
      ADD_FAILURE() << "the row changes nothing";
      continue;
    }
    run_blocks(*running.effect, before);
    run_blocks(*twin.effect, before);
    run_blocks(*kept.effect, before);

    bool taken = false;
    std::size_t allocations = 0;
    {
      testing::AllocationCounter counter;
      taken = running.effect->take_params_from(*donor.effect);
      allocations = counter.count();
    }
    EXPECT_TRUE(taken);
    if (!taken) continue;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(running.effect->params(), donor.effect->params());
    if (!twin.effect->set_params(donor.effect->params())) {
      ADD_FAILURE() << "the twin refuses the donor's setting";
      continue;
    }

    const std::vector<float> got = run_blocks(*running.effect, after);
    const std::vector<float> want = run_blocks(*twin.effect, after);
    const std::size_t stray = first_stray(got, want);
    EXPECT_EQ(stray, got.size()) << "first stray sample " << stray << ": " << got[stray] << " instead of "
                                 << want[stray];
    // The row's change is heard at all: else the comparison above proves nothing.
    EXPECT_GT(largest_difference(want, run_blocks(*kept.effect, after)), 1e-4f);
  }
}

// A refused edit leaves the parameters and the running state: the instance goes on as an untouched
// twin does.
void expect_refused(Instance& running, Instance& twin, const Effect& donor, const std::vector<float>& after) {
  bool taken = true;
  std::size_t allocations = 0;
  {
    testing::AllocationCounter counter;
    taken = running.effect->take_params_from(donor);
    allocations = counter.count();
  }
  EXPECT_FALSE(taken);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(running.effect->params(), running.params);
  EXPECT_EQ(run_blocks(*running.effect, after), run_blocks(*twin.effect, after));
}

struct Refusal {
  std::string_view name;
  std::string_view type;
  std::string start;
  std::string change;  // a setting the type accepts through `set_params` but not live
};

const std::vector<Refusal>& refused_edits() {
  static const std::vector<Refusal> edits{
      {"autotune melody beyond its room", "autotune", melody_patch(3), melody_patch(65)},
      {"vocoder melody beyond its room", "vocoder", "{}", melody_patch(65)},
      {"formant pitch move beyond the live range", "formant_pitch", "{}", R"({"semitones":13.0,"preserve":1.0})"},
      {"convolution reverb room", "reverb_ir", "{}", R"({"ir_preset":"plate","mix":0.7})"},
      {"convolution reverb decay", "reverb_ir", "{}", R"({"decay_scale":2.0})"},
      {"convolution reverb v2 room", "reverb_ir_v2", "{}", R"({"ir_preset":"hall","mix":0.6})"},
      {"convolution reverb v2 decay", "reverb_ir_v2", "{}", R"({"decay_scale":1.5})"},
      {"convolution reverb v2 damping", "reverb_ir_v2", "{}", R"({"damping":0.9})"},
      {"convolution reverb v2 pre-delay", "reverb_ir_v2", "{}", R"({"predelay_ms":40.0})"},
  };
  return edits;
}

TEST(EffectTakeParamsTest, SettingThatNeedsMemoryIsRefusedAndChangesNothing) {
  const std::vector<float> before = voice(kHeardBefore / 4, 21);
  const std::vector<float> after = voice(kHeardAfter / 4, 22);
  for (const Refusal& c : refused_edits()) {
    SCOPED_TRACE(c.name);
    Instance running = make(c.type, nullptr, c.start);
    Instance twin = make(c.type, nullptr, c.start);
    Instance donor = make(c.type, running.params, c.change);
    if (!running.is_made || !twin.is_made || !donor.is_made) continue;
    run_blocks(*running.effect, before);
    run_blocks(*twin.effect, before);
    expect_refused(running, twin, *donor.effect, after);
  }
}

TEST(EffectTakeParamsTest, DonorOfAnotherTypeIsRefusedAndChangesNothing) {
  const std::vector<float> before = voice(kHeardBefore / 4, 31);
  const std::vector<float> after = voice(kHeardAfter / 4, 32);
  // Every type of the table against the next type in it, and its older or newer namesake.
  std::vector<std::string_view> types;
  for (const Edit& c : taken_edits()) {
    if (types.empty() || types.back() != c.type) types.push_back(c.type);
  }
  struct Pair {
    std::string_view running;
    std::string_view donor;
  };
  std::vector<Pair> pairs;
  for (std::size_t k = 0; k < types.size(); ++k) pairs.push_back({types[k], types[(k + 1) % types.size()]});
  pairs.push_back({"reverb_ir", "reverb_ir_v2"});
  pairs.push_back({"vocoder_v2", "vocoder"});
  pairs.push_back({"autotune", "autotune_v2"});
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.running) + " from " + std::string(p.donor));
    Instance running = make(p.running, nullptr, "{}");
    Instance twin = make(p.running, nullptr, "{}");
    Instance donor = make(p.donor, nullptr, "{}");
    if (!running.is_made || !twin.is_made || !donor.is_made) continue;
    run_blocks(*running.effect, before);
    run_blocks(*twin.effect, before);
    expect_refused(running, twin, *donor.effect, after);
  }
}

}  // namespace
}  // namespace kivo::dsp::effect_take_params_test
