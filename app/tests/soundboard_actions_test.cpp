#include <gtest/gtest.h>

namespace kivo::app::soundboard_actions_test {}
