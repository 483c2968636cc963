#include "rvc-audio/output_block.h"

namespace kivo::audio {}  // namespace kivo::audio
