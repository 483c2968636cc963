#pragma once
// The front end's safe-mode, native preference and UI rendering commands: restart_without_safe_mode,
// restart_in_safe_mode, mark_restart_launch, sync_native_preferences, get_native_preferences,
// get_ui_rendering_status and set_ui_hardware_acceleration_disabled.
//
//   if (auto started = kivo::app::restart_in_safe_mode("menu", kivo::app::relaunch_application); started)
//     app.request_exit(0);   // the binding does this after its reply
//
// All seven are immediate: they run on the window's event-loop thread inside the dispatch and
// block only on the small registry store. None writes the process environment once threads run:
// the launch trigger and the software-rendering marks change the locked copy (launch_mode.h) from
// which relaunches and the shell's own restart build the next instance's environment. The
// registry values keep their kinds: TelemetryOptOut and the rendering choices are 32-bit numbers,
// UiLanguage is text.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/base/commands/command_binding.h"
#include "app/base/logging/launch_mode.h"
#include "app/shell/startup_recovery/relaunch.h"

namespace kivo::app {

// Starts the next instance; relaunch_application outside tests.
using Relauncher = std::function<std::expected<void, std::string>(RelaunchMode)>;

// The safe-mode entry the next instance is told: the menu only for exactly "menu", the start-up
// prompt for anything else, none included.
RelaunchMode safe_mode_relaunch_mode(const std::optional<std::string>& entry);

// Starts the next instance without any safe-mode argument. Error: the relaunch's text; this
// process then keeps running as it was.
std::expected<void, std::string> restart_without_safe_mode(const Relauncher& relaunch);

// Starts the next instance in safe mode, then marks this launch "quick_exit" so that a restart the
// user asked for never counts as a failed start. The mark follows the start: after a failed one
// this launch keeps running and stays "in_progress", its milestones and watchdog going on. The
// next instance waits for this process to end before it reads the records.
std::expected<void, std::string> restart_in_safe_mode(const std::optional<std::string>& entry,
                                                       const Relauncher& relaunch);

// Every instance this process starts from now on learns it was started by a restart.
void mark_restart_launch();

// Stores TelemetryOptOut (1 or 0) and, when `language` resolves to a supported interface language,
// UiLanguage with its code. Stops at the first failed step without undoing earlier ones. Errors:
// "Failed to open Kivo preferences: <system text>", "Failed to save the telemetry preference:
// <system text>", "Failed to save the language preference: <system text>".
std::expected<void, std::string> sync_native_preferences(bool telemetry_opted_out,
                                                         const std::optional<std::string>& language);

// {"telemetryOptedOut": true, false or null when unknown}.
std::string native_preferences_json(std::optional<bool> telemetry_opted_out);

// Stores the choice (clearing the recovery's success mark). Turning software rendering off also
// takes the program's own marks (the recovery variable, the software switch) out of the locked
// copy, when `launch` chose software itself (recovery, the stored choice or the flag) and not for
// a switch from outside; the running window keeps its rendering, the next instance renders with
// hardware. Returns the status read after the change. Errors: those of
// persist_ui_hardware_acceleration_disabled; nothing else changes then.
std::expected<UiRenderingStatus, std::string> set_ui_hardware_acceleration_disabled(bool disabled,
                                                                                    const LaunchMode& launch);

// The two restarts reply null and then ask the application to exit with 0.
void bind_restart_without_safe_mode(const commands::CommandContext& context, commands::Invocation&& call);
void bind_restart_in_safe_mode(const commands::CommandContext& context, commands::Invocation&& call);
void bind_mark_restart_launch(const commands::CommandContext& context, commands::Invocation&& call);
void bind_sync_native_preferences(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_native_preferences(const commands::CommandContext& context, commands::Invocation&& call);
void bind_get_ui_rendering_status(const commands::CommandContext& context, commands::Invocation&& call);
void bind_set_ui_hardware_acceleration_disabled(const commands::CommandContext& context, commands::Invocation&& call);

}  // namespace kivo::app
