#pragma once
// StudioState: the Studio's own state, one per application. The application builder makes it
// before the families below the Studio, hands the live voice and the voice library a share of its
// conversion flag (they refuse to change the voice while a conversion runs, and only read it), the
// live voice a share of its recording (it refuses to start live mode or Hear Yourself and defers
// no audio start while one runs) and manages it; the Studio's file conversion and recording bind
// to it.
//
//   auto studio = std::make_shared<kivo::app::StudioState>();   // the application builder, once
//   auto live = std::make_shared<kivo::app::LiveVoice>(clock, routing, switching, pipeline, live_parameters,
//                                                      library_voice, studio->conversion_active,
//                                                      studio->recording);
//   builder.manage(studio);

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/voice_setup/app_state/cells_and_locks.h"
#include "kivo-audio/playback.h"

namespace kivo::app {

struct StudioState {
  StudioState()
      : conversion_active(std::make_shared<std::atomic<bool>>(false)),
        recording(std::make_shared<base::PoisonMutex<std::optional<std::string>>>()) {}
  // Over a flag and a recording record made before it; neither may be null.
  StudioState(audio::Cell<bool> conversion_active, SharedLock<std::optional<std::string>> recording)
      : conversion_active(std::move(conversion_active)), recording(std::move(recording)) {}
  StudioState(const StudioState&) = delete;
  StudioState& operator=(const StudioState&) = delete;

  // Whether a file conversion runs: set by the conversion under the voice switch's direct change
  // (one at a time), cleared on its every way out.
  const audio::Cell<bool> conversion_active;
  // The final path of the Studio recording while one runs (none otherwise): set by its start once
  // the microphone reports in, cleared by its stop after the recording thread ended.
  const SharedLock<std::optional<std::string>> recording;
};

}  // namespace kivo::app
