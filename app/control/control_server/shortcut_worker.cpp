/*
 * Carries global shortcut presses from the key-event callback to a worker thread that runs them in
 * order. handle_shortcut_event stamps a key-down with the current routing generation and queues it
 * through the routing's Sender; run_shortcut_worker receives it, looks its id up again and hands
 * the binding key to dispatch_shortcut_binding. The channel counts its senders, and a count of
 * zero is what ends the worker. Start-up needs the SoundboardShortcuts state to be managed
 * already, otherwise nothing is installed or started.
 */
#include "app/control/control_server/shortcut_worker.h"

#include <thread>
#include <utility>

#include "app/control/control_server/action_executor.h"
#include "app/control/control_server/control_appliers.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

constexpr std::string_view kSoundPrefix = "sound:";
constexpr std::string_view kVoicePrefix = "voice:";

}  // namespace

// The channel must not be null. Only senders are counted, so holding the receiving end does not
// keep the channel open.
ShortcutPressChannel::Sender::Sender(std::shared_ptr<ShortcutPressChannel> channel) : channel_(std::move(channel)) {
  const std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

ShortcutPressChannel::Sender& ShortcutPressChannel::Sender::operator=(Sender&& other) noexcept {
  // Without this test a self-move would release the sender's own channel and leave it empty.
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ShortcutPressChannel::Sender::~Sender() { release(); }

void ShortcutPressChannel::Sender::release() {
  if (!channel_) return;
  {
    const std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  // Wakes a receiver blocked on an empty queue, so that it can see the count reach zero. A
  // moved-from sender holds no channel and returns before this.
  channel_->changed_.notify_all();
  channel_.reset();
}

bool ShortcutPressChannel::Sender::try_send(ShortcutPress press) {
  {
    const std::lock_guard lock(channel_->mutex_);
    if (channel_->presses_.size() >= kShortcutPressCapacity) return false;
    channel_->presses_.push_back(press);
  }
  channel_->changed_.notify_all();
  return true;
}

std::optional<ShortcutPress> ShortcutPressChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !presses_.empty() || senders_ == 0; });
  // Empty here means closed. Presses queued before the last sender went away are still handed out
  // first, one per call.
  if (presses_.empty()) return std::nullopt;
  const ShortcutPress press = presses_.front();
  presses_.pop_front();
  return press;
}

void handle_shortcut_event(SoundboardShortcuts& shortcuts, std::uint32_t id, platform::shortcuts::KeyState state) {
  auto routing = hold(shortcuts.routing);
  if (state == platform::shortcuts::KeyState::kReleased) {
    // Erased even when the id no longer has a route, so a key whose route vanished while it was
    // down does not stay marked as held.
    routing->held.erase(id);
    return;
  }
  if (!routing->routes.contains(id) || routing->held.contains(id)) return;
  // Marked before sending, so a press dropped on a full queue is not retried by key repeat; the
  // key must be released first.
  routing->held.insert(id);
  if (routing->sender) (void)routing->sender->try_send({id, routing->generation});
}

base::Result<void> dispatch_shortcut_binding(SoundboardShortcuts& shortcuts, const ShortcutWorkerServices& services,
                                             std::string_view binding_key) {
  // Both prefixes are six characters long, so one cut serves both: "sound:abc" leaves "abc". A
  // shorter key could not be cut there, because substr throws when the position is past the end.
  if (binding_key.size() < 6) return base::fail("This shortcut is unavailable.");
  const std::string_view rest = binding_key.substr(6);
  if (binding_key.starts_with(kSoundPrefix)) {
    if (!services.play_sound) return base::fail("This shortcut is unavailable.");
    return services.play_sound(rest);
  }
  if (binding_key.starts_with(kVoicePrefix)) {
    // Copies the source and drops the lock at the end of this statement, so bindings and run
    // execute without holding it.
    const ControlShortcutSource controls = *hold(shortcuts.controls);
    if (!controls.bindings || !controls.run) return base::fail("This shortcut was removed.");
    auto members = controls.bindings();
    if (!members) return std::unexpected(std::move(members.error()));
    if (!members->contains(std::string(rest))) return base::fail("This shortcut was removed.");
    return controls.run(rest);
  }
  return base::fail("This shortcut is unavailable.");
}

void run_shortcut_worker(SoundboardShortcuts& shortcuts, const ShortcutWorkerServices& services,
                         std::shared_ptr<ShortcutPressChannel> presses) {
  {
    // The block ends the registration lock before the loop starts waiting for presses.
    auto registration = hold(shortcuts.registration);
    shortcuts.sync_registrations(services.paths, *registration);
  }
  while (auto press = presses->receive()) {
    std::string key;
    {
      auto routing = hold(shortcuts.routing);
      const auto route = routing->routes.find(press->id);
      // A press stamped 4 is skipped once the routing is at 5, since its id may by then belong to
      // another binding. The key is copied out so that the action runs without the routing lock,
      // which the key handler needs.
      if (press->generation != routing->generation || route == routing->routes.end()) continue;
      key = route->second;
    }
    auto done = dispatch_shortcut_binding(shortcuts, services, key);
    if (!done && services.report_error) services.report_error(done.error().text());
  }
}

std::shared_ptr<ShortcutPressChannel> open_shortcut_press_channel(SoundboardShortcuts& shortcuts) {
  auto channel = std::make_shared<ShortcutPressChannel>();
  // Replacing the sender destroys the previous one, which lowers the old channel's count and lets
  // its receiver finish.
  hold(shortcuts.routing)->sender.emplace(channel);
  return channel;
}

void install_global_shortcut_handler(platform::shell::App& app) {
  auto* shortcuts = app.try_state<SoundboardShortcuts>();
  if (shortcuts == nullptr) return;
  // The callback keeps a bare pointer, so the managed state must outlive the facility.
  std::shared_ptr<platform::shortcuts::ShortcutFacility> facility = platform::shortcuts::make_x11_shortcut_facility(
      [shortcuts](std::uint32_t id, platform::shortcuts::KeyState state) { handle_shortcut_event(*shortcuts, id, state); });
  *hold(shortcuts->facility) = std::move(facility);
}

void start_shortcut_worker(platform::shell::App& app) {
  auto* shortcuts = app.try_state<SoundboardShortcuts>();
  auto* paths = app.try_state<platform::Paths>();
  if (shortcuts == nullptr || paths == nullptr) return;
  auto presses = open_shortcut_press_channel(*shortcuts);
  ShortcutWorkerServices services{
      .paths = *paths,
      .play_sound = [&app](std::string_view sound_id) { return play_sound_by_control_action(app, sound_id); },
      .report_error = [&app](const std::string& text) { app.emit("soundboard-shortcut-error", base::json::Value(text)); },
  };
  auto worker = hold(shortcuts->worker);
  if (worker->joinable()) return;
  try {
    *worker = std::thread([shortcuts, services = std::move(services), presses] {
      // An exception that left the thread function would terminate the process, so it is logged
      // here and ends only the worker.
      try {
        run_shortcut_worker(*shortcuts, services, presses);
      } catch (const std::exception& error) {
        base::logger("app.soundboard")->error("[Soundboard] The shortcut worker stopped: {}", error.what());
      }
    });
  } catch (const std::system_error& error) {
    base::logger("app.soundboard")->error("[Soundboard] The shortcut worker did not start: {}", error.what());
  }
}

}  // namespace kivo::app
