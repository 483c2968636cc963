#pragma once
// A fast voice as the live voice: the status document the window reads, the activation that loads
// a catalogue voice on its own thread and commits it into the live session, and the unload.
//
//   HyperliteContext context{paths, catalogue_download_origin(host), events};
//   auto status = run_hyperlite_activation(live, context, "jett");   // HyperliteStatus or "[CODE] ..."
//
// One activation at a time (LiveVoice::fast_voice_activation_busy, then the voice switch lease).
// The load runs on "hyperlite-load-<id>" (16 MiB stack), which the caller joins: the call blocks
// for as long as three graphs take to open, so it belongs on the blocking pool. Everything that can
// fail happens before the commit changes anything; the old voice is destroyed after the slot is
// unlocked, never under it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/library/beatrice_catalogue/native_pack.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/json.h"
#include "platform/paths.h"
#include "kivo-audio/beatrice_fast_voice.h"

namespace kivo::app {

inline constexpr std::string_view kHyperliteVoiceUnknownText =
    "[HYPERLITE_VOICE_UNKNOWN] That Hyperlite voice is not available";
inline constexpr std::string_view kHyperliteModelMissingText =
    "[HYPERLITE_MODEL_MISSING] This Hyperlite voice is not installed correctly";
inline constexpr std::string_view kHyperliteActivationBusyText =
    "[VOICE_ACTIVATION_BUSY] Wait for the current voice to finish loading";
inline constexpr std::string_view kHyperliteVoiceUnavailableText =
    "[HYPERLITE_VOICE_UNAVAILABLE] This voice is no longer available.";
inline constexpr std::string_view kHyperliteLoaderUnavailableText =
    "[HYPERLITE_LOAD_FAILED] Kivo could not start the Hyperlite voice loader";
inline constexpr std::string_view kHyperliteLoadPanickedText = "[HYPERLITE_LOAD_FAILED] Runtime initialization panicked";
inline constexpr std::string_view kHyperliteLoadFailedText =
    "[HYPERLITE_LOAD_FAILED] Kivo could not verify or load this Hyperlite voice";

inline constexpr std::size_t kHyperliteLoaderStackBytes = 16 * 1024 * 1024;
inline constexpr std::uint32_t kFastVoiceBlockSamples = 640;

// Opens a voice folder for the live session; the default is load_hyperlite_voice_runtime.
using HyperliteLoader = std::function<std::expected<std::unique_ptr<audio::BeatriceFastVoice>, std::string>(
    const std::filesystem::path& folder, std::string_view voice_id, std::uint64_t speaker_index,
    std::int32_t default_pitch_shift)>;

struct LiveVoice;

struct HyperliteContext {
  platform::Paths paths;
  std::string download_origin;  // catalogue_download_origin of the build's host
  VoiceEventSink events{};      // "control-state-changed"
  std::span<const NativeGraphPin> pins = native_graph_pins();
  HyperliteLoader loader{};
  // Runs on the activating thread between the joined load and the commit (tests change the world there).
  std::function<void()> before_commit{};
  // Whether the build names the download host; without one no voice can be downloaded.
  bool downloads_available = false;
};

// The voice's bundle opened with `speaker_index` (as a signed number; "speaker is out of range"
// when negative or not below the bundle's count) and `default_pitch_shift`, or the runtime's text.
std::expected<std::unique_ptr<audio::BeatriceFastVoice>, std::string> load_hyperlite_voice_runtime(
    const std::filesystem::path& folder, std::string_view voice_id, std::uint64_t speaker_index,
    std::int32_t default_pitch_shift);

// The live fast voice's id, none when the slot is empty.
std::optional<std::string> active_fast_voice_id(LiveVoice& live);

// {"contractVersion": 1, "activeVoiceId", "downloadsAvailable", "voices": [{presentation, id, name,
// tone, accent, gender, defaultPitchShift, installed}, ...]} from the current catalogue.
base::json::Value hyperlite_status_json(LiveVoice& live, const HyperliteContext& context);

// Makes the catalogue voice `voice_id` the live voice. `lease`: one the caller already holds (a
// selection with more than a fast voice); `publish_selection` then applies the rest of that
// selection inside the commit. The status after the commit, or the failure's text.
std::expected<base::json::Value, std::string> run_hyperlite_activation(
    LiveVoice& live, const HyperliteContext& context, std::string_view voice_id,
    std::optional<VoiceSwitchLease> lease = std::nullopt, std::function<void()> publish_selection = {});

// Empties the fast-voice slot and resets the backend record under a direct voice change, then
// emits "control-state-changed"; the status afterwards, or the voice switch's refusal text.
std::expected<base::json::Value, std::string> unload_hyperlite_voice(LiveVoice& live, const HyperliteContext& context);

}  // namespace kivo::app
