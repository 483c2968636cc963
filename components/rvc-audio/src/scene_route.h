#pragma once
// The scene route of one output as the output callback sees it. Outputs carry no ambient scenes:
// polling takes no command and no scene is ever active, so the mixes are never called.

#include <cstddef>
#include <cstdint>

namespace kivo::audio {

class SceneRoute {
 public:
  void poll() noexcept {}
  bool active() const noexcept { return false; }
  void mix_mono(float*, std::size_t, std::uint32_t) noexcept {}
  void mix_stereo(float*, float*, const float*, std::size_t, std::uint32_t) noexcept {}
};

}  // namespace kivo::audio
