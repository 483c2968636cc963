#include <gtest/gtest.h>

namespace kivo::app::control_state_test {}
