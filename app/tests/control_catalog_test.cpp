#include <gtest/gtest.h>

namespace kivo::app::control_catalog_test {}
