#include "rvc-audio/output_writer.h"

#include <gtest/gtest.h>
