#pragma once
// The soundboard's managed playback state as the application run creates it: two empty maps of
// playback sessions, each in its own lock, a session counter at 0 and a volume of 0.8.
//
// Thread-safe: the maps are behind their locks, the counter and the volume are atomics.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct SoundPlaybackSession;

struct SoundboardState {
  using Sessions = std::map<std::uint64_t, std::shared_ptr<SoundPlaybackSession>>;

  std::shared_ptr<base::PoisonMutex<Sessions>> sound_sessions = std::make_shared<base::PoisonMutex<Sessions>>();
  std::shared_ptr<base::PoisonMutex<Sessions>> preview_sessions = std::make_shared<base::PoisonMutex<Sessions>>();
  std::atomic<std::uint64_t> next_session{0};
  std::atomic<float> volume{0.8f};  // linear gain
};

}  // namespace kivo::app
