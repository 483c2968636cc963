#pragma once
// The virtual cable inventory: which cable instances the machine has, which render and capture
// endpoints belong together, whether each is usable, which one the saved settings designate, and
// which cable the user could set up.
//
//   VirtualCableInventory inventory = build_virtual_cable_inventory(identities, saved);
//   std::string json = inventory.serialize();
//
// On this system the cable of our own is the null sink `kivo_daze_sink` ("Kivo Daze Virtual
// Cable") with the remap source `kivo_daze_mic` ("Kivo Daze Virtual Microphone") over its monitor:
// both are recognised by endpoint id and share one pair key and adapter path, so they form one
// candidate. A monitor source (an id ending ".monitor") is never a cable endpoint. Endpoints of the
// other products are recognised by their names and device texts as on any system.
//
// Pure computation, no failure, no input or output; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/config/cable_endpoint_name.h"
#include "app/devices/device_catalogue/endpoint_identity.h"
#include "kivo-base/json.h"


namespace kivo::app {

inline constexpr std::string_view kKivoCableSinkId = "kivo_daze_sink";
inline constexpr std::string_view kKivoCableSourceId = "kivo_daze_mic";
inline constexpr std::string_view kKivoCableSinkName = "Kivo Daze Virtual Cable";
inline constexpr std::string_view kKivoCableSourceName = "Kivo Daze Virtual Microphone";

struct CableEndpoint {
  std::string id;
  std::string name;
  bool active = false;
  bool format_available = false;

  friend bool operator==(const CableEndpoint&, const CableEndpoint&) = default;
};

struct VirtualCableCandidate {
  std::string provider_id;
  std::string provider_name;
  std::string instance_key;
  bool recommended = false;
  std::optional<std::string> download_url{};
  std::string vendor_url;
  std::string topology;
  std::optional<CableEndpoint> render_endpoint{};
  std::optional<CableEndpoint> capture_endpoint{};
  std::vector<CableEndpoint> render_endpoints{};
  std::vector<CableEndpoint> capture_endpoints{};
  std::string status;
  bool selected = false;

  friend bool operator==(const VirtualCableCandidate&, const VirtualCableCandidate&) = default;
};

struct VirtualCableSetupOption {
  std::string provider_id;
  std::string provider_name;
  bool recommended = false;
  std::optional<std::string> download_url{};
  std::string vendor_url;
  std::string license_scope;
  std::string setup_kind;
  std::optional<std::string> setup_command{};

  friend bool operator==(const VirtualCableSetupOption&, const VirtualCableSetupOption&) = default;
};

struct VirtualCableInventory {
  std::string platform = "linux";
  std::vector<VirtualCableCandidate> candidates{};
  std::vector<VirtualCableSetupOption> setup_options{};
  std::string overall_status = "missing";
  std::optional<std::string> selected_provider_id{};
  std::optional<std::string> selected_output_id{};
  std::optional<std::string> selected_input_id{};

  // Compact JSON, keys in declaration order, absent texts and endpoints as null.
  std::string serialize() const;

  friend bool operator==(const VirtualCableInventory&, const VirtualCableInventory&) = default;
};

// The saved cable choice, as the settings hold it.
struct SavedCableChoice {
  std::optional<std::string> provider{};
  std::optional<std::string> output_id{};
  std::optional<std::string> input_id{};
  std::optional<std::string> output_device{};
};

// A reference to one endpoint sent back by the front end: {"id", "name"} (other keys ignored) or
// ["id" or null, "name"].
struct EndpointRef {
  std::optional<std::string> id{};
  std::string name;

  static std::expected<EndpointRef, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const EndpointRef&, const EndpointRef&) = default;
};

std::string_view provider_id(CableProviderKind kind);

// The kind of an endpoint from its id, name and device texts; none for no cable.
std::optional<CableProviderKind> cable_provider_for_endpoint(const EndpointIdentity& identity);

// The key that pairs a render and a capture endpoint of one cable.
std::string cable_pair_key(CableProviderKind kind, std::string_view name);
std::optional<std::string> sixteen_channel_pair_key(std::string_view name);

// A saved "fallback:" id resolved to the one active endpoint of its name (and saved provider).
std::optional<std::string> resolve_saved_cable_endpoint_id(const std::vector<EndpointIdentity>& identities,
                                                            const std::optional<std::string>& saved, bool capture,
                                                            const std::optional<std::string>& provider);

void prefer_cable_endpoint(std::optional<CableEndpoint>& slot, CableEndpoint offered,
                           const std::optional<std::string>& saved_id);

// With no endpoints at all: no candidates, "missing", the setup option, the saved ids as stored.
VirtualCableInventory build_virtual_cable_inventory(std::vector<EndpointIdentity> identities,
                                                    const SavedCableChoice& saved);

// The render name of the first ready candidate of our own cable, which plays the part other
// systems give to VB-CABLE's.
std::optional<std::string> detected_cable_render_name(const VirtualCableInventory& inventory);

}  // namespace kivo::app
