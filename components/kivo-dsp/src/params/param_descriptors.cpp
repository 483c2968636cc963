/*
 * Holds the tables of live-adjustable parameters per effect type, and applies and converts
 * parameter values arriving as JSON or plain numbers. effect_param_descriptors looks a type up in
 * the tables, and set_live_param relies on it for keys and ranges. normalize_effect_params takes a
 * whole parameter object, checks it before and after the effect applies it, and hands the effect
 * back. coerce_param_number converts a single number to the JSON number type that the current
 * value calls for.
 */
#include "kivo-dsp/param_descriptors.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "kivo-dsp/param_check.h"

namespace kivo::dsp {
namespace {

using D = ParamDescriptor;

// The two numbers after the unit are the minimum and maximum that set_live_param enforces, here
// -40 to 24. The last number plays no part in that check, so 0.3 is within range for gain_db.
constexpr std::array kGain{D{"gain_db", "Gain", "dB", -40, 24, 0.5f}};
constexpr std::array kSong{
    D{"song", "Song", "song", 0, 15, 1},           D{"variation", "Variation", "", 0, 5, 1},
    D{"transpose", "Key", "st", -12, 12, 1},       D{"octave", "Octave", "oct", -2, 2, 1},
    D{"tempo_scale", "Tempo", "x", 0.5f, 2, 0.01f}, D{"advance", "Advance", "", 0, 2, 1},
    D{"gain_db", "Level", "dB", -48, 12, 0.5f},    D{"hold_ms", "Groove hold", "ms", 0, 4000, 10}};
constexpr std::array kOptoCompressor{
    D{"threshold_db", "Threshold", "dB", -60, 0, 0.5f}, D{"ratio", "Ratio", ":1", 1, 20, 0.1f},
    D{"makeup_db", "Makeup", "dB", -12, 24, 0.5f}, D{"mix", "Mix", "", 0, 1, 0.01f}};
// Keys are matched by exact text against the fields of the effect's record in set_live_param.
// Renaming one here without the record makes that edit return false.
constexpr std::array kPitchV2{
    D{"semitones", "Pitch", "st", -24, 24, 0.5f},
    D{"formant_semitones", "Formant", "st", -12, 12, 0.25f},
    D{"formant_follow", "Formant follow", "", 0, 1, 0.05f},
    D{"register_strength", "Register", "", 0, 1, 0.05f},
    D{"intonation", "Intonation", "", 0, 1.5f, 0.05f},
    D{"degrees", "Interval", "steps", -14, 14, 1},
    D{"key", "Key", "key", 0, 11, 1},
    D{"mix", "Mix", "", 0, 1, 0.01f}};
constexpr std::array kRobotV2{
    D{"note_hz", "Note", "Hz", 50, 600, 1},        D{"flatten", "Flatten", "", 0, 1, 0.01f},
    D{"formant_semitones", "Formant", "st", -12, 12, 0.25f},
    D{"resonance", "Resonance", "", 0, 1, 0.01f}, D{"buzz", "Buzz", "", 0, 1, 0.01f},
    D{"metal", "Metal", "", 0, 1, 0.01f},         D{"mix", "Mix", "", 0, 1, 0.01f}};
constexpr std::array kSaturator{
    D{"drive_db", "Drive", "dB", 0, 36, 0.5f}, D{"tone", "Tone", "", -1, 1, 0.05f},
    D{"bias", "Bias", "", 0, 0.5f, 0.01f},     D{"mix", "Mix", "", 0, 1, 0.01f},
    D{"output_db", "Output", "dB", -24, 12, 0.5f}};
constexpr std::array kGateV2{D{"threshold_db", "Threshold", "dB", -90, -10, 0.5f},
                             D{"range_db", "Range", "dB", 0, 90, 0.5f}};
constexpr std::array kTremolo{D{"rate", "Rate", "Hz", 0.1f, 20, 0.1f},
                              D{"depth", "Depth", "", 0, 1, 0.01f}};
constexpr std::array kClipper{D{"threshold", "Threshold", "", 0, 1, 0.01f}};
// Shared by chorus, phaser and flanger.
constexpr std::array kModulation{D{"rate", "Rate", "Hz", 0.05f, 10, 0.05f},
                                 D{"depth", "Depth", "", 0, 1, 0.01f},
                                 D{"mix", "Mix", "", 0, 1, 0.01f}};
constexpr std::array kSynth{
    D{"gain_db", "Level", "dB", -48, 12, 0.5f},
    D{"key", "Key", "key", 0, 11, 1},
    D{"brightness_hz", "Brightness", "Hz", 200, 20000, 10},
    D{"detune_cents", "Detune", "ct", 0, 60, 0.5f},
    D{"noise", "Noise", "", 0, 1, 0.01f}};
constexpr std::array kDelay{D{"feedback", "Feedback", "", 0, 0.9f, 0.01f},
                            D{"mix", "Mix", "", 0, 1, 0.01f}};
constexpr std::array kVocoderV2{
    D{"formant_semitones", "Character", "st", -12, 12, 0.25f},
    D{"whiten", "Whiten", "", 0, 1, 0.01f},
    D{"unvoiced", "Consonants", "", 0, 1, 0.01f},
    D{"noise_highs", "Noise highs", "", 0, 1, 0.01f},
    D{"air", "Air", "", 0, 1, 0.01f},
    D{"output_db", "Output", "dB", -24, 24, 0.5f},
    D{"mix", "Mix", "", 0, 1, 0.01f},
    D{"gate_db", "Speech gate", "dB", -120, -20, 0.5f},
    D{"level_match", "Level match", "", 0, 1, 0.01f}};
constexpr std::array kDeesserV2{D{"threshold_db", "Threshold", "dB", -60, 0, 0.5f},
                                D{"ratio", "Ratio", ":1", 1, 20, 0.1f},
                                D{"max_reduction_db", "Max reduction", "dB", 0, 24, 0.5f}};
constexpr std::array kBitcrusher{D{"mix", "Mix", "", 0, 1, 0.01f},
                                 D{"noise_floor", "Noise", "", 0, 1, 0.01f}};
constexpr std::array kRobotifier{D{"frequency", "Frequency", "Hz", 20, 2000, 1},
                                 D{"depth", "Depth", "", 0, 1, 0.01f},
                                 D{"mix", "Mix", "", 0, 1, 0.01f}};
constexpr std::array kCrossSynth{
    D{"detail", "Detail", "", 0, 1, 0.01f},
    D{"character", "Character", "", 0, 1, 0.01f},
    D{"tonal", "Tonal", "", 0, 1, 0.01f},
    D{"formant_semitones", "Formant", "st", -12, 12, 0.25f},
    D{"unvoiced", "Consonants", "", 0, 1, 0.01f},
    D{"carrier_floor_db", "Carrier floor", "dB", -80, 0, 1},
    D{"smooth_attack_ms", "Smoothing attack", "ms", 0, 50, 0.5f},
    D{"smooth_ms", "Smoothing", "ms", 0, 200, 0.5f},
    D{"gate_db", "Speech gate", "dB", -120, -20, 0.5f},
    D{"output_db", "Output", "dB", -24, 24, 0.5f},
    D{"mix", "Mix", "", 0, 1, 0.01f},
    D{"melody", "Song / Words", "", 0, 1, 0.01f},
    D{"noise", "Noise consonants", "", 0, 1, 0.01f},
    D{"hold_ms", "Groove hold", "ms", 0, 4000, 10},
    D{"hold_db", "Groove hold level", "dB", -40, 6, 0.5f}};
constexpr std::array kAutotuneV2{
    D{"key", "Key", "key", 0, 11, 1},
    D{"retune_ms", "Retune speed", "ms", 0, 1000, 1},
    D{"humanize", "Humanize", "", 0, 1, 0.01f},
    D{"amount", "Amount", "", 0, 1, 0.01f},
    D{"formant_semitones", "Formant", "st", -12, 12, 0.25f},
    D{"note_hold", "Note hold", "", 0, 1, 0.01f},
    D{"mix", "Mix", "", 0, 1, 0.01f}};
constexpr std::array kLoopPlayer{D{"gain_db", "Level", "dB", -48, 12, 0.5f},
                                 D{"pause_ms", "Chord pause", "ms", 30, 5000, 10}};
constexpr std::array kParametricEq{
    D{"hp_hz", "Low cut", "Hz", 20, 2000, 1},
    D{"low_shelf_db", "Low shelf", "dB", -24, 24, 0.5f},
    D{"bell1_hz", "Bell 1 freq", "Hz", 20, 20000, 1},
    D{"bell1_db", "Bell 1", "dB", -24, 24, 0.5f},
    D{"bell2_hz", "Bell 2 freq", "Hz", 20, 20000, 1},
    D{"bell2_db", "Bell 2", "dB", -24, 24, 0.5f},
    D{"bell3_hz", "Bell 3 freq", "Hz", 20, 20000, 1},
    D{"bell3_db", "Bell 3", "dB", -24, 24, 0.5f},
    D{"high_shelf_db", "High shelf", "dB", -24, 24, 0.5f},
    D{"lp_hz", "High cut", "Hz", 1000, 22000, 10},
    D{"output_db", "Output", "dB", -24, 24, 0.5f}};
constexpr std::array kFormantShift{D{"shift_semitones", "Formant", "st", -12, 12, 0.25f},
                                   D{"mix", "Mix", "", 0, 1, 0.01f}};
constexpr std::array kReverbIrV2{D{"mix", "Mix", "", 0, 1, 0.01f},
                                 D{"low_cut_hz", "Low cut", "Hz", 20, 1000, 1},
                                 D{"duck", "Duck", "", 0, 1, 0.01f}};

// The span only views its array. The arrays are constants at namespace scope, so the views stay
// valid for the whole run of the program.
struct Entry {
  std::string_view type_id;
  std::span<const ParamDescriptor> descriptors;
};

// A descriptor array takes effect only through an entry here. This list is separate from the chain
// ranks: "song" appears only here and so has the default table rank, while "limiter" has a rank
// but no descriptors.
constexpr std::array kTable{
    Entry{"gain", kGain},
    Entry{"song", kSong},
    Entry{"opto_compressor", kOptoCompressor},
    Entry{"pitch_v2", kPitchV2},
    Entry{"robot_v2", kRobotV2},
    Entry{"saturator", kSaturator},
    Entry{"gate_v2", kGateV2},
    Entry{"tremolo", kTremolo},
    Entry{"clipper", kClipper},
    Entry{"chorus", kModulation},
    Entry{"phaser", kModulation},
    Entry{"flanger", kModulation},
    Entry{"synth", kSynth},
    Entry{"delay", kDelay},
    Entry{"vocoder_v2", kVocoderV2},
    Entry{"deesser_v2", kDeesserV2},
    Entry{"bitcrusher", kBitcrusher},
    Entry{"robotifier", kRobotifier},
    Entry{"cross_synth", kCrossSynth},
    Entry{"autotune_v2", kAutotuneV2},
    Entry{"loop_player", kLoopPlayer},
    Entry{"parametric_eq", kParametricEq},
    Entry{"formant_shift", kFormantShift},
    Entry{"reverb_ir_v2", kReverbIrV2},
};

std::unexpected<PresetValidationError> invalid(std::string message) {
  return std::unexpected(PresetValidationError{PresetErrorKind::InvalidParams, std::move(message)});
}

// Infinity counts as whole, since trunc leaves it unchanged, so callers must rule it out
// separately; NaN does not count, as it never equals itself.
bool is_whole(double value) { return std::trunc(value) == value; }

// 2^64 and 2^63 are exact doubles; the integer ranges are half-open at them.
constexpr double kTwoPow64 = 18446744073709551616.0;
// The upper bounds must be excluded because 2^64 and 2^63 no longer fit their integer types, and
// converting such a double is undefined. The largest double below 2^63 is 2^63 - 1024, which fits.
// -2^63 is itself a valid int64 and stays allowed.
constexpr double kTwoPow63 = 9223372036854775808.0;

// is_number_integer is also true for unsigned values, hence the middle test. Without it an
// unsigned 2^63 would be read as a signed number and appear negative.
bool is_negative_integer(const base::json::Value& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
}

}  // namespace

// Returns an empty span for an unknown type, which callers can loop over without a special case.
// Nothing is allocated, so set_live_param can use it and keep its promise not to allocate.
std::span<const ParamDescriptor> effect_param_descriptors(std::string_view type_id) noexcept {
  for (const Entry& entry : kTable) {
    if (entry.type_id == type_id) return entry.descriptors;
  }
  return {};
}

// Takes ownership of `effect`, which must not be null, and returns it only on success. On a
// failure the effect is destroyed with the parameter, so a half-applied configuration never
// reaches the caller.
std::expected<std::unique_ptr<Effect>, PresetValidationError> normalize_effect_params(
    std::string_view type_id, std::unique_ptr<Effect> effect, const base::json::Value& params) {
  if (!params.is_object()) {
    return invalid(fmt::format("parameters for '{}' must be an object", type_id));
  }
  // The effect's own parameters, read before anything is applied, serve as the schema: their keys
  // are the ones accepted below.
  const base::json::Value current = effect->params();
  if (!current.is_object()) {
    return std::unexpected(PresetValidationError{
        PresetErrorKind::Invalid, fmt::format("effect '{}' has no parameter schema", type_id)});
  }
  // Needed because the record reader ignores unknown keys, so a misspelt "gian_db" would otherwise
  // pass unnoticed. Only top-level keys are compared; nested ones are left to set_params.
  for (const auto& [key, value] : params.items()) {
    if (!current.contains(key)) {
      return invalid(fmt::format("unknown parameter '{}' for effect '{}'", key, type_id));
    }
  }
  // Runs before set_params, so the effect never sees an oversized text or an unbounded number.
  if (auto ok = validate_param_value(params, "effect params"); !ok) return std::unexpected(ok.error());
  if (auto applied = effect->set_params(params); !applied) {
    return invalid(
        fmt::format("invalid parameters for effect '{}': {}", type_id, applied.error().text()));
  }
  // Checks what the effect now reports, which can include values that were not in `params`, such
  // as defaults of missing keys, and so did not pass the first check.
  if (auto ok = validate_param_value(effect->params(), "normalized effect params"); !ok) {
    return std::unexpected(ok.error());
  }
  return effect;
}

// The type and sign of `existing` choose the rule, and its value is not otherwise used. With 3 as
// the current value, 5.0 becomes the integer 5, while 5.5 and -1 are refused; with 3.0 as a float,
// 5.5 is accepted.
std::expected<base::json::Value, std::string> coerce_param_number(const base::json::Value& existing,
                                                                   double requested) {
  // Must come first: the float branch below has no check of its own and would pass NaN or infinity
  // on.
  if (!std::isfinite(requested)) return std::unexpected("Parameter must be finite");
  // Covers unsigned values and also signed ones that are zero or positive, so both representations
  // of 4 follow the same rule.
  if (existing.is_number_integer() && !is_negative_integer(existing)) {
    // Negative zero passes, being whole and not below 0, and becomes plain 0.
    if (!is_whole(requested) || requested < 0.0 || requested >= kTwoPow64) {
      return std::unexpected("Parameter requires a nonnegative integer");
    }
    return base::json::Value(static_cast<std::uint64_t>(requested));
  }
  // Only negative integers get here. A current -2 may change to -3 or to 4, but not to 0.5.
  if (existing.is_number_integer()) {
    if (!is_whole(requested) || requested < -kTwoPow63 || requested >= kTwoPow63) {
      return std::unexpected("Parameter requires an integer");
    }
    // Nonnegative results are stored as unsigned, the form the JSON parser also gives such
    // numbers, so 4 set here has the same type as 4 read from text.
    if (requested >= 0.0) return base::json::Value(static_cast<std::uint64_t>(requested));
    return base::json::Value(static_cast<std::int64_t>(requested));
  }
  // The number is kept as it is, without rounding or a range check; a whole 2 stays a float, so
  // later fractional edits still work.
  if (existing.is_number_float()) return base::json::Value(requested);
  return std::unexpected("Parameter is not numeric");
}

}  // namespace kivo::dsp
