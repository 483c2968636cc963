#pragma once
// The front end's commands of the virtual cable: the inventory refresh, the signal check, our
// cable's setup and its support answer, and the fixed answers of the macOS driver's commands; and
// the body of the device refresh.
//
// Device work runs on the runtime's blocking pool, never on the window's thread or a runtime
// worker. The signal check answers within 25 s of the state's clock whatever its work does.

#include <expected>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"

namespace kivo::app {

struct PipelineSettings;
struct AudioRouting;
class DeviceCatalogue;

// A forced discovery, then [capture list, render list] as JSON.
std::expected<std::string, std::string> refresh_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                              AudioRouting& routing);

// A forced discovery, then the stored inventory as JSON.
std::expected<std::string, std::string> refresh_virtual_cable_inventory(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                        AudioRouting& routing);

void bind_refresh_virtual_cable_inventory(const commands::CommandContext& context, commands::Invocation&& call);
void bind_check_virtual_cable_signal(const commands::CommandContext& context, commands::Invocation&& call);
void bind_install_vb_cable(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_cable_install_support(const commands::CommandContext& context, commands::Invocation&& call);
void bind_install_blackhole(const commands::CommandContext& context, commands::Invocation&& call);
void bind_acknowledge_blackhole_installer_cancelled(const commands::CommandContext& context,
                                                   commands::Invocation&& call);
void bind_get_blackhole_install_status(const commands::CommandContext& context, commands::Invocation&& call);

void register_cable_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
