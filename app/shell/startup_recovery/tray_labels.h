#pragma once
// What native code keeps of the front end's choices: the tray menu's localised labels and the
// telemetry opt-out stored in the preference store.
//
//   auto label = kivo::app::validate_tray_label(text);           // trimmed, or the error text
//   auto applied = kivo::app::apply_tray_label(app, kTrayOpenId, *label);
//   auto opted_out = kivo::app::read_telemetry_opt_out();        // none: unknown
//
// apply_tray_label runs on any thread but the main thread and waits for the main thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-base/error.h"
#include "platform/shell.h"

namespace kivo::app {

inline constexpr std::string_view kTrayLabelError = "Tray labels must be 1 to 80 printable characters";
inline constexpr std::size_t kMaxTrayLabelLength = 80;
inline constexpr std::string_view kTelemetryOptOutValue = "TelemetryOptOut";

// The label trimmed of white space: 1 to 80 characters, no control character (U+0000 to U+001F,
// U+007F to U+009F); otherwise the one error text.
std::expected<std::string, std::string> validate_tray_label(std::string_view label);

// Puts `label` on the tray menu item `id`; the tray's error when there is no tray or no such item.
base::Result<void> apply_tray_label(platform::shell::App& app, std::string_view id, std::string label);

// TelemetryOptOut as a 32-bit number (a dword, or a qword below 2^32): true when not 0; none for
// a missing store or value or any other kind.
std::optional<bool> read_telemetry_opt_out(const std::optional<std::filesystem::path>& registry_file);
std::optional<bool> read_telemetry_opt_out();

}  // namespace kivo::app
