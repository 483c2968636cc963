#pragma once
// Choosing and clearing the virtual cable the converted voice goes to, and the cable commands that
// answer from what discovery stored.
//
//   auto inventory =
//       select_virtual_cable(devices, state, context, "linux_kivo_daze_sink", key, std::nullopt, std::nullopt);
//   if (!inventory) reply(inventory.error());     // "[VIRTUAL_CABLE_NOT_READY] ..." or a route text
//   else reply(*inventory);                       // the inventory JSON read after the change
//
// A selection is checked against a freshly discovered inventory and applied through the audio
// route (app/devices/device_routes/audio_route.h), which saves it and restores the previous route on failure.
// Nothing changes before that step. Clearing routes to no output device, so the saved provider and
// both cable ids are cleared with it.
//
// Threads: the blocking bodies run on a blocking pool thread and hold the audio command lock for
// their whole run, so they never overlap another audio command's blocking work.

#include <expected>
#include <optional>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/devices/device_routes/audio_route.h"

namespace kivo::app {

struct PipelineSettings;
struct AudioRouting;
class DeviceCatalogue;

// The blocking body of `select_virtual_cable`: the inventory JSON after the change, or the first
// failure text.
std::expected<std::string, std::string> select_virtual_cable(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                             AudioRouting& routing, const AudioRouteContext& context,
                                                             const std::string& provider_id,
                                                             const std::string& instance_key,
                                                             const std::optional<std::string>& output_id,
                                                             const std::optional<std::string>& input_id);

// The body of `clear_virtual_cable_selection`: the route with the saved input device and no
// output, then a forced discovery; the inventory JSON, or the route's or discovery's text.
std::expected<std::string, std::string> clear_virtual_cable_selection(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                      AudioRouting& routing,
                                                                      const AudioRouteContext& context);

// The body of `get_virtual_cable_inventory`: a lazy discovery, then the stored inventory JSON.
std::expected<std::string, std::string> get_virtual_cable_inventory(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                                    AudioRouting& routing);

void bind_select_virtual_cable(const commands::CommandContext& context, commands::Invocation&& call);
void bind_clear_virtual_cable_selection(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_virtual_cable_inventory(const commands::CommandContext& context, commands::Invocation&& call);
void bind_is_vb_audio_cable_installed(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_vb_audio_cable_name(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_audio_device_generation(const commands::CommandContext& context, commands::Invocation&& call);
void bind_check_blackhole_installed(const commands::CommandContext& context, commands::Invocation&& call);

void register_cable_selection_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
