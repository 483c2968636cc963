// The second-generation family as a whole: the factory's ids, the shared range check and the
// carrier-section check.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effect_contracts.h"
#include "effects/signals.h"
#include "kivo-base/json.h"
#include "kivo-dsp/carrier_sections.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/param_range.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::v2_family_test {
namespace {

// Each listed id is built through the factory and its fixed properties are compared with the row,
// so a change of rank, latency or stereo class in an effect must be made here too.
TEST(V2FamilyTest, FactoryAnswersExactlyTheBuiltIdsWithTheirTableProperties) {
  struct Case {
    std::string_view id;
    std::string_view display_name;
    std::uint8_t rank;
    std::uint64_t latency;
    StereoClass stereo;
    // Counts the descriptors of the parameters that set_param accepts on a running effect. A count
    // of 0 does not mean the type has no parameters: the leveler has none live, yet takes
    // fast_start_ms and gate_db in a record.
    std::size_t live_params;
  };
  const std::vector<Case> built{
      {"gate_v2", "Noise Gate / Expander v2", 10, 0, StereoClass::LinkedGain, 2},
      {"leveler", "Leveler (speech AGC)", 11, 0, StereoClass::LinkedGain, 0},
      {"deesser_v2", "De-Esser v2", 13, 0, StereoClass::LinkedGain, 3},
      {"whisper_v2", "Whisper v2 (aperiodic)", 20, 511, StereoClass::MonoOnly, 0},
      {"saturator", "Saturator (warmth)", 30, 24, StereoClass::MonoOnly, 5},
      {"parametric_eq", "Parametric EQ", 40, 0, StereoClass::MonoOnly, 11},
      {"opto_compressor", "Opto Compressor", 42, 0, StereoClass::LinkedGain, 4},
      {"granular_v2", "Granular Cloud v2", 60, 0, StereoClass::MonoOnly, 0},
      {"reverb_ir_v2", "Convolution Reverb v2 (zero latency)", 60, 0, StereoClass::NativeStereo, 3},
      {"loudness_normalizer", "Loudness Normaliser", 70, 0, StereoClass::LinkedGain, 0},
      {"true_peak_limiter", "True-Peak Limiter", 71, 78, StereoClass::LinkedGain, 0},
  };
  for (const Case& c : built) {
    SCOPED_TRACE(c.id);
    const auto effect = create_v2_effect(c.id);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->type_id(), c.id);
    EXPECT_EQ(effect->display_name(), c.display_name);
    EXPECT_EQ(effect->chain_order(), c.rank);
    EXPECT_EQ(effect->latency_samples(), c.latency);
    EXPECT_EQ(effect->stereo_class(), c.stereo);
    EXPECT_EQ(effect->param_descriptors().size(), c.live_params);
    EXPECT_TRUE(effect->is_enabled());
    EXPECT_FALSE(effect->is_source());
    EXPECT_FALSE(effect->instance_id().has_value());
    EXPECT_FALSE(effect->wants_graph_context());
    EXPECT_TRUE(effect->side_input_names().empty());
    EXPECT_FALSE(effect->export_carried_state().has_value());
    // The two factories keep separate id sets: an id built by create_v2_effect must give null from
    // create_effect.
    EXPECT_EQ(create_effect(c.id), nullptr);
  }
  // Ids match whole and exactly. A change of case, another version digit, a trailing space, an
  // extra character, the empty string and a mere part of an id all give null.
  for (const std::string_view altered :
       {"GATE_V2", "gate_v3", "gate_v2 ", "True_peak_limiter", "true_peak_limiter2", "", "limiter"}) {
    EXPECT_EQ(create_v2_effect(altered), nullptr) << "\"" << altered << "\"";
  }
}

TEST(V2FamilyTest, TypeIdListHoldsTheSixteenIdsInRankOrder) {
  const auto ids = v2_effect_type_ids();
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), "gate_v2");
  EXPECT_EQ(ids.back(), "true_peak_limiter");
  std::uint8_t previous_rank = 0;
  for (const std::string_view id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_v2_effect_type(id));
    // An id for which the factory returns null is checked only by is_v2_effect_type and leaves
    // previous_rank as it was. Equal ranks are allowed, as with granular_v2 and reverb_ir_v2,
    // which both have rank 60.
    if (const auto effect = create_v2_effect(id)) {
      EXPECT_EQ(effect->type_id(), id);
      EXPECT_GE(effect->chain_order(), previous_rank);
      previous_rank = effect->chain_order();
    }
  }
}

// Every type built here, with settings that make it act on loud swinging noise.
struct BuiltCase {
  std::string_view id;
  // The record need not contain first_key: the leveler's params leave target_db at its default,
  // while the range check still uses that key.
  base::json::Value params;
  std::string_view first_key;  // the first key in record order
  std::string_view range_error;  // for that key set to 1e6
};

const std::vector<BuiltCase>& built_cases() {
  using base::json::Value;
  // Built once on first use and kept until the program ends, so a lambda that captures a case by
  // reference stays valid.
  static const std::vector<BuiltCase> cases{
      {"gate_v2", Value{{"threshold_db", -30}, {"lookahead_ms", 3}, {"hold_ms", 20}}, "threshold_db",
       "threshold_db must be between -90 and -10"},
      {"leveler", Value{{"fast_start_ms", 500}, {"gate_db", -60}}, "target_db", "target_db must be between -40 and -6"},
      {"deesser_v2", Value{{"threshold_db", -40}, {"frequency_hz", 3000}}, "frequency_hz",
       "frequency_hz must be between 2000 and 12000"},
      {"parametric_eq", Value{{"hp_hz", 120}, {"bell2_db", 9}, {"lp_hz", 9000}, {"output_db", -3}}, "hp_hz",
       "hp_hz must be between 20 and 2000"},
      {"opto_compressor", Value{{"threshold_db", -30}, {"ratio", 6}, {"makeup_db", 4}}, "threshold_db",
       "threshold_db must be between -60 and 0"},
      {"loudness_normalizer", Value{{"window_s", 0.4}, {"smoothing_ms", 50}}, "target_lufs",
       "target_lufs must be between -36 and -8"},
      {"true_peak_limiter", Value{{"input_gain_db", 12}, {"lookahead_ms", 2}}, "ceiling_db",
       "ceiling_db must be between -24 and 0"},
  };
  return cases;
}

// Returns a new effect with the case's settings. EXPECT is used because the ASSERT macros need a
// void function, so the null test guards the call to set_params.
std::unique_ptr<Effect> make_built(const BuiltCase& c) {
  auto effect = create_v2_effect(c.id);
  EXPECT_NE(effect, nullptr);
  if (effect) {
    EXPECT_TRUE(effect->set_params(c.params).has_value());
  }
  return effect;
}

TEST(V2FamilyTest, EveryTypePassesTheGraphCheckWithItsMessages) {
  using base::json::Value;
  for (const BuiltCase& c : built_cases()) {
    SCOPED_TRACE(c.id);
    const std::string type(c.id);
    // The defaults that a fresh effect reports must themselves pass the check, so a saved default
    // record can be loaded again.
    auto own = normalize_effect_params(c.id, create_v2_effect(c.id), create_v2_effect(c.id)->params());
    ASSERT_TRUE(own.has_value()) << own.error().message;
    EXPECT_TRUE(normalize_effect_params(c.id, create_v2_effect(c.id), c.params).has_value());
    // The graph check refuses an unknown key, whereas set_params on the effect itself accepts the
    // same record, as the last step of this loop shows.
    auto unknown = normalize_effect_params(c.id, create_v2_effect(c.id), Value{{"loudness", 1}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "unknown parameter 'loudness' for effect '" + type + "'");
    // 1e6 lies above the upper bound of every first key in the table, the largest being 12000, so
    // the message always comes from the range check. It carries the effect's id as a prefix.
    auto out_of_range = normalize_effect_params(c.id, create_v2_effect(c.id), Value{{std::string(c.first_key), 1e6}});
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error().message,
              "invalid parameters for effect '" + type + "': " + std::string(c.range_error));
    // A record of only an unknown key brings every parameter back to its default.
    auto effect = make_built(c);
    ASSERT_TRUE(effect->set_params(Value{{"loudness", 1}}).has_value());
    EXPECT_EQ(effect->params(), create_v2_effect(c.id)->params());
  }
}

TEST(V2FamilyTest, EveryTypeKeepsTheEffectContracts) {
  std::vector<float> loud = testing::swinging_noise(9600);
  for (float& s : loud) s *= 1.5f;
  for (const BuiltCase& c : built_cases()) {
    SCOPED_TRACE(c.id);
    // Each call gives a newly built effect, so runs made by the contract helpers share no state
    // with one another.
    const testing::EffectMaker make = [&c] { return make_built(c); };
    testing::expect_disabled_passes_through(make, loud, loud);
    testing::expect_block_size_independent(make, loud);
    // Reset repeats a run that starts from a reset effect (the equaliser's and the compressor's
    // smoothed values start elsewhere right after creation).
    auto effect = make();
    effect->reset();
    const std::vector<float> first = testing::run_in_blocks(*effect, loud, 480);
    effect->reset();
    // The samples are compared exactly, with no tolerance, so even a small remainder in a filter
    // or envelope after reset makes the test fail.
    EXPECT_EQ(testing::run_in_blocks(*effect, loud, 480), first);
  }
}

TEST(V2FamilyTest, ProcessingAllocatesNothingAndStaysFiniteAtEveryRate) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Seven values repeat through the block: not-a-number, both infinities, a subnormal number
  // (1e-40 is below the smallest normal float, about 1.2e-38) and three ordinary samples.
  const std::vector<float> hostile{std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 1e-40f, 1.0f, -1.0f,
                                   0.5f};
  for (const BuiltCase& c : built_cases()) {
    SCOPED_TRACE(c.id);
    for (const std::uint32_t rate : {8000u, 44100u, 48000u, 96000u, 192000u}) {
      SCOPED_TRACE(rate);
      auto effect = make_built(c);
      effect->set_sample_rate(rate);
      // A block is 10 ms long: 80 samples at 8000 Hz, 441 at 44100 Hz and 1920 at 192000 Hz.
      std::vector<float> block = testing::seeded_noise(rate / 100, 1.0f);
      std::vector<float> bad(rate / 100);
      for (std::size_t n = 0; n < bad.size(); ++n) bad[n] = hostile[n % hostile.size()];
      std::size_t allocations = 0;
      {
        // Counting covers only this scope. The effect, the buffers and the call to set_sample_rate
        // come before it, so they may allocate.
        testing::AllocationCounter counter;
        effect->process(block, rate);
        effect->process(bad, rate);
        // Each live parameter is run at its lowest and then its highest value. It stays at the
        // highest, so later parameters are swept with the earlier ones at their maximum. The block
        // is processed in place, so each output is the next input.
        for (const ParamDescriptor& d : effect->param_descriptors()) {
          EXPECT_TRUE(effect->set_param(d.key, d.min));
          effect->process(block, rate);
          EXPECT_TRUE(effect->set_param(d.key, d.max));
          effect->process(block, rate);
        }
        effect->reset();
        effect->process(block, rate);
        // The count is read before the scope closes, because the counter is gone by the time the
        // result is checked.
        allocations = counter.count();
      }
      EXPECT_EQ(allocations, 0u);
      for (const float s : bad) ASSERT_TRUE(std::isfinite(s));
      // This block went through the effect again after the hostile one, so a finite result shows
      // that no not-a-number value stayed behind in the filters or envelopes.
      for (const float s : block) ASSERT_TRUE(std::isfinite(s));
    }
  }
}

TEST(V2FamilyTest, LiveTablesAreTheTypeTables) {
  for (const BuiltCase& c : built_cases()) {
    SCOPED_TRACE(c.id);
    const auto effect = create_v2_effect(c.id);
    const auto table = effect_param_descriptors(c.id);
    // Equal data pointers mean that the effect hands out the very table the type lookup returns,
    // not a copy that could drift from it.
    EXPECT_EQ(effect->param_descriptors().data(), table.data());
    EXPECT_EQ(effect->param_descriptors().size(), table.size());
    for (const ParamDescriptor& d : table) {
      // nextafter gives the closest float outside the range, so both bounds are tested to the last
      // bit. The bounds themselves are accepted, as the allocation test shows by setting each one.
      EXPECT_FALSE(effect->set_param(d.key, std::nextafter(d.max, 1e9f))) << d.key;
      EXPECT_FALSE(effect->set_param(d.key, std::nextafter(d.min, -1e9f))) << d.key;
    }
    EXPECT_FALSE(effect->set_param("not_a_key", 0.0f));
  }
}

TEST(V2FamilyTest, RangeCheckNamesTheKeyAndPlainBounds) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The smallest float above 1, about 1.00000012, which shows that the upper bound is compared
  // without any tolerance.
  const float above_one = std::nextafter(1.0f, 2.0f);
  struct Case {
    std::string_view name;
    float value, min, max;
    std::string_view want_error;  // empty: accepted
  };
  // Both bounds are inclusive. Not-a-number compares false with either bound, so a check that only
  // looked for values below min or above max would let it through. The messages print bounds as
  // short plain decimals: 0.05 without trailing zeros, and 0.000001 rather than 1e-06.
  const std::vector<Case> cases{
      {"noise", 0.0f, 0.0f, 1.0f, ""},
      {"noise", 1.0f, 0.0f, 1.0f, ""},
      {"noise", above_one, 0.0f, 1.0f, "noise must be between 0 and 1"},
      {"noise", std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f, "noise must be between 0 and 1"},
      {"noise", kInf, 0.0f, 1.0f, "noise must be between 0 and 1"},
      {"noise", -kInf, 0.0f, 1.0f, "noise must be between 0 and 1"},
      {"gain_db", 13.0f, -48.0f, 12.0f, "gain_db must be between -48 and 12"},
      {"pulse_width", 0.01f, 0.05f, 0.95f, "pulse_width must be between 0.05 and 0.95"},
      {"lookahead_ms", 0.25f, 0.5f, 5.0f, "lookahead_ms must be between 0.5 and 5"},
      {"rate", 1e9f, 8000.0f, 192000.0f, "rate must be between 8000 and 192000"},
      {"tiny", 1.0f, 0.000001f, 0.0001f, "tiny must be between 0.000001 and 0.0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    const auto result = ensure_param_in_range(c.name, c.value, c.min, c.max);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
    }
  }
}

TEST(V2FamilyTest, CarrierSectionsAreCheckedInOrder) {
  const std::vector<CarrierSection> one_good{{0, 64}};
  // Each section fits a carrier of 1000 samples and together they hold only 6500, so nothing but
  // the count of 65 can cause the error.
  const std::vector<CarrierSection> sixty_five(65, CarrierSection{0, 100});
  const std::vector<CarrierSection> whole_twice(2, CarrierSection{0, 2880000});
  // The halves already add up to the full 2880000 samples, so the third section's 1000 bring the
  // sum to 2881000.
  const std::vector<CarrierSection> halves_overlapping{{0, 1440000}, {1440000, 2880000}, {1000, 2000}};
  struct Case {
    std::string_view name;
    std::vector<CarrierSection> sections;
    std::uint64_t length;
    std::string_view want_error;
  };
  // A section's end is exclusive: 0..2880000 fits a carrier of exactly that length, while
  // 900..1001 does not fit 1000. The carrier's length is checked before its sections, so the empty
  // carrier gets the length message although 0..64 lies outside it too. The sum is held to the
  // fixed 2880000, not to the carrier: two overlapping sections of 600 pass on a carrier of 1000.
  const std::vector<Case> cases{
      {"shortest section", one_good, 64, ""},
      {"longest carrier", {{0, 2880000}}, 2880000, ""},
      {"empty carrier", one_good, 0, "carrier must have 1 to 2880000 samples"},
      {"too long carrier", one_good, 2880001, "carrier must have 1 to 2880000 samples"},
      {"no sections", {}, 1000, "carrier must have 1 to 64 sections"},
      {"65 sections", sixty_five, 1000, "carrier must have 1 to 64 sections"},
      {"50 samples", {{0, 100}, {100, 150}}, 1000, "invalid carrier section 100..150 (len 1000)"},
      {"reversed", {{500, 100}}, 1000, "invalid carrier section 500..100 (len 1000)"},
      {"past the end", {{900, 1001}}, 1000, "invalid carrier section 900..1001 (len 1000)"},
      {"one overlap within the bound", {{0, 600}, {400, 1000}}, 1000, ""},
      {"the whole carrier twice", whole_twice, 2880000, "carrier sections must hold at most 2880000 samples in all"},
      {"a small overlap past the bound", halves_overlapping, 2880000,
       "carrier sections must hold at most 2880000 samples in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_carrier_sections(c.sections, c.length);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::v2_family_test
