#include "kivo-audio/voice_handover.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ratio>

#include "kivo-audio/output_latency.h"
#include "kivo-audio/output_writer.h"
#include "kivo-audio/realtime_streams.h"
#include "playback_callback.h"

namespace kivo::audio {

namespace {

// The end of the dry voice kept back while the first converted block after Resume converts: the
// block fades in from it. Short, so that the outputs stay nearly as far ahead as the paused voice
// keeps them (half the effects voice's fill target, 10 ms).
constexpr std::chrono::microseconds kDryKeptBack{2500};

// Plays all of the armed dry sound but its last `kept` samples, which stay armed.
void play_armed_dry_but(RealtimeState& state, std::size_t kept) {
  std::vector<float>& dry = state.handover.dry;
  if (dry.size() <= kept) return;
  const std::size_t played = dry.size() - kept;
  write_output_block(state, std::span<const float>(dry).first(played), std::nullopt);
  std::copy(dry.begin() + static_cast<std::ptrdiff_t>(played), dry.end(), dry.begin());
  dry.resize(kept);
}

// Drops what the output has queued without starting it over: the lead of the effects voice is not
// pushed again and the callback joins the old sound to the next with its fade.
void drop_queued(Locked<std::optional<PlaybackStream>>& slot) {
  auto output = slot.lock();
  if (!output->has_value()) return;
  PlaybackStream& stream = **output;
  const std::uint64_t queued = stream.main_producer ? stream.main_producer->refresh_queued() : 0;
  stream.cells.quiet_shave_request->store(0);
  stream.cells.flush_position->store(stream.pushed_position);
  lower_data_horizon(*stream.cells.clock, queued);
  stream.cells.playback_generation->fetch_add(1);
}

std::uint64_t primary_queued(RealtimeState& state) {
  auto output = state.primary_output.lock();
  if (!output->has_value() || !(*output)->main_producer) return 0;
  return (*output)->main_producer->refresh_queued();
}

// The frames of the fixed cycle the primary output's device takes at every request; 0 for one
// whose requests follow what its stream holds.
std::uint64_t primary_cycle_frames(RealtimeState& state) {
  auto output = state.primary_output.lock();
  if (!output->has_value()) return 0;
  return (*output)->cells.clock->cycle_frames.load(std::memory_order_relaxed);
}

}  // namespace

void crossfade_into(std::span<float> to, std::span<const float> from) noexcept {
  const std::size_t n = std::min(to.size(), from.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float g = static_cast<float>(i + 1) / static_cast<float>(n + 1);
    to[i] = from[i] + (to[i] - from[i]) * g;
  }
}

void arm_dry_handover(RealtimeState& state, std::span<const float> dry) {
  state.handover.dry.assign(dry.begin(), dry.end());
  state.handover.dry_armed = true;
}

bool play_dry_handover(RealtimeState& state) {
  VoiceHandover& handover = state.handover;
  if (!handover.dry_armed) return false;
  handover.dry_armed = false;
  write_output_block(state, handover.dry, std::nullopt);
  return true;
}

void play_dry_while_converting(RealtimeState& state) {
  VoiceHandover& handover = state.handover;
  if (!handover.dry_armed) return;
  const std::size_t kept = static_cast<std::size_t>(std::uint64_t{state.output_rate} * kDryKeptBack.count() /
                                                     std::micro::den);
  const std::size_t frame = capture_frame_samples(state.capture_rate);
  play_armed_dry_but(state, kept);
  for (;;) {
    {
      // A frame is read only where the loop's next block has room for it without allocating.
      auto pending = state.shared->pending_capture_samples.lock();
      if (pending->capacity() - pending->size() < frame) return;
    }
    if (!read_capture_frame(state, handover.waiting_frame) || handover.waiting_frame.empty()) return;
    {
      auto pending = state.shared->pending_capture_samples.lock();
      pending->insert(pending->end(), handover.waiting_frame.begin(), handover.waiting_frame.end());
    }
    if (!convert_to_output_rate(state, handover.waiting_frame, handover.waiting_dry)) return;
    if (handover.dry.size() + handover.waiting_dry.size() > handover.dry.capacity()) return;
    handover.dry.insert(handover.dry.end(), handover.waiting_dry.begin(), handover.waiting_dry.end());
    play_armed_dry_but(state, kept);
  }
}

void crossfade_from_dry_handover(RealtimeState& state, std::span<float> block) {
  VoiceHandover& handover = state.handover;
  if (!handover.dry_armed || block.empty()) return;
  handover.dry_armed = false;
  crossfade_into(block, handover.dry);
}

void remember_voice_output(RealtimeState& state, std::span<const float> block) {
  std::vector<float>& recent = state.handover.recent;
  if (block.size() >= kVoiceHandoverRecentFrames) {
    recent.assign(block.end() - static_cast<std::ptrdiff_t>(kVoiceHandoverRecentFrames), block.end());
    return;
  }
  const std::size_t room = kVoiceHandoverRecentFrames - block.size();
  if (recent.size() > room) recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(recent.size() - room));
  recent.insert(recent.end(), block.begin(), block.end());
}

void hand_voice_to_dry(RealtimeState& state, std::span<float> dry) {
  std::vector<float>& recent = state.handover.recent;
  const std::uint64_t queued = recent.empty() ? 0 : primary_queued(state);
  set_output_latency_mode(state, OutputLatencyMode{});
  if (recent.empty()) return;
  // The converted sound the primary output had yet to play, in the order it would have played.
  const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(queued, recent.size()));
  const std::span<const float> pending(recent.data() + (recent.size() - available), available);
  drop_queued(state.primary_output);
  drop_queued(state.monitor_output);
  // What an effects output is led in with plays on as it was: half the effects voice's fill
  // target, and a whole cycle on a device that takes one at every request (lead_effects_output).
  // The dry chunk fades in from the converted sound after it.
  const std::size_t lead_room =
      static_cast<std::size_t>(std::max<std::uint64_t>(state.output_rate / 100, primary_cycle_frames(state)));
  const std::size_t lead = std::min(lead_room, available - std::min(available, dry.size()));
  if (lead > 0) write_output_block(state, pending.first(lead), std::nullopt);
  crossfade_into(dry, pending.subspan(lead));
  recent.clear();
}

}  // namespace kivo::audio
