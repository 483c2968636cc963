#pragma once
// The device catalogue the application's tests share: one per process, beside the process's one
// AppState, as the application builder makes it.

#include <memory>

#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/state/app_state/app_state.h"

namespace kivo::app::testing {

// The process's device catalogue, made on the first call with `state`'s clock (a process makes
// one AppState, so every call names the same one).
inline std::shared_ptr<DeviceCatalogue> process_devices(const AppState& state) {
  static const std::shared_ptr<DeviceCatalogue> devices = std::make_shared<DeviceCatalogue>(*state.clock);
  return devices;
}

}  // namespace kivo::app::testing
