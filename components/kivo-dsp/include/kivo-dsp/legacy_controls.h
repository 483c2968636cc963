#pragma once
// The key controls of old voice files, the preset control they become, and the text cleaning the
// conversion of those files uses.
//
//   std::vector<DspPresetControl> controls = convert_legacy_controls(legacy.key_params, chain);
//   std::optional<std::string> tag = clean_legacy_token(raw_tag, 32);
//
// Pure functions over plain values; any thread. Texts are UTF-8 and lengths count Unicode
// characters, not bytes.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::dsp {

struct DspEffectDocument;

// One knob an old voice file exposed: a parameter of the first effect of a type.
struct LegacyPresetControl {
  std::string effect;  // the effect's type id, not an instance id
  std::string param;
  std::string label;
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;

  friend bool operator==(const LegacyPresetControl&, const LegacyPresetControl&) = default;
};

// A key control a preset offers: one parameter of one effect instance, with its range and step.
// Members in document order.
struct DspPresetControl {
  std::string effect_instance_id;
  std::string param;
  std::string label;
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;

  // Reads the whole "controls" array of a preset's metadata (see preset_document.h for the rules).
  static std::expected<std::vector<DspPresetControl>, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;
  base::json::Value to_value() const;

  friend bool operator==(const DspPresetControl&, const DspPresetControl&) = default;
};

// `text` without its control characters (U+0000..U+001F, U+007F..U+009F), cut after the first
// `max_chars` remaining characters. A byte that is not UTF-8 counts as one character and is
// replaced by U+FFFD, so the result is always UTF-8.
std::string strip_control_characters(std::string_view text, std::size_t max_chars);

// The legacy controls that can be honoured, in their order, each attached to the first effect of
// `chain` whose type equals its `effect`. A control is dropped when no such effect exists or its
// instance id is absent or empty, when min, max or step is not finite, min > max or step <= 0, when the effect's
// params are not an object holding `param` (on "reverb" and "reverb_fdn", "pre_delay_ms" is read
// as "predelay_ms" and "wet" as "mix"), or when its label is empty after
// `strip_control_characters(label, 80)`.
std::vector<DspPresetControl> convert_legacy_controls(std::span<const LegacyPresetControl> key_params,
                                                      std::span<const EffectConfig> chain);
// The same rules against a version-1 chain (preset_document.h), the chain an old voice file is
// converted into.
std::vector<DspPresetControl> convert_legacy_controls(std::span<const LegacyPresetControl> key_params,
                                                      std::span<const DspEffectDocument> chain);

// The ASCII letters, digits and "-", "." , "/", ":", "_" of `text`, in order, at most `max_chars`
// of them; none when no character is kept.
std::optional<std::string> clean_legacy_token(std::string_view text, std::size_t max_chars);

}  // namespace kivo::dsp
