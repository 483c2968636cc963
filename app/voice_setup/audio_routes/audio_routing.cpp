/*
 * Assembles the shared routing state around one clock and one audio host.
 */
#include "app/voice_setup/audio_routes/audio_routing.h"

#include <utility>

#include "platform/pulse_audio_host.h"

namespace kivo::app {

std::shared_ptr<AudioRouting> AudioRouting::create(const base::Clock& clock,
                                                   std::shared_ptr<base::audio::AudioHost> audio_host) {
  return std::make_shared<AudioRouting>(clock, std::move(audio_host));
}

// In the initialisers `audio_host` names the parameter, not the member. The PulseAudio host is
// made only when that parameter is null, so an injected host never touches PulseAudio.
AudioRouting::AudioRouting(const base::Clock& clock, std::shared_ptr<base::audio::AudioHost> audio_host)
    : audio_route_gate(std::make_shared<AudioRouteGate>(clock)),
      audio_host(audio_host ? std::move(audio_host)
                            : std::shared_ptr<base::audio::AudioHost>(platform::audio::make_pulse_audio_host())) {}

}  // namespace kivo::app
