/*
 * Checks how build_input_level_agc turns preset entries into an effect chain: the order of
 * effects, the stages it adds by itself, and the error for an entry it cannot build. Each test
 * makes configs with entry(), builds the chain and compares types, ids and settings by position.
 * An added gain control appears when the preset has none, and an added limiter when the preset has
 * no enabled one.
 */
#include "rvc-dsp/input_level_agc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"

namespace kivo::dsp::input_level_agc_test {
namespace {

using base::json::Value;

// Strings and settings are taken by value and moved into the config; without an id the effect
// reports none.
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

// Lists type ids in chain order, so one comparison covers both which effects exist and where they
// stand.
std::vector<std::string> types_of(const EffectChain& chain) {
  std::vector<std::string> types;
  for (const auto& effect : chain.effects()) types.emplace_back(effect->type_id());
  return types;
}

// The entries arrive as limiter, gain but come out as gain, limiter, with the added gain control
// first. The enabled limiter already protects the output, so no second one follows.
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

// The preset's own gain control takes the place of the added one even when switched off, so the
// chain has one, still disabled. With no limiter in the entries, one is appended under its own id.
TEST(InputLevelAgcTest, PresetAgcReplacesTheInputStageEvenWhenDisabled) {
  const std::vector<EffectConfig> entries{entry("gain", kGain), entry("agc", Value{{"target_db", -10}}, false)};
  auto chain = build_input_level_agc(entries);
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  EXPECT_EQ(types_of(*chain), (std::vector<std::string>{"agc", "gain", "limiter"}));
  EXPECT_FALSE(chain->effects()[0]->is_enabled());
  EXPECT_EQ(chain->effects()[0]->params().at("target_db"), Value(-10.0));
  EXPECT_EQ(chain->effects()[2]->instance_id(), std::optional<std::string_view>("kivo-output-protection"));
}

// A disabled limiter does not count as protection: it stays in place with its id and a second
// limiter follows it. The gate lands ahead of the added gain control, so that stage is not
// necessarily first.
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

// Each case has one bad entry and expects the exact text. The disabled limiter shows that settings
// are checked even for an effect that would not run; the last case has a well-formed field whose
// value of 61 the effect itself refuses.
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

}  // namespace
}  // namespace kivo::dsp::input_level_agc_test
