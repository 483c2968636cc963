#pragma once
// Recognising a virtual audio cable by the name of one of its endpoints.
//
//   if (classify_cable_endpoint_name(device_name)) refuse_test_tone();   // any kind is a cable
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::app {

// The virtual cable products, in catalogue order (the order groups candidates).
enum class CableProviderKind : std::uint8_t {
  VbAudioCable,       // "vb_audio_cable"
  VacVarnek,          // "vac_varnek"
  GenericCompatible,  // "generic_compatible" (Voicemeeter)
  Blackhole,          // "blackhole"
  Loopback,           // "loopback"
  Soundflower,        // "soundflower"
  LinuxKivoDazeSink,  // "linux_kivo_daze_sink": our own null sink and its remap source
};

// The name (UTF-8, any letter case: it is lower-cased with full Unicode rules first) against the
// products' name patterns, first match wins:
//   contains "voicemeeter"                                     GenericCompatible
//   contains "vb-audio", "vb-cable" or "vbcable"                VbAudioCable
//   is "cable in 16 ch" or "cable in 16ch"                      VbAudioCable
//   starts with "cable input"/"cable output", or the same with "cable-a" .. "cable-d"
//                                                               VbAudioCable
//   contains "virtual audio cable"                              VacVarnek
//   starts with "line " and contains "virtual cable"            VacVarnek
//   contains "blackhole", else "loopback", else "soundflower"   that product
//   is "kivo daze virtual cable" or "kivo daze virtual microphone"
//                                                               LinuxKivoDazeSink
// none otherwise.
std::optional<CableProviderKind> classify_cable_endpoint_name(std::string_view name);

}  // namespace kivo::app
