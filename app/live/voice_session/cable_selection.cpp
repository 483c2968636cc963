/*
 * Lets the window choose, drop and list the virtual cable that the voice is played into. Each bind
 * function takes its states and arguments from the command call; those that touch devices or the
 * route run as a job, and the rest answer at once. The work itself sits in plain functions that
 * return either the serialized inventory or an error text, which inventory_outcome turns into the
 * reply. Selecting and clearing hold audio_command_lock from start to finish, so the discoveries
 * and route change of one cannot mix with those of the other.
 */
#include "app/live/voice_session/cable_selection.h"

#include <mutex>
#include <utility>

#include "app/base/config/settings_file.h"
#include "app/devices/device_routes/audio_command_deadline.h"
#include "app/devices/device_routes/audio_devices.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_route_steps.h"
#include "app/devices/device_catalogue/virtual_cable.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/clock.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Handle;
using commands::OptionalArg;
using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

auto cable_choice_log() { return base::logger("app.devices"); }

// The bracketed code at the front is part of the text that reaches the caller, as in the other
// refusals here.
constexpr std::string_view kCableNotFoundText =
    "[VIRTUAL_CABLE_NOT_FOUND] Kivo Daze cannot find that virtual cable. Check the installation and try again.";
// No restart of the operating system ever makes this system's cable ready, so none is asked for.
constexpr std::string_view kCableNotReadyText =
    "[VIRTUAL_CABLE_NOT_READY] That virtual cable is incomplete or disabled. Repair it and check again.";
constexpr std::string_view kOutputNotFoundText =
    "[VIRTUAL_CABLE_OUTPUT_NOT_FOUND] That playback endpoint is no longer available.";
constexpr std::string_view kOutputMissingText = "[VIRTUAL_CABLE_OUTPUT_MISSING] That virtual cable has no playback endpoint.";
constexpr std::string_view kInputNotFoundText =
    "[VIRTUAL_CABLE_INPUT_NOT_FOUND] That recording endpoint is no longer available.";
constexpr std::string_view kInputMissingText = "[VIRTUAL_CABLE_INPUT_MISSING] That virtual cable has no recording endpoint.";
constexpr std::string_view kEndpointUnavailableText =
    "[VIRTUAL_CABLE_ENDPOINT_UNAVAILABLE] Enable both selected endpoints, then check again.";
// Used when the listing job ends without a result. A discovery that runs and fails passes on its
// own text instead.
constexpr std::string_view kRefreshStoppedText = "Virtual cable refresh stopped unexpectedly.";

// Copies the view into an owned string; the bare unexpected converts to any expected whose error
// is a string, whatever its value type.
std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

// The endpoint an optional id names in `listed`, or the default; the not-found or missing text.
std::expected<CableEndpoint, std::string> choose_endpoint(const std::optional<std::string>& id,
                                                          const std::vector<CableEndpoint>& listed,
                                                          const std::optional<CableEndpoint>& fallback,
                                                          std::string_view not_found, std::string_view missing) {
  // A named endpoint is never swapped for the default. With "b" asked for and only "a" and "c"
  // listed, the answer is the not-found text even if the default is "a".
  if (id) {
    for (const CableEndpoint& e : listed) {
      if (e.id == *id) return e;
    }
    return refusal(not_found);
  }
  // Reached only without an id, so the missing text means the cable offers no default endpoint,
  // not that a choice went stale.
  if (!fallback) return refusal(missing);
  return *fallback;
}

// The temporary from hold() lives to the end of the full expression, so the inventory stays held
// while it is serialized. A caller must not already hold it.
std::string stored_inventory(DeviceCatalogue& devices) { return hold(devices.virtual_cable_inventory)->serialize(); }

// The route context of a command: the session's events and config.json beside the other settings.
AudioRouteContext command_route_context(DeviceCatalogue& devices, LiveVoice& live, const base::Clock& clock,
                                        const commands::AppHandle& handle, const platform::Paths& paths) {
  return audio_route_context(devices, live, clock, session_events(handle), config_path(paths));
}

// The inventory is already serialized, so it goes out as text and is not wrapped in a JSON value
// like the short answers further down.
Outcome inventory_outcome(const std::expected<std::string, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return Reply::text(*result);
}

}  // namespace

// Checks everything before it changes anything: each refusal returns ahead of
// apply_audio_output_route. The inventory it returns is read after the second discovery, so that
// it can show the new selection.
std::expected<std::string, std::string> select_virtual_cable(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                             AudioRouting& routing, const AudioRouteContext& context,
                                                             const std::string& provider_id,
                                                             const std::string& instance_key,
                                                             const std::optional<std::string>& output_id,
                                                             const std::optional<std::string>& input_id) {
  std::lock_guard command(routing.audio_command_lock);
  // Looks at the devices afresh, because the ids come from an inventory the caller read earlier
  // and the cable may have changed since.
  if (auto found = context.discover(); !found) return std::unexpected(std::move(found.error()));
  std::optional<VirtualCableCandidate> candidate;
  {
    // The match is copied out and the hold ends with this block. The checks below work on the
    // copy, and stored_inventory takes the same hold again at the end.
    const auto inventory = hold(devices.virtual_cable_inventory);
    for (const VirtualCableCandidate& c : inventory->candidates) {
      // Both keys must match, so two instances under one provider id stay distinct.
      if (c.provider_id == provider_id && c.instance_key == instance_key) {
        candidate = c;
        break;
      }
    }
  }
  if (!candidate) return refusal(kCableNotFoundText);
  // A cable that is already selected passes too, so choosing it again applies its route again, for
  // instance with another endpoint.
  if (candidate->status != "ready_selected" && candidate->status != "ready_unselected") return refusal(kCableNotReadyText);
  // The two ids are independent: with only an input id given, playback takes the cable's default
  // and recording the named endpoint. Playback is settled first, so when both ids are stale the
  // caller sees the output text.
  auto render = choose_endpoint(output_id, candidate->render_endpoints, candidate->render_endpoint, kOutputNotFoundText,
                                kOutputMissingText);
  if (!render) return std::unexpected(std::move(render.error()));
  auto capture = choose_endpoint(input_id, candidate->capture_endpoints, candidate->capture_endpoint, kInputNotFoundText,
                                 kInputMissingText);
  if (!capture) return std::unexpected(std::move(capture.error()));
  // One unusable endpoint refuses the pair, even though only the playback endpoint becomes the
  // output device below.
  if (!render->active || !render->format_available || !capture->active || !capture->format_available) {
    return refusal(kEndpointUnavailableText);
  }
  // The stored microphone is carried over unchanged. The input id of this command names the
  // cable's recording endpoint, not the device the voice is captured from.
  const std::optional<std::string> input_device = stored_daze_audio_route(pipeline).input_device;
  // The output device is passed by name, while the selection records the provider and both
  // endpoints by id.
  auto applied = apply_audio_output_route(devices, pipeline, routing, context, input_device, render->name, true,
                                          VirtualCableSelection{candidate->provider_id, render->id, capture->id});
  if (!applied) return std::unexpected(std::move(applied.error()));
  // The route is already applied here, so a failed refresh is only logged; an error would tell the
  // caller that the selection had failed. The inventory returned is then the last one stored.
  if (auto again = context.discover(); !again) {
    cable_choice_log()->warn("Virtual cable selected; inventory refresh deferred: {}", again.error());
  }
  return stored_inventory(devices);
}

// Needs no discovery or readiness check first, so a cable that has been removed or disabled can
// still be cleared. The stored microphone is kept; the output device and the selection are both
// emptied.
std::expected<std::string, std::string> clear_virtual_cable_selection(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                      AudioRouting& routing,
                                                                      const AudioRouteContext& context) {
  std::lock_guard command(routing.audio_command_lock);
  const std::optional<std::string> input_device = stored_daze_audio_route(pipeline).input_device;
  auto applied = apply_audio_output_route(devices, pipeline, routing, context, input_device, std::nullopt, false,
                                          std::nullopt);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // Runs after the route is cleared, so an error from here does not mean that the cable is still
  // selected.
  if (auto found = context.discover(); !found) return std::unexpected(std::move(found.error()));
  return stored_inventory(devices);
}

// Discovers in lazy mode and does not itself take audio_command_lock, unlike the two commands
// above.
std::expected<std::string, std::string> get_virtual_cable_inventory(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                    AudioRouting& routing) {
  if (auto found = discover_audio_devices(devices, pipeline, routing, DiscoveryMode::kLazy); !found) {
    return std::unexpected(found.error());
  }
  return stored_inventory(devices);
}

// The entries after the lambda fill its parameters after the reply in order, so both lists must
// change together. Swapping "providerId" and "instanceKey" would still compile, as both are
// strings, but no cable would match.
void bind_select_virtual_cable(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "select_virtual_cable", context, std::move(call),
      [](TaskReply reply, DeviceCatalogue& devices, LiveVoice& live, const base::Clock& clock, const commands::AppHandle& handle,
         platform::Paths& paths, std::string provider_id, std::string instance_key,
         std::optional<std::string> output_id, std::optional<std::string> input_id) {
        // The job owns the strings and the route context, but holds the devices, pipeline and
        // routing by reference, so these must outlive it. The route context is built here, before
        // the job runs.
        run_audio_command_with_deadline(
            std::move(reply), clock,
            [&devices, &pipeline = *live.state().pipeline, &routing = *live.state().routing,
             route = command_route_context(devices, live, clock, handle, paths),
             provider_id = std::move(provider_id), instance_key = std::move(instance_key),
             output_id = std::move(output_id), input_id = std::move(input_id)] {
              return inventory_outcome(
                  select_virtual_cable(devices, pipeline, routing, route, provider_id, instance_key, output_id, input_id));
            });
      },
      State<DeviceCatalogue>{"devices"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, Handle{},
      State<platform::Paths>{"app"}, Arg<std::string>{"providerId"}, Arg<std::string>{"instanceKey"},
      OptionalArg<std::string>{"outputId"}, OptionalArg<std::string>{"inputId"});
}

void bind_clear_virtual_cable_selection(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "clear_virtual_cable_selection", context, std::move(call),
      [](TaskReply reply, DeviceCatalogue& devices, LiveVoice& live, const base::Clock& clock, const commands::AppHandle& handle,
         platform::Paths& paths) {
        reply.runtime().spawn_blocking(
            [&devices, &pipeline = *live.state().pipeline, &routing = *live.state().routing, route = command_route_context(devices, live, clock, handle, paths)] {
              return clear_virtual_cable_selection(devices, pipeline, routing, route);
            },
            [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> done) {
              // Two layers of result: the outer one fails when the job ended without returning,
              // the inner one carries the command's own error text.
              if (!done) return reply(commands::fail(kAudioCommandStoppedText));
              reply(inventory_outcome(*done));
            });
      },
      State<DeviceCatalogue>{"devices"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, Handle{},
      State<platform::Paths>{"app"});
}

// Takes the pipeline and routing as states of their own, since it needs no route context and so no
// LiveVoice.
void bind_get_virtual_cable_inventory(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "get_virtual_cable_inventory", context, std::move(call),
      [](TaskReply reply, DeviceCatalogue& devices, PipelineSettings& pipeline, AudioRouting& routing) {
        reply.runtime().spawn_blocking(
            [&devices, &pipeline, &routing] { return get_virtual_cable_inventory(devices, pipeline, routing); },
            [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> done) {
              if (!done) return reply(commands::fail(kRefreshStoppedText));
              reply(inventory_outcome(*done));
            });
      },
      State<DeviceCatalogue>{"devices"}, State<PipelineSettings>{"pipeline"}, State<AudioRouting>{"routing"});
}

void bind_is_vb_audio_cable_installed(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "is_vb_audio_cable_installed", context, std::move(call),
      [](DeviceCatalogue& devices) {
        // Answers from the name already stored and starts no discovery, so it is only as fresh as
        // the last write to that cell.
        return Outcome(Reply(base::json::Value(hold(devices.detected_cable_name)->has_value())));
      },
      State<DeviceCatalogue>{"devices"});
}

void bind_get_vb_audio_cable_name(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_vb_audio_cable_name", context, std::move(call),
      [](DeviceCatalogue& devices) {
        // Copies the name so that the hold ends with this statement, before the reply is built.
        // Without a detected cable the reply is an empty JSON value, not an empty string.
        const std::optional<std::string> name = *hold(devices.detected_cable_name);
        return Outcome(Reply(name ? base::json::Value(*name) : base::json::Value()));
      },
      State<DeviceCatalogue>{"devices"});
}

void bind_get_audio_device_generation(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate("get_audio_device_generation", context, std::move(call),
                          [] { return Outcome(Reply(base::json::Value(std::uint64_t{0}))); });
}

void bind_check_blackhole_installed(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate("check_blackhole_installed", context, std::move(call),
                          [] { return Outcome(Reply(base::json::Value(true))); });
}

// Each name here is repeated in its bind function's run call, so a rename has to change both.
void register_cable_selection_commands(commands::CommandRegistry& registry) {
  registry.bind("select_virtual_cable", &bind_select_virtual_cable);
  registry.bind("clear_virtual_cable_selection", &bind_clear_virtual_cable_selection);
  registry.bind("get_virtual_cable_inventory", &bind_get_virtual_cable_inventory);
  registry.bind("is_vb_audio_cable_installed", &bind_is_vb_audio_cable_installed);
  registry.bind("get_vb_audio_cable_name", &bind_get_vb_audio_cable_name);
  registry.bind("get_audio_device_generation", &bind_get_audio_device_generation);
  registry.bind("check_blackhole_installed", &bind_check_blackhole_installed);
}

}  // namespace kivo::app
