#pragma once
// The output section of a graph preset document (its `output` member): the output gain, the
// output limiter and an optional clarity path.
//
//   auto output = GraphOutput::deserialize(document["output"]);   // {} gives the defaults
//   if (!output) return fail(output.error());                     // "unknown field `wet_mix`, ..."
//
// Every member of the three records has a default, so an empty object (or an empty array) is a
// complete record and a short array takes the defaults of the members after its end; a longer one
// is refused. Unknown keys are refused and name the record's members in declared order. `limiter`
// may not be null (only a missing member gives the default limiter); `clarity` and `tap_after`
// read null as absent. The enumerations take their name as a string or as {"name": null}.
// Ranges and the tap rule are the graph validation's business.
//
// Writing: `gain_db`, `clarity` when present, `limiter`; the clarity path's five members and
// `tap_after` when present; the limiter's `mode`, `kind` only when true_peak, `ceiling_db` and
// `release_ms`. Floats as in voice_graph.h. Writers check nothing.
//
// Plain values: a copy is a deep copy. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::dsp {

enum class LimiterMode : std::uint8_t { Auto = 0, Always = 1 };               // "auto", "always"
enum class LimiterKind : std::uint8_t { Lookahead = 0, TruePeak = 1 };        // "lookahead", "true_peak"
enum class ClarityLevelMode : std::uint8_t { Relative = 0, Fixed = 1 };       // "relative", "fixed"

struct OutputLimiter {
  LimiterMode mode = LimiterMode::Auto;
  LimiterKind kind = LimiterKind::Lookahead;
  double ceiling_db = -0.5;
  double release_ms = 150.0;

  static std::expected<OutputLimiter, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const OutputLimiter&, const OutputLimiter&) = default;
};

// A band-limited copy of the signal after `tap_after` (or the graph's input), mixed back at the
// output at a fixed level or relative to the output's power.
struct ClarityPath {
  bool enabled = true;
  double low_hz = 200.0;
  double high_hz = 5000.0;
  double level_db = -12.0;
  ClarityLevelMode level_mode = ClarityLevelMode::Relative;
  std::optional<std::string> tap_after;  // graph node id

  // Null gives none.
  static std::expected<std::optional<ClarityPath>, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const ClarityPath&, const ClarityPath&) = default;
};

struct GraphOutput {
  double gain_db = 0.0;
  std::optional<ClarityPath> clarity;
  OutputLimiter limiter;

  static std::expected<GraphOutput, std::string> deserialize(const base::json::Value& value);
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const GraphOutput&, const GraphOutput&) = default;
};

}  // namespace kivo::dsp
