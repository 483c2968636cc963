#pragma once
// Ties the live audio to the application that started it: the session's events reach the windows
// only while the application lives, and when the application goes the live session and listen
// mode are stopped and their threads joined before anything they use is torn down.
//
//   auto owner = std::make_shared<LiveAudioOwner>(live);         // the application builder, once
//   builder.manage(std::make_shared<WindowEvents>(WindowEvents{owner->gate()}));
//   builder.manage(owner);
//   EventSink events = session_events(handle);                   // gated through the owner
//
// The application is destroyed on the main thread; the gate is closed there first, so an event
// queued by an audio thread just before is dropped when the main loop reaches it.
//
// Threads: the sink may be called from any thread; the owner is destroyed on the main thread.

#include <atomic>
#include <memory>

#include "app/live/voice_session/audio_session.h"
#include "app/voice_setup/session_events/session_events.h"
#include "platform/shell.h"

namespace kivo::app {

struct LiveVoice;

class LiveAudioOwner {
 public:
  explicit LiveAudioOwner(std::shared_ptr<LiveVoice> live);
  ~LiveAudioOwner();
  LiveAudioOwner(const LiveAudioOwner&) = delete;
  LiveAudioOwner& operator=(const LiveAudioOwner&) = delete;

  // `app`'s emit, for as long as this owner lives; nothing afterwards.
  EventSink gated(platform::shell::App* app) const;
  // The gate this owner holds open while it lives, for the managed WindowEvents the application's
  // events pass (session_events.h).
  const WindowEventGate& gate() const { return open_; }

  // Closes the gate, stops listen mode and the live session and joins their threads. Idempotent.
  void stop_live_audio();

 private:
  std::shared_ptr<LiveVoice> live_;
  WindowEventGate open_ = std::make_shared<std::atomic<bool>>(true);
};

// Stops listen mode and the live session of `live` (whatever their state) and joins
// every thread they run, without telling any window.
void stop_all_live_audio(LiveVoice& live);

}  // namespace kivo::app
