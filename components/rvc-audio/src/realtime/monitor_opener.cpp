#include "rvc-audio/monitor_opener.h"

namespace kivo::audio {}  // namespace kivo::audio
