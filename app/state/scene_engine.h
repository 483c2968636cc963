#pragma once
// The ambient scene engine's shared record: the built-in catalogue, the bounded channels between
// the commands and the scene output, and which scene runs.
//
// Thread-safe: every field is behind its own lock or constant after creation.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kivo-base/clock.h"
#include "rvc-dsp/scene_catalogue.h"

namespace kivo::app {

// A first-in first-out queue of at most `capacity` messages; sending to a full one fails at once.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  bool try_send(T message) {
    std::lock_guard guard(mutex_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(message));
    return true;
  }
  std::optional<T> try_receive() {
    std::lock_guard guard(mutex_);
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> queue_;
};

inline constexpr std::size_t kSceneCommandCapacity = 16;
inline constexpr std::size_t kSceneEventCapacity = 32;

struct SceneCommand {
  std::optional<std::string> scene_id;  // none: stop the running scene
  std::optional<double> volume_db;
};

struct SceneEvent {
  std::string name;
  std::optional<std::string> scene_id;
};

struct SceneEngine {
  SceneEngine(dsp::SceneCatalogue scenes, base::Clock::WallTime created) : catalogue(std::move(scenes)), created_at(created) {}

  const dsp::SceneCatalogue catalogue;
  BoundedChannel<SceneCommand> commands{kSceneCommandCapacity};
  BoundedChannel<SceneEvent> events{kSceneEventCapacity};
  const base::Clock::WallTime created_at;
  std::mutex running_lock;
  std::optional<std::string> running_scene;  // under running_lock
};

}  // namespace kivo::app
