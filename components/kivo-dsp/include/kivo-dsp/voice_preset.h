#pragma once
// A voice's effect chain as a value: what a chain snapshot returns and what a saved voice
// combination stores. Plain values; any thread.

#include <expected>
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

  // An object whose unknown keys are read and dropped, or an array of the four members in order;
  // `effect_instance_id` is a string or null (none), `type`, `enabled` and `params` are required,
  // `params` any value kept as it is. The reader's message, without position ("missing field
  // `type`"); a repeated key is the JSON parser's to refuse. Other records hold this one through
  // effect_config_record.h.
  static std::expected<EffectConfig, std::string> deserialize(const base::json::Value& value);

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
