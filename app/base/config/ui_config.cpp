/*
 * Reads and writes the `ui` section through one table of entries, each pairing a key with its
 * reader, default and writer. Plain members go through the shared section helpers, while
 * `window_behavior` has an entry of its own whose reader cannot fail, so damage inside it costs
 * only the affected values and not the document. Lenient reading first reduces an object or array
 * to a fixed row of member pointers, then interprets each pointer alone. Enum values travel as
 * names, found by their position in the name arrays, for reading and writing alike.
 */
#include "app/base/config/ui_config.h"

#include <array>
#include <limits>
#include <string_view>

#include "app/base/config/config_section.h"

namespace kivo::app {
namespace {

using base::json::TextWriter;
using base::json::Value;
using config_detail::Entry;
using config_detail::member;

// Each name stands at the index equal to its enumerator's value, since both directions cast
// between index and enum. Reordering an array or its enum alone would silently change what stored
// files mean: index 1 here is "window" and StartupMode::Window.
constexpr std::array<std::string_view, 3> kStartupModes{"tray", "window", "off"};
constexpr std::array<std::string_view, 2> kCloseActions{"quit", "tray"};
constexpr std::array<std::string_view, 2> kMinimizeActions{"taskbar", "tray"};
constexpr std::array<std::string_view, 2> kOutcomes{"saved", "dismissed"};

// A value name as a string, or an object whose one key is the name and whose value is null.
template <class E, std::size_t N>
std::optional<E> enumeration(const Value& value, const std::array<std::string_view, N>& names) {
  // Points into `value`, so no text is copied. It stays null for any other shape, such as {"tray":
  // 1} or an object with two keys, and the result is then none.
  const Value::string_t* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const Value::string_t&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  }
  if (name == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    // The comparison is exact, including case: "window" gives index 1, but "Window" matches
    // nothing and gives none.
    if (names[i] == *name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The members of a lenient record by key (object) or position (array); none when the value is
// neither or the array is longer than the record.
std::optional<std::array<const Value*, 5>> lenient_members(const Value& value,
                                                           std::span<const std::string_view> keys) {
  // Five slots fit the longest key list passed here. A shorter list leaves the tail null, and
  // callers treat null as an absent member. A list of more than five keys would write past the
  // end.
  std::array<const Value*, 5> members{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto found = value.find(std::string(keys[i]));
      if (found != value.end()) members[i] = &*found;
    }
    return members;
  }
  // A short array is accepted and leaves the later members absent: two values for a five-key
  // record fill slots 0 and 1. The pointers refer into `value` and must not outlive it.
  if (value.is_array() && value.size() <= keys.size()) {
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
    return members;
  }
  return std::nullopt;
}

// The members differ in how far a bad value reaches: a bad version discards the whole record,
// whereas a bad outcome or time only leaves that one member unset.
StartupPromptState read_startup_prompt(const Value& value) {
  static constexpr std::array<std::string_view, 3> kKeys{"version", "outcome", "eligible_since_unix"};
  const auto members = lenient_members(value, kKeys);
  if (!members) return {};
  StartupPromptState prompt;
  if (const Value* version = (*members)[0]) {
    // The reader keeps non-negative integers unsigned; negative ones and fractions are refused here.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return {};
    }
    // The range check above keeps this narrowing exact; 4294967296 would otherwise wrap to 0 and
    // pass for the default version.
    prompt.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  }
  if (const Value* outcome = (*members)[1]) prompt.outcome = enumeration<StartupPromptOutcome>(*outcome, kOutcomes);
  if (const Value* since = (*members)[2]) {
    if (since->is_number_unsigned()) {
      // Unsigned values need this bound because the target is signed: 9223372036854775807 is kept,
      // one more leaves the member unset. Negative integers take the branch below and are stored
      // as they are.
      if (since->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        prompt.eligible_since_unix = since->get<std::int64_t>();
      }
    } else if (since->is_number_integer()) {
      prompt.eligible_since_unix = since->get<std::int64_t>();
    }
  }
  return prompt;
}

// The labels are all or nothing: one missing or non-string text gives none, so a mix of stored and
// built-in texts cannot arise. Extra keys in an object are ignored, but an array must have exactly
// three values.
std::optional<TrayLabels> read_tray_labels(const Value& value) {
  static constexpr std::array<std::string_view, 3> kKeys{"open", "settings", "quit"};
  std::array<const Value*, 3> texts{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto found = value.find(std::string(kKeys[i]));
      if (found == value.end()) return std::nullopt;
      texts[i] = &*found;
    }
  } else if (value.is_array() && value.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) texts[i] = &value[i];
  } else {
    return std::nullopt;
  }
  // Every slot is filled by now, so the pointers can be followed without a null check, and the
  // conversions below meet only strings.
  for (const Value* text : texts) {
    if (!text->is_string()) return std::nullopt;
  }
  return TrayLabels{texts[0]->get<std::string>(), texts[1]->get<std::string>(), texts[2]->get<std::string>()};
}

void write_name(TextWriter& out, std::string_view name) { out.string(name); }

// Writes the object form whatever form was read, so an array or a name given as {"tray": null} is
// normalised on the next save. Enum values index the name arrays unchecked and must therefore be
// declared enumerators.
void write_window_behavior(const WindowBehaviorConfig& behavior, TextWriter& out) {
  out.begin_object();
  out.key("startup_mode");
  if (behavior.startup_mode) {
    write_name(out, kStartupModes[static_cast<std::size_t>(*behavior.startup_mode)]);
  } else {
    out.null();
  }
  out.key("close_action");
  write_name(out, kCloseActions[static_cast<std::size_t>(behavior.close_action)]);
  out.key("minimize_action");
  write_name(out, kMinimizeActions[static_cast<std::size_t>(behavior.minimize_action)]);
  out.key("startup_prompt");
  out.begin_object();
  out.key("version");
  out.unsigned_integer(behavior.startup_prompt.version);
  out.key("outcome");
  if (behavior.startup_prompt.outcome) {
    write_name(out, kOutcomes[static_cast<std::size_t>(*behavior.startup_prompt.outcome)]);
  } else {
    out.null();
  }
  out.key("eligible_since_unix");
  if (behavior.startup_prompt.eligible_since_unix) {
    out.signed_integer(*behavior.startup_prompt.eligible_since_unix);
  } else {
    out.null();
  }
  out.end_object();
  out.key("tray_labels");
  if (behavior.tray_labels) {
    out.begin_object();
    out.key("open");
    out.string(behavior.tray_labels->open);
    out.key("settings");
    out.string(behavior.tray_labels->settings);
    out.key("quit");
    out.string(behavior.tray_labels->quit);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

// Built by hand because the value needs the lenient reader. That reader always reports success,
// and the reset function restores the same defaults that a malformed record yields.
Entry<UiConfig> window_behavior_entry() {
  return Entry<UiConfig>{
      base::json::Field<UiConfig>{
          "window_behavior", {},
          [](const Value& value, UiConfig& ui) -> std::expected<void, std::string> {
            ui.window_behavior = WindowBehaviorConfig::read_lenient(value);
            return {};
          },
          [](UiConfig& ui) { ui.window_behavior = {}; },
          {}},
      [](const UiConfig& ui, TextWriter& out) {
        out.key("window_behavior");
        write_window_behavior(ui.window_behavior, out);
      }};
}

// The table is built once, on the first call, and shared by reading and writing, so a member added
// here takes part in both. The entries keep the member order on which the array form of `ui`
// depends.
const config_detail::Section<UiConfig>& ui_section() {
  const UiConfig defaults;
  static const config_detail::Section<UiConfig> section{
      "UiConfig",
      {
          member("theme", &UiConfig::theme, defaults.theme),
          member("window_width", &UiConfig::window_width, defaults.window_width),
          member("window_height", &UiConfig::window_height, defaults.window_height),
          member("show_splash", &UiConfig::show_splash, defaults.show_splash),
          member("lab_panel_open", &UiConfig::lab_panel_open, defaults.lab_panel_open),
          member("soft_prompt_last_shown", &UiConfig::soft_prompt_last_shown, defaults.soft_prompt_last_shown),
          member("soft_prompt_count", &UiConfig::soft_prompt_count, defaults.soft_prompt_count),
          member("total_voice_switches", &UiConfig::total_voice_switches, defaults.total_voice_switches),
          member("pitch_tip_dismissed", &UiConfig::pitch_tip_dismissed, defaults.pitch_tip_dismissed),
          window_behavior_entry(),
      }};
  return section;
}

}  // namespace

WindowBehaviorConfig WindowBehaviorConfig::read_lenient(const Value& value) {
  static constexpr std::array<std::string_view, 5> kKeys{"startup_mode", "close_action", "minimize_action",
                                                         "startup_prompt", "tray_labels"};
  const auto members = lenient_members(value, kKeys);
  // Anything that is not a usable record, null included, ends here with all defaults.
  if (!members) return {};
  WindowBehaviorConfig behavior;
  // An unknown mode becomes none rather than a particular mode. None is written as null, which
  // reads back as none.
  if (const Value* mode = (*members)[0]) behavior.startup_mode = enumeration<StartupMode>(*mode, kStartupModes);
  if (const Value* close = (*members)[1]) {
    // An unknown name falls back to the same value that an absent key leaves in place.
    behavior.close_action = enumeration<CloseAction>(*close, kCloseActions).value_or(CloseAction::Quit);
  }
  if (const Value* minimize = (*members)[2]) {
    behavior.minimize_action =
        enumeration<MinimizeAction>(*minimize, kMinimizeActions).value_or(MinimizeAction::Taskbar);
  }
  if (const Value* prompt = (*members)[3]) behavior.startup_prompt = read_startup_prompt(*prompt);
  if (const Value* labels = (*members)[4]) behavior.tray_labels = read_tray_labels(*labels);
  return behavior;
}

std::expected<UiConfig, std::string> UiConfig::deserialize(const Value& value) { return ui_section().read(value); }

void UiConfig::serialize(TextWriter& out) const { ui_section().write(*this, out); }

}  // namespace kivo::app
