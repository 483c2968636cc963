#pragma once
// The control catalogue: everything a controller can select or play, each with whether it can be
// used now and whether its id names the same item on every installation (`portable`).
//
//   auto catalog = build_control_catalog(live, situations, paths);
//   if (!catalog) return fail(catalog.error());
//   std::string json = catalog->to_json();   // {"voices":[...],"sounds":[...],"situations":[...]}
//
// Voices come as effect presets, then library AI voices, then fast voices, then saved
// combinations (available when the pitch fits the pitch range and every selected layer names an
// available entry listed before it). Sounds are available when their file is a regular file
// (read without following a link); situations when their pool holds a sound.
//
// Rebuilt from the files on every call; nothing is cached. Takes the preset reads, the voice
// library lock, the voice-controls lock, the settings lock, the soundboard library lock and the
// situation boards lock one after another, never nested. Blocks on the disk; not for the audio
// thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;
struct SituationState;

inline constexpr std::uint64_t kBuiltInSoundLibraryCapBytes = 4'194'304;
inline constexpr std::string_view kVoicePrepareReasonText = "Open AI Voices to prepare this voice.";
inline constexpr std::string_view kFastVoiceInstallReasonText = "Open Fast Voices to install this voice.";
inline constexpr std::string_view kCombinationUnavailableText = "A saved voice or setting is unavailable.";

struct ControlCatalogVoice {
  VoiceTarget target;
  std::string name;
  std::optional<std::string> reason;  // none: available
  bool portable = false;

  bool available() const noexcept { return !reason.has_value(); }
  friend bool operator==(const ControlCatalogVoice&, const ControlCatalogVoice&) = default;
};

struct ControlCatalogItem {
  std::string id;
  std::string name;
  bool available = false;
  bool portable = false;

  friend bool operator==(const ControlCatalogItem&, const ControlCatalogItem&) = default;
};

struct ControlCatalog {
  std::vector<ControlCatalogVoice> voices;
  std::vector<ControlCatalogItem> sounds;
  std::vector<ControlCatalogItem> situations;

  // One compact object: voices {target, name, available, reason, portable}; sounds and
  // situations {id, name, available, portable}.
  void serialize(base::json::TextWriter& out) const;
  std::string to_json() const;
};

// The catalogue of the application's files, or the first failing part's text (preset folders,
// controls document, soundboard library, situations view); nothing is returned partly.
std::expected<ControlCatalog, std::string> build_control_catalog(LiveVoice& live, SituationState& situations,
                                                                 const platform::Paths& paths);

}  // namespace kivo::app
