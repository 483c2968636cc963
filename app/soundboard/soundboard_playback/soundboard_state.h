#pragma once
// The soundboard's managed playback state: the table of playing sessions (at most 32), the
// decoded-sound cache, the stop generation every stop-all raises, the playback gain, the threads
// of the plays and warm-ups it owns, and the device catalogue a play asks for the virtual cable.
//
//   auto state = std::make_shared<SoundboardState>(devices);                  // the application run
//   auto state = std::make_shared<SoundboardState>(devices, manual_clock);    // tests: polls and deadlines
//   auto state = std::make_shared<SoundboardState>(manual_clock);             // tests: no cable known
//
// Thread-safe. The sessions lock guards the table and orders `stop_generation`'s increases with
// registrations; the cache has its own lock and is never used under the sessions lock. Threads
// the state owns are joined when they are reaped or when the state goes away; going away first
// asks them to stop (a play's routes stop their players at once).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/soundboard/soundboard_library/decoded_sound_cache.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

class DeviceCatalogue;

inline constexpr std::size_t kMaxSoundSessions = 32;

struct PlaybackSession {
  std::string sound_id{};
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> situation_id{};  // none for a plain play
};

using PlaybackSessions = std::map<std::string, PlaybackSession>;  // by session id (a UUID's text)

// Threads of plays and warm-ups, joined once finished (when the next one starts) or at the end.
class SoundboardThreads {
 public:
  SoundboardThreads() = default;
  SoundboardThreads(const SoundboardThreads&) = delete;
  SoundboardThreads& operator=(const SoundboardThreads&) = delete;
  ~SoundboardThreads();

  // Starts `body` with the stop token raised when the owner goes away. Error: the system's text.
  base::Result<void> start(std::function<void(std::stop_token)> body);
  // Threads started and not yet joined.
  std::size_t running();
  // Blocks until running() is 0, at most `limit` of real time; true when it is.
  bool wait_until_idle(std::chrono::nanoseconds limit);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex ended_mutex_;                // orders each thread's end with wait_until_idle's check
  std::condition_variable ended_;         // notified as each thread ends
  std::stop_source shutdown_;
  base::PoisonMutex<std::list<Entry>> entries_;
};

struct SoundboardState {
  explicit SoundboardState(const base::Clock& clock = base::real_clock()) : clock(&clock) {}
  explicit SoundboardState(std::shared_ptr<DeviceCatalogue> devices, const base::Clock& clock = base::real_clock())
      : clock(&clock), devices(std::move(devices)) {}

  const base::Clock* clock;
  // Where a play reads the detected virtual cable; null: no cable counts as detected.
  std::shared_ptr<DeviceCatalogue> devices;
  std::shared_ptr<base::PoisonMutex<PlaybackSessions>> sessions = std::make_shared<base::PoisonMutex<PlaybackSessions>>();
  std::shared_ptr<DecodedSoundCache> decoded_sounds = std::make_shared<DecodedSoundCache>();
  std::atomic<std::uint64_t> stop_generation{0};  // increased under the sessions lock
  base::PoisonMutex<float> volume{0.8f};           // linear gain of every route of a play
  SoundboardThreads threads;                        // last member: joined first
};

}  // namespace kivo::app
