/*
 * Turns the audio host's device list into the catalogue's cached inputs, outputs and cable facts.
 * A discovery call first claims a turn, then a single pass lists both directions, reads endpoint
 * identities, ties them to devices by direction and name, builds the cable inventory from them and
 * classifies each device's transport. The steps depend on one another: stream formats must be
 * known before the inventory is built, and the inventory's endpoints feed the classification. The
 * catalogue is written only at the end, after the last step that can return an error.
 */
#include "app/devices/device_routes/audio_devices.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/devices/device_routes/endpoint_transport.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/log.h"
#include "platform/audio_endpoints.h"

namespace kivo::app {
namespace {

namespace pa = platform::audio;

auto log() { return base::logger("app.devices"); }

constexpr std::string_view kInputEnumerationFailed =
    "[AUDIO_INPUT_ENUMERATION_FAILED][AUDIO_ROUTE_ROLE=input] Kivo couldn't read the microphones available from "
    "your system. Refresh devices and try again.";
constexpr std::string_view kOutputEnumerationFailed =
    "[AUDIO_OUTPUT_ENUMERATION_FAILED][AUDIO_ROUTE_ROLE=monitor] Kivo couldn't read the speakers and headphones "
    "available from your system. Refresh devices and try again.";
constexpr std::string_view kNoInputDevices =
    "[AUDIO_NO_INPUT_DEVICES][AUDIO_ROUTE_ROLE=input] Kivo couldn't find a microphone. Connect or enable one in "
    "your system audio settings, then refresh devices.";
constexpr std::string_view kNoOutputDevices =
    "[AUDIO_NO_OUTPUT_DEVICES][AUDIO_ROUTE_ROLE=monitor] Kivo couldn't find speakers or headphones. Connect or "
    "enable one in your system audio settings, then refresh devices.";

// One direction's list in the layer's order, or none when the listing failed as a whole.
std::optional<std::vector<AudioDeviceInfo>> list_direction(const std::vector<pa::AudioDevice>& devices,
                                                           const std::optional<pa::AudioDevice>& default_device,
                                                           pa::Direction direction) {
  // Stays empty when there is no default device or its name can't be read; then no device in the
  // list is marked as default.
  std::optional<std::string> default_name;
  if (default_device) {
    if (auto name = default_device->name()) default_name = std::move(*name);
  }
  std::vector<AudioDeviceInfo> listed;
  std::size_t skipped = 0;
  for (const pa::AudioDevice& device : devices) {
    if (device.direction() != direction) continue;
    auto name = device.name();
    if (!name) {
      ++skipped;
      continue;
    }
    AudioDeviceInfo info;
    info.name = std::move(*name);
    // A device that reports no default config is still listed, with its rate and channels left
    // unset. Later that keeps it from giving its identity a stream format.
    auto config = direction == pa::Direction::kCapture ? device.default_input_config() : device.default_output_config();
    if (config) {
      info.sample_rate = config->sample_rate;
      info.channels = config->channels;
    }
    // The default is matched by name, so two devices sharing the default's name are both marked.
    info.is_default = default_name && *default_name == info.name;
    listed.push_back(std::move(info));
  }
  // Tells a failed listing from an empty one. Two capture devices with one unreadable name give a
  // list of one; two unreadable names give none, which the caller reports as an enumeration
  // failure. With no device of this direction the result is an empty list, reported as no devices.
  if (listed.empty() && skipped > 0) return std::nullopt;
  return listed;
}

bool has_identity(const std::vector<EndpointIdentity>& identities, bool capture, const std::string& name) {
  for (const EndpointIdentity& identity : identities) {
    if (identity.is_capture == capture && identity.name == name) return true;
  }
  return false;
}

// Adds one substitute per direction and name. Because the check runs against the same vector that
// is being filled, two microphones both called "USB Mic" yield a single "fallback:capture:USB
// Mic". The "fallback:" prefix is what assign_stable_ids looks for to keep such ids off the
// devices.
void add_fallback_identities(std::vector<EndpointIdentity>& identities, const std::vector<AudioDeviceInfo>& devices,
                             bool capture) {
  for (const AudioDeviceInfo& device : devices) {
    if (has_identity(identities, capture, device.name)) continue;
    identities.push_back({.id = std::string(capture ? "fallback:capture:" : "fallback:render:") + device.name,
                          .name = device.name,
                          .is_capture = capture,
                          .is_active = true,
                          .has_stream_format = device.sample_rate.has_value()});
  }
}

// A device gets the id of the one non-fallback identity of its direction and name; none or several
// (any state) leave it without.
void assign_stable_ids(std::vector<AudioDeviceInfo>& devices, const std::vector<EndpointIdentity>& identities,
                       bool capture) {
  for (AudioDeviceInfo& device : devices) {
    if (device.stable_id) continue;
    // Points into `identities`, so that vector must not change before the id is copied below.
    const EndpointIdentity* match = nullptr;
    std::size_t matches = 0;
    for (const EndpointIdentity& identity : identities) {
      if (identity.is_capture != capture || identity.name != device.name) continue;
      if (identity.id.starts_with("fallback:")) continue;
      ++matches;
      match = &identity;
    }
    // With two sinks both named "Speakers" the count reaches 2 and neither device gets an id,
    // since the name can't tell which is which.
    if (matches == 1) device.stable_id = match->id;
  }
}

// The discovery lock: `held` under `mutex`, waiters woken through `changed`.
class DiscoveryTurn {
 public:
  // Takes over a turn the caller has already claimed: `held` must be true before construction, and
  // the constructor neither waits nor sets it. The destructor gives the turn back on every way out
  // of the scope. Copying is ruled out because a second destructor would clear a turn that someone
  // else may have claimed by then.
  explicit DiscoveryTurn(DeviceDiscoveryLock& lock) : lock_(lock) {}
  DiscoveryTurn(const DiscoveryTurn&) = delete;
  DiscoveryTurn& operator=(const DiscoveryTurn&) = delete;
  ~DiscoveryTurn() {
    {
      // The flag is cleared under the mutex so that a waiter can't miss the change between testing
      // `held` and going to sleep. The guard ends before the notification, so a woken waiter
      // doesn't run straight into a locked mutex.
      std::lock_guard guard(lock_.mutex);
      lock_.held = false;
    }
    lock_.changed.notify_all();
  }

 private:
  DeviceDiscoveryLock& lock_;
};

}  // namespace

std::expected<std::vector<EndpointIdentity>, std::string> listed_endpoint_identities(pa::AudioHost& host) {
  auto endpoints = host.endpoints();
  if (!endpoints) return std::unexpected(endpoints.error().text());
  std::vector<EndpointIdentity> identities;
  for (pa::EndpointProperties& endpoint : *endpoints) {
    // Devices are matched to identities by name, so an endpoint without one could not be tied to a
    // device. Only that endpoint is dropped; the pass goes on.
    if (endpoint.friendly_name.empty()) {
      log()->info("Skipping unreadable audio endpoint {}: friendly-name property was empty", endpoint.id);
      continue;
    }
    const bool capture = endpoint.direction == pa::Direction::kCapture;
    identities.push_back({.id = std::move(endpoint.id),
                          .name = std::move(endpoint.friendly_name),
                          .is_capture = capture,
                          .is_active = endpoint.is_active,
                          .has_stream_format = false,
                          .manufacturer = std::move(endpoint.manufacturer),
                          .driver_provider = std::move(endpoint.driver_provider),
                          .service = std::move(endpoint.service),
                          .adapter_instance_path = std::move(endpoint.adapter_instance_path)});
  }
  return identities;
}

bool is_own_cable_source_name(std::string_view name) {
  constexpr std::string_view kMonitorPrefix = "Monitor of ";
  if (name == kKivoCableSourceName) return true;
  // The rest after the prefix must equal the sink's name exactly: "Monitor of Kivo Daze Virtual
  // Cable" matches, while the same text with " 2" appended does not.
  return name.starts_with(kMonitorPrefix) && name.substr(kMonitorPrefix.size()) == kKivoCableSinkName;
}

std::string own_cable_input_refusal(std::string_view name) {
  return fmt::format(
      "[AUDIO_DEVICE_OWN_CABLE] {} carries Kivo Daze's own voice output, so it can't be your microphone: Kivo Daze "
      "would record itself. Choose your microphone instead.",
      name);
}

std::expected<void, std::string> enumerate_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                         AudioRouting& routing,
                                                         const EndpointIdentitySource& identities) {
  const base::Clock& clock = devices.clock();
  const auto started = clock.now_monotonic();
  // The local shared pointer keeps the host alive for the whole pass, even if the routing's
  // pointer is replaced meanwhile.
  const std::shared_ptr<pa::AudioHost> host = *hold(routing.audio_host);
  if (!host) return std::unexpected(std::string(kInputEnumerationFailed));

  auto listed = host->devices();
  if (!listed) return std::unexpected(std::string(kInputEnumerationFailed));
  // Inputs are examined first, so when both directions fail the input text is the one returned.
  // Both enumeration failures are also checked before either empty list.
  auto inputs = list_direction(*listed, host->default_input_device(), pa::Direction::kCapture);
  if (!inputs) return std::unexpected(std::string(kInputEnumerationFailed));
  auto outputs = list_direction(*listed, host->default_output_device(), pa::Direction::kRender);
  if (!outputs) return std::unexpected(std::string(kOutputEnumerationFailed));
  if (inputs->empty()) return std::unexpected(std::string(kNoInputDevices));
  if (outputs->empty()) return std::unexpected(std::string(kNoOutputDevices));

  // A failed identity pass leaves one substitute identity per listed device: no stable ids, and
  // classification by name alone.
  std::vector<EndpointIdentity> known;
  // An empty identity source is treated like one that failed, so both end in the fallback branch.
  auto read = identities ? identities(*host)
                         : std::expected<std::vector<EndpointIdentity>, std::string>(
                               std::unexpected(std::string("no identity source")));
  if (read) {
    known = std::move(*read);
  } else {
    log()->warn("Audio endpoint identity enumeration failed: {}", read.error());
    add_fallback_identities(known, *inputs, true);
    add_fallback_identities(known, *outputs, false);
  }
  assign_stable_ids(*inputs, known, true);
  assign_stable_ids(*outputs, known, false);
  // An endpoint's format is available when a listed device of its direction and name reports one.
  for (EndpointIdentity& identity : known) {
    const std::vector<AudioDeviceInfo>& listed = identity.is_capture ? *inputs : *outputs;
    // Overwrites whatever the identity source or the fallback set. Both rate and channels are
    // required, and one matching device among several of the same name is enough.
    identity.has_stream_format = std::any_of(listed.begin(), listed.end(), [&](const AudioDeviceInfo& device) {
      return device.name == identity.name && device.sample_rate && device.channels;
    });
  }

  SavedCableChoice saved;
  {
    // The settings are held only while the four fields are copied, not during the inventory work
    // that follows.
    const auto settings = hold(pipeline.voice_pipeline_settings);
    saved = {settings->virtual_cable_provider, settings->virtual_cable_output_id, settings->virtual_cable_input_id,
             settings->output_device};
  }
  VirtualCableInventory inventory = build_virtual_cable_inventory(known, saved);
  std::set<std::string> cable_ids;
  // The flag is true for capture. It keeps a render and a capture endpoint of the same name apart,
  // which the name alone would not.
  std::set<std::pair<bool, std::string>> cable_names;
  for (const VirtualCableCandidate& candidate : inventory.candidates) {
    for (const CableEndpoint& e : candidate.capture_endpoints) {
      cable_ids.insert(e.id);
      cable_names.emplace(true, e.name);
    }
    for (const CableEndpoint& e : candidate.render_endpoints) {
      cable_ids.insert(e.id);
      cable_names.emplace(false, e.name);
    }
  }
  classify_endpoint_transport(*inputs, true, known, cable_ids, cable_names);
  classify_endpoint_transport(*outputs, false, known, cable_ids, cable_names);

  // The own cable's sources take part in the cable inventory above (its capture side is one of
  // them), but they are never offered as a microphone.
  std::erase_if(*inputs, [](const AudioDeviceInfo& device) { return is_own_cable_source_name(device.name); });
  // A second check is needed after the removal: a machine whose only sources belong to the own
  // cable passes the earlier one and ends here.
  if (inputs->empty()) return std::unexpected(std::string(kNoInputDevices));

  // Both values are taken before the inventory is moved into the catalogue, as the log line still
  // needs them. A new step that can fail belongs above this point, so that an error leaves the old
  // caches in place.
  const std::string cable_state = inventory.overall_status;
  const std::optional<std::string> cable_name = detected_cable_render_name(inventory);
  *hold(devices.input_devices) = std::move(*inputs);
  *hold(devices.output_devices) = std::move(*outputs);
  *hold(devices.detected_cable_name) = cable_name;
  *hold(devices.virtual_cable_inventory) = std::move(inventory);
  // Set after the caches are filled, because a lazy discovery that sees true returns at once and
  // its caller reads them.
  devices.audio_devices_discovered.store(true);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_monotonic() - started);
  log()->info("[device-cache] Refreshed in {}ms, cable state: {}, VB-Cable: {}", elapsed.count(), cable_state,
              cable_name.value_or("not found"));
  return {};
}

std::expected<void, std::string> discover_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                        AudioRouting& routing,
                                                        DiscoveryMode mode,
                                                        const EndpointIdentitySource& identities) {
  // Spares lazy callers the lock once the caches are filled.
  if (mode == DiscoveryMode::kLazy && devices.audio_devices_discovered.load()) return {};
  DeviceDiscoveryLock& lock = devices.audio_discovery_lock;
  const base::Clock& clock = devices.clock();
  {
    std::unique_lock guard(lock.mutex);
    const auto deadline = clock.now_monotonic() + std::chrono::seconds(1);
    // The wait gives up the mutex while it sleeps, so the running discovery can clear `held`. If
    // that happens after 400 ms this call goes on; if `held` is still set when the second is over,
    // it returns the busy text.
    if (!base::wait_until(clock, guard, lock.changed, deadline, {}, [&] { return !lock.held; })) {
      return std::unexpected(std::string(kDiscoveryBusyText));
    }
    // Claimed under the same guard that saw it clear, so two woken waiters can't both go on. The
    // mutex itself is free during the enumeration; only the flag marks the turn as taken.
    lock.held = true;
  }
  DiscoveryTurn turn(lock);
  // Tested again because a discovery may have finished during the wait. Of two lazy calls at
  // startup, the second then returns here without enumerating; a forced call goes on regardless.
  if (mode == DiscoveryMode::kLazy && devices.audio_devices_discovered.load()) return {};
  return enumerate_audio_devices(devices, pipeline, routing, identities);
}

}  // namespace kivo::app
