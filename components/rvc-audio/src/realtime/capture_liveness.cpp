#include "rvc-audio/capture_liveness.h"

namespace kivo::audio {}  // namespace kivo::audio
