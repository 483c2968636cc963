#include <gtest/gtest.h>

namespace kivo::app::action_executor_test {}
