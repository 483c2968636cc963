/*
 * Connects command names to device discovery, cable checks and cable installation, and turns each
 * result into a reply. Slow work leaves the handler: the inventory refresh and the installer run
 * as blocking jobs that reply from a completion callback, and the signal check runs under a
 * deadline. Commands whose answer is at hand reply immediately. Successful replies carry JSON text
 * that is already serialised, and failures carry an error text.
 */
#include "app/devices/device_routes/cable_commands.h"

#include <utility>
#include <vector>

#include "app/devices/device_routes/audio_command_deadline.h"
#include "app/devices/device_routes/audio_devices.h"
#include "app/devices/device_routes/cable_signal_check.h"
#include "app/devices/device_routes/vb_cable_installer.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "platform/audio_endpoints.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Handle;
using commands::Outcome;
using commands::Reply;
using commands::State;
using commands::TaskReply;

constexpr std::string_view kInstallStoppedText =
    "[CABLE_INSTALL_LAUNCH_FAILED] The installer step stopped unexpectedly.";

// The success text is passed on as it is, so it has to be complete JSON already.
Outcome json_outcome(const std::expected<std::string, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return Reply::text(*result);
}

}  // namespace

std::expected<std::string, std::string> refresh_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                              AudioRouting& routing) {
  // A failed discovery returns its error and not the lists left in the catalogue from an earlier
  // run.
  if (auto found = discover_audio_devices(devices, pipeline, routing, DiscoveryMode::kForced); !found) {
    return std::unexpected(found.error());
  }
  // Each list is copied under its own short lock, and serialising works on the copies with no lock
  // held.
  const std::vector<AudioDeviceInfo> inputs = *hold(devices.input_devices);
  const std::vector<AudioDeviceInfo> outputs = *hold(devices.output_devices);
  // The reply is an array of two lists told apart by position alone: inputs first, then outputs.
  return "[" + serialize_device_list(inputs) + "," + serialize_device_list(outputs) + "]";
}

std::expected<std::string, std::string> refresh_virtual_cable_inventory(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                        AudioRouting& routing) {
  if (auto found = discover_audio_devices(devices, pipeline, routing, DiscoveryMode::kForced); !found) {
    return std::unexpected(found.error());
  }
  // Copied out so that the catalogue is not locked while the inventory is serialised.
  const VirtualCableInventory inventory = *hold(devices.virtual_cable_inventory);
  return inventory.serialize();
}

void bind_refresh_virtual_cable_inventory(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "refresh_virtual_cable_inventory", context, std::move(call),
      [](TaskReply reply, DeviceCatalogue& devices, PipelineSettings& pipeline, AudioRouting& routing) {
        // Discovery blocks, so it runs as a job and the handler returns at once. The job holds
        // references to the three state objects, which therefore have to outlive it; the reply is
        // copied into the callback.
        reply.runtime().spawn_blocking(
            [&devices, &pipeline, &routing] { return refresh_virtual_cable_inventory(devices, pipeline, routing); },
            [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> done) {
              // Two layers of result arrive here. The outer one fails when the job ended without a
              // result, the inner one when the refresh itself reported an error, and the outer
              // must be tested before the inner is read.
              if (!done) return reply(commands::fail("Virtual cable refresh stopped unexpectedly."));
              reply(json_outcome(*done));
            });
      },
      State<DeviceCatalogue>{"devices"}, State<PipelineSettings>{"pipeline"}, State<AudioRouting>{"routing"});
}

void bind_check_virtual_cable_signal(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "check_virtual_cable_signal", context, std::move(call),
      [](TaskReply reply, const base::Clock& clock, AudioRouting& routing, EndpointRef render, EndpointRef capture) {
        // The reply is handed over to the deadline runner, so this handler must not use it
        // afterwards. The endpoints are moved into the work because it can outlast the handler's
        // parameters.
        run_audio_command_with_deadline(
            std::move(reply), clock,
            [&routing, &clock = clock, render = std::move(render), capture = std::move(capture)] {
              // The check's result is sent as a successful reply whatever it found, so a caller
              // has to read the JSON to learn the outcome.
              return Outcome(Reply::text(run_cable_signal_check(routing, clock, render, capture).serialize()));
            });
      },
      State<const base::Clock>{"clock"}, State<AudioRouting>{"routing"}, Arg<EndpointRef>{"render"},
      Arg<EndpointRef>{"capture"});
}

void bind_install_vb_cable(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "install_vb_cable", context, std::move(call),
      [](TaskReply reply, const base::Clock& clock, const commands::AppHandle& handle, platform::Paths& paths) {
        platform::shell::App* app = handle.app();
        auto config = paths.config_dir();
        // Checked before the job is queued, so without a settings folder no installer step runs.
        if (!config) return reply(commands::fail("Could not find your settings folder."));
        // The installer gets the parent of the app's config folder: for "/a/config/app" it is
        // handed "/a/config".
        reply.runtime().spawn_blocking(
            [&clock, app, config_home = config->parent_path()] {
              // The sound server connection is created inside the job and lives until the install
              // returns, since the installer only borrows it.
              auto server = platform::audio::make_pulse_sound_server();
              return install_kivo_cable(*server, config_home, clock, [app](const CableInstallProgress& p) {
                // Without an app there is nobody to send progress to, but the install itself
                // carries on.
                if (app == nullptr) return;
                // The event needs a JSON value, so the serialised progress is parsed back. A
                // progress report that does not parse is dropped without stopping the install.
                auto payload = base::json::parse(p.serialize());
                if (payload) app->emit("vb-cable-install-progress", std::move(*payload));
              });
            },
            [reply](std::expected<std::expected<CableInstallResult, std::string>, base::JobEnded> done) {
              // The order of these tests matters: first whether the job ended early, then whether
              // the installer reported an error, and only then is the result read through both
              // layers.
              if (!done) return reply(commands::fail(kInstallStoppedText));
              if (!*done) return reply(commands::fail(done->error()));
              reply(Reply::text((*done)->serialize()));
            });
      },
      State<const base::Clock>{"clock"}, Handle{}, State<platform::Paths>{"app"});
}

void bind_get_cable_install_support(const commands::CommandContext& context, commands::Invocation&& call) {
  // No state and no blocking job are needed, so the detected architecture goes straight back as
  // JSON.
  commands::run_immediate("get_cable_install_support", context, std::move(call),
                          [] { return Outcome(Reply::text(detect_installer_architecture().serialize())); });
}

void bind_install_blackhole(const commands::CommandContext& context, commands::Invocation&& call) {
  // This command and the acknowledge command below start nothing and answer with a fixed failure
  // text on every call.
  commands::run_immediate("install_blackhole", context, std::move(call),
                          [] { return commands::fail(kBlackholeInstallText); });
}

void bind_acknowledge_blackhole_installer_cancelled(const commands::CommandContext& context,
                                                   commands::Invocation&& call) {
  commands::run_immediate("acknowledge_blackhole_installer_cancelled", context, std::move(call),
                          [] { return commands::fail(kBlackholeAcknowledgeText); });
}

void bind_get_blackhole_install_status(const commands::CommandContext& context, commands::Invocation&& call) {
  // Unlike the two commands above, the status query succeeds, so callers can ask for it without
  // handling an error.
  commands::run_immediate("get_blackhole_install_status", context, std::move(call),
                          [] { return Outcome(Reply::text(blackhole_install_status_json())); });
}

// Each name here matches the one its handler passes to run_task or run_immediate; change both
// together when renaming a command.
void register_cable_commands(commands::CommandRegistry& registry) {
  registry.bind("refresh_virtual_cable_inventory", &bind_refresh_virtual_cable_inventory);
  registry.bind("check_virtual_cable_signal", &bind_check_virtual_cable_signal);
  registry.bind("install_vb_cable", &bind_install_vb_cable);
  registry.bind("get_cable_install_support", &bind_get_cable_install_support);
  registry.bind("install_blackhole", &bind_install_blackhole);
  registry.bind("acknowledge_blackhole_installer_cancelled", &bind_acknowledge_blackhole_installer_cancelled);
  registry.bind("get_blackhole_install_status", &bind_get_blackhole_install_status);
}

}  // namespace kivo::app
