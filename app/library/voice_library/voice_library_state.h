#pragma once
// VoiceLibraryState: the voice library's own state, one per application. The application builder
// makes it after the families that run a voice and manages it; the library's commands that can
// take the active AI voice away (unload_rvc_voice, delete_rvc_voice of the active voice) bind to
// it.
//
//   auto library = std::make_shared<kivo::app::VoiceLibraryState>(
//       [state, live] { live->release_ai_voice(*state); });   // the application builder, once
//   builder.manage(library);
//
// The library writes no state of the voice that runs: it hands the end of the active voice to
// whoever runs it, through the callback it was built with.

#include <functional>
#include <utility>

namespace kivo::app {

struct VoiceLibraryState {
  // `release_active_voice` must not be empty.
  explicit VoiceLibraryState(std::function<void()> release_active_voice)
      : release_active_voice(std::move(release_active_voice)) {}
  VoiceLibraryState(const VoiceLibraryState&) = delete;
  VoiceLibraryState& operator=(const VoiceLibraryState&) = delete;

  // The active AI voice left the library (unloaded, or its entry deleted): the voice that runs lets
  // it go. Called on a command's thread (the dispatcher's or a blocking one) with the voice
  // switch's direct change held and the voice-loading flag set; never on the audio thread.
  const std::function<void()> release_active_voice;
};

}  // namespace kivo::app
