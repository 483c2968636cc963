// The strict JSON layer and its record reader on arbitrary bytes.
//
// Contracts checked, for each duplicate-key policy:
//  - an accepted text holds no byte below 0x20 but blanks, and is valid UTF-8;
//  - an accepted value written compact or pretty parses back to the same value;
//  - a refused text's position lies inside the text: line >= 1, column within that line;
//  - a record read from an accepted value, written and read again, gives the same record.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_write.h"

namespace {

namespace json = kivo::base::json;
using kivo::fuzz::check;

// Its enumerators stand in the same order as the three names in EnumTraits<Shape>::kNames, so
// adding or moving one means changing that array and its size too.
enum class Shape { kSine, kSquare, kNoise };

struct Band {
  double frequency_hz = 0.0;
  std::optional<float> gain_db;
  // Compares floating-point members exactly, so a NaN would make a record unequal even to itself,
  // while infinity equals infinity.
  friend bool operator==(const Band&, const Band&) = default;
};

// One field of each kind the reader supports.
struct Settings {
  std::string name;
  bool enabled = false;
  float level = 0.0f;
  double mix = 0.0;
  std::uint8_t voices = 0;
  std::int64_t offset = 0;
  std::size_t frames = 0;
  Shape shape = Shape::kSine;
  std::vector<Band> bands;
  std::optional<std::string> note;
  // Holds a JSON value of no fixed type, so nested input of differing shapes takes part in the
  // record comparison.
  json::Value extra;
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace

template <>
struct kivo::base::json::EnumTraits<Shape> {
  static constexpr std::array<std::string_view, 3> kNames{"sine", "square", "noise"};
};

template <>
struct kivo::base::json::RecordTraits<Band> {
  static constexpr std::string_view kName = "Band";
  static const FieldTable<Band>& fields() {
    static const FieldTable<Band> table{field("frequency_hz", &Band::frequency_hz),
                                        field("gain_db", &Band::gain_db)};
    return table;
  }
};

template <>
struct kivo::base::json::RecordTraits<Settings> {
  static constexpr std::string_view kName = "Settings";
  static const FieldTable<Settings>& fields() {
    // Built once, on the first call. Several defaults differ from the member initializers: level
    // 1.0 against 0.0, mix 0.5 against 0.0, voices 1 against 0, frames 480 against 0. Only name
    // has neither a default nor an optional type.
    static const FieldTable<Settings> table{
        field("name", &Settings::name),
        with_alias(field("enabled", &Settings::enabled, false), "on"),
        field("level", &Settings::level, 1.0f),
        field("mix", &Settings::mix, 0.5),
        field("voices", &Settings::voices, std::uint8_t{1}),
        field("offset", &Settings::offset, std::int64_t{0}),
        usize_field("frames", &Settings::frames, std::size_t{480}),
        field("shape", &Settings::shape, Shape::kSine),
        field("bands", &Settings::bands, std::vector<Band>{}),
        optional_field_skip_none("note", &Settings::note),
        field("extra", &Settings::extra, json::Value()),
    };
    return table;
  }
};

namespace {

// Looks at the two float members only: a number such as 1e39 fits a double but exceeds the float
// maximum of about 3.4e38. A band without a gain counts as finite.
bool has_only_finite_floats(const Settings& settings) {
  return std::isfinite(settings.level) && std::ranges::all_of(settings.bands, [](const Band& band) {
           return !band.gain_db || std::isfinite(*band.gain_db);
         });
}

void check_record_round_trip(const json::Value& value) {
  for (const auto unknown : {json::UnknownFields::kIgnore, json::UnknownFields::kRefuse}) {
    const json::RecordOptions options{.unknown_fields = unknown, .accept_array_form = true};
    const auto settings = json::read_record<Settings>(value, options);
    if (!settings) {
      check(!settings.error().empty(), "a refused record has a message");
      continue;
    }
    // A float beyond f32 reads as infinity and is written as null, which no float field reads.
    if (!has_only_finite_floats(*settings)) continue;
    // Reads back under the same options, so with kRefuse the writer may emit only field names that
    // the reader knows.
    const auto again = json::read_record<Settings>(json::write_record(*settings), options);
    // Has to come before the next check, which dereferences the result.
    check(again.has_value(), "a written record reads back");
    check(*again == *settings, "a written record reads back unchanged");
  }
}

// Finds the reported line again by counting newlines in the text, independently of the parser's
// own bookkeeping.
void check_position(std::string_view text, const json::ParseError& error) {
  check(error.line >= 1, "an error's line is 1-based");
  check(!error.message.empty(), "an error has a message");
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    const std::size_t newline = text.find('\n', line_start);
    // Without this check a missing newline would go unnoticed: npos + 1 wraps to 0 and the search
    // would restart at the beginning of the text.
    check(newline != std::string_view::npos, "an error's line exists");
    line_start = newline + 1;
  }
  // The last line may have no newline; find then gives npos and the minimum falls back to the end
  // of the text.
  const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
  // The extra 1 admits a position just past the last character, where input that ends too early
  // fails. For "[1" the line spans 0 to 2, so columns up to 3 pass; for an empty text, up to 1.
  check(error.column <= line_end - line_start + 1, "an error's column lies in its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kivo::fuzz::as_text(data, size);
  for (const auto policy : {json::DuplicateKeys::kLastWins, json::DuplicateKeys::kRefuse,
                            json::DuplicateKeys::kRefuseAtTopLevel}) {
    const auto value = json::parse(text, {policy});
    if (!value) {
      check_position(text, value.error());
      // Moves on to the next policy instead of returning, since a text refused for a duplicate key
      // under one policy may be accepted under another.
      continue;
    }
    check(std::ranges::none_of(text,
                               [](char c) {
                                 // The cast matters where char is signed: bytes from 0x80 up would
                                 // be negative there, compare below 0x20 and make valid UTF-8 text
                                 // look like control bytes.
                                 return static_cast<unsigned char>(c) < 0x20 && c != ' ' && c != '\t' &&
                                        c != '\n' && c != '\r';
                               }),
          "an accepted text holds no control byte but blanks");
    check(kivo::base::is_valid_utf8(text), "an accepted text is UTF-8");
    for (const std::string& written : {json::write_compact(*value), json::write_pretty(*value)}) {
      // Parses with the default options, not the loop's policy.
      const auto again = json::parse(written);
      check(again.has_value(), "a written value parses");
      check(*again == *value, "a written value parses back unchanged");
    }
    // Runs for one policy only, so the record check happens at most once per input; with
    // kLastWins, texts with repeated keys reach it as well.
    if (policy == json::DuplicateKeys::kLastWins) check_record_round_trip(*value);
  }
  return 0;
}
