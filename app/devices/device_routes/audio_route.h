#pragma once
// The audio route: the microphone, the primary output (the playback side of a virtual cable) and,
// for a cable, which provider and which of its render and capture endpoints were meant. A route
// change validates the request against a fresh discovery, applies it to the running audio, saves
// it in config.json and, when any step fails, puts the previous route back.
//
//   AudioRouteContext context = audio_route_context(devices, live, clock, events, config_path(paths));  // audio_route_steps.h
//   auto outcome = rebuild_audio_route(devices, pipeline, routing, context, "USB Mic", "Kivo Daze Virtual Cable", true);
//   if (!outcome) reply(outcome.error());            // one of the fixed user texts
//   else reply(outcome->serialize());                // {"inputDevice",...,"primaryOutputDegraded"}
//
// The route lives in two places: the five route fields of the pipeline settings (from which
// the audio starts) and the five keys of config.json's audio section. After a failed change both
// hold the previous route; only a degraded primary output on a changed output side leaves the new
// route stored and saved with its failure.
//
// Threads: a blocking pool thread (discovery, the audio start and stop and the settings file all
// block). Lock order: the audio command lock (rebuild_audio_route, set_audio_devices, the cable
// selection), then the route gate (never waited for), then discovery's lock or one short state
// mutex at a time; the settings mutex is never held across a stop, start or save.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice_setup/session_events/session_events.h"

namespace kivo::app {

struct PipelineSettings;
struct AudioRouting;
class DeviceCatalogue;

struct AudioOutputRoute {
  std::optional<std::string> input_device{};  // a device name, or its id when that begins "coreaudio:"
  std::optional<std::string> output_device{};  // the primary output's name as requested
  std::optional<std::string> provider{};       // the cable candidate's providerId
  std::optional<std::string> output_id{};      // its render endpoint's id
  std::optional<std::string> input_id{};       // its capture endpoint's id

  // Equal output device, provider and both ids; the input device is not compared.
  bool same_output_side(const AudioOutputRoute& other) const;

  friend bool operator==(const AudioOutputRoute&, const AudioOutputRoute&) = default;
};

// An explicit cable choice from the cable picker.
struct VirtualCableSelection {
  std::string provider_id;
  std::string output_id;  // render endpoint id
  std::string input_id;   // capture endpoint id
};

struct AudioRouteOutcome {
  std::optional<std::string> input_device{};
  std::optional<std::string> output_device{};
  bool audio_running = false;
  bool primary_output_degraded = false;

  // {"inputDevice","outputDevice","audioRunning","primaryOutputDegraded"}, compact.
  std::string serialize() const;
};

// What a route change does outside the route's own records: where the settings live, how devices are discovered
// (forced), how the audio starts and stops, and whether it runs and whether it runs without its
// primary output (what the voice that runs tells). Tests script the steps.
struct AudioRouteContext {
  std::filesystem::path config_file;
  std::function<std::expected<void, std::string>()> discover;
  std::function<std::expected<void, std::string>()> start_audio;
  std::function<std::expected<void, std::string>()> stop_audio;
  std::function<bool()> is_audio_running;
  std::function<bool()> is_primary_output_degraded;
};

inline constexpr std::string_view kAudioOutputNotFoundText =
    "[AUDIO_OUTPUT_NOT_FOUND] Kivo Daze cannot find that virtual output. Refresh devices and try again.";
inline constexpr std::string_view kAudioOutputUnsupportedText =
    "[AUDIO_OUTPUT_UNSUPPORTED] Choose a virtual cable in Audio settings to send your voice to Discord or games. For "
    "headphones or speakers, use Hear Yourself.";
inline constexpr std::string_view kAudioOutputPairIncompleteShortText =
    "[AUDIO_OUTPUT_PAIR_INCOMPLETE] Kivo Daze found that output, but not its working virtual microphone pair.";
inline constexpr std::string_view kAudioRouteStartFailedText =
    "[AUDIO_ROUTE_START_FAILED] Kivo Daze could not open that audio setup. Your saved audio setup was restored.";
// The same when it was the microphone that did not open: the route role tells a screen to point at
// the microphone, not at the output the user just chose.
inline constexpr std::string_view kAudioRouteStartFailedOnInputText =
    "[AUDIO_ROUTE_START_FAILED][AUDIO_ROUTE_ROLE=input] Kivo Daze could not open that audio setup. Your saved audio "
    "setup was restored.";
inline constexpr std::string_view kAudioRouteSaveFailedText =
    "[AUDIO_ROUTE_SAVE_FAILED] Kivo Daze could not save that audio setup. Your saved audio setup was restored.";
inline constexpr std::string_view kAudioRouteRecoveryFailedText =
    "[AUDIO_ROUTE_RECOVERY_FAILED] Kivo Daze could not restore the previous audio setup. Refresh your devices or "
    "restart Kivo Daze.";
inline constexpr std::string_view kAudioRouteStopFailedText =
    "[AUDIO_ROUTE_STOP_FAILED] Kivo Daze could not stop the current audio setup. Restart Kivo Daze and try again.";
inline constexpr std::string_view kPrimaryOutputStillDegradedText =
    "[AUDIO_PRIMARY_OUTPUT_DEGRADED] Kivo Daze can hear your microphone, but the selected Discord/game output is "
    "still unavailable.";
inline constexpr std::string_view kPrimaryOutputDegradedStartText =
    "[AUDIO_PRIMARY_OUTPUT_DEGRADED] The selected Discord/game output is unavailable.";
inline constexpr std::string_view kStartupRouteSaveFailedText =
    "[AUDIO_ROUTE_SAVE_FAILED] Kivo Daze could not save the validated audio setup.";

// The failure text of a cable candidate's status when it is not ready.
std::string_view cable_status_failure_text(std::string_view status);

// Validates a requested route against a fresh discovery: names that are empty or only white space
// count as absent; the input must name one listed capture device; an output must be the render
// endpoint of a ready cable candidate (with a selection: the selected endpoints of that provider's
// candidate), unless the saved route already names that output with a provider, whose ids are
// then kept. Changes nothing but the catalogue's caches.
std::expected<AudioOutputRoute, std::string> resolve_audio_output_route(
    DeviceCatalogue& devices, PipelineSettings& pipeline, const AudioRouteContext& context,
    const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device, const std::optional<VirtualCableSelection>& selection);

// Replaces the five route fields of the live settings (absent values clear them).
void store_daze_audio_route(PipelineSettings& pipeline, const AudioOutputRoute& route);

// The route fields of the live settings.
AudioOutputRoute stored_daze_audio_route(PipelineSettings& pipeline);

// Writes the five route keys of config.json's audio section (absent as null) under the settings
// file lock; the save's error text on failure.
std::expected<void, std::string> save_audio_route(const std::filesystem::path& config_file,
                                                  const AudioOutputRoute& route);

// Starts the audio for the stored route. A start that leaves the primary output degraded fails
// when the route has an output and its output side changed.
std::expected<void, std::string> start_audio_for_route(const AudioRouteContext& context, bool has_output_device,
                                                       bool output_side_unchanged);

// Validates, applies and saves a route under the route gate, restoring the previous route on any
// failure after validation (the detailed text is logged; one of four fixed texts is returned).
std::expected<AudioRouteOutcome, std::string> apply_audio_output_route(
    DeviceCatalogue& devices, PipelineSettings& pipeline, AudioRouting& routing, const AudioRouteContext& context,
    const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device, bool ensure_running,
    const std::optional<VirtualCableSelection>& selection);

// The blocking body of the command of that name: the audio command lock, then the route change
// without a selection (ensure-running absent counts as false).
std::expected<AudioRouteOutcome, std::string> rebuild_audio_route(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                  AudioRouting& routing,
                                                                  const AudioRouteContext& context,
                                                                  const std::optional<std::string>& input_device,
                                                                  const std::optional<std::string>& output_device,
                                                                  std::optional<bool> ensure_running);

// The blocking body of the command of that name: validates and saves the route the next audio
// start uses and leaves running audio alone.
std::expected<void, std::string> set_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline, AudioRouting& routing,
                                                   const AudioRouteContext& context,
                                                   const std::optional<std::string>& input_device,
                                                   const std::optional<std::string>& output_device);

}  // namespace kivo::app
