#pragma once
// The managed states of the soundboard shortcuts and situations, as the application run creates
// them: no press channel, no routes and no shortcut registrations, not paused. The situation
// state is situation_state.h's.
//
// Thread-safe: each state keeps its fields behind its own lock. Lock order: the registration half
// first, then the library lock (taken and released inside), then the routing half; the facility
// and control-binding slots are leaves.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/soundboard/situation_source/situation_state.h"
#include "kivo-base/error.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"
#include "platform/shortcuts.h"

namespace kivo::app {

// One press handed from the key-event handler to the shortcut worker.
struct ShortcutPress {
  std::uint32_t id = 0;
  std::uint64_t generation = 0;  // of the routes when the key was pressed
};

inline constexpr std::size_t kShortcutPressCapacity = 16;

// The bounded press channel: any number of senders, one receiver; closed once every sender is gone.
class ShortcutPressChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<ShortcutPressChannel> channel);
    Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // False when the channel holds 16 presses already; never waits.
    bool try_send(ShortcutPress press);

   private:
    void release();
    std::shared_ptr<ShortcutPressChannel> channel_;
  };

  // The next press; none once the channel is empty and closed. Blocks without a time-out.
  std::optional<ShortcutPress> receive();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ShortcutPress> presses_;
  std::size_t senders_ = 0;
};

// Used on every key event: which registered hotkey fires which binding.
struct ShortcutRouting {
  std::optional<ShortcutPressChannel::Sender> sender;
  std::map<std::uint32_t, std::string> routes;  // hotkey id -> binding key
  std::set<std::uint32_t> held;                 // pressed and not yet released
  std::uint64_t generation = 0;                 // raised whenever routes are replaced

  void replace_routes(std::map<std::uint32_t, std::string> new_routes) {
    routes = std::move(new_routes);
    held.clear();
    ++generation;
  }
};

// Used by synchronisation and the commands that change sounds or bindings.
struct ShortcutRegistration {
  std::vector<std::string> errors;                              // of the last synchronisation
  std::map<std::uint32_t, platform::shortcuts::Hotkey> registered;  // held with the system
  bool paused = false;
};

inline constexpr std::string_view kGlobalShortcutsUnavailable =
    "Global soundboard shortcuts are unavailable in this desktop session.";

// What the shortcuts know of the controls document: its bindings (member name -> combination),
// and how to run the action of one of them. None set: a document without bindings.
struct ControlShortcutSource {
  std::function<base::Result<std::map<std::string, std::string>>()> bindings;
  // Error: the text the press reports ("This shortcut was removed." for an unknown member).
  std::function<base::Result<void>(std::string_view member)> run;
};

// The two halves, each behind its own lock.
struct SoundboardShortcuts {
  base::PoisonMutex<ShortcutRouting> routing;
  base::PoisonMutex<ShortcutRegistration> registration;
  // The session's global-shortcut facility; null when the session has none.
  base::PoisonMutex<std::shared_ptr<platform::shortcuts::ShortcutFacility>> facility;
  base::PoisonMutex<ControlShortcutSource> controls;
  base::PoisonMutex<std::thread> worker;  // ends when every press sender is gone

  SoundboardShortcuts() = default;
  SoundboardShortcuts(const SoundboardShortcuts&) = delete;
  SoundboardShortcuts& operator=(const SoundboardShortcuts&) = delete;
  // Closes the press channel and joins the worker.
  ~SoundboardShortcuts() {
    hold_routing_and_drop_sender();
    auto locked = worker.lock();
    auto thread = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    if (thread->joinable()) thread->join();
  }

  // The caller holds `registration`'s lock and not the library lock. Registers every stored
  // binding (sound bindings, then control bindings) in place of the previous registrations and
  // records a text per failure in `errors`; without a facility nothing is registered and the one
  // error says so. No press is routed while it runs.
  void sync_registrations(const platform::Paths& paths, ShortcutRegistration& held_registration);

 private:
  void hold_routing_and_drop_sender() {
    auto locked = routing.lock();
    auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    guard->sender.reset();
  }
};

}  // namespace kivo::app
