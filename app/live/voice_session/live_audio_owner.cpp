#include "app/live/voice_session/live_audio_owner.h"

#include <utility>

#include "app/live/voice_session/hear_yourself_commands.h"
#include "app/state/app_state/app_state.h"

namespace kivo::app {

LiveAudioOwner::LiveAudioOwner(std::shared_ptr<AppState> state) : state_(std::move(state)) {
  if (state_) state_->window_event_gate = open_;
}

LiveAudioOwner::~LiveAudioOwner() { stop_live_audio(); }

EventSink LiveAudioOwner::gated(platform::shell::App* app) const { return gated_window_events(open_, app); }

void LiveAudioOwner::stop_live_audio() {
  open_->store(false);
  if (state_) stop_all_live_audio(*state_);
}

void stop_all_live_audio(AppState& state) {
  (void)stop_listen(state);
  {
    // A listen thread that ended by itself is still joined here.
    auto handle = hold(state.listen_thread_handle);
    handle->reset();
  }
  (void)stop_voice_conversion(state, {});
  {
    // A session that was still starting when its starter gave up is told to stop and joined too.
    auto handle = hold(state.audio_thread_handle);
    if (*handle) {
      state.audio_stop_requested->store(true);
      handle->reset();
    }
  }
}

}  // namespace kivo::app
