#pragma once
// The controls document, voice-controls-v1.json in the roaming data folder: the control
// connection switch, the saved voice combinations and the global shortcut bindings.
//
//   auto document = with_voice_controls(paths);                 // a copy, or the loader's text
//   auto saved = save_voice_controls(paths, [&](ControlsDocument& d) {
//     d.bindings[id] = ShortcutBinding{"Ctrl+Alt+B", action};
//   });                                                          // "[CONTROL_...] ..." on failure
//
// The file is read whole (at most 1 MiB) and rewritten whole through an atomic replacement. One
// process-wide lock serialises every load-change-save and every read; it stays usable after a
// holder failed. A missing file reads as the default document (version 1, connection off, no
// combinations, no bindings) and is not created by reading. An unreadable or invalid file is
// never changed here: readers get the loader's text and every change fails with it.
//
// Reading is strict: unknown and repeated keys are refused everywhere except inside an embedded
// effect preset and its effects (unknown keys dropped) and in the two maps (a repeated id keeps
// its last entry). Every record may also be given as an array of its values by position.
//
// Threads: any; blocks on the disk. Never the audio thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/live/live_voice/stereo_settings.h"
#include "app/live/voice_controls/control_action.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::app {

inline constexpr std::string_view kVoiceControlsFileName = "voice-controls-v1.json";
inline constexpr std::uint64_t kVoiceControlsByteLimit = 1'048'576;
inline constexpr std::size_t kMaxSavedCombinations = 256;
inline constexpr std::size_t kMaxShortcutBindings = 256;

inline constexpr std::string_view kControlStorageUnavailableText =
    "[CONTROL_STORAGE_UNAVAILABLE] Voice controls could not be opened.";
inline constexpr std::string_view kControlSettingsUnreadableText =
    "[CONTROL_SETTINGS_INVALID] Saved voice controls could not be read. Your saved file has been kept.";
inline constexpr std::string_view kControlSettingsInvalidText =
    "[CONTROL_SETTINGS_INVALID] Voice controls could not be read.";
inline constexpr std::string_view kControlCombinationInvalidText =
    "[CONTROL_COMBINATION_INVALID] Check the saved voice combination.";
inline constexpr std::string_view kControlTuningInvalidText = "[CONTROL_TUNING_INVALID] Check the saved voice tuning.";
inline constexpr std::string_view kControlDspInvalidText = "[CONTROL_COMBINATION_INVALID] Check the saved DSP settings.";
inline constexpr std::string_view kControlShortcutInvalidText =
    "[CONTROL_SHORTCUT_INVALID] Check the saved voice shortcut.";
inline constexpr std::string_view kControlSerializeFailedText = "[CONTROL_SAVE_FAILED] Voice controls could not be saved.";
inline constexpr std::string_view kControlSettingsFullText =
    "[CONTROL_SETTINGS_FULL] Remove an unused combination or shortcut first.";
inline constexpr std::string_view kControlWriteFailedText =
    "[CONTROL_SAVE_FAILED] Voice controls could not be saved. Your previous settings have been kept.";

// The AI voice of a combination: {"engine": "rvc" | "hyperlite", "id": ...}.
struct AiVoice {
  enum class Engine : std::uint8_t { kRvc = 0, kHyperlite = 1 };
  Engine engine = Engine::kRvc;
  std::string id;

  friend bool operator==(const AiVoice&, const AiVoice&) = default;
};

// "rvc", "hyperlite".
std::string_view ai_voice_engine_word(AiVoice::Engine engine) noexcept;

enum class LayerMode : std::uint8_t { kKeep = 0, kOff = 1, kSelect = 2 };

// One layer of a combination: keep it, switch it off, or select `target` (present exactly for
// select).
template <class Target>
struct Layer {
  LayerMode mode = LayerMode::kKeep;
  std::optional<Target> target;

  friend bool operator==(const Layer&, const Layer&) = default;
};

struct VoiceCombination {
  Layer<AiVoice> ai;
  Layer<std::string> dsp;  // the target is an effect preset id

  friend bool operator==(const VoiceCombination&, const VoiceCombination&) = default;
};

struct VoiceTuning {
  std::int32_t pitch_shift = 0;                 // semitones; valid -50 ... 50
  std::int32_t formant_shift_hundredths = 0;    // valid -200 ... 200

  friend bool operator==(const VoiceTuning&, const VoiceTuning&) = default;
};

struct SavedDsp {
  dsp::VoicePreset preset;
  bool stereo_enabled = false;
  float stereo_delay_ms = 15.0f;  // valid 5 ... 30
  float stereo_width = 1.0f;      // valid 0 ... 1

  friend bool operator==(const SavedDsp&, const SavedDsp&) = default;
};

struct SavedCombination {
  std::string id;
  std::string name;
  VoiceCombination selection;
  std::optional<VoiceTuning> tuning;
  std::optional<SavedDsp> dsp_snapshot;

  // The window's rendering of one combination, keys in the file's order.
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const SavedCombination&, const SavedCombination&) = default;
};

struct ShortcutBinding {
  std::string shortcut;  // the accelerator text; 1 to 64 bytes
  ControlAction action;

  friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;
};

struct ControlsDocument {
  std::uint32_t version = 1;
  bool connection_enabled = false;
  std::map<std::string, SavedCombination> combinations;  // by combination id
  std::map<std::string, ShortcutBinding> bindings;       // by binding id

  // The records of the file: one JSON value followed only by blanks. The reader's message on
  // failure (the loader shows none of it).
  static std::expected<ControlsDocument, std::string> parse(std::string_view text);
  // The document's own checks, in order; the first failure's text.
  std::expected<void, std::string> validate() const;
  // The file's text (pretty: two-space indentation, no final line break) or the window's compact
  // rendering. Does not check the document.
  std::expected<std::string, std::string> serialize(base::json::Layout layout = base::json::Layout::kPretty) const;

  friend bool operator==(const ControlsDocument&, const ControlsDocument&) = default;
};

// The stereo output settings an effect list asks for: its first enabled "stereo_widener" effect's
// "delay_ms" and "width" (15 and 1.0 when missing or not numbers; on exactly when the width is
// above 0), or delay 15, width 1.0, off without one. No range is applied.
StereoSettings stereo_widener_settings(const std::vector<dsp::EffectConfig>& effects);

// The roaming data folder joined with voice-controls-v1.json, or the storage-unavailable text.
std::expected<std::filesystem::path, std::string> voice_controls_path(const platform::Paths& paths);
// Reads and validates the document at `path`; a missing file gives the default document.
std::expected<ControlsDocument, std::string> load_voice_controls(const std::filesystem::path& path);
// Under the controls-document lock: resolves the path and loads; the loaded copy.
std::expected<ControlsDocument, std::string> with_voice_controls(const platform::Paths& paths);

// Writes `bytes` over the file at `path` atomically; the writer's own text on failure.
using ControlsFileWriter = std::function<base::Result<void>(const std::filesystem::path&, std::string_view)>;

// Under the controls-document lock: resolve, load, apply `change`, validate, serialise, refuse
// more than 1 MiB, replace the file. Nothing is written unless every step before succeeded.
std::expected<void, std::string> save_voice_controls(const platform::Paths& paths,
                                                     const std::function<void(ControlsDocument&)>& change,
                                                     const ControlsFileWriter& writer = {});

// The body of `control_get_settings`: the document in the compact rendering, or the loader's text.
std::expected<std::string, std::string> control_settings_text(const platform::Paths& paths);

// The control instance id of this process: a random version-4 UUID, lower-case and hyphenated,
// made on first use and the same for every later call.
const std::string& control_instance_id();

// The catalogue revision counter of this process: 1 at start; the broadcast task raises it.
std::uint64_t catalog_revision() noexcept;
// Adds one and returns the new revision.
std::uint64_t raise_catalog_revision() noexcept;

}  // namespace kivo::app
