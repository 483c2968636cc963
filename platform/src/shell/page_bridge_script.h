#pragma once
// The page bridge script (page_bridge.js), compiled into the program.

#include <string_view>

namespace kivo::platform::shell {

std::string_view page_bridge_script();

}  // namespace kivo::platform::shell
