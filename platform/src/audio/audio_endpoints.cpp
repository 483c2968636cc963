/*
 * Recognises a PipeWire sound server by its name.
 */
#include "platform/audio_endpoints.h"

namespace kivo::platform::audio {

// Case-sensitive match anywhere; an empty name gives false.
bool is_pipewire_server(std::string_view server_name) { return server_name.find("PipeWire") != std::string_view::npos; }

}  // namespace kivo::platform::audio
