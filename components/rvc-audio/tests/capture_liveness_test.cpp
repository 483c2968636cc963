#include "rvc-audio/capture_liveness.h"

#include <gtest/gtest.h>
