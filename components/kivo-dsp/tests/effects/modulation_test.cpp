// The pieces the modulation effects share (LFO phase, wave shapes, the four-point delay read, the
// live rate/depth/mix edits) and the contracts that every effect of the modulation and echo family
// keeps: identity, reader messages, defaults of absent keys, every rate from 8000 to 192000 Hz, and
// allocation-free processing. Bypass, reset and block-size independence are checked for every
// effect by the conformance suite.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/chorus/chorus.h"
#include "effects/delay/delay.h"
#include "effects/ducking_echo/ducking_echo.h"
#include "effects/flanger/flanger.h"
#include "effects/phaser/phaser.h"
#include "effects/signals.h"
#include "effects/stereo_widener/stereo_widener.h"
#include "effects/tremolo/tremolo.h"
#include "helpers/fractional_delay.h"
#include "helpers/lfo.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::modulation_test {
namespace {

using testing::run_in_blocks;
using base::json::Value;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ModulationTest, LfoPhaseWrapsAndKeepsTheSignOfItsRate) {
  // Wrapping drops whole turns towards zero instead of folding into 0 to 1: 0.75 + 0.25 gives 0,
  // while -0.75 - 0.5 = -1.25 gives -0.25. The values are multiples of 1/8, which binary floating
  // point holds exactly, so the test can demand equality.
  const struct {
    float phase;
    float increment;
    float want;
  } cases[] = {
      {0.0f, 0.25f, 0.25f},  {0.75f, 0.25f, 0.0f},   {0.875f, 0.25f, 0.125f},
      {0.0f, -0.25f, -0.25f}, {-0.75f, -0.5f, -0.25f}, {-0.5f, 0.75f, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phase << " + " << c.increment);
    EXPECT_EQ(advance_lfo_phase(c.phase, c.increment), c.want);
    // The double form must agree with the float form on the same cases, so effects that keep their
    // phase in either type wrap alike.
    EXPECT_EQ(advance_lfo_phase(static_cast<double>(c.phase), static_cast<double>(c.increment)),
              static_cast<double>(c.want));
  }
}

TEST(ModulationTest, TriangleRisesToTheMiddleOfTheCycleAndPlaysBackwardsForNegativePhases) {
  // A negative phase gives the value of its magnitude: 0.875 lies on the falling half, 2 * (1 -
  // 0.875) = 0.25, and -0.875 must give the same 0.25.
  const struct {
    double phase;
    double want;
  } cases[] = {
      {0.0, 0.0}, {0.25, 0.5}, {0.5, 1.0}, {0.75, 0.5}, {-0.25, 0.5}, {-0.5, 1.0}, {-0.875, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(lfo_triangle(c.phase), c.want);
    EXPECT_EQ(lfo_triangle(static_cast<float>(c.phase)), static_cast<float>(c.want));
  }
}

// A line of 16 samples in which the sample written m samples before the write index holds m^2. The
// four-point cubic reproduces a quadratic exactly, so reading d samples back gives d^2 at any write
// index, across the line's wrap as well.
TEST(ModulationTest, FractionalReadFollowsAQuadraticAcrossTheWrap) {
  constexpr std::size_t kLength = 16;
  for (const std::size_t write_index : {0u, 1u, 2u, 7u, 15u}) {
    std::vector<float> line(kLength);
    for (std::size_t m = 0; m < kLength; ++m) {
      // Adding kLength before subtracting m keeps the unsigned index from passing below zero. With
      // write index 1 and m = 3 the slot is (1 + 16 - 3) % 16 = 14, and m = 0 lands on the write
      // index itself.
      line[(write_index + kLength - m) % kLength] = static_cast<float>(m * m);
    }
    // The longest delay is 13 because the four points around a read must stay on the parabola. The
    // oldest stored value is 15^2 = 225, and one step further the line wraps to the 0 at the write
    // index, where no quadratic fits.
    for (const float delay : {2.0f, 2.5f, 3.25f, 7.0f, 9.75f, 12.5f, 13.0f}) {
      SCOPED_TRACE(::testing::Message() << "write index " << write_index << ", delay " << delay);
      // The allowance covers float rounding in the interpolation, whose expected results reach
      // 13^2 = 169.
      EXPECT_NEAR(read_fractional_delay(line, write_index, delay), delay * delay, 1e-3f);
    }
  }
}

// ---- The live rate, depth and mix of the chorus, the flanger and the phaser ----

struct LiveCase {
  const char* key;
  float value;
  // Both the return value set_param must give and whether the parameter record may change.
  bool accepted;
};

TEST(ModulationTest, ChorusFlangerAndPhaserShareTheirLiveEdits) {
  // The limits are inclusive: rate runs from 0.05 to 10, depth and mix from 0 to 1. A value
  // outside is refused, not clamped, and so are NaN and the infinities. Keys match by exact case,
  // and a key such as feedback is refused here even though the flanger and the phaser read it from
  // a record.
  const LiveCase cases[] = {
      {"rate", 0.05f, true},  {"rate", 10.0f, true},   {"rate", 2.5f, true},
      {"rate", 0.04f, false}, {"rate", 10.01f, false}, {"rate", kInf, false},
      {"depth", 0.0f, true},  {"depth", 1.0f, true},   {"depth", 1.5f, false},
      {"depth", -0.01f, false}, {"depth", kNaN, false},
      {"mix", 0.0f, true},    {"mix", 1.0f, true},     {"mix", -0.1f, false},
      {"mix", -kInf, false},  {"feedback", 0.1f, false}, {"Rate", 1.0f, false},
      {"stages", 4.0f, false}, {"", 0.5f, false},
  };
  // Factories rather than finished effects, so that each case below starts from creation defaults
  // and an accepted edit can't leak into the next case.
  const std::vector<std::function<std::unique_ptr<Effect>()>> makers{
      [] { return std::make_unique<Chorus>(); },
      [] { return std::make_unique<Flanger>(); },
      [] { return std::make_unique<Phaser>(); },
  };
  for (const auto& make : makers) {
    const auto probe = make();
    SCOPED_TRACE(probe->type_id());
    const auto descriptors = probe->param_descriptors();
    // This has to stop the test on failure, because the lines below index the first three
    // descriptors. Their order, rate then depth then mix, is part of what is checked.
    ASSERT_EQ(descriptors.size(), 3u);
    EXPECT_EQ(descriptors[0].key, "rate");
    EXPECT_EQ(descriptors[0].label, "Rate");
    EXPECT_EQ(descriptors[0].unit, "Hz");
    EXPECT_EQ(descriptors[0].step, 0.05f);
    EXPECT_EQ(descriptors[1].key, "depth");
    EXPECT_EQ(descriptors[1].label, "Depth");
    EXPECT_EQ(descriptors[1].unit, "");
    EXPECT_EQ(descriptors[2].key, "mix");
    EXPECT_EQ(descriptors[2].label, "Mix");
    EXPECT_EQ(descriptors[2].step, 0.01f);
    for (const LiveCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.key << " " << c.value);
      auto effect = make();
      const Value before = effect->params();
      EXPECT_EQ(effect->set_param(c.key, c.value), c.accepted);
      Value want = before;
      // The whole record is compared, so an accepted edit must change its own member and no other,
      // and a refused one must change nothing. The float is stored in the record without rounding
      // to decimals: 0.05f is about 0.0500000007 on both sides. Refused NaN never enters the
      // expected record, where it would not compare equal to itself.
      if (c.accepted) want[c.key] = c.value;
      EXPECT_EQ(effect->params(), want);
    }
  }
}

// ---- Contracts of the whole family ----

constexpr std::uint32_t kRate = 48000;

// One row per effect, shared by the family tests below. A new effect added to the table is picked
// up by each test that loops over family(), so its flags and settings must be right for all of
// them.
struct FamilyCase {
  std::string_view type_id;
  std::string_view display_name;
  // The result expected from chain_sort_key, which separates the modulation effects (50) from the
  // widener and the echoes (60). It is not chain_order(), which is 40 for each row.
  std::uint8_t sort_key;
  StereoClass stereo_class;
  // Builds the effect with its creation defaults. The free function make below is the one that
  // also applies params.
  std::function<std::unique_ptr<Effect>()> make;
  Value params;                // settings that make the effect act on the test noise
  bool restarts_on_new_rate;   // a block at another rate, even empty, clears the history
  bool is_identity;            // processes nothing
};

const std::vector<FamilyCase>& family() {
  // Built once, on the first call, and returned by reference. The searches below take begin() and
  // end() from separate calls, which is valid only because both calls refer to this same vector.
  static const std::vector<FamilyCase> cases{
      {"chorus", "Chorus", 50, StereoClass::MonoOnly, [] { return std::make_unique<Chorus>(); },
       Value{{"rate", 2.0}, {"depth", 4.0}, {"mix", 0.6}, {"feedback", 0.5}, {"voices", 4}}, true, false},
      {"flanger", "Flanger", 50, StereoClass::MonoOnly, [] { return std::make_unique<Flanger>(); },
       Value{{"rate", 3.0}, {"depth", 0.9}, {"feedback", -0.7}, {"mix", 0.5}, {"delay_ms", 5}}, true, false},
      {"phaser", "Phaser", 50, StereoClass::MonoOnly, [] { return std::make_unique<Phaser>(); },
       Value{{"rate", 40.0}, {"depth", 1.0}, {"feedback", 0.7}, {"mix", 0.5}, {"stages", 6},
             {"lfo_shape", "samplehold"}},
       false, false},
      {"tremolo", "Tremolo", 50, StereoClass::LinkedGain, [] { return std::make_unique<Tremolo>(); },
       Value{{"rate", 7.0}, {"depth", 0.8}, {"shape", "triangle"}}, false, false},
      {"stereo_widener", "Stereo Widener", 60, StereoClass::MonoOnly,
       [] { return std::make_unique<StereoWidener>(); }, Value{{"delay_ms", 20}, {"width", 0.5}}, false, true},
      {"delay", "Delay", 60, StereoClass::MonoOnly, [] { return std::make_unique<Delay>(); },
       Value{{"delay_ms", 30}, {"feedback", 0.6}, {"mix", 0.5}, {"filter_hz", 2000}}, true, false},
      {"ducking_echo", "Ducking Echo", 60, StereoClass::MonoOnly, [] { return std::make_unique<DuckingEcho>(); },
       Value{{"delay_ms", 40}, {"feedback", 0.6}, {"echo_level", 0.7}, {"duck_amount", 0.8},
             {"duck_threshold_db", -20}, {"duck_attack_ms", 2}, {"duck_release_ms", 40}},
       true, false},
  };
  return cases;
}

std::unique_ptr<Effect> make(const FamilyCase& c) {
  auto effect = c.make();
  // A non-fatal check, since GoogleTest's ASSERT macros can't be used in a function that returns a
  // value. If the settings were refused, the test is marked as failed but carries on with the
  // effect as it stands.
  EXPECT_TRUE(effect->set_params(c.params).has_value());
  return effect;
}

TEST(ModulationFamilyTest, AnswersWhatTheRuntimeOrdersAndAlignsBy) {
  for (const FamilyCase& c : family()) {
    SCOPED_TRACE(c.type_id);
    const auto effect = c.make();
    EXPECT_EQ(effect->type_id(), c.type_id);
    EXPECT_EQ(effect->display_name(), c.display_name);
    EXPECT_EQ(effect->chain_order(), 40);
    EXPECT_EQ(chain_sort_key(*effect), c.sort_key);
    EXPECT_EQ(effect->stereo_class(), c.stereo_class);
    // Zero also for the effects that delay sound: their delay is part of the wanted result and
    // isn't reported as latency to be compensated.
    EXPECT_EQ(effect->latency_samples(), 0u);
    EXPECT_TRUE(effect->is_enabled());
    EXPECT_TRUE(effect->side_input_names().empty());
    EXPECT_FALSE(effect->is_source());
    EXPECT_FALSE(effect->instance_id().has_value());
  }
}

TEST(ModulationFamilyTest, CreationDefaultsAreWrittenSortedByKey) {
  // Parameters are held as float and written as double, so a decimal without an exact binary form
  // shows its float value: 0.2 appears as 0.20000000298023224, while 0.5 stays 0.5. A changed
  // default needs its float value here, not the short decimal.
  const struct {
    std::string_view type_id;
    const char* want;
  } cases[] = {
      {"chorus",
       R"({"delay_max_ms":20.0,"delay_min_ms":10.0,"depth":3.0,"detune_cents":7.0,"feedback":0.20000000298023224,"mix":0.5,"rate":1.5,"spread":0.5,"voices":3})"},
      {"flanger", R"({"delay_ms":10.0,"depth":0.699999988079071,"feedback":0.5,"mix":0.5,"rate":0.5})"},
      {"phaser",
       R"({"depth":0.699999988079071,"feedback":0.5,"lfo_shape":"sine","mix":0.5,"rate":0.5,"stages":4})"},
      {"tremolo", R"({"depth":0.5,"rate":5.0,"shape":"sine"})"},
      {"stereo_widener", R"({"delay_ms":15.0,"width":1.0})"},
      {"delay", R"({"delay_ms":250.0,"feedback":0.30000001192092896,"filter_hz":0.0,"mix":0.5})"},
      {"ducking_echo",
       R"({"delay_ms":350.0,"duck_amount":0.800000011920929,"duck_attack_ms":5.0,"duck_release_ms":150.0,"duck_threshold_db":-30.0,"echo_level":0.6000000238418579,"feedback":0.4000000059604645})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_id);
    const auto found = std::find_if(family().begin(), family().end(),
                                    [&](const FamilyCase& f) { return f.type_id == c.type_id; });
    ASSERT_NE(found, family().end());
    // Calls the row's factory directly. The helper make(*found) would apply the row's test
    // settings and hide the creation defaults.
    auto effect = found->make();
    EXPECT_EQ(effect->params(), base::json::parse(c.want).value());
    // What is written reads back to the same record.
    ASSERT_TRUE(effect->set_params(effect->params()).has_value());
    // The round trip loses nothing, because a float widened to double narrows back to the same
    // float.
    EXPECT_EQ(effect->params(), base::json::parse(c.want).value());
  }
}

struct ReadCase {
  const char* name;
  // Selects the row of family() whose effect reads the input. An id without a row fails the test.
  std::string_view type_id;
  Value input;
  std::string want_error;  // empty: accepted
  Value want_params;       // when accepted: what params() then writes (only these members checked)
};

TEST(ModulationFamilyTest, ParameterRecordsReadWithTheReaderRules) {
  // Array values fill the fields by position: in the nine-value chorus case the fifth is voices,
  // the eighth delay_max_ms and the ninth detune_cents. Fields with a default may be left off the
  // end, so three values are enough for the chorus; the flanger's mix follows delay_ms, so four
  // values leave mix missing. Defaults are expected as float values, hence 0.2f. A number like
  // 1e39 exceeds the float range and becomes infinite, which JSON can't express, so it is written
  // as null.
  const ReadCase cases[] = {
      // chorus: three required keys, six with defaults, voices an unsigned integer.
      {"chorus three values", "chorus", Value::array({1, 2, 0.25}), "",
       Value{{"rate", 1.0}, {"depth", 2.0}, {"mix", 0.25}, {"feedback", 0.2f}, {"voices", 3}, {"detune_cents", 7.0}}},
      {"chorus nine values", "chorus", Value::array({1, 2, 0.25, 0.1, 5, 0.3, 12, 30, 9}), "",
       Value{{"voices", 5}, {"delay_max_ms", 30.0}, {"detune_cents", 9.0}}},
      {"chorus object ignores extra keys", "chorus",
       Value{{"rate", 1}, {"depth", 2}, {"mix", 0.5}, {"wobble", true}, {"voices", 20}}, "",
       Value{{"voices", 20}, {"spread", 0.5}}},
      {"chorus integer and float agree", "chorus", Value{{"rate", 3}, {"depth", 3.0}, {"mix", 1}}, "",
       Value{{"rate", 3.0}, {"depth", 3.0}, {"mix", 1.0}}},
      {"chorus huge number is infinite", "chorus", Value{{"rate", 1e39}, {"depth", 3.0}, {"mix", 1}}, "",
       Value{{"rate", nullptr}}},
      {"chorus two values", "chorus", Value::array({1, 2}), "invalid length 2, expected struct ChorusParams with 9 elements", {}},
      {"chorus empty array", "chorus", Value::array(), "invalid length 0, expected struct ChorusParams with 9 elements", {}},
      {"chorus ten values", "chorus", Value::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       "invalid length 10, expected fewer elements in array", {}},
      {"chorus missing mix", "chorus", Value{{"rate", 1}, {"depth", 2}}, "missing field `mix`", {}},
      {"chorus voices with fraction", "chorus", Value{{"rate", 1}, {"depth", 2}, {"mix", 0.5}, {"voices", 3.0}},
       "invalid type: floating point `3.0`, expected usize", {}},
      {"chorus negative voices", "chorus", Value{{"rate", 1}, {"depth", 2}, {"mix", 0.5}, {"voices", -1}},
       "invalid value: integer `-1`, expected usize", {}},
      {"chorus string rate", "chorus", Value{{"rate", "fast"}, {"depth", 2}, {"mix", 0.5}},
       "invalid type: string \"fast\", expected f32", {}},
      // flanger: delay_ms alone has a default, and mix comes after it.
      {"flanger without delay", "flanger", Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}}, "",
       Value{{"delay_ms", 10.0}, {"mix", 0.4f}}},
      {"flanger four values", "flanger", Value::array({1, 0.5, 0.1, 10}),
       "invalid length 4, expected struct FlangerParams with 5 elements", {}},
      {"flanger six values", "flanger", Value::array({1, 0.5, 0.1, 10, 0.5, 1}),
       "invalid length 6, expected fewer elements in array", {}},
      {"flanger missing feedback", "flanger", Value{{"rate", 1}, {"depth", 0.5}, {"mix", 0.4}},
       "missing field `feedback`", {}},
      {"flanger not a record", "flanger", Value(true), "invalid type: boolean `true`, expected struct FlangerParams", {}},
      // phaser: stages an unsigned 32-bit integer, lfo_shape an enumeration.
      {"phaser four values", "phaser", Value::array({1, 0.5, 0.1, 0.4}), "",
       Value{{"stages", 4}, {"lfo_shape", "sine"}}},
      {"phaser shape as a one-member map", "phaser",
       Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}, {"lfo_shape", Value{{"triangle", nullptr}}}},
       "", Value{{"lfo_shape", "triangle"}}},
      {"phaser stages written back as given", "phaser",
       Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}, {"stages", 12}}, "", Value{{"stages", 12}}},
      {"phaser three values", "phaser", Value::array({1, 0.5, 0.1}),
       "invalid length 3, expected struct PhaserParams with 6 elements", {}},
      {"phaser seven values", "phaser", Value::array({1, 0.5, 0.1, 0.4, 4, "sine", 1}),
       "invalid length 7, expected fewer elements in array", {}},
      {"phaser stages with fraction", "phaser",
       Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}, {"stages", 4.0}},
       "invalid type: floating point `4.0`, expected u32", {}},
      {"phaser stages beyond 32 bits", "phaser",
       Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}, {"stages", 4294967296ull}},
       "invalid value: integer `4294967296`, expected u32", {}},
      {"phaser negative stages", "phaser",
       Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}, {"stages", -2}},
       "invalid value: integer `-2`, expected u32", {}},
      {"phaser square shape", "phaser",
       Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}, {"lfo_shape", "square"}},
       "unknown variant `square`, expected one of `sine`, `triangle`, `samplehold`", {}},
      {"phaser shape as a number", "phaser",
       Value{{"rate", 1}, {"depth", 0.5}, {"feedback", 0.1}, {"mix", 0.4}, {"lfo_shape", 2}},
       "invalid type: integer `2`, expected string or map", {}},
      // tremolo
      {"tremolo two values", "tremolo", Value::array({2, 0.25}), "",
       Value{{"rate", 2.0}, {"depth", 0.25}, {"shape", "sine"}}},
      {"tremolo square", "tremolo", Value{{"rate", 2}, {"depth", 1.5}, {"shape", "square"}}, "",
       Value{{"depth", 1.5}, {"shape", "square"}}},
      {"tremolo one value", "tremolo", Value::array({2}),
       "invalid length 1, expected struct TremoloParams with 3 elements", {}},
      {"tremolo saw", "tremolo", Value{{"rate", 2}, {"depth", 0.5}, {"shape", "saw"}},
       "unknown variant `saw`, expected one of `sine`, `triangle`, `square`", {}},
      {"tremolo shape in capitals", "tremolo", Value{{"rate", 2}, {"depth", 0.5}, {"shape", "Sine"}},
       "unknown variant `Sine`, expected one of `sine`, `triangle`, `square`", {}},
      {"tremolo missing depth", "tremolo", Value{{"rate", 2}}, "missing field `depth`", {}},
      // stereo widener: both keys required, nothing limited.
      {"widener extremes kept", "stereo_widener", Value{{"delay_ms", 1000}, {"width", -1}}, "",
       Value{{"delay_ms", 1000.0}, {"width", -1.0}}},
      {"widener zeros kept", "stereo_widener", Value::array({0, 5}), "", Value{{"delay_ms", 0.0}, {"width", 5.0}}},
      {"widener without width", "stereo_widener", Value{{"delay_ms", 15}}, "missing field `width`", {}},
      {"widener one value", "stereo_widener", Value::array({15}),
       "invalid length 1, expected struct StereoWidenerParams with 2 elements", {}},
      {"widener null", "stereo_widener", Value(nullptr), "invalid type: null, expected struct StereoWidenerParams", {}},
      // delay: three required keys and filter_hz.
      {"delay three values", "delay", Value::array({250, 0.3, 0.5}), "", Value{{"filter_hz", 0.0}}},
      {"delay stored unlimited", "delay", Value{{"delay_ms", -5}, {"feedback", 1.0}, {"mix", 7}}, "",
       Value{{"delay_ms", -5.0}, {"feedback", 1.0}, {"mix", 7.0}, {"filter_hz", 0.0}}},
      {"delay two values", "delay", Value::array({250, 0.3}),
       "invalid length 2, expected struct DelayParams with 4 elements", {}},
      {"delay five values", "delay", Value::array({250, 0.3, 0.5, 0, 1}),
       "invalid length 5, expected fewer elements in array", {}},
      {"delay sequence field", "delay", Value{{"delay_ms", Value::array()}, {"feedback", 0.3}, {"mix", 0.5}},
       "invalid type: sequence, expected f32", {}},
      {"delay map", "delay", Value::array({250, Value::object(), 0.5}), "invalid type: map, expected f32", {}},
      // ducking echo: all seven keys required.
      {"ducking seven values", "ducking_echo", Value::array({100, 0.2, 1, 0.5, -20, 1, 50}), "",
       Value{{"delay_ms", 100.0}, {"duck_release_ms", 50.0}}},
      {"ducking six values", "ducking_echo", Value::array({100, 0.2, 1, 0.5, -20, 1}),
       "invalid length 6, expected struct DuckingEchoParams with 7 elements", {}},
      {"ducking eight values", "ducking_echo", Value::array({100, 0.2, 1, 0.5, -20, 1, 50, 0}),
       "invalid length 8, expected fewer elements in array", {}},
      {"ducking string", "ducking_echo", Value("echo"), "invalid type: string \"echo\", expected struct DuckingEchoParams", {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = std::find_if(family().begin(), family().end(),
                                    [&](const FamilyCase& f) { return f.type_id == c.type_id; });
    ASSERT_NE(found, family().end());
    // Starts from the row's settings, not from the creation defaults, so that a left-out key must
    // return to its default and can't just keep its old value. The chorus starts with feedback 0.5
    // and 4 voices, and the three-value array must bring back 0.2 and 3.
    auto effect = make(*found);
    const Value before = effect->params();
    const auto result = effect->set_params(c.input);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.want_error);
      EXPECT_EQ(result.error().code, "");
      // Reading is all or nothing. In the case without mix, rate and depth were readable, yet
      // neither may reach the effect.
      EXPECT_EQ(effect->params(), before);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const Value written = effect->params();
    // Members that a case doesn't list go unchecked, so a case names just the values its rule is
    // about.
    for (const auto& [key, value] : c.want_params.items()) EXPECT_EQ(written.at(key), value) << key;
  }
}

TEST(ModulationFamilyTest, DuckingEchoRequiresEachOfItsSevenKeys) {
  // The keys come from the effect's own record, so the loop follows whatever params() writes.
  const Value complete = DuckingEcho().params();
  for (const auto& [key, value] : complete.items()) {
    SCOPED_TRACE(key);
    // Each round removes one key from a fresh copy. The record being iterated stays untouched, and
    // exactly one key is missing, so the message can name only that one.
    Value partial = complete;
    partial.erase(key);
    DuckingEcho echo;
    const auto result = echo.set_params(partial);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "missing field `" + key + "`");
  }
}

TEST(ModulationFamilyTest, EveryRateGivesFiniteNormalOutput) {
  std::vector<float> input = testing::seeded_noise(24000, 4.0f);
  // Silence in the second half lets the feedback paths fade towards zero, the situation in which
  // subnormal numbers would appear.
  std::fill(input.begin() + 12000, input.end(), 0.0f);  // then let tails decay
  for (const FamilyCase& c : family()) {
    SCOPED_TRACE(c.type_id);
    // The sample count is fixed, so the time covered changes with the rate: 24000 samples last 3 s
    // at 8000 Hz but 0.125 s at 192000 Hz.
    for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
      SCOPED_TRACE(rate);
      auto effect = make(c);
      const std::vector<float> output = run_in_blocks(*effect, input, 480, rate);
      for (const float sample : output) {
        ASSERT_TRUE(std::isfinite(sample));
        // Zero needs its own test because fpclassify reports it as FP_ZERO, not FP_NORMAL. What is
        // left to fail here is a subnormal sample, which the finite check lets through.
        ASSERT_TRUE(sample == 0.0f || std::fpclassify(sample) == FP_NORMAL) << sample;
      }
      if (c.is_identity) {
        // Exact equality: an identity effect may not even round a sample, at whichever rate.
        EXPECT_EQ(output, input);
      }
    }
  }
}

TEST(ModulationFamilyTest, NewRateRestartsTheLineEffectsAndNotTheOthers) {
  const std::vector<float> history = testing::swinging_noise(9600, 3);
  const std::vector<float> input = testing::swinging_noise(9600, 4);
  for (const FamilyCase& c : family()) {
    SCOPED_TRACE(c.type_id);
    auto fresh = make(c);
    // The reference is an effect that has heard nothing but this input, at 44100 Hz from its first
    // block.
    const std::vector<float> from_silence = run_in_blocks(*fresh, input, 480, 44100);

    auto used = make(c);
    run_in_blocks(*used, history, 480);
    // No samples pass here, so the rate change alone has to clear the history. Without this call
    // the test would not show that an empty block is enough.
    used->process({}, 44100);  // an empty block at the new rate
    const std::vector<float> after_change = run_in_blocks(*used, input, 480, 44100);
    if (c.restarts_on_new_rate || c.is_identity) {
      EXPECT_EQ(after_change, from_silence);
    } else {
      // The phaser and the tremolo carry their state across a rate change, so the earlier noise
      // must leave a trace. One differing sample is enough for the vectors to be unequal.
      EXPECT_NE(after_change, from_silence);
    }
  }
}

TEST(ModulationFamilyTest, ProcessingAndLiveEditsAllocateNothingAtASteadyRate) {
  const std::vector<float> input = testing::swinging_noise(4800);
  for (const FamilyCase& c : family()) {
    SCOPED_TRACE(c.type_id);
    for (const std::uint32_t rate : {48000u, 8000u, 192000u}) {
      SCOPED_TRACE(rate);
      auto effect = make(c);
      std::vector<float> block(480);
      // At kRate there is no such warm-up, so there even the first block must run without
      // allocating.
      if (rate != kRate) effect->process(block, rate);  // the first block at another rate may lay a line out
      // Copied before counting starts, because filling this vector allocates by itself.
      const std::vector<ParamDescriptor> descriptors(effect->param_descriptors().begin(),
                                                     effect->param_descriptors().end());
      testing::AllocationCounter counter;
      // 4800 samples make exactly ten blocks of 480. The input length must stay a multiple of the
      // block size, or the last copy would read past its end.
      for (std::size_t start = 0; start < input.size(); start += block.size()) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), block.size(), block.begin());
        effect->process(block, rate);
        // Edits fall between blocks, as they would during playback, so the next block already runs
        // with the maximum values.
        for (const ParamDescriptor& d : descriptors) effect->set_param(d.key, d.max);
        // The refusing path is counted as well: turning down an unknown key may not allocate, for
        // instance to build a message.
        effect->set_param("no_such_parameter", 1.0f);
      }
      effect->reset();
      // Processing again after the reset shows that reset doesn't put off an allocation to the
      // next block.
      effect->process(block, rate);
      EXPECT_EQ(counter.count(), 0u);
    }
  }
}

TEST(ModulationFamilyTest, EffectsWithoutDescriptorsRefuseEveryLiveEdit) {
  for (const FamilyCase& c : family()) {
    auto effect = make(c);
    // Skips the effects that do offer live edits, among them the chorus, the flanger and the
    // phaser.
    if (!effect->param_descriptors().empty()) continue;
    SCOPED_TRACE(c.type_id);
    const Value settings = effect->params();
    for (const auto& [key, value] : settings.items()) {
      // Sends back the value already in force, so a refusal can't be put down to an odd number. An
      // edit wrongly applied here would leave the record as it was, which is why the return value
      // is checked; the 0.0 that follows would show up in the record, as with the widener's
      // delay_ms of 20.
      EXPECT_FALSE(effect->set_param(key, value.get<float>())) << key;
      EXPECT_FALSE(effect->set_param(key, 0.0f)) << key;
    }
    EXPECT_EQ(effect->params(), settings);
  }
}

}  // namespace
}  // namespace kivo::dsp::modulation_test
