/*
 * Turns a state snapshot and a catalogue into JSON values by writing each with its own to_json,
 * parsing that text back and adjusting the result. The state path falls back to an empty object
 * when the text does not parse, so it reports no error itself; the catalogue path does.
 */
#include "app/control/control_server/transport/control_payloads.h"

#include <cmath>

#include "app/control/control_server/transport/control_messages.h"

namespace kivo::app {

using base::json::Value;

Value control_state_value(const ControlStateSnapshot& snapshot) {
  // The window's form carries every member; read back, its objects hold their keys sorted.
  auto value = base::json::parse(snapshot.to_json());
  if (!value || !value->is_object()) return Value::object();
  (*value)["formantShift"] =
      std::isfinite(snapshot.formant_shift) ? Value(static_cast<double>(snapshot.formant_shift)) : Value();
  return *std::move(value);
}

std::expected<Value, std::string_view> state_result_value(const std::expected<ControlStateSnapshot, std::string>& built) {
  // The build's own error text stops here; the client gets the code alone.
  if (!built) return std::unexpected(control_codes::kStateUnavailable);
  return control_state_value(*built);
}

std::expected<std::vector<Value>, std::string> build_catalog_entries(const ControlCatalog& catalog,
                                                                     bool include_situations) {
  const std::size_t total =
      catalog.voices.size() + catalog.sounds.size() + (include_situations ? catalog.situations.size() : 0);
  // Counted on the source lists before the text round trip: 10,000 entries pass, 10,001 fail.
  if (total > kMaxCatalogEntries) return std::unexpected(std::string(kCatalogTooLargeText));
  auto whole = base::json::parse(catalog.to_json());
  if (!whole || !whole->is_object()) return std::unexpected(std::string("The catalog could not be written."));
  std::vector<Value> entries;
  entries.reserve(total);
  const auto append = [&](const char* member, const char* type) {
    // Items are moved out of the parsed copy, so each member can be appended only once.
    for (Value& item : (*whole)[member]) entries.push_back(Value{{"type", type}, {"value", std::move(item)}});
  };
  append("voices", "voice");
  append("sounds", "sound");
  if (include_situations) append("situations", "situation");
  return entries;
}

}  // namespace kivo::app
