/*
 * Maps the JSON form of an effect entry onto EffectConfig: deserialize hands the value to the
 * generic read_record, and the RecordTraits field table pairs each key with the member it fills.
 */
#include "kivo-dsp/effect_config_record.h"

namespace kivo::base::json {

using dsp::EffectConfig;

const FieldTable<EffectConfig>& RecordTraits<EffectConfig>::fields() {
  static const FieldTable<EffectConfig> table{
      field("effect_instance_id", &EffectConfig::effect_instance_id),
      field("type", &EffectConfig::type),
      field("enabled", &EffectConfig::enabled),
      field("params", &EffectConfig::params),
  };
  return table;
}

}  // namespace kivo::base::json

namespace kivo::dsp {

std::expected<EffectConfig, std::string> EffectConfig::deserialize(const base::json::Value& value) {
  return base::json::read_record<EffectConfig>(value);
}

}  // namespace kivo::dsp
