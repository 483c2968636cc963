#pragma once
// The device catalogue the application's tests share: one per process, on the process's clock, as
// the application builder makes it.

#include <memory>

#include "app/devices/device_catalogue/device_catalogue.h"
#include "kivo-base/clock.h"

namespace kivo::app::testing {

// The process's device catalogue, made on the first call with `clock` (every call of a process
// names the same clock, which outlives the catalogue).
inline std::shared_ptr<DeviceCatalogue> process_devices(const base::Clock& clock) {
  static const std::shared_ptr<DeviceCatalogue> devices = std::make_shared<DeviceCatalogue>(clock);
  return devices;
}

}  // namespace kivo::app::testing
