/*
 * Answers the two device list commands with a freshly discovered list. Both go through bind_list,
 * which takes the shared state from the command context and runs list_audio_devices on the
 * blocking pool; the completion callback turns its result into the reply. Discovery writes the
 * lists held by the catalogue, and the answer is read from there afterwards.
 */
#include "app/devices/device_routes/device_list_commands.h"

#include <utility>
#include <vector>

#include "app/devices/device_routes/audio_devices.h"
#include "app/devices/device_routes/cable_commands.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/async_runtime.h"

namespace kivo::app {
namespace {

// `stopped_text` is kept as a view until the job completes, so callers must pass text that lives
// that long, such as a string literal.
void bind_list(std::string_view command, DeviceListKind kind, std::string_view stopped_text,
               const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      command, context, std::move(call),
      [kind, stopped_text](commands::TaskReply reply, DeviceCatalogue& devices, PipelineSettings& pipeline,
                           AudioRouting& routing) {
        reply.runtime().spawn_blocking(
            [&devices, &pipeline, &routing, kind] { return list_audio_devices(devices, pipeline, routing, kind); },
            [reply, stopped_text](std::expected<std::expected<std::string, std::string>, base::JobEnded> listed) {
              // There are two layers of failure: the outer one means the job ended without a
              // result, the inner one carries the discovery's own text. The outer must be checked
              // before `*listed` is touched.
              if (!listed) return reply(commands::fail(stopped_text));
              if (!*listed) return reply(commands::fail(listed->error()));
              reply(commands::Reply::text(std::move(**listed)));
            });
      },
      commands::State<DeviceCatalogue>{"devices"}, commands::State<PipelineSettings>{"pipeline"},
      commands::State<AudioRouting>{"routing"});
}

}  // namespace

std::expected<std::string, std::string> list_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                          AudioRouting& routing,
                                                          DeviceListKind kind) {
  // Must come before the lists are read; if it fails, the older cached list is not returned in its
  // place.
  if (auto found = discover_audio_devices(devices, pipeline, routing, DiscoveryMode::kForced); !found) {
    return std::unexpected(found.error());
  }
  // Copies the chosen list, so serializing works on a private vector.
  const std::vector<AudioDeviceInfo> listed =
      kind == DeviceListKind::kInputs ? *hold(devices.input_devices) : *hold(devices.output_devices);
  return serialize_device_list(listed);
}

void bind_list_input_devices(const commands::CommandContext& context, commands::Invocation&& call) {
  bind_list("list_input_devices", DeviceListKind::kInputs, "Microphone discovery stopped unexpectedly.", context,
            std::move(call));
}

void bind_list_output_devices(const commands::CommandContext& context, commands::Invocation&& call) {
  bind_list("list_output_devices", DeviceListKind::kOutputs, "Speaker discovery stopped unexpectedly.", context,
            std::move(call));
}

// The single entry point for this folder's commands, as it registers the cable commands too.
void register_devices_commands(commands::CommandRegistry& registry) {
  registry.bind("list_input_devices", &bind_list_input_devices);
  registry.bind("list_output_devices", &bind_list_output_devices);
  register_cable_commands(registry);
}

}  // namespace kivo::app
