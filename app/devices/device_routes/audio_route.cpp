/*
 * Turns a requested microphone and output into a route of device names and ids, then makes it the
 * stored, running and saved one. Resolution runs a discovery, checks the request against the lists
 * in the catalogue, and may fall back on the cable ids already stored. Applying holds the route
 * gate while it stops running audio, writes the settings, starts audio and saves the config, and
 * it can roll back to a snapshot taken before the first write. The settings are written before
 * each start because the start step is handed no route. Errors of the stop, start and save steps
 * are logged in detail and reduced to fixed user texts.
 */
#include "app/devices/device_routes/audio_route.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/devices/device_routes/audio_devices.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-audio/device_selection.h"

namespace kivo::app {
namespace {

auto audio_route_log() { return base::logger("app.devices"); }

using Text = std::optional<std::string>;

// The two ready statuses count alike; every other string, including one this code does not know,
// counts as not ready.
bool is_ready_status(std::string_view status) { return status == "ready_selected" || status == "ready_unselected"; }

// Empty or only white space counts as absent; any other text stays exactly as sent.
Text present_name(const Text& name) {
  // Trimming only decides presence. " USB Mic " is returned with its spaces, so it later matches
  // only a device whose name has the same spaces.
  if (!name || base::unicode::trim_white_space(*name).empty()) return std::nullopt;
  return name;
}

// The prefix itself is ten characters long, so a bare "coreaudio:" with nothing after it also
// passes.
bool is_core_audio_id(const std::optional<std::string>& id) {
  return id && id->size() >= 10 && id->starts_with("coreaudio:");
}

// The input selector the route stores for the one listed capture device the request names.
std::expected<std::string, std::string> resolve_input(DeviceCatalogue& devices, const std::string& requested) {
  // The refusal comes before the lookup, so such a name is rejected even when a capture device of
  // that name is listed.
  if (is_own_cable_source_name(requested)) return std::unexpected(own_cable_input_refusal(requested));
  // The list is copied out so that its lock is released at the end of this statement; the match
  // pointer below points into the copy.
  const std::vector<AudioDeviceInfo> inputs = *hold(devices.input_devices);
  // A request with the prefix is compared with stable ids only, any other request with names only.
  const bool by_id = requested.size() >= 10 && requested.starts_with("coreaudio:");
  const AudioDeviceInfo* match = nullptr;
  std::size_t matches = 0;
  for (const AudioDeviceInfo& device : inputs) {
    const bool hit = by_id ? device.stable_id == requested : device.name == requested;
    if (!hit) continue;
    // The loop goes on after a hit so that duplicates are noticed: two devices named "USB Mic"
    // give a count of 2 and the ambiguous text, not whichever came first.
    ++matches;
    match = &device;
  }
  if (matches == 0) return std::unexpected(std::string(audio::kDeviceNotFoundText));
  if (matches > 1) return std::unexpected(std::string(audio::kDeviceAmbiguousText));
  // A request by name may be stored as an id: "USB Mic" with stable id "coreaudio:abc" yields
  // "coreaudio:abc". With an absent or differently formed id the name is kept.
  return is_core_audio_id(match->stable_id) ? *match->stable_id : match->name;
}

// A null id or name means that key is not compared. The returned pointer points into the given
// vector, so it is usable only while that vector lives unchanged.
const CableEndpoint* find_cable_endpoint(const std::vector<CableEndpoint>& endpoints, const std::string* id,
                                   const std::string* name) {
  for (const CableEndpoint& e : endpoints) {
    if ((id == nullptr || e.id == *id) && (name == nullptr || e.name == *name)) return &e;
  }
  return nullptr;
}

// The route's output side from the inventory, or its failure text.
std::expected<AudioOutputRoute, std::string> resolve_cable(DeviceCatalogue& devices, const Text& input,
                                                           const std::string& output,
                                                           const std::optional<VirtualCableSelection>& selection) {
  const VirtualCableInventory inventory = *hold(devices.virtual_cable_inventory);
  if (selection) {
    for (const VirtualCableCandidate& c : inventory.candidates) {
      if (c.provider_id != selection->provider_id || !is_ready_status(c.status)) continue;
      // Candidates of the provider that lack an output of this name are passed over and the search
      // goes on.
      if (find_cable_endpoint(c.render_endpoints, nullptr, &output) == nullptr) continue;
      const CableEndpoint* render = find_cable_endpoint(c.render_endpoints, &selection->output_id, &output);
      const CableEndpoint* capture = find_cable_endpoint(c.capture_endpoints, &selection->input_id, nullptr);
      // This candidate has the named output but not the selected pair of ids, so the search stops
      // with the incomplete-pair text and does not try a later candidate of the same provider.
      if (render == nullptr || capture == nullptr) break;
      return AudioOutputRoute{input, output, c.provider_id, render->id, capture->id};
    }
    return std::unexpected(std::string(kAudioOutputPairIncompleteShortText));
  }
  // Without a selection the candidate's own render endpoint is matched by name and the first ready
  // match wins. A missing capture endpoint is accepted here and leaves the route's input id
  // absent.
  for (const VirtualCableCandidate& c : inventory.candidates) {
    if (!c.render_endpoint || c.render_endpoint->name != output || !is_ready_status(c.status)) continue;
    return AudioOutputRoute{input, output, c.provider_id, c.render_endpoint->id,
                            c.capture_endpoint ? Text(c.capture_endpoint->id) : std::nullopt};
  }
  // A second pass, reached only when no ready candidate has this output. If a disabled candidate
  // and a later ready one share the name, the pass above has already returned the ready one, so a
  // status text never hides a usable cable.
  for (const VirtualCableCandidate& c : inventory.candidates) {
    if (c.render_endpoint && c.render_endpoint->name == output) {
      return std::unexpected(std::string(cable_status_failure_text(c.status)));
    }
  }
  return std::unexpected(std::string(kAudioOutputUnsupportedText));
}

// "[AUDIO_ROUTE_RECOVERY_FAILED] {}. Cleanup: {}. Previous route restart: {}."
std::string recovery_failed_text(const std::string& cause, const std::expected<void, std::string>& cleanup,
                                 const std::expected<void, std::string>& restart) {
  // A step that was skipped during the restore also reads "ok", because its result keeps the
  // default success value.
  return "[AUDIO_ROUTE_RECOVERY_FAILED] " + cause + ". Cleanup: " + (cleanup ? "ok" : cleanup.error()) +
         ". Previous route restart: " + (restart ? "ok" : restart.error()) + ".";
}

// Tags are searched in the order start, save, recovery, and the first one found decides the text
// wherever it stands in the detail. Anything else falls through to the stop text; the error of a
// failed stop is passed in without an added tag for that reason, so a new kind of failure needs
// its own branch here.
std::string user_failure_text(const std::string& detail) {
  audio_route_log()->warn("Audio route rebuild failed: {}", detail);
  if (detail.find("[AUDIO_ROUTE_START_FAILED]") != std::string::npos) {
    // The role tag arrives inside the start step's own error, which the caller appends after its
    // start tag.
    const bool input = detail.find("[AUDIO_ROUTE_ROLE=input]") != std::string::npos;
    return std::string(input ? kAudioRouteStartFailedOnInputText : kAudioRouteStartFailedText);
  }
  if (detail.find("[AUDIO_ROUTE_SAVE_FAILED]") != std::string::npos) return std::string(kAudioRouteSaveFailedText);
  if (detail.find("[AUDIO_ROUTE_RECOVERY_FAILED]") != std::string::npos) {
    return std::string(kAudioRouteRecoveryFailedText);
  }
  return std::string(kAudioRouteStopFailedText);
}

// The optional-value debug form: Some("name") or None.
std::string debug_form(const Text& text) {
  // Quotes and backslashes get a backslash in front, so the name Mic "A" is logged as Some("Mic
  // \"A\"").
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

// Two absent values compare equal, so two routes without any output fields have the same output
// side even when their microphones differ.
bool AudioOutputRoute::same_output_side(const AudioOutputRoute& other) const {
  return output_device == other.output_device && provider == other.provider && output_id == other.output_id &&
         input_id == other.input_id;
}

std::string AudioRouteOutcome::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  // An absent name is written as null and its key stays, so readers find the same four keys in
  // each result.
  const auto text = [&](const Text& value) { value ? out.string(*value) : out.null(); };
  out.begin_object();
  out.key("inputDevice");
  text(input_device);
  out.key("outputDevice");
  text(output_device);
  out.key("audioRunning");
  out.boolean(audio_running);
  out.key("primaryOutputDegraded");
  out.boolean(primary_output_degraded);
  out.end_object();
  return out.take();
}

// The views point at string literals and stay valid for the whole run. A status not listed here,
// known or unknown, gets the general text at the end.
std::string_view cable_status_failure_text(std::string_view status) {
  if (status == "degraded_disabled") {
    return "[AUDIO_OUTPUT_PAIR_DISABLED] One side of the selected virtual cable is disabled or disconnected. Enable "
           "both sides in your system audio settings, then check again.";
  }
  if (status == "degraded_ambiguous") {
    return "[AUDIO_OUTPUT_AMBIGUOUS] Multiple playback devices have the same name. Give them different names in your "
           "system audio settings, then refresh devices and select the cable again.";
  }
  if (status == "degraded_open_failed") {
    return "[AUDIO_OUTPUT_FORMAT_UNAVAILABLE] Kivo could not read the selected virtual cable's audio format. Refresh "
           "devices and check its audio settings.";
  }
  if (status == "degraded_endpoint_missing") {
    return "[AUDIO_OUTPUT_PAIR_INCOMPLETE] Kivo found the cable's playback device but could not identify its matching "
           "virtual microphone. Check both sides in Audio settings, then refresh devices.";
  }
  return "[AUDIO_OUTPUT_NOT_READY] The selected virtual cable is no longer ready. Refresh devices and select it again "
         "in Audio settings.";
}

std::expected<AudioOutputRoute, std::string> resolve_audio_output_route(
    DeviceCatalogue& devices, PipelineSettings& pipeline, const AudioRouteContext& context,
    const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device, const std::optional<VirtualCableSelection>& selection) {
  // Discovery has to succeed first, because the checks below read the lists it refreshes. The
  // microphone is then resolved before the output, so its error is the one reported when both are
  // wrong.
  if (auto found = context.discover(); !found) return std::unexpected(std::move(found.error()));
  const Text input_name = present_name(input_device);
  const Text output = present_name(output_device);

  Text input;
  if (input_name) {
    auto resolved = resolve_input(devices, *input_name);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    input = std::move(*resolved);
  }

  const AudioOutputRoute saved = stored_daze_audio_route(pipeline);
  std::optional<AudioOutputRoute> fallback;
  // The fallback needs a request without a selection that names the stored output, and a stored
  // provider. It pairs the newly resolved microphone with the stored cable ids, which lets a user
  // change the microphone while the cable is missing or not ready.
  if (!selection && output && saved.provider && saved.output_device == output) {
    fallback = AudioOutputRoute{input, output, saved.provider, saved.output_id, saved.input_id};
  }

  // Without an output the provider and both ids are cleared too, so no cable ids outlive the
  // output they belonged to.
  if (!output) return AudioOutputRoute{input, std::nullopt, std::nullopt, std::nullopt, std::nullopt};

  bool listed = false;
  {
    // The list is held only inside this block, so its lock is released before resolve_cable takes
    // the inventory's.
    const auto outputs = hold(devices.output_devices);
    for (const AudioDeviceInfo& device : *outputs) {
      if (device.name == *output) {
        listed = true;
        break;
      }
    }
  }
  if (!listed) {
    if (fallback) return *fallback;
    return std::unexpected(std::string(kAudioOutputNotFoundText));
  }

  auto resolved = resolve_cable(devices, input, *output, selection);
  // With a fallback the stored ids win. If the stored render id is "A" and the inventory now gives
  // "B" for the same name, the route keeps "A"; a failed lookup keeps it as well. When the output
  // sides agree, the two routes are equal, since both carry the same microphone.
  if (!fallback) return resolved;
  if (!resolved) return *fallback;
  return fallback->same_output_side(*resolved) ? *resolved : *fallback;
}

// All five fields change under one lock, so a reader that holds the same lock never sees the name
// of one route with the ids of another.
void store_daze_audio_route(PipelineSettings& pipeline, const AudioOutputRoute& route) {
  auto settings = hold(pipeline.voice_pipeline_settings);
  settings->input_device = route.input_device;
  settings->output_device = route.output_device;
  settings->virtual_cable_provider = route.provider;
  settings->virtual_cable_output_id = route.output_id;
  settings->virtual_cable_input_id = route.input_id;
}

AudioOutputRoute stored_daze_audio_route(PipelineSettings& pipeline) {
  const auto settings = hold(pipeline.voice_pipeline_settings);
  // The values must follow the member order of AudioOutputRoute. All five have the same type, so a
  // swapped pair would still compile.
  return {settings->input_device, settings->output_device, settings->virtual_cable_provider,
          settings->virtual_cable_output_id, settings->virtual_cable_input_id};
}

std::expected<void, std::string> save_audio_route(const std::filesystem::path& config_file,
                                                  const AudioOutputRoute& route) {
  // The lock covers both load and save, so another writer that takes it cannot slip in between and
  // have its change overwritten. Loading the whole config first keeps the settings that are not
  // part of the route.
  std::lock_guard lock(config_file_lock());
  AppConfig config = AppConfig::load_from(config_file);
  config.audio.input_device = route.input_device;
  config.audio.output_device = route.output_device;
  config.audio.virtual_cable_provider = route.provider;
  config.audio.virtual_cable_output_id = route.output_id;
  config.audio.virtual_cable_input_id = route.input_id;
  if (auto saved = config.save_to(config_file); !saved) return std::unexpected(saved.error().text());
  return {};
}

std::expected<void, std::string> start_audio_for_route(const AudioRouteContext& context, bool has_output_device,
                                                       bool output_side_unchanged) {
  if (auto started = context.start_audio(); !started) return started;
  // A degraded output on an unchanged side is let through, so a cable that was already unavailable
  // does not block a microphone change. When this check fails, the audio has been started and is
  // still running; stopping it is left to the caller.
  if (has_output_device && context.is_primary_output_degraded() && !output_side_unchanged) {
    return std::unexpected(std::string(kPrimaryOutputDegradedStartText));
  }
  return {};
}

std::expected<AudioRouteOutcome, std::string> apply_audio_output_route(
    DeviceCatalogue& devices, PipelineSettings& pipeline, AudioRouting& routing, const AudioRouteContext& context,
    const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device, bool ensure_running,
    const std::optional<VirtualCableSelection>& selection) {
  // A change already in progress makes this return an error at once. The result stays in a named
  // variable so that it lasts through the whole change, including a rollback.
  auto gate = routing.audio_route_gate->try_begin(AudioRouteOperation::kRebuildRoute);
  if (!gate) return std::unexpected(std::move(gate.error()));

  auto resolved = resolve_audio_output_route(devices, pipeline, context, input_device, output_device, selection);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const AudioOutputRoute route = std::move(*resolved);
  // Read before the first store below, as this snapshot is what a rollback puts back.
  const AudioOutputRoute previous = stored_daze_audio_route(pipeline);
  const bool was_running = context.is_audio_running();
  // An explicit selection counts as a changed side even when it picks the same ids, so a degraded
  // output is then reported as a failure.
  const bool unchanged_side = !selection && previous.same_output_side(route);
  const bool has_output = route.output_device.has_value();

  // Nothing is stopped, started or saved when the route is the same, no start is asked for and the
  // output works. The same route still goes through the full change when audio is stopped and
  // ensure_running is set, or when the output is degraded and needs another try.
  if (route == previous && !(ensure_running && !was_running) && !context.is_primary_output_degraded()) {
    return AudioRouteOutcome{route.input_device, route.output_device, context.is_audio_running(), false};
  }

  bool started = false;
  // Undoes a failed change: stops what was started, stores the previous route and restarts it
  // when audio ran before. Answers the clean-up and restart results (skipped steps succeed).
  const auto restore = [&](bool stop_first) {
    std::expected<void, std::string> cleanup;
    if (stop_first) cleanup = context.stop_audio();
    // The previous route must be back in the settings before the restart, which starts from them.
    // Both steps run even when the clean-up stop failed.
    store_daze_audio_route(pipeline, previous);
    std::expected<void, std::string> restart;
    if (was_running) restart = start_audio_for_route(context, has_output, unchanged_side);
    return std::pair{cleanup, restart};
  };

  if (was_running) {
    // Stopping comes before the store, so a failed stop returns with the settings untouched and
    // nothing to undo.
    if (auto stopped = context.stop_audio(); !stopped) return std::unexpected(user_failure_text(stopped.error()));
    store_daze_audio_route(pipeline, route);
    started = true;
  } else {
    store_daze_audio_route(pipeline, route);
    // Audio that was not running starts only on request; otherwise the route is just stored and
    // saved.
    started = ensure_running;
  }
  if (started) {
    if (auto start = start_audio_for_route(context, has_output, unchanged_side); !start) {
      // The stop comes first here because a start can fail after the audio is already running, as
      // with a degraded output.
      const auto [cleanup, restart] = restore(true);
      if (cleanup && restart) {
        return std::unexpected(
            user_failure_text("[AUDIO_ROUTE_START_FAILED] " + start.error() + ". The previous audio route was restored."));
      }
      return std::unexpected(user_failure_text(recovery_failed_text(start.error(), cleanup, restart)));
    }
  }

  // Saving comes last, so a route whose start failed never reaches the config file. The rollback
  // stops audio only if this call started it.
  if (auto saved = save_audio_route(context.config_file, route); !saved) {
    const auto [cleanup, restart] = restore(started);
    if (cleanup && restart) {
      return std::unexpected(
          user_failure_text("[AUDIO_ROUTE_SAVE_FAILED] " + saved.error() + ". The previous audio route was restored."));
    }
    return std::unexpected(user_failure_text(recovery_failed_text(saved.error(), cleanup, restart)));
  }

  // Asked again after the save, since the state may have changed since the start. A failure here
  // does not roll back; on an unchanged side the call succeeds and reports the degraded flag
  // instead.
  const bool degraded = context.is_primary_output_degraded();
  if (has_output && degraded && !unchanged_side) return std::unexpected(std::string(kPrimaryOutputStillDegradedText));
  return AudioRouteOutcome{route.input_device, route.output_device, context.is_audio_running(), degraded};
}

std::expected<AudioRouteOutcome, std::string> rebuild_audio_route(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                  AudioRouting& routing,
                                                                  const AudioRouteContext& context,
                                                                  const std::optional<std::string>& input_device,
                                                                  const std::optional<std::string>& output_device,
                                                                  std::optional<bool> ensure_running) {
  // apply_audio_output_route takes the gate but not this lock, so it is taken here, ahead of the
  // gate.
  std::lock_guard command(routing.audio_command_lock);
  return apply_audio_output_route(devices, pipeline, routing, context, input_device, output_device,
                                  ensure_running.value_or(false), std::nullopt);
}

std::expected<void, std::string> set_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline, AudioRouting& routing,
                                                   const AudioRouteContext& context,
                                                   const std::optional<std::string>& input_device,
                                                   const std::optional<std::string>& output_device) {
  std::lock_guard command(routing.audio_command_lock);
  auto gate = routing.audio_route_gate->try_begin(AudioRouteOperation::kSetDevices);
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto resolved = resolve_audio_output_route(devices, pipeline, context, input_device, output_device, std::nullopt);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The snapshot is needed because the settings are changed before the save; if the save fails,
  // they go back to it and still agree with the file.
  const AudioOutputRoute previous = stored_daze_audio_route(pipeline);
  store_daze_audio_route(pipeline, *resolved);
  if (auto saved = save_audio_route(context.config_file, *resolved); !saved) {
    store_daze_audio_route(pipeline, previous);
    audio_route_log()->warn("Could not persist validated startup audio route: {}", saved.error());
    return std::unexpected(std::string(kStartupRouteSaveFailedText));
  }
  audio_route_log()->info("Audio devices updated - Input: {}, Primary output override: {}", debug_form(resolved->input_device),
                    debug_form(resolved->output_device));
  return {};
}

}  // namespace kivo::app
