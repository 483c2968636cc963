#pragma once
// One sink or source as device discovery records it: what ties a listed device to a stable id,
// recognises virtual cables and tells how the device is attached.
//
// Plain value; any thread.

#include <optional>
#include <string>

namespace kivo::app {

struct EndpointIdentity {
  std::string id;  // a sink or source name, or "fallback:capture:{name}" / "fallback:render:{name}"
  std::string name;  // the description
  bool is_capture = false;
  bool is_active = true;
  bool has_stream_format = false;  // a listed device of this direction and name reports its default format
  std::optional<std::string> manufacturer{};
  std::optional<std::string> driver_provider{};
  std::optional<std::string> service{};
  std::optional<std::string> adapter_instance_path{};

  friend bool operator==(const EndpointIdentity&, const EndpointIdentity&) = default;
};

}  // namespace kivo::app
