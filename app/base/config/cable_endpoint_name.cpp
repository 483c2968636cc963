/*
 * Decides from an endpoint's name alone whether it belongs to a virtual cable, and to which kind.
 * The name is lower-cased once, then tested against fixed patterns from top to bottom, and the
 * first match returns. The patterns must therefore be written in lower case, and their order is
 * part of the result.
 */
#include "app/base/config/cable_endpoint_name.h"

#include <array>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kivo::app {
namespace {

// Full lower-casing in the root locale: "CABLE" and the Kelvin sign in "BLAcKHOLE" both fold.
std::string lower_case(std::string_view name) {
  // The length is passed explicitly because a string_view need not end in a null byte.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

constexpr std::array<std::string_view, 10> kVbCablePrefixes{
    "cable input",   "cable output",   "cable-a input", "cable-a output", "cable-b input",
    "cable-b output", "cable-c input", "cable-c output", "cable-d input", "cable-d output",
};

}  // namespace

std::optional<CableProviderKind> classify_cable_endpoint_name(std::string_view name) {
  const std::string lower = lower_case(name);
  const auto contains = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  // Tested first because a name can also contain "vb-audio", which would otherwise give
  // VbAudioCable.
  if (contains("voicemeeter")) return CableProviderKind::GenericCompatible;
  if (contains("vb-audio") || contains("vb-cable") || contains("vbcable")) return CableProviderKind::VbAudioCable;
  if (lower == "cable in 16 ch" || lower == "cable in 16ch") return CableProviderKind::VbAudioCable;
  for (const std::string_view prefix : kVbCablePrefixes) {
    if (lower.starts_with(prefix)) return CableProviderKind::VbAudioCable;
  }
  if (contains("virtual audio cable")) return CableProviderKind::VacVarnek;
  // Both parts are required, since "line " alone would also match ordinary line inputs.
  if (lower.starts_with("line ") && contains("virtual cable")) return CableProviderKind::VacVarnek;
  if (contains("blackhole")) return CableProviderKind::Blackhole;
  if (contains("loopback")) return CableProviderKind::Loopback;
  if (contains("soundflower")) return CableProviderKind::Soundflower;
  if (lower == "kivo daze virtual cable" || lower == "kivo daze virtual microphone") {
    return CableProviderKind::LinuxKivoDazeSink;
  }
  return std::nullopt;
}

}  // namespace kivo::app
