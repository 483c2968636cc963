#pragma once
// The AI voice loaded for the live session, as the session reads it: which backend it was loaded
// for, its model class, pitch method and where it came from. Voice activation fills it and holds
// it in the live voice while that runs; the record is immutable once published.

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::app {

// Where a voice came from.
enum class VoiceSource : std::uint8_t { kBundled = 0, kCommunity = 1, kCustom = 2, kVocariumCatalog = 3, kUnknown = 4 };

// "bundled", "community", "custom", "vocarium_catalog", "unknown".
constexpr std::string_view voice_source_word(VoiceSource source) noexcept {
  switch (source) {
    case VoiceSource::kBundled:
      return "bundled";
    case VoiceSource::kCommunity:
      return "community";
    case VoiceSource::kCustom:
      return "custom";
    case VoiceSource::kVocariumCatalog:
      return "vocarium_catalog";
    case VoiceSource::kUnknown:
      return "unknown";
  }
  return "unknown";
}

struct LoadedVoiceModel {
  std::string backend;       // the requested execution backend, as the settings name it
  std::string model_class;   // the voice model's class
  std::string pitch_method;  // "rmvpe" or "crepe"
  VoiceSource source = VoiceSource::kUnknown;
};

}  // namespace kivo::app
