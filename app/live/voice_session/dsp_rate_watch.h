#pragma once
// "dsp-rate-watch": twice a second, while audio or listen mode runs with the graph engine on, keeps
// the live DSP rate equal to the rate the live chain runs at, drains pending live edits, and
// rebuilds graph voices (the live voice and the one parked in A/B slot B) that are not prepared
// for that rate.
//
//   start_dsp_rate_watch(live, clock, paths, events);   // first audio or listen start; later calls do nothing
//
// The watch reads rate, id, kind and rebuild need from each slot's published reading
// (kivo-audio/chain_slot.h), so a steady session shares no lock with the audio thread; queued
// live edits are the engine's to take. It takes a slot's lock only to ask slot B's effects about a
// rate that slot was not left at, or for a swap; loading, compiling and dropping chains happen outside every lock,
// on the watch thread (never on the audio thread). A rebuild replaces a slot's chain only while
// the slot still holds the chain it was built for. Passes run on the clock it is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/live/voice_session/audio_session.h"
#include "app/voice_setup/app_state/cells_and_locks.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-audio/chain_slot.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::chrono::milliseconds kDspRateWatchPeriod{500};
inline constexpr std::size_t kDspRateWatchStackBytes = 2 * 1024 * 1024;

class DspRateWatch {
 public:
  // `clock` must outlive the watch. The watch keeps its own references to what it reads of `live`:
  // the engine's running and effects flags, the live parameters, the listen-mode flag, the A/B slot
  // selector, the live voice's id and both live chains with chain B's preset id, so `live` need not
  // outlive it.
  DspRateWatch(LiveVoice& live, const base::Clock& clock, platform::Paths paths, EventSink events);
  ~DspRateWatch();
  DspRateWatch(const DspRateWatch&) = delete;
  DspRateWatch& operator=(const DspRateWatch&) = delete;

  // Starts the thread: a pass every kDspRateWatchPeriod on the state's clock until destroyed.
  base::Result<void> start();
  // One pass, on the calling thread.
  void run_pass();
  // The last rate the live chain reported running at; 0 before any.
  std::uint32_t watch_rate() const noexcept { return watch_rate_.load(); }
  // Passes completed by the thread.
  std::uint64_t passes() const noexcept { return passes_.load(); }

 private:
  void rebuild_slot_b();
  void rebuild_live(std::uint64_t expected_id);

  Cell<bool> audio_running_;
  Cell<bool> dsp_effects_enabled_;
  std::shared_ptr<LiveParameterSlot> live_parameters_;
  Cell<bool> listen_active_;
  Cell<std::uint64_t> chain_selector_;
  SharedLock<std::optional<std::string>> live_voice_id_;
  std::shared_ptr<audio::ChainSlot> live_chain_;
  std::shared_ptr<audio::ChainSlot> alternate_chain_;
  SharedLock<std::string> alternate_preset_id_;
  const base::Clock& clock_;
  platform::Paths paths_;
  EventSink events_;
  std::atomic<std::uint32_t> watch_rate_{0};
  std::atomic<std::uint64_t> passes_{0};
  base::NamedThread thread_;
};

// Runs once per live voice: makes the live voice's watch and starts its thread. A thread that cannot be
// created logs "Voice effects: rate watch not started ({reason})" and audio runs on without it.
void start_dsp_rate_watch(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths, EventSink events);

}  // namespace kivo::app
