/*
 * Builds an effect chain from configured entries in their given order, and appends a gain control
 * stage with fixed settings when the entries contain none. The first unknown type or rejected
 * setting ends the build with an error that names the effect type.
 */
#include "kivo-dsp/input_level_agc.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/identified_effect.h"

namespace kivo::dsp {

namespace {

// The live voice's input-level stage.
base::json::Value input_level_agc_params() {
  return base::json::Value{
      {"target_db", -18.0}, {"max_gain_db", 18.0}, {"attack_ms", 10.0}, {"release_ms", 100.0}};
}

}  // namespace

base::Result<EffectChain> build_input_level_agc(std::span<const EffectConfig> entries) {
  EffectChain chain;
  for (const EffectConfig& entry : entries) {
    std::unique_ptr<Effect> effect = create_effect(entry.type);
    if (!effect) return base::fail("Unknown DSP effect: " + entry.type);
    if (auto applied = effect->set_params(entry.params); !applied) {
      return base::fail("Invalid " + entry.type + " settings: " + applied.error().text());
    }
    effect->set_enabled(entry.enabled);
    if (entry.effect_instance_id) {
      // Wrapped last, after the parameters and the enabled state were set on the effect itself.
      effect = std::make_unique<IdentifiedEffect>(*entry.effect_instance_id, std::move(effect));
    }
    chain.add_effect(std::move(effect));
  }
  // A disabled agc entry counts too, so switching it off doesn't bring in the default one.
  const bool has_agc = std::ranges::any_of(entries, [](const EffectConfig& entry) { return entry.type == "agc"; });
  if (!has_agc) {
    std::unique_ptr<Effect> agc = create_effect("agc");
    // The settings are constants, so a rejection is a programming error and not bad input.
    if (auto applied = agc->set_params(input_level_agc_params()); !applied) std::abort();
    chain.add_effect(std::move(agc));
  }
  chain.ensure_output_protection();
  return chain;
}

}  // namespace kivo::dsp
