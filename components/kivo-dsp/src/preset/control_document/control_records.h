/*
 * Ties the JSON spelling of control section records to their C++ types, through traits that the
 * record reader looks up by type. An enumeration lists its names; a record gives its name, its
 * reading options and a table that pairs each key with a struct member and, for some, a fallback.
 * The document writers take enumeration names from these same arrays but spell record keys out
 * themselves, so a renamed key has to change in the table and in its writer.
 */
#pragma once
// The tables the control section records are read with, and the writing shared by macro and
// modulation targets. Private to the control document code.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-base/json_record.h"
#include "params/record_writer.h"
#include "kivo-dsp/control_section.h"

namespace kivo::base::json {

// The modulators' enumerations are read inside a modulator, where {"saw": {}} names the member as
// {"saw": null} does.
template <>
struct EnumTraits<dsp::LfoShape> {
  // The writers cast an enumerator to an index into kNames, so the names stand in the order of the
  // enumerator values. Reordering one side alone would write another member's name.
  static constexpr std::array<std::string_view, 4> kNames{"sine", "triangle", "saw", "square"};
  static constexpr bool kEmptyMapIsUnit = true;
};
template <>
struct EnumTraits<dsp::ModPolarity> {
  static constexpr std::array<std::string_view, 2> kNames{"bipolar", "unipolar"};
  static constexpr bool kEmptyMapIsUnit = true;
};
template <>
struct EnumTraits<dsp::ModTrigger> {
  static constexpr std::array<std::string_view, 2> kNames{"clock", "onset"};
  static constexpr bool kEmptyMapIsUnit = true;
};
template <>
struct EnumTraits<dsp::AnalysisSignal> {
  static constexpr std::array<std::string_view, 4> kNames{"vad", "pitch", "onset", "level"};
  static constexpr bool kEmptyMapIsUnit = true;
};
template <>
struct EnumTraits<dsp::control::TargetCurve> {
  // Sets no kEmptyMapIsUnit, because a curve belongs to a macro target and is not read inside a
  // modulator.
  static constexpr std::array<std::string_view, 3> kNames{"linear", "exp", "smooth"};
};

// Shared by the record traits below and by the section and modulator readers, so a key that is not
// in a table is refused, not skipped. A new struct member needs its table entry before a document
// can carry it.
inline constexpr RecordOptions kControlRecordOptions{UnknownFields::kRefuse, true};

template <>
struct RecordTraits<dsp::control::ModTarget> {
  using R = dsp::control::ModTarget;
  static constexpr std::string_view kName = "ModTarget";
  static constexpr RecordOptions kOptions = kControlRecordOptions;
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("node", &R::node),   field("branch", &R::branch),
                                     field("param", &R::param), field("depth", &R::depth),
                                     field("min", &R::min),     field("max", &R::max)};
    return table;
  }
};

template <>
struct RecordTraits<dsp::control::MacroTarget> {
  using R = dsp::control::MacroTarget;
  static constexpr std::string_view kName = "MacroTarget";
  static constexpr RecordOptions kOptions = kControlRecordOptions;
  static const FieldTable<R>& fields() {
    // A target without `curve` reads as Linear, the one value write_macro_target leaves out. The
    // two have to agree, or a target would come back with another curve after being written.
    static const FieldTable<R> table{field("node", &R::node),
                                     field("branch", &R::branch, std::optional<std::string>()),
                                     field("param", &R::param),
                                     field("min", &R::min),
                                     field("max", &R::max),
                                     field("curve", &R::curve, dsp::control::TargetCurve::Linear)};
    return table;
  }
};

template <>
struct RecordTraits<dsp::control::Macro> {
  using R = dsp::control::Macro;
  static constexpr std::string_view kName = "Macro";
  static constexpr RecordOptions kOptions = kControlRecordOptions;
  static const FieldTable<R>& fields() {
    // A missing `default` reads as 0.5, and an absent `smoothing_ms` stays an empty optional,
    // which is not the same as 0.
    static const FieldTable<R> table{field("id", &R::id),
                                     field("label", &R::label),
                                     field("default", &R::default_value, 0.5),
                                     field("smoothing_ms", &R::smoothing_ms, std::optional<double>()),
                                     field("targets", &R::targets)};
    return table;
  }
};

template <>
struct RecordTraits<dsp::control::AnalysisConfig> {
  using R = dsp::control::AnalysisConfig;
  static constexpr std::string_view kName = "AnalysisConfig";
  static constexpr RecordOptions kOptions = kControlRecordOptions;
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("tap_after", &R::tap_after, std::optional<std::string>())};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::dsp::control {

// `node`, `branch` when present, `param`: where a macro or modulation target points.
template <document::RecordOutput Out>
void write_target_place(Out& out, const std::string& node, const std::optional<std::string>& branch,
                        const std::string& param) {
  // Writes into an object the caller has already opened and closes itself, so further members can
  // follow. An absent branch leaves no key at all, not a null.
  out.key("node");
  out.string(node);
  if (branch) {
    out.key("branch");
    out.string(*branch);
  }
  out.key("param");
  out.string(param);
}

}  // namespace kivo::dsp::control
