#include "rvc-audio/output_block.h"

#include <gtest/gtest.h>
