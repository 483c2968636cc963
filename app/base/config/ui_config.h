#pragma once
// The `ui` section of config.json: values the front end stores (theme, window size, prompts,
// counters) and the window, tray and start-up behaviour.
//
// `ui` is read strictly (an object, or an array of at most ten values in member order; wrong
// types fail the document). `window_behavior` and its records are read leniently: any JSON value
// is accepted, a malformed member takes its default and a malformed record (a wrong kind of
// value, too many array elements, a bad `startup_prompt.version`) takes its defaults whole; a
// repeated key inside these records reaches them as null, which gives the defaults as well.
//
// Plain value; a copy is deep. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kivo-base/json.h"

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

enum class StartupMode : std::uint8_t { Tray, Window, Off };
enum class CloseAction : std::uint8_t { Quit, Tray };
enum class MinimizeAction : std::uint8_t { Taskbar, Tray };
enum class StartupPromptOutcome : std::uint8_t { Saved, Dismissed };

struct StartupPromptState {
  std::uint32_t version = 0;  // of the prompt that `outcome` answers
  std::optional<StartupPromptOutcome> outcome;
  std::optional<std::int64_t> eligible_since_unix;  // seconds since the Unix epoch

  friend bool operator==(const StartupPromptState&, const StartupPromptState&) = default;
};

struct TrayLabels {
  std::string open;
  std::string settings;
  std::string quit;

  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

struct WindowBehaviorConfig {
  std::optional<StartupMode> startup_mode;
  CloseAction close_action = CloseAction::Quit;
  MinimizeAction minimize_action = MinimizeAction::Taskbar;
  StartupPromptState startup_prompt;
  std::optional<TrayLabels> tray_labels;  // none: the built-in texts

  // Never fails.
  static WindowBehaviorConfig read_lenient(const base::json::Value& value);

  friend bool operator==(const WindowBehaviorConfig&, const WindowBehaviorConfig&) = default;
};

struct UiConfig {
  std::string theme = "cyber";
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  bool show_splash = true;
  bool lab_panel_open = false;
  std::int64_t soft_prompt_last_shown = 0;  // the front end's unit
  std::uint32_t soft_prompt_count = 0;
  std::uint32_t total_voice_switches = 0;
  bool pitch_tip_dismissed = false;
  WindowBehaviorConfig window_behavior;

  static std::expected<UiConfig, std::string> deserialize(const base::json::Value& value);
  // All ten keys; `window_behavior` with its five keys, records as objects, none as null.
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const UiConfig&, const UiConfig&) = default;
};

}  // namespace kivo::app
