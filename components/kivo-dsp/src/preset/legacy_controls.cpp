/*
 * Turns the controls of old presets into controls bound to an effect instance, and cleans old
 * text. Both chain types go through one template, which relies on the instance_id_of overloads to
 * hide where each keeps its id. A control that cannot be bound or has an unusable range or label
 * is dropped without an error, so the result can be shorter than the input, but it keeps its
 * order.
 */
#include "kivo-dsp/legacy_controls.h"

#include <cmath>
#include <cstdint>

#include "kivo-dsp/preset_document.h"

namespace kivo::dsp {
namespace {

constexpr std::size_t kMaxLabelChars = 80;

// Length in bytes of the UTF-8 sequence led by `lead`; 1 for a byte that leads none.
std::size_t sequence_length(std::uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// C0 controls and DEL are single bytes; the C1 controls U+0080..U+009F are C2 80..C2 9F.
bool is_control(std::string_view character) {
  // The caller must pass at least one byte. For two bytes it has already checked the continuation,
  // so only the upper bound is tested: C2 9F is a control, C2 A0 is not.
  const auto lead = static_cast<std::uint8_t>(character[0]);
  if (character.size() == 1) return lead <= 0x1F || lead == 0x7F;
  return character.size() == 2 && lead == 0xC2 && static_cast<std::uint8_t>(character[1]) <= 0x9F;
}

std::string_view legacy_param_name(std::string_view effect_type, std::string_view param) {
  // Only these two reverb types had parameters renamed; other types keep the old name.
  if (effect_type == "reverb" || effect_type == "reverb_fdn") {
    if (param == "pre_delay_ms") return "predelay_ms";
    if (param == "wet") return "mix";
  }
  return param;
}

const std::string* instance_id_of(const EffectConfig& effect) {
  return effect.effect_instance_id ? &*effect.effect_instance_id : nullptr;
}

const std::string* instance_id_of(const DspEffectDocument& effect) { return &effect.effect_instance_id; }

template <class Entry>
std::optional<DspPresetControl> convert_one(const LegacyPresetControl& control, std::span<const Entry> chain) {
  const Entry* target = nullptr;
  for (const Entry& effect : chain) {
    // The first effect of the matching type wins. With two "gain" effects in the chain, a "gain"
    // control binds to the first, even if only the second has the parameter.
    if (effect.type == control.effect) {
      target = &effect;
      break;
    }
  }
  const std::string* instance_id = target == nullptr ? nullptr : instance_id_of(*target);
  if (instance_id == nullptr || instance_id->empty()) return std::nullopt;
  // min may equal max, but step must be above zero.
  if (!std::isfinite(control.min) || !std::isfinite(control.max) || !std::isfinite(control.step) ||
      control.min > control.max || !(control.step > 0.0)) {
    return std::nullopt;
  }
  const std::string_view param = legacy_param_name(target->type, control.param);
  // Looked up under the new name, so a "wet" control on a reverb needs "mix" among the parameters.
  if (!target->params.is_object() || !target->params.contains(param)) return std::nullopt;
  std::string label = strip_control_characters(control.label, kMaxLabelChars);
  if (label.empty()) return std::nullopt;
  return DspPresetControl{*instance_id, std::string(param), std::move(label), control.min, control.max,
                          control.step};
}

template <class Entry>
std::vector<DspPresetControl> convert_all(std::span<const LegacyPresetControl> key_params,
                                          std::span<const Entry> chain) {
  std::vector<DspPresetControl> controls;
  for (const LegacyPresetControl& control : key_params) {
    if (auto converted = convert_one(control, chain)) controls.push_back(*std::move(converted));
  }
  return controls;
}

}  // namespace

std::string strip_control_characters(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < max_chars;) {
    std::size_t length = sequence_length(static_cast<std::uint8_t>(text[pos]));
    // A sequence cut off by the end of the text is taken byte by byte. E2 82 at the end wants
    // three bytes and has two, so it becomes two U+FFFD.
    if (length > text.size() - pos) length = 1;
    for (std::size_t i = 1; i < length; ++i) {
      if (!is_continuation(static_cast<std::uint8_t>(text[pos + i]))) {
        length = 1;
        break;
      }
    }
    const std::string_view character = text.substr(pos, length);
    pos += length;
    // Skipped before counting, so removed controls do not use up max_chars.
    if (is_control(character)) continue;
    // A byte that is not UTF-8 becomes U+FFFD: kept as it stands it could join a neighbour across a
    // removed control into a new character, a control among them ("\xC2" "\x01" "\x98" into U+0098).
    const bool stray = length == 1 && static_cast<std::uint8_t>(character[0]) >= 0x80;
    out.append(stray ? std::string_view("\xEF\xBF\xBD") : character);
    ++kept;
  }
  return out;
}

std::vector<DspPresetControl> convert_legacy_controls(std::span<const LegacyPresetControl> key_params,
                                                      std::span<const EffectConfig> chain) {
  return convert_all(key_params, chain);
}

std::vector<DspPresetControl> convert_legacy_controls(std::span<const LegacyPresetControl> key_params,
                                                      std::span<const DspEffectDocument> chain) {
  return convert_all(key_params, chain);
}

std::optional<std::string> clean_legacy_token(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (const char c : text) {
    // The kept characters are single ASCII bytes, so the byte size is also the character count.
    if (out.size() == max_chars) break;
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    // Other characters are dropped, not replaced: "Voice & FX!" becomes "VoiceFX".
    if (kept) out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kivo::dsp
