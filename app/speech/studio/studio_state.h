#pragma once
// StudioState: the Studio's own state, one per application. The application builder makes it
// before the families below the Studio, hands the live voice and the voice library a share of its
// conversion flag (they refuse to change the voice while a conversion runs, and only read it) and
// manages it; the Studio's file conversion binds to it.
//
//   auto studio = std::make_shared<kivo::app::StudioState>();   // the application builder, once
//   auto live = std::make_shared<kivo::app::LiveVoice>(*state->clock, routing, switching, library_voice,
//                                                      studio->conversion_active);
//   builder.manage(studio);

#include <atomic>
#include <memory>
#include <utility>

#include "kivo-audio/playback.h"

namespace kivo::app {

struct StudioState {
  StudioState() : conversion_active(std::make_shared<std::atomic<bool>>(false)) {}
  // Over a flag made before it; `conversion_active` must not be null.
  explicit StudioState(audio::Cell<bool> conversion_active) : conversion_active(std::move(conversion_active)) {}
  StudioState(const StudioState&) = delete;
  StudioState& operator=(const StudioState&) = delete;

  // Whether a file conversion runs: set by the conversion under the voice switch's direct change
  // (one at a time), cleared on its every way out.
  const audio::Cell<bool> conversion_active;
};

}  // namespace kivo::app
