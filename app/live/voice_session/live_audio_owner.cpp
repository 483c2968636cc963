#include "app/live/voice_session/live_audio_owner.h"

#include <utility>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/hear_yourself_commands.h"

namespace kivo::app {

LiveAudioOwner::LiveAudioOwner(std::shared_ptr<LiveVoice> live) : live_(std::move(live)) {}

LiveAudioOwner::~LiveAudioOwner() { stop_live_audio(); }

EventSink LiveAudioOwner::gated(platform::shell::App* app) const { return gated_window_events(open_, app); }

void LiveAudioOwner::stop_live_audio() {
  open_->store(false);
  if (live_) stop_all_live_audio(*live_);
}

void stop_all_live_audio(LiveVoice& live) {
  (void)stop_listen(live);
  {
    // A listen thread that ended by itself is still joined here.
    auto handle = hold(live.state().listen_thread_handle);
    handle->reset();
  }
  (void)stop_voice_conversion(live, {});
  {
    // A session that was still starting when its starter gave up is told to stop and joined too.
    auto handle = hold(live.state().audio_thread_handle);
    if (*handle) {
      live.state().audio_stop_requested->store(true);
      handle->reset();
    }
  }
}

}  // namespace kivo::app
