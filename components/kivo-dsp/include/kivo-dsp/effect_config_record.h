#pragma once
// The record table of a chain entry (`EffectConfig`, voice_preset.h), for the documents that hold
// chain entries inside their own records: an old voice file, a saved voice combination's snapshot.
//
//   field("effects", &LegacyVoicePreset::effects)   // read with these rules, element by element

#include <string_view>

#include "kivo-base/json_record.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::base::json {

template <>
struct RecordTraits<dsp::EffectConfig> {
  static constexpr std::string_view kName = "EffectConfig";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, true};
  static const FieldTable<dsp::EffectConfig>& fields();
};

}  // namespace kivo::base::json
