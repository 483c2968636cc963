/*
 * Reads and writes the output section of a voice graph as JSON. Reading goes through the generic
 * record reader, driven by the field tables in the RecordTraits specialisations. Writing is
 * spelled out by hand in templates that serve both the tree and the text writer, which gives both
 * the same keys in the same order. The two sides meet in the defaults: what the writers leave out,
 * the tables fill in on the way back.
 */
#include "kivo-dsp/graph_output.h"

#include <array>
#include <string_view>
#include <utility>

#include "kivo-base/json_record.h"
#include "kivo-base/json_tree_writer.h"
#include "params/record_writer.h"

namespace kivo::base::json {

template <>
struct EnumTraits<dsp::LimiterMode> {
  // name_of indexes this array with the enumerator's value, so the names must stand in the order
  // of the LimiterMode values, counted from zero. The same holds for the two arrays below.
  static constexpr std::array<std::string_view, 2> kNames{"auto", "always"};
};
template <>
struct EnumTraits<dsp::LimiterKind> {
  static constexpr std::array<std::string_view, 2> kNames{"lookahead", "true_peak"};
};
template <>
struct EnumTraits<dsp::ClarityLevelMode> {
  static constexpr std::array<std::string_view, 2> kNames{"relative", "fixed"};
};

// Shared by the three records of the output section so that they are read under the same rules.
inline constexpr RecordOptions kOutputRecordOptions{UnknownFields::kRefuse, true};

template <>
struct RecordTraits<dsp::OutputLimiter> {
  using R = dsp::OutputLimiter;
  static constexpr std::string_view kName = "OutputLimiter";
  static constexpr RecordOptions kOptions = kOutputRecordOptions;
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("mode", &R::mode, dsp::LimiterMode::Auto),
                                     field("kind", &R::kind, dsp::LimiterKind::Lookahead),
                                     field("ceiling_db", &R::ceiling_db, -0.5),
                                     field("release_ms", &R::release_ms, 150.0)};
    return table;
  }
};

template <>
struct RecordTraits<dsp::ClarityPath> {
  using R = dsp::ClarityPath;
  static constexpr std::string_view kName = "ClarityPath";
  static constexpr RecordOptions kOptions = kOutputRecordOptions;
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("enabled", &R::enabled, true),
                                     field("low_hz", &R::low_hz, 200.0),
                                     field("high_hz", &R::high_hz, 5000.0),
                                     field("level_db", &R::level_db, -12.0),
                                     field("level_mode", &R::level_mode, dsp::ClarityLevelMode::Relative),
                                     field("tap_after", &R::tap_after, std::optional<std::string>())};
    return table;
  }
};

template <>
struct RecordTraits<dsp::GraphOutput> {
  using R = dsp::GraphOutput;
  static constexpr std::string_view kName = "GraphOutput";
  static constexpr RecordOptions kOptions = kOutputRecordOptions;
  static const FieldTable<R>& fields() {
    // The limiter default is OutputLimiter{}, built from the struct's own initialisers and not
    // from the field defaults in its table, so a changed default belongs in both places.
    static const FieldTable<R> table{field("gain_db", &R::gain_db, 0.0),
                                     field("clarity", &R::clarity, std::optional<dsp::ClarityPath>()),
                                     field("limiter", &R::limiter, dsp::OutputLimiter{})};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::dsp {
namespace {

namespace json = base::json;
using document::RecordOutput;

// The value must have an entry in kNames, as operator[] does not check the index.
template <class E>
std::string_view name_of(E value) {
  return json::EnumTraits<E>::kNames[static_cast<std::size_t>(value)];
}

template <RecordOutput Out>
void write_clarity(Out& out, const ClarityPath& clarity) {
  out.begin_object();
  out.key("enabled");
  out.boolean(clarity.enabled);
  out.key("low_hz");
  document::write_f64(out, clarity.low_hz);
  out.key("high_hz");
  document::write_f64(out, clarity.high_hz);
  out.key("level_db");
  document::write_f64(out, clarity.level_db);
  out.key("level_mode");
  out.string(name_of(clarity.level_mode));
  // Left out when empty instead of written as null; the table's default brings back the empty
  // optional.
  if (clarity.tap_after) {
    out.key("tap_after");
    out.string(*clarity.tap_after);
  }
  out.end_object();
}

template <RecordOutput Out>
void write_limiter(Out& out, const OutputLimiter& limiter) {
  out.begin_object();
  out.key("mode");
  out.string(name_of(limiter.mode));
  // Only true_peak is written. Output with the lookahead limiter has no kind key and relies on the
  // table's default to read back as lookahead, so that default cannot change without altering what
  // such documents mean.
  if (limiter.kind == LimiterKind::TruePeak) {
    out.key("kind");
    out.string(name_of(limiter.kind));
  }
  out.key("ceiling_db");
  document::write_f64(out, limiter.ceiling_db);
  out.key("release_ms");
  document::write_f64(out, limiter.release_ms);
  out.end_object();
}

template <RecordOutput Out>
void write_output(Out& out, const GraphOutput& output) {
  out.begin_object();
  out.key("gain_db");
  document::write_f64(out, output.gain_db);
  if (output.clarity) {
    out.key("clarity");
    write_clarity(out, *output.clarity);
  }
  // Unlike clarity, the limiter is written even when it holds nothing but default values.
  out.key("limiter");
  write_limiter(out, output.limiter);
  out.end_object();
}

}  // namespace

std::expected<OutputLimiter, std::string> OutputLimiter::deserialize(const json::Value& value) {
  return json::read_record<OutputLimiter>(value);
}

// Reads an optional and not a plain record, so a successful result can also be empty.
std::expected<std::optional<ClarityPath>, std::string> ClarityPath::deserialize(const json::Value& value) {
  return json::read_value<std::optional<ClarityPath>>(value);
}

std::expected<GraphOutput, std::string> GraphOutput::deserialize(const json::Value& value) {
  return json::read_record<GraphOutput>(value);
}

json::Value GraphOutput::to_value() const {
  json::TreeWriter tree;
  write_output(tree, *this);
  return tree.take();
}

void GraphOutput::serialize(json::TextWriter& out) const { write_output(out, *this); }

}  // namespace kivo::dsp
