#pragma once
// The optional "stereo" section of a graph preset document: how the mono voice graph becomes a
// stereo output (width, pan, the allowed side level, a simulated room and which nodes run in mono
// or in stereo).
//
//   auto section = StereoSection::deserialize(document["stereo"]);  // none for null
//   if (!section) return fail(section.error());                      // reader's message
//
// The readers check shape and types only: objects (no array forms), unknown and repeated keys
// refused, numbers as f64. Ranges, room names and the channel rules are the graph validation's.
// Reading allocates: control threads only.

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::dsp {

enum class StereoChannelMode : unsigned char { kMono = 0, kStereo = 1 };

// "mono" or "stereo"; anything else is refused with a message listing the two.
std::expected<StereoChannelMode, std::string> deserialize_stereo_channel_mode(const base::json::Value& value);

struct SpaceConfig {
  std::string room{};           // "booth", "room", "hall", "plate", "garage", "helmet", "cathedral"
  double amount = 0.0;        // 0..1, wet share
  double decay_scale = 1.0;   // 0.25..2, multiplies the room's decay

  // null reads as none; an object needs `room` and `amount`.
  static std::expected<std::optional<SpaceConfig>, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const SpaceConfig&, const SpaceConfig&) = default;
};

struct StereoSection {
  double width = 1.0;           // 0..1.5, side scale
  double pan = 0.0;             // -1 (left) .. 1 (right)
  double max_side_ratio = 0.5;  // 0..1, side level allowed against mid
  std::optional<SpaceConfig> space{};
  std::map<std::string, StereoChannelMode> channels{};  // node id -> mode, in key order

  // null reads as none; an object takes the defaults above for the keys it leaves out.
  static std::expected<std::optional<StereoSection>, std::string> deserialize(const base::json::Value& value);
  // `width`, `pan` unless it equals 0 (-0 included; NaN is written, as null), `max_side_ratio`,
  // `space` when present (all three members), `channels` when not empty, in key order. Floats as
  // the graph document writes them. Checks nothing.
  base::json::Value to_value() const;
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const StereoSection&, const StereoSection&) = default;
};

}  // namespace kivo::dsp
