/*
 * Checks a Clipper by what it does to small hand-made blocks and by which settings it takes.
 * Settings come in two ways: set_params reads a whole JSON record, while set_param changes one
 * number on a live clipper and answers with a bool. Tests then either read params() back or run
 * process, which overwrites the block it is given. Each case builds its own Clipper, so nothing
 * carries over between rows.
 */
#include "effects/clipper/clipper.h"
#include "effects/param_expectations.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"

namespace kivo::dsp::clipper_test {
namespace {

using base::json::Value;

// The soft results fit threshold * tanh(1.5 * x / threshold): at 0.8, an input of 1.0 gives 0.8 *
// tanh(1.875) = 0.76324. Threshold 0 has its own rows because that quotient has no value there,
// yet the output must be plain 0.
TEST(ClipperTest, ShapesSamplesByModeAndThreshold) {
  const struct {
    const char* name;
    Value params;  // null: the creation defaults (0.8, soft)
    std::vector<float> input;
    std::vector<float> want;
  } cases[] = {
      {"soft defaults", Value(nullptr), {0.1f, 1.0f, -1.0f, 0.0f}, {0.14826f, 0.76324f, -0.76324f, 0.0f}},
      {"hard", Value{{"threshold", 0.5}, {"mode", "Hard"}}, {0.7f, -0.7f, 0.3f, -0.5f}, {0.5f, -0.5f, 0.3f, -0.5f}},
      {"soft approaches the threshold", Value{{"threshold", 0.5}, {"mode", "Soft"}}, {100.0f, -100.0f}, {0.5f, -0.5f}},
      {"zero threshold silences", Value{{"threshold", 0}, {"mode", "Soft"}}, {0.7f, -0.2f, 3.0f}, {0.0f, 0.0f, 0.0f}},
      {"zero threshold silences hard too", Value{{"threshold", 0}, {"mode", "Hard"}}, {0.7f, -0.2f}, {0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clipper clipper;
    if (!c.params.is_null()) {
      ASSERT_TRUE(clipper.set_params(c.params).has_value());
    }
    // process works in place and the cases are const, so each run needs its own copy of the input.
    std::vector<float> block = c.input;
    clipper.process(block, 48000);
    ASSERT_EQ(block.size(), c.want.size());
    for (std::size_t n = 0; n < block.size(); ++n) EXPECT_NEAR(block[n], c.want[n], 1e-5f) << n;
  }
}

TEST(ClipperTest, LiveThresholdEditIsAcceptedOnlyWithinZeroToOne) {
  const struct {
    float value;
    bool accepted;
  } cases[] = {{0.0f, true}, {0.35f, true}, {1.0f, true}, {1.2f, false}, {-0.01f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Clipper clipper;
    EXPECT_EQ(clipper.set_param("threshold", c.value), c.accepted);
    // A refused edit leaves the creation threshold of 0.8 in place; both ends of the range, 0 and
    // 1, are accepted.
    EXPECT_EQ(clipper.params().at("threshold"), Value(c.accepted ? c.value : 0.8f));
  }
  Clipper clipper;
  // mode is not a number, so the single-value edit refuses it and the clipper stays in its soft
  // default.
  EXPECT_FALSE(clipper.set_param("mode", 0.0f));
  ASSERT_TRUE(clipper.set_param("threshold", 0.25f));
  // At 5.0 the soft curve is flat: 0.25 * tanh(30) is 0.25 within the tolerance, so the result
  // shows that the edited threshold reaches process.
  std::vector<float> block{5.0f};
  clipper.process(block, 8000);
  EXPECT_NEAR(block[0], 0.25f, 1e-6f);
}

TEST(ClipperTest, ParamsAreCheckedWithTheReaderAndTheThresholdRange) {
  // The array form lists threshold, then mode. A mode may also be an object with the variant as
  // its key and null as its value, and an unknown key such as extra is dropped from the stored
  // params. 1e39 is beyond the range of a float.
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"threshold above 1", Value{{"threshold", 1.2}, {"mode", "Hard"}}, "Clipper threshold must be between 0 and 1", {}},
      {"negative threshold", Value{{"threshold", -0.1}, {"mode", "Hard"}}, "Clipper threshold must be between 0 and 1", {}},
      {"infinite threshold", Value{{"threshold", 1e39}, {"mode", "Soft"}}, "Clipper threshold must be between 0 and 1", {}},
      {"mode in lower case", Value{{"threshold", 0.5}, {"mode", "hard"}},
       "unknown variant `hard`, expected `Hard` or `Soft`", {}},
      {"missing mode", Value{{"threshold", 0.5}}, "missing field `mode`", {}},
      {"short array", Value::array({0.5}), "invalid length 1, expected struct ClipperParams with 2 elements", {}},
      {"string", Value("Hard"), "invalid type: string \"Hard\", expected struct ClipperParams", {}},
      {"array form", Value::array({0.5, "Hard"}), "", Value{{"threshold", 0.5}, {"mode", "Hard"}}},
      {"bounds", Value{{"threshold", 1}, {"mode", {{"Soft", nullptr}}}}, "", Value{{"threshold", 1.0}, {"mode", "Soft"}}},
      {"zero", Value{{"threshold", 0}, {"mode", "Hard"}, {"extra", 1}}, "", Value{{"threshold", 0.0}, {"mode", "Hard"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clipper clipper;
    testing::expect_set_params(clipper, c.input, c.want_error, c.want_params);
  }
}

}  // namespace
}  // namespace kivo::dsp::clipper_test
