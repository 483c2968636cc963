#include "rvc-audio/monitor_opener.h"

#include <gtest/gtest.h>
