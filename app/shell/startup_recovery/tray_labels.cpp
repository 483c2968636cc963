/*
 * Checks and applies the text of tray menu items, and separately reads an opt-out flag from the
 * registry file. A label should pass through validate_tray_label first, because apply_tray_label
 * hands its text to the tray unchecked.
 */
#include "app/shell/startup_recovery/tray_labels.h"

#include <cstdint>

#include "kivo-base/unicode.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/tray.h"

namespace kivo::app {
namespace {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // In UTF-8 a byte below 0x80 is always a whole character, so this test cannot hit part of a
    // longer one.
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> validate_tray_label(std::string_view label) {
  const std::string_view trimmed = base::unicode::trim_white_space(label);
  // Scalars are counted, not bytes: 80 two-byte letters take 160 bytes and still pass. Trimming
  // first makes a blank label count as 0.
  const std::size_t length = base::unicode::scalar_count(trimmed);
  if (length == 0 || length > kMaxTrayLabelLength || has_control_character(trimmed)) {
    return std::unexpected(std::string(kTrayLabelError));
  }
  return std::string(trimmed);
}

base::Result<void> apply_tray_label(platform::shell::App& app, std::string_view id, std::string label) {
  auto* tray = app.try_state<platform::tray::Tray>();
  if (tray == nullptr) return base::fail("the tray icon is unavailable");
  return tray->set_label(id, std::move(label));
}

std::optional<bool> read_telemetry_opt_out(const std::optional<std::filesystem::path>& registry_file) {
  if (!registry_file) return std::nullopt;
  const auto values = platform::read_registry(*registry_file);
  const auto found = values.find(std::string(kTelemetryOptOutValue));
  if (found == values.end()) return std::nullopt;
  if (const auto* dword = std::get_if<std::uint32_t>(&found->second.data)) return *dword != 0;
  // A larger number gives no answer instead of being cut down: 2^32 reduced to 32 bits would read
  // as 0, that is, not opted out.
  if (const auto* qword = std::get_if<std::uint64_t>(&found->second.data); qword && *qword < (1ULL << 32)) {
    return *qword != 0;
  }
  return std::nullopt;
}

std::optional<bool> read_telemetry_opt_out() {
  return read_telemetry_opt_out(platform::app_registry_path(platform::Paths::from_process()));
}

}  // namespace kivo::app
