#pragma once
// The key-parameter calibrations of effect presets: the values a user set on the running voice,
// kept in the settings file under the preset's id ("{id}#graph" for a graph running as a graph) or,
// from older builds, under its name; applied whenever the preset is made the live voice.
//
//   auto saved = save_dsp_calibration_by_id(state, paths, "warm-room", {{"eq.gain_db", -2.0}}, "17");
//   auto reset = reset_dsp_calibration(live, paths, events, "warm-room", "17");
//
// A save by id or a reset that carries an activation id is refused once the live chain was
// replaced since the window read its controls, and both are refused when the preset is not the
// live voice. The checks come before anything is stored; a reset builds its chain before it
// removes the calibration. Threads: command threads; never the audio thread.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {

struct LiveVoice;

// Parameter key ("{instance}.{param}") to value, as the window sends it.
struct CalibrationParams {
  std::map<std::string, double> values;
  // An object whose members are all numbers.
  static std::expected<CalibrationParams, std::string> deserialize(const base::json::Value& value);
};

std::expected<std::string, std::string> save_dsp_calibration_by_id(LiveVoice& live, const platform::Paths& paths,
                                                                   std::string_view preset_id,
                                                                   const CalibrationParams& params,
                                                                   const std::optional<std::string>& activation_id);
std::expected<void, std::string> reset_dsp_calibration(LiveVoice& live, const platform::Paths& paths,
                                                       const EventSink& events, std::string_view preset_id,
                                                       std::string_view activation_id);
std::expected<base::json::Value, std::string> load_dsp_calibration_by_id(const platform::Paths& paths,
                                                                         std::string_view preset_id);
std::expected<std::string, std::string> save_dsp_calibration(const platform::Paths& paths,
                                                             std::string_view preset_name,
                                                             const CalibrationParams& params);
base::json::Value load_dsp_calibration(const platform::Paths& paths, std::string_view preset_name);

}  // namespace kivo::app
