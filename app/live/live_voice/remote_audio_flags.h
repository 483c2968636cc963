#pragma once
// The front end's remote defaults of the engine's runtime switches, as set_remote_audio_flags
// stores them in the live voice: one optional value per switch (in RemoteSwitch order) and the
// jitter mode's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivo::app {

inline constexpr std::size_t kRemoteAudioSwitchCount = 15;

struct RemoteAudioFlags {
  std::array<std::optional<bool>, kRemoteAudioSwitchCount> switches;
  std::optional<std::uint8_t> value;
};

}  // namespace kivo::app
