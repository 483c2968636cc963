#pragma once
// `list_input_devices` and `list_output_devices`: each discovers the devices afresh (so a device
// plugged in a moment ago shows at once) on the runtime's blocking pool and answers with the
// refreshed list, in the device layer's order, or the discovery's failure text.

#include <cstdint>
#include <expected>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"

namespace kivo::app {

struct PipelineSettings;
struct AudioRouting;
class DeviceCatalogue;

enum class DeviceListKind : std::uint8_t { kInputs, kOutputs };

// The blocking body: a forced discovery, then the cached list as a JSON array.
std::expected<std::string, std::string> list_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                          AudioRouting& routing,
                                                          DeviceListKind kind);

void bind_list_input_devices(const commands::CommandContext& context, commands::Invocation&& call);
void bind_list_output_devices(const commands::CommandContext& context, commands::Invocation&& call);

// Binds list_input_devices and list_output_devices, and the cable commands (cable_commands.h).
void register_devices_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
