#pragma once
// What the sound server tells about its sinks and sources beyond the device layer's names, and the
// server's own modules.
//
//   auto endpoints = host.endpoints();       // every sink and source with its properties
//   auto server = make_pulse_sound_server();
//   auto index = server->load_module("module-null-sink", "sink_name=x");
//
// An endpoint's id is its sink or source name, its friendly name the description. It is active
// unless its active port is reported unavailable. Manufacturer, driver provider and service are
// the properties `device.vendor.name`, `device.api` and the name of the module that owns it. The
// adapter instance path names the hardware (or software) device behind the endpoint in one form
// for every endpoint of that device:
//   device.bus "usb"         "USB\" + device.bus_path
//   device.bus "pci"         "PCI\" + device.bus_path
//   device.bus "bluetooth"   "BTHHFENUM\<address>" for a headset or hands-free profile, else
//                            "BTHENUM\<address>" (the address from device.string)
//   another bus              the bus in upper case, "\" and device.bus_path
//   no bus                   "ROOT\<owning module>\<sink or source name>"
// A monitor source takes the path of its sink, a remap (or other filter) source the path of its
// master: `device.master_device` where the server sets it (PulseAudio), else the `master=` of the
// module that made the source (PipeWire's PulseAudio service sets no such property).
//
// Every call opens its own connection and blocks until the server answered; any thread but a
// device callback.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_interface.h"

namespace kivo::platform::audio {

struct LoadedModule {
  std::uint32_t index = 0;
  std::string name;      // "module-null-sink"
  std::string argument;  // as loaded; empty when none

  friend bool operator==(const LoadedModule&, const LoadedModule&) = default;
};

// The module control of one sound server.
class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // The server's name as it reports it: "pulseaudio", or "PulseAudio (on PipeWire x.y.z)".
  virtual DeviceResult<std::string> server_name() = 0;
  virtual DeviceResult<std::vector<LoadedModule>> modules() = 0;
  // The new module's index; a module the server refuses fails with the server's text.
  virtual DeviceResult<std::uint32_t> load_module(const std::string& name, const std::string& argument) = 0;
  virtual DeviceResult<void> unload_module(std::uint32_t index) = 0;
  // The server's default source by name; empty when it has none.
  virtual DeviceResult<std::string> default_source() = 0;
  virtual DeviceResult<void> set_default_source(const std::string& name) = 0;
  // The folder the running server reads its user's configuration from, as its own process
  // resolves it: PulseAudio's `PULSE_CONFIG_PATH`, else `$XDG_CONFIG_HOME/pulse`, else
  // `$HOME/.config/pulse`; PipeWire's `PIPEWIRE_CONFIG_DIR`, else `$XDG_CONFIG_HOME/pipewire`,
  // else `$HOME/.config/pipewire`, each from the server's environment. Absent when the server's
  // process cannot be read (another machine or another user).
  virtual std::optional<std::filesystem::path> user_config_folder() = 0;
};

// True for a server name of PipeWire's PulseAudio service.
bool is_pipewire_server(std::string_view server_name);

// The user configuration folder a server process with `environment` (NAME=value entries, as
// /proc/<pid>/environ holds them) reads; `home` stands in for a missing HOME.
std::filesystem::path server_user_config_folder(bool pipewire, const std::vector<std::string>& environment,
                                                const std::filesystem::path& home);

// `server` as make_pulse_audio_host takes it.
std::unique_ptr<SoundServer> make_pulse_sound_server(std::string server = {});

}  // namespace kivo::platform::audio
