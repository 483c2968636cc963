#pragma once
// Effect calibrations in config.json: the parameter values a user tuned for one preset, kept in
// `voice.dsp_calibration` under a storage key and surviving restarts.
//
//   auto stored = store_dsp_calibration_by_id(paths, "warm-room", {{"eq-1.gain_db", -2.5}});
//   if (!stored) reply(stored.error().text());   // the settings writer's text
//
// Storage keys: a graph preset's id followed by "#graph"; a version-1 preset's id as it stands;
// and, written by older builds only, a version-1 preset's name. A version-1 preset's calibration is
// its id entry when present, else its name entry: an id entry, even an empty one, hides the name
// entry. Ids and names share one object, so a version-1 preset whose id equals another preset's
// name meets that preset's entry as its own older one.
//
// Each operation is one load-change-save of config.json under config_file_lock: it resolves the
// path, takes the lock (no time limit), loads (never fails: no file or an unreadable one gives the
// defaults), changes the calibrations, saves the whole document atomically and releases the lock.
// Concurrent operations and other settings writes therefore never lose each other's changes. The
// only failures are AppConfig::save_to's, and after one the previous file stands. Nothing checks
// that the preset exists or what a parameter name means. Any thread that does not hold
// config_file_lock; blocks on the disk.

#include <map>
#include <string>
#include <string_view>

#include "app/base/config/voice_config.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

// Parameter name ("<effect_instance_id>.<param>", or "@macro.<macro id>" for a graph's macro) to value.
using DspCalibration = DspCalibrations::mapped_type;

inline constexpr std::string_view kGraphCalibrationSuffix = "#graph";

// Merges `params` into the entry "<preset_id>#graph" (created empty when absent): each given name
// takes its new value, names not given keep theirs. A name entry is never consulted.
base::Result<void> store_dsp_calibration_by_id(const platform::Paths& paths, const std::string& preset_id,
                                               DspCalibration params);

// Merges `params` into the entry `preset_id`. An absent id entry starts as a copy of the
// `preset_name` entry when there is one, else empty; the name entry itself is never changed.
base::Result<void> store_dsp_calibration_by_preset_name(const platform::Paths& paths, std::string preset_id,
                                                        const std::string& preset_name, DspCalibration params);

// Empties the entry `storage_key`, already complete ("#graph" appended for a graph preset),
// adding it when absent; the key stays in the file.
base::Result<void> reset_dsp_calibration_in_settings(const platform::Paths& paths, std::string storage_key);

}  // namespace kivo::app
