// The second-generation family as a whole: the factory's ids, the shared range check and the
// carrier-section check.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "rvc-dsp/carrier_sections.h"
#include "rvc-dsp/effect_factory.h"
#include "rvc-dsp/param_range.h"

namespace kivo::dsp {
namespace {

// Each row is built through the factory and compared with the properties the effect itself
// reports. The checks after the table's columns hold for a freshly created effect: enabled, with
// no instance id and no carried state to export.
TEST(V2FamilyTest, FactoryAnswersExactlyTheBuiltIdsWithTheirTableProperties) {
  struct Case {
    std::string_view id;
    std::string_view display_name;
    std::uint8_t rank;
    std::uint64_t latency;
    StereoClass stereo;
    std::size_t live_params;
  };
  const std::vector<Case> built{
      {"true_peak_limiter", "True-Peak Limiter", 71, 78, StereoClass::LinkedGain, 0},
  };
  for (const Case& c : built) {
    SCOPED_TRACE(c.id);
    const auto effect = create_v2_effect(c.id);
    // Fatal, because the lines below dereference the effect.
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
    // The id belongs to the second-generation factory alone; the other factory must not answer to
    // it.
    EXPECT_EQ(create_effect(c.id), nullptr);
  }
  // Near misses show that an id must match whole and in exact case: changed capitals, a trailing
  // blank, an added digit, a bare fragment and the empty string all give null.
  for (const std::string_view altered :
       {"GATE_V2", "gate_v3", "gate_v2 ", "True_peak_limiter", "true_peak_limiter2", "", "limiter"}) {
    EXPECT_EQ(create_v2_effect(altered), nullptr) << "\"" << altered << "\"";
  }
}

TEST(V2FamilyTest, TypeIdListHoldsTheSixteenIdsInRankOrder) {
  const auto ids = v2_effect_type_ids();
  // Fatal, so that front() and back() are not called on an empty list.
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), "gate_v2");
  EXPECT_EQ(ids.back(), "true_peak_limiter");
  std::uint8_t previous_rank = 0;
  for (const std::string_view id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_v2_effect_type(id));
    // A listed id may have no effect behind it yet, and the factory then returns null. Such an id
    // is still checked as a known type, but its place in the order is not.
    if (const auto effect = create_v2_effect(id)) {
      EXPECT_EQ(effect->type_id(), id);
      // Equal ranks are allowed next to each other; only a drop fails. Starting from 0, the lowest
      // std::uint8_t, lets the first built effect pass with any rank.
      EXPECT_GE(effect->chain_order(), previous_rank);
      previous_rank = effect->chain_order();
    }
  }
}

TEST(V2FamilyTest, RangeCheckNamesTheKeyAndPlainBounds) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The smallest float above 1. Together with the accepted 1.0 row it shows that the upper bound
  // is inclusive and has no tolerance.
  const float above_one = std::nextafter(1.0f, 2.0f);
  struct Case {
    std::string_view name;
    float value, min, max;
    std::string_view want_error;  // empty: accepted
  };
  // NaN needs its own row because it compares false against both bounds, so a plain "below min or
  // above max" test would accept it. The texts also fix how bounds are printed: shortest decimal
  // and no exponent, so 0.05f reads 0.05, 0.000001f does not become 1e-06, and 192000 stays in
  // full.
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
      // Fatal, because error() may only be read from a refused result.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.want_error);
    }
  }
}

TEST(V2FamilyTest, CarrierSectionsAreCheckedInOrder) {
  const std::vector<CarrierSection> one_good{{0, 64}};
  // One section more than the limit of 64. Every copy is valid by itself in a carrier of 1000
  // samples, so only the count can cause the refusal.
  const std::vector<CarrierSection> sixty_five(65, CarrierSection{0, 100});
  struct Case {
    std::string_view name;
    std::vector<CarrierSection> sections;
    std::uint64_t length;
    std::string_view want_error;
  };
  // The end of a section is exclusive and may equal the carrier's length: 0..64 fits a carrier of
  // 64 samples, while 900..1001 runs past 1000. The empty carrier row shows the order of the
  // checks, as its section 0..64 is also out of bounds but the length message is expected. In the
  // "50 samples" row the first section is good, so the message must name the second one, the
  // section that failed.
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
}  // namespace kivo::dsp
