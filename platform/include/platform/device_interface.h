#pragma once
// The platform's hosts implement the device interface of kivo-base (kivo::base::audio). Code that
// opens a host names the interface's types through the platform's namespace too, so a caller of
// `platform::audio::make_pulse_audio_host()` writes `base::audio::StreamConfig` beside it.

#include "kivo-base/audio_device.h"

namespace kivo::platform::audio {

using namespace kivo::base::audio;

}  // namespace kivo::platform::audio
