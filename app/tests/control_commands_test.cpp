#include <gtest/gtest.h>

namespace kivo::app::control_commands_test {}
