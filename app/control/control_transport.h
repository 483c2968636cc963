#pragma once
// The control server's managed state as the application run creates it: stopped, with no
// listener, no clients and no pairing.

#include <optional>
#include <string>
#include <vector>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct ControlTransportState {
  bool listening = false;
  std::vector<std::string> clients;
  std::optional<std::string> pairing;
};

struct ControlTransport {
  base::PoisonMutex<ControlTransportState> inner;
};

}  // namespace kivo::app
