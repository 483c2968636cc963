/*
 * Reads the stereo part of a preset from JSON and writes it back. Reading goes through two field
 * tables, one for the section and one for its space, under the same strict options; the nested
 * space and the channel map have readers of their own that fill the section in place. Writing goes
 * through a single template, so the tree from `to_value` and the text from `serialize` carry the
 * same keys in the same order. Errors travel as strings in `std::expected`, while a JSON null is a
 * success that holds no value.
 */
#include "kivo-dsp/stereo_section.h"

#include <array>
#include <string_view>
#include <utility>

#include "kivo-base/json_record.h"
#include "kivo-base/json_tree_writer.h"
#include "params/record_writer.h"

namespace kivo::dsp {
namespace {

namespace json = base::json;

constexpr json::RecordOptions kStrictObject{json::UnknownFields::kRefuse, false};
// Indexed by the numeric value of `StereoChannelMode` in both directions, so the order must match
// the enumerators: "stereo" is found at index 1 and cast to the enumerator 1, which is written as
// "stereo" again.
constexpr std::array<std::string_view, 2> kModeNames{"mono", "stereo"};

// Built once, on the first call, and shared from then on. Only `decay_scale` is given a fallback
// value, 1.0.
const json::FieldTable<SpaceConfig>& space_fields() {
  static const json::FieldTable<SpaceConfig> table{
      json::field("room", &SpaceConfig::room),
      json::field("amount", &SpaceConfig::amount),
      json::field("decay_scale", &SpaceConfig::decay_scale, 1.0),
  };
  return table;
}

// A null value empties `section.space`; an error leaves it as it was.
std::expected<void, std::string> read_space(const json::Value& value, StereoSection& section) {
  auto space = SpaceConfig::deserialize(value);
  if (!space) return std::unexpected(std::move(space.error()));
  section.space = std::move(*space);
  return {};
}

// The map is filled on the side and moved in only after every entry has parsed, so one bad mode
// leaves `section.channels` untouched.
std::expected<void, std::string> read_channels(const json::Value& value, StereoSection& section) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, StereoChannelMode> channels;
  for (const auto& [node, mode_value] : value.items()) {
    auto mode = deserialize_stereo_channel_mode(mode_value);
    if (!mode) return std::unexpected(std::move(mode.error()));
    channels.emplace(node, *mode);
  }
  section.channels = std::move(channels);
  return {};
}

// The three numbers need only a member pointer and a default. `space` and `channels` have no
// default number, so each brings a reader and a function that empties the member.
const json::FieldTable<StereoSection>& section_fields() {
  static const json::FieldTable<StereoSection> table = [] {
    json::FieldTable<StereoSection> fields{
        json::field("width", &StereoSection::width, 1.0),
        json::field("pan", &StereoSection::pan, 0.0),
        json::field("max_side_ratio", &StereoSection::max_side_ratio, 0.5),
        json::Field<StereoSection>{"space", {}, read_space,
                                   [](StereoSection& s) { s.space.reset(); }, {}},
        json::Field<StereoSection>{"channels", {}, read_channels,
                                   [](StereoSection& s) { s.channels.clear(); }, {}},
    };
    return fields;
  }();
  return table;
}

using document::RecordOutput;

template <RecordOutput Out>
void write_stereo(Out& out, const StereoSection& section) {
  out.begin_object();
  out.key("width");
  document::write_f64(out, section.width);
  // Both 0.0 and -0.0 are left out, in line with the default of 0.0 in the field table; a NaN
  // compares unequal and still gets its key.
  if (!(section.pan == 0.0)) {
    out.key("pan");
    document::write_f64(out, section.pan);
  }
  out.key("max_side_ratio");
  document::write_f64(out, section.max_side_ratio);
  if (section.space) {
    out.key("space");
    out.begin_object();
    out.key("room");
    out.string(section.space->room);
    out.key("amount");
    document::write_f64(out, section.space->amount);
    out.key("decay_scale");
    document::write_f64(out, section.space->decay_scale);
    out.end_object();
  }
  if (!section.channels.empty()) {
    out.key("channels");
    out.begin_object();
    // The map iterates in key order, so equal sections give the same output whatever order the
    // channels were read in.
    for (const auto& [node, mode] : section.channels) {
      out.key(node);
      out.string(kModeNames[static_cast<std::size_t>(mode)]);
    }
    out.end_object();
  }
  out.end_object();
}

}  // namespace

// The match is exact and case-sensitive: "mono" gives enumerator 0, "Mono" an error built from the
// name and the accepted ones.
std::expected<StereoChannelMode, std::string> deserialize_stereo_channel_mode(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t index = 0; index < kModeNames.size(); ++index) {
    if (name == kModeNames[index]) return static_cast<StereoChannelMode>(index);
  }
  return std::unexpected(json::unknown_variant(name, kModeNames));
}

// Callers must tell three results apart: an error, a success without a value (null) and a success
// with a space.
std::expected<std::optional<SpaceConfig>, std::string> SpaceConfig::deserialize(const json::Value& value) {
  if (value.is_null()) return std::optional<SpaceConfig>{};
  auto space = json::read_record_with<SpaceConfig>(value, "SpaceConfig", space_fields(), kStrictObject);
  if (!space) return std::unexpected(std::move(space.error()));
  return std::optional<SpaceConfig>{std::move(*space)};
}

// An empty object is not the same as null here: it goes through the field table instead of giving
// an empty optional.
std::expected<std::optional<StereoSection>, std::string> StereoSection::deserialize(const json::Value& value) {
  if (value.is_null()) return std::optional<StereoSection>{};
  auto section = json::read_record_with<StereoSection>(value, "StereoSection", section_fields(), kStrictObject);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::optional<StereoSection>{std::move(*section)};
}

json::Value StereoSection::to_value() const {
  json::TreeWriter tree;
  write_stereo(tree, *this);
  return tree.take();
}

void StereoSection::serialize(json::TextWriter& out) const { write_stereo(out, *this); }

}  // namespace kivo::dsp
