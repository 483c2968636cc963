#include "app/base/config/dsp_calibration_store.h"

#include <mutex>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"

namespace kivo::app {
namespace {

// The one frame of every calibration change. The document is declared after the lock, so it is
// dropped before the lock is released.
template <class Change>
base::Result<void> change_calibrations(const platform::Paths& paths, Change&& change) {
  const std::filesystem::path path = config_path(paths);
  std::lock_guard lock(config_file_lock());
  AppConfig config = AppConfig::load_from(path);
  std::forward<Change>(change)(config.voice.dsp_calibration);
  return config.save_to(path);
}

void merge(DspCalibration& into, DspCalibration params) {
  for (auto& [name, value] : params) into.insert_or_assign(name, value);
}

}  // namespace

base::Result<void> store_dsp_calibration_by_id(const platform::Paths& paths, const std::string& preset_id,
                                               DspCalibration params) {
  std::string key = preset_id + std::string(kGraphCalibrationSuffix);
  return change_calibrations(paths, [&](DspCalibrations& calibrations) {
    merge(calibrations[std::move(key)], std::move(params));
  });
}

base::Result<void> store_dsp_calibration_by_preset_name(const platform::Paths& paths, std::string preset_id,
                                                        const std::string& preset_name, DspCalibration params) {
  return change_calibrations(paths, [&](DspCalibrations& calibrations) {
    auto entry = calibrations.find(preset_id);
    if (entry == calibrations.end()) {
      const auto older = calibrations.find(preset_name);
      DspCalibration seed = older == calibrations.end() ? DspCalibration{} : older->second;
      entry = calibrations.emplace(std::move(preset_id), std::move(seed)).first;
    }
    merge(entry->second, std::move(params));
  });
}

base::Result<void> reset_dsp_calibration_in_settings(const platform::Paths& paths, std::string storage_key) {
  return change_calibrations(paths, [&](DspCalibrations& calibrations) {
    calibrations.insert_or_assign(std::move(storage_key), DspCalibration{});
  });
}

}  // namespace kivo::app
