#pragma once
// Listen mode: the microphone carried straight to an output, through the live effect chain when
// the effects are on, so the speaker hears themself without voice conversion.
//
//   ListenModeTask task{.input_device = std::nullopt, .output_device = "Headphones", ...};
//   run_listen_mode(std::move(task), stop_token);   // the body of "listen-mode"
//
// The thread opens its own capture and playback streams and shares only the running and stop
// flags, the three stereo output cells and the live chain's lock. Every 5 ms it moves what the
// capture holds to the output. When the two devices run at different rates one streaming
// resampler, made at start, carries the signal across chunk edges without seams. After its start
// a pass allocates nothing.
//
// Threads: "listen-mode" only; the flags are atomics any thread may read.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "app/live/live_voice/stereo_settings.h"
#include "app/voice_setup/app_state/cells_and_locks.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-audio/resample.h"

namespace kivo::app {

struct ListenModeTask {
  std::optional<std::string> input_device;   // none: the system's default input
  std::optional<std::string> output_device;  // none: the system's default output
  Cell<bool> listening;                      // cleared by the thread when it ends
  StereoOutputCells output_cells;            // the playback stream uses these in place of its own
  Cell<bool> stop_requested;
  Cell<bool> dsp_enabled;
  std::shared_ptr<audio::ChainSlot> dsp_chain;
  std::shared_ptr<base::audio::AudioHost> host;
  const base::Clock* clock = &base::real_clock();  // times the 5 ms pause
};

inline constexpr std::chrono::milliseconds kListenPollPause{5};

// Runs until `stop_requested` is set or `stop` is requested; clears `listening` on every way out.
void run_listen_mode(ListenModeTask task, std::stop_token stop = {});

// Carries one listen chunk from the capture rate to the playback rate through a resampler kept
// for the whole session, in the smallest internal blocks, so that what a chunk completes leaves
// with it. `out` is cleared first; equal rates copy.
class ListenResampler {
 public:
  ListenResampler(std::uint32_t from_rate, std::uint32_t to_rate);
  // False when resampling failed (`out` then holds the chunk unresampled).
  bool carry(std::span<const float> chunk, std::vector<float>& out);

 private:
  audio::BlockResampler resampler_;
  std::uint32_t from_rate_;
  std::uint32_t to_rate_;
};

}  // namespace kivo::app
