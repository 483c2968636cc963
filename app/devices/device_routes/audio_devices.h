#pragma once
// The application's picture of the audio devices: enumeration through the audio device layer into
// the device catalogue's caches, and the serialised discovery every listing and route change goes
// through.
//
//   if (auto found = discover_audio_devices(devices, pipeline, routing, DiscoveryMode::kForced); !found) return found.error();
//   std::vector<AudioDeviceInfo> inputs = *hold(devices.input_devices);
//
// The device layer decides what is listed (every source is an input, monitor sources included;
// every sink an output) and in which order; the endpoint identities only tie a listed name to a
// stable id. On this system an identity is a listed sink or source itself (its id the sink or
// source name, its name the description, always active), so disabled or absent endpoints never
// take part; the identity source is injectable for tests and for richer sources.
//
// Threads: any thread but the window's event loop and the asynchronous workers (it blocks on the
// sound server); one discovery runs at a time per catalogue, a second waits at most 1 s (on the
// catalogue's clock) and then fails with the busy text.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/devices/device_catalogue/endpoint_identity.h"
#include "kivo-base/audio_device.h"

namespace kivo::app {

struct PipelineSettings;
struct AudioRouting;

// Whether a capture endpoint's name is one of the program's own cable's sources ("Monitor of Kivo
// Daze Virtual Cable", "Kivo Daze Virtual Microphone"): they carry the program's own output, so
// recording from one feeds the voice back into itself. They are never listed as inputs and never
// accepted as the microphone.
bool is_own_cable_source_name(std::string_view name);

// The refusal of such a source as the microphone: "[AUDIO_DEVICE_OWN_CABLE] <name> carries ...".
std::string own_cable_input_refusal(std::string_view name);

// Reads the identities of every endpoint, or fails with a text (then no device gets a stable id).
using EndpointIdentitySource =
    std::function<std::expected<std::vector<EndpointIdentity>, std::string>(base::audio::AudioHost&)>;

// The host's sinks and sources (platform/audio_endpoints.h) as identities. Enumeration sets
// `has_stream_format` from its own device lists.
std::expected<std::vector<EndpointIdentity>, std::string> listed_endpoint_identities(base::audio::AudioHost& host);

// Lists the devices of the routing's audio host and replaces the catalogue's caches and cable facts
// (the saved cable choice comes from the pipeline settings); on failure (the role-tagged
// enumeration and no-device texts) they stay as they were.
std::expected<void, std::string> enumerate_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                         AudioRouting& routing,
                                                         const EndpointIdentitySource& identities = listed_endpoint_identities);

enum class DiscoveryMode : std::uint8_t {
  kForced,  // always enumerates
  kLazy,    // enumerates only until the caches have been filled once
};

inline constexpr std::string_view kDiscoveryBusyText =
    "[AUDIO_DEVICE_DISCOVERY_BUSY] Audio device discovery is already running.";

// One enumeration under the discovery lock, waiting at most 1 s for a running one.
std::expected<void, std::string> discover_audio_devices(DeviceCatalogue& devices, PipelineSettings& pipeline,
                                                        AudioRouting& routing,
                                                        DiscoveryMode mode,
                                                        const EndpointIdentitySource& identities = listed_endpoint_identities);

}  // namespace kivo::app
