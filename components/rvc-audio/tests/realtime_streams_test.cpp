#include "rvc-audio/realtime_streams.h"

#include <gtest/gtest.h>
