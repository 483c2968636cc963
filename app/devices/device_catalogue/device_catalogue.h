#pragma once
// The device catalogue: the application's one picture of the audio devices and virtual cables,
// as the last discovery left it, and the lock every discovery runs under.
//
//   auto devices = std::make_shared<kivo::app::DeviceCatalogue>(clock);   // the application builder, once
//   builder.manage(devices);
//   ...
//   if (auto found = discover_audio_devices(*devices, pipeline, routing, DiscoveryMode::kForced); !found) ...
//   std::vector<AudioDeviceInfo> outputs = *hold(devices->output_devices);
//
// Discovery (app/devices/device_routes/audio_devices.h) is the only writer: it replaces the caches
// and the cable facts together after a listing succeeds, so a failed listing leaves the previous
// picture. Everyone else reads copies under each member's lock; no code holds two of them.
//
// Threads: any; nothing here blocks but the member locks, each held for one copy.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/devices/device_catalogue/audio_device_info.h"
#include "app/devices/device_catalogue/virtual_cable.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// Held while one device enumeration runs (app/devices/device_routes/audio_devices.h); guards nothing else.
struct DeviceDiscoveryLock {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool held = false;  // under `mutex`
};

class DeviceCatalogue {
 public:
  // `clock` (which must outlive the catalogue) times discovery's wait for a running one.
  explicit DeviceCatalogue(const base::Clock& clock) : clock_(clock) {}
  DeviceCatalogue(const DeviceCatalogue&) = delete;
  DeviceCatalogue& operator=(const DeviceCatalogue&) = delete;

  const base::Clock& clock() const { return clock_; }

  DeviceDiscoveryLock audio_discovery_lock;
  std::atomic<bool> audio_devices_discovered{false};  // the device caches were filled once
  base::PoisonMutex<std::vector<AudioDeviceInfo>> input_devices;
  base::PoisonMutex<std::vector<AudioDeviceInfo>> output_devices;
  // The render name of our own cable when the inventory has it ready (detected_cable_render_name).
  base::PoisonMutex<std::optional<std::string>> detected_cable_name;
  base::PoisonMutex<VirtualCableInventory> virtual_cable_inventory;

 private:
  const base::Clock& clock_;
};

// A resolved monitor output choice.
struct MonitorDeviceSelection {
  std::optional<std::string> name;
  std::optional<std::string> id;  // a stable endpoint id
  bool enabled = false;

  friend bool operator==(const MonitorDeviceSelection&, const MonitorDeviceSelection&) = default;
};

// Resolves a requested monitor output (name and/or stable id; blank counts as absent) against the
// listed outputs: an id must match exactly, a name must name exactly one output. Fails only when
// `enabled`, with the MONITOR_DEVICE_REQUIRED, _NOT_FOUND or _AMBIGUOUS texts.
std::expected<MonitorDeviceSelection, std::string> resolve_monitor_device_selection(
    const std::optional<std::string>& name, const std::optional<std::string>& id, bool enabled,
    const std::vector<AudioDeviceInfo>& outputs);

}  // namespace kivo::app
