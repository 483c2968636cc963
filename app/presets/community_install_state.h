#pragma once
// The managed state of community preset installations as the application run creates it: an
// empty map of running installations behind one lock.

#include <map>
#include <string>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct CommunityInstall {
  std::string preset_id;
};

struct CommunityInstallCoordinatorState {
  base::PoisonMutex<std::map<std::string, CommunityInstall>> running;
};

}  // namespace kivo::app
