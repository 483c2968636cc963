#include "rvc-audio/output_writer.h"

namespace kivo::audio {}  // namespace kivo::audio
