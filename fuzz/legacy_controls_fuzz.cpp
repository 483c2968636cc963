// The key controls of old voice files, read from a JSON document, converted against an effect chain.
//
// Input: {"key_params": [{"effect", "param", "label", "min", "max", "step"}, ...],
//         "effects": [{"effect_instance_id", "type", "enabled", "params"}, ...]}
// with each entry read by the record reader (an entry it refuses is left out).
//
// Contracts checked, on every control that comes out:
//  - it names an instance id that is not empty, that of the first effect of its type in the chain;
//  - min and max are finite with min <= max, the step finite and above 0;
//  - its parameter is in that effect's params;
//  - its label is not empty, holds at most 80 characters and no control character.
// And of the text cleaners: what they keep is within their length and holds only what they keep.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-dsp/legacy_controls.h"
#include "kivo-dsp/voice_preset.h"

namespace {

namespace json = kivo::base::json;
using kivo::dsp::DspPresetControl;
using kivo::dsp::EffectConfig;
using kivo::dsp::LegacyPresetControl;
using kivo::fuzz::check;

const json::FieldTable<LegacyPresetControl>& control_fields() {
  static const json::FieldTable<LegacyPresetControl> table{
      json::field("effect", &LegacyPresetControl::effect), json::field("param", &LegacyPresetControl::param),
      json::field("label", &LegacyPresetControl::label, std::string()),
      json::field("min", &LegacyPresetControl::min), json::field("max", &LegacyPresetControl::max),
      json::field("step", &LegacyPresetControl::step, 0.01)};
  return table;
}

const json::FieldTable<EffectConfig>& effect_fields() {
  static const json::FieldTable<EffectConfig> table{
      json::field("effect_instance_id", &EffectConfig::effect_instance_id),
      json::field("type", &EffectConfig::type), json::field("enabled", &EffectConfig::enabled, true),
      json::field("params", &EffectConfig::params, json::Value::object())};
  return table;
}

template <class R>
std::vector<R> read_entries(const json::Value& document, std::string_view key, std::string_view name,
                            const json::FieldTable<R>& fields) {
  std::vector<R> entries;
  if (!document.is_object()) return entries;
  const auto list = document.find(key);
  if (list == document.end() || !list->is_array()) return entries;
  for (const json::Value& element : *list) {
    if (auto entry = json::read_record_with<R>(element, name, fields)) entries.push_back(*std::move(entry));
  }
  return entries;
}

// Characters as the cleaners count them: a UTF-8 sequence, or a byte that starts none.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = (lead & 0xF8) == 0xF0 ? 4 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xE0) == 0xC0 ? 2 : 1;
    if (length > text.size() - pos) length = 1;
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) length = 1;
    }
    out.push_back(text.substr(pos, length));
    pos += length;
  }
  return out;
}

bool is_control(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return lead <= 0x1F || lead == 0x7F;
  return character.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F;
}

void check_control(const DspPresetControl& control, const std::vector<LegacyPresetControl>& key_params,
                   const std::vector<EffectConfig>& chain) {
  check(!control.effect_instance_id.empty(), "a control names an instance id");
  const EffectConfig* target = nullptr;
  for (const LegacyPresetControl& legacy : key_params) {
    for (const EffectConfig& effect : chain) {
      if (effect.type != legacy.effect) continue;
      if (effect.effect_instance_id == control.effect_instance_id) target = &effect;
      break;
    }
  }
  check(target != nullptr, "a control's instance is the first effect of a legacy control's type");
  check(std::isfinite(control.min) && std::isfinite(control.max) && control.min <= control.max,
        "a control's range is finite and ordered");
  check(std::isfinite(control.step) && control.step > 0.0, "a control's step is finite and positive");
  check(target->params.is_object() && target->params.contains(control.param),
        "a control's parameter is in its effect's params");
  const auto label = characters(control.label);
  check(!label.empty() && label.size() <= 80, "a control's label holds 1 to 80 characters");
  for (const auto character : label) check(!is_control(character), "a control's label holds no control character");
}

void check_cleaners(std::string_view text) {
  for (const std::size_t max_chars : {std::size_t{0}, std::size_t{1}, std::size_t{32}}) {
    const std::string kept = kivo::dsp::strip_control_characters(text, max_chars);
    const auto stripped = characters(kept);
    check(stripped.size() <= max_chars, "stripped text keeps at most its length");
    for (const auto character : stripped) check(!is_control(character), "stripped text holds no control character");

    const auto token = kivo::dsp::clean_legacy_token(text, max_chars);
    if (!token) continue;
    check(!token->empty() && token->size() <= max_chars, "a token keeps 1 to its length characters");
    for (const char c : *token) {
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
      check(allowed, "a token holds only letters, digits and - . / : _");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kivo::fuzz::as_text(data, size);
  const auto document = json::parse(text);
  if (!document) {
    check_cleaners(text);
    return 0;
  }
  const auto key_params = read_entries(*document, "key_params", "LegacyPresetControl", control_fields());
  const auto chain = read_entries(*document, "effects", "EffectConfig", effect_fields());
  const auto controls = kivo::dsp::convert_legacy_controls(key_params, chain);
  check(controls.size() <= key_params.size(), "at most one control per legacy control");
  for (const auto& control : controls) check_control(control, key_params, chain);
  for (const auto& legacy : key_params) check_cleaners(legacy.label);
  return 0;
}
