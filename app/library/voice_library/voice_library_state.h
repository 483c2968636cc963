#pragma once
// VoiceLibraryState: the voice library's own state, one per application. The application builder
// makes the library's record of its active voice first, hands it to the live voice, then makes
// this state over it after the families that run a voice and manages it; the library's commands
// that can take the active AI voice away (unload_rvc_voice, delete_rvc_voice of the active voice)
// bind to it.
//
//   auto active_voice = std::make_shared<kivo::app::ActiveLibraryVoice>();   // the application builder, once
//   auto live = std::make_shared<kivo::app::LiveVoice>(*state->clock, routing, switching, active_voice,
//                                                      studio->conversion_active);
//   auto library = std::make_shared<kivo::app::VoiceLibraryState>(
//       active_voice, [live] { live->release_ai_voice(); }, studio->conversion_active);
//   builder.manage(library);
//
// The library writes no state of the voice that runs: it hands the end of the active voice to
// whoever runs it, through the callback it was built with.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-audio/playback.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// Which library voice is in force: the id and the name of the voice the last AI voice commit
// activated (the fast voice's activation names its own voice), and the id of the saved combination
// the voice in force was applied from (none once anything changes the voice after it). The live
// voice writes them as it changes the voice; the control state and the combination save read them.
// Thread-safe: each value has its own lock, held only for the copy; never read on the audio thread.
class ActiveLibraryVoice {
 public:
  ActiveLibraryVoice() = default;
  ActiveLibraryVoice(const ActiveLibraryVoice&) = delete;
  ActiveLibraryVoice& operator=(const ActiveLibraryVoice&) = delete;

  std::optional<std::string> id() const { return *base::hold(id_); }
  std::optional<std::string> name() const { return *base::hold(name_); }
  std::optional<std::string> combination() const { return *base::hold(combination_); }

  void set_id(std::optional<std::string> id) { *base::hold(id_) = std::move(id); }
  void set_name(std::optional<std::string> name) { *base::hold(name_) = std::move(name); }
  void set_combination(std::optional<std::string> combination) { *base::hold(combination_) = std::move(combination); }
  // The voice in force no longer is the saved combination's.
  void clear_combination() { set_combination(std::nullopt); }
  // Clears the combination in force only when it is `id` (a combination that was deleted).
  void clear_combination_if(std::string_view id) {
    auto held = base::hold(combination_);
    if (*held == id) held->reset();
  }

 private:
  mutable base::PoisonMutex<std::optional<std::string>> id_;
  mutable base::PoisonMutex<std::optional<std::string>> name_;
  mutable base::PoisonMutex<std::optional<std::string>> combination_;
};

struct VoiceLibraryState {
  // `active_voice` (the record the live voice writes as well) and `studio_conversion_active` (the
  // Studio's conversion flag) must not be null, nor `release_active_voice` empty.
  VoiceLibraryState(std::shared_ptr<ActiveLibraryVoice> active_voice, std::function<void()> release_active_voice,
                    audio::Cell<bool> studio_conversion_active)
      : active_voice(std::move(active_voice)),
        release_active_voice(std::move(release_active_voice)),
        studio_conversion_active(std::move(studio_conversion_active)) {}
  VoiceLibraryState(const VoiceLibraryState&) = delete;
  VoiceLibraryState& operator=(const VoiceLibraryState&) = delete;

  const std::shared_ptr<ActiveLibraryVoice> active_voice;

  // The active AI voice left the library (unloaded, or its entry deleted): the voice that runs lets
  // it go. Called on a command's thread (the dispatcher's or a blocking one) with the voice
  // switch's direct change held and the voice-loading flag set; never on the audio thread.
  const std::function<void()> release_active_voice;

  // Whether a Studio file conversion runs (the Studio's flag, read here only): the library refuses
  // to unload or delete the active voice meanwhile.
  const audio::Cell<bool> studio_conversion_active;
};

}  // namespace kivo::app
