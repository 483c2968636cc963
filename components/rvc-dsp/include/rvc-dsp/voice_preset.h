#pragma once
// A voice's effect chain as a value: what a chain snapshot returns and what a saved voice
// combination stores. Plain values; any thread.

#include <optional>
#include <string>
#include <vector>

#include "kivo-base/json.h"

namespace kivo::dsp {

// One effect of a chain, fields in document order.
struct EffectConfig {
  std::optional<std::string> effect_instance_id;  // absent for effects without a node identity
  std::string type;                               // the effect's type id
  bool enabled = true;
  base::json::Value params;  // the effect's parameters by name, kept as given

  friend bool operator==(const EffectConfig&, const EffectConfig&) = default;
};

struct VoicePreset {
  std::string name;
  std::string icon;
  std::string description;
  std::string category;
  std::vector<std::string> tags;
  std::string cpu_tier;
  std::vector<EffectConfig> effects;

  friend bool operator==(const VoicePreset&, const VoicePreset&) = default;
};

}  // namespace kivo::dsp
