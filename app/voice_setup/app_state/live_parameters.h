#pragma once
// The values the live engine follows while it runs (LiveParameters), one record handed to the
// engine whole. The application builder makes the one LiveParameterSlot of the run and manages
// it; the live voice is handed it at set-up, and the commands that set or read these values bind
// to it.
//
//   auto live_parameters = kivo::app::LiveParameterSlot::create();      // the application builder, once
//   live_parameters->set(&LiveParameters::pitch_semitones, 3);          // a command's setter
//   const LiveParameters now = live_parameters->current();              // what a status reads
//   const LiveParameters& taken = live_parameters->engine().take();     // the loop, per pass
//
// The slot keeps the record for the control side and publishes a validated copy through a
// single-writer latest-value slot each time a setter changes it; the passthrough loop takes the
// newest at the start of every pass. Ranges are enforced here, once, when the record is
// published: the engine applies what it takes as it is.
//
// Threads: `current`, `set`, `exchange` and `update` from any control thread (they serialise on
// the slot's own mutex, never held by the audio thread); `engine().take()` only from the one
// thread that runs the live session at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "app/base/config/live_parameters_record.h"
#include "kivo-base/latest_value.h"

namespace kivo::app {

// `values` with every field in its range: volumes and the silence threshold capped, a backend
// code out of range taken as auto.
LiveParameters validated(LiveParameters values);

class LiveParameterSlot {
 public:
  // A slot that starts from the engine's values at launch (engine_values_at_launch: the table's
  // reading of the settings file's defaults).
  static std::shared_ptr<LiveParameterSlot> create();

  explicit LiveParameterSlot(const LiveParameters& initial)
      : record_(validated(initial)), published_(record_) {}
  LiveParameterSlot(const LiveParameterSlot&) = delete;
  LiveParameterSlot& operator=(const LiveParameterSlot&) = delete;

  // The record as the setters left it (before validation caps it for the engine).
  LiveParameters current() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  // Changes the record through `edit` (called under the slot's mutex, so it must not call back
  // into the slot) and publishes the validated result. Returns what `edit` returns.
  template <class Edit>
  decltype(auto) update(Edit&& edit) {
    std::lock_guard lock(mutex_);
    struct Publish {
      LiveParameterSlot& slot;
      ~Publish() { slot.published_.publish(validated(slot.record_)); }
    } publish{*this};
    return std::forward<Edit>(edit)(record_);
  }

  template <class V, class U>
  void set(V LiveParameters::*field, U value) {
    update([&](LiveParameters& record) { record.*field = static_cast<V>(value); });
  }

  // Sets the field and returns what it held.
  template <class V, class U>
  V exchange(V LiveParameters::*field, U value) {
    return update([&](LiveParameters& record) { return std::exchange(record.*field, static_cast<V>(value)); });
  }

  // The engine's side: `take()` on the session's thread only.
  base::LatestValue<LiveParameters>& engine() noexcept { return published_; }

 private:
  mutable std::mutex mutex_;
  LiveParameters record_;
  base::LatestValue<LiveParameters> published_;
};

}  // namespace kivo::app
