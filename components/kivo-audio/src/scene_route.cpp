#include "scene_route.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fatal.h"

namespace kivo::audio {

namespace {

// The route's level command: [0, 2], NaN and negatives give 0.
float clamp_level(float level) noexcept { return level > 0.0f ? std::min(level, 2.0f) : 0.0f; }

// Adds `bed` into `out`, each sample cut to the room |voice| leaves below the ceiling; returns how
// many bed samples were cut.
std::uint64_t add_limited(std::span<float> out, std::span<const float> bed, std::size_t n) noexcept {
  std::uint64_t limited = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float headroom = std::max(SceneRoute::kHeadroomCeiling - std::fabs(out[i]), 0.0f);
    float s = bed[i];
    if (std::fabs(s) > headroom) {
      s = std::copysign(headroom, s);
      ++limited;
    }
    out[i] += s;
  }
  return limited;
}

}  // namespace

SceneRoute::Ends SceneRoute::create(Cell<std::uint32_t> gain_percent) {
  auto [command_producer, command_consumer] = dsp::SpscRing<SceneCommand>::create(kSceneRingRecords);
  auto [retire_producer, retire_consumer] = dsp::SpscRing<SceneSlotRecord>::create(kSceneRingRecords);
  auto counters = std::make_shared<SceneRouteCounters>();
  return Ends{SceneRoute(std::move(command_consumer), std::move(retire_producer), counters, std::move(gain_percent)),
              SceneRouteLink{std::move(command_producer), std::move(retire_consumer), counters}};
}

SceneRoute::SceneRoute(dsp::SpscConsumer<SceneCommand> commands, dsp::SpscProducer<SceneSlotRecord> retired,
                       std::shared_ptr<SceneRouteCounters> counters, Cell<std::uint32_t> gain_percent)
    : commands_(std::move(commands)),
      retired_(std::move(retired)),
      scratch_left_(kMaxChunkFrames, 0.0f),
      scratch_right_(kMaxChunkFrames, 0.0f),
      counters_(std::move(counters)),
      gain_percent_(std::move(gain_percent)) {}

void SceneRoute::poll() noexcept {
  for (auto& place : parked_) {
    if (!place) continue;
    auto pushed = retired_.push(std::move(*place));
    if (pushed) {
      place.reset();
    } else {
      *place = std::move(pushed.error());
    }
  }
  while (!parked_[0] && !parked_[1]) {
    std::optional<SceneCommand> command = commands_.pop();
    if (!command) break;
    apply(*command);
  }
}

void SceneRoute::apply(SceneCommand& command) noexcept {
  switch (command.kind()) {
    case 0:
    case 1:
    case kSceneRemove:
      change_scene(command);
      return;
    case kSceneSetLevel:
      scene_level_ = clamp_level(command.level());
      return;
    default:
      renderer_.paused = command.paused();
      return;
  }
}

void SceneRoute::change_scene(SceneCommand& command) noexcept {
  const bool install = command.kind() != kSceneRemove;
  std::unique_ptr<dsp::BedPlayer> player = command.take_player();
  // An install without a player has nothing to play: it changes nothing.
  if (install && !player) return;
  const bool was_playing = renderer_.current != nullptr;
  const std::uint64_t cut_tag = previous_tag_;
  std::unique_ptr<dsp::BedPlayer> cut =
      install ? renderer_.start_scene(std::move(player)) : renderer_.stop_scene();
  previous_tag_ = was_playing ? current_tag_ : kSceneSlotEmpty;
  current_tag_ = install ? command.kind() : kSceneSlotEmpty;
  retire(SceneSlotRecord{cut ? cut_tag : kSceneSlotEmpty, std::move(cut)});
  fading_ = was_playing;
  if (!install) {
    scene_active_ = fading_;
    return;
  }
  scene_active_ = true;
  if (!was_playing) {
    // The renderer keeps the voice state it last saw, possibly from before the silence without a
    // scene; it starts over with the clean analyser: no voice from the next frame on.
    analyser_.reset();
    last_voice_active_ = false;
    events_[0] = {route_position_, false};
    event_count_ = 1;
  }
}

void SceneRoute::retire(SceneSlotRecord record) noexcept {
  if (!record.player) return;
  auto pushed = retired_.push(std::move(record));
  if (pushed) return;
  counters_->retire_ring_full.fetch_add(1);
  for (auto& place : parked_) {
    if (!place) {
      place.emplace(std::move(pushed.error()));
      return;
    }
  }
  // Commands wait while anything is parked and a finished fade leaves no previous player, so at
  // most two records are ever parked; dropping a third here would free it on the device thread.
  contract_violation("scene route: a third retired scene slot with both parking places taken");
}

std::size_t SceneRoute::analyse_voice(std::span<const float> voice, std::uint32_t sample_rate) noexcept {
  const float percent = gain_percent_ ? static_cast<float>(gain_percent_->load(std::memory_order_relaxed)) / 100.0f
                                      : 1.0f;
  renderer_.master_target = std::clamp(percent * scene_level_, 0.0f, 2.0f);
  renderer_.frame_clock = route_position_;
  // A change found in the last hop of the previous chunk takes effect at this chunk's first frame,
  // which the renderer only reaches now: it opens this chunk's list instead of being lost.
  const bool carried = event_count_ > 0 && events_[event_count_ - 1].position >= route_position_;
  if (carried) events_[0] = events_[event_count_ - 1];
  event_count_ = carried ? 1 : 0;
  for (std::size_t begin = 0; begin < voice.size(); begin += kHopFrames) {
    const std::size_t end = std::min(begin + kHopFrames, voice.size());
    analyser_.analyse_block(voice.subspan(begin, end - begin), sample_rate);
    const bool voiced = analyser_.latest_snapshot().voiced;
    if (voiced != last_voice_active_ && event_count_ < kMaxEvents) {
      last_voice_active_ = voiced;
      events_[event_count_++] = {saturating_add(route_position_, end), voiced};
    }
  }
  std::fill_n(scratch_left_.begin(), voice.size(), 0.0f);
  std::fill_n(scratch_right_.begin(), voice.size(), 0.0f);
  return event_count_;
}

bool SceneRoute::render(std::size_t n, std::uint32_t sample_rate, bool fold_to_mono) noexcept {
  const std::span<const dsp::VoiceActivityChange> changes(events_.data(), event_count_);
  if (!renderer_.render_block(n, changes, sample_rate)) return false;
  if (fold_to_mono) {
    for (std::size_t i = 0; i < n; ++i) scratch_left_[i] += (renderer_.left[i] + renderer_.right[i]) * 0.5f;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      scratch_left_[i] += renderer_.left[i];
      scratch_right_[i] += renderer_.right[i];
    }
  }
  return true;
}

void SceneRoute::finish_chunk(std::size_t n, std::uint64_t limited) noexcept {
  if (limited > 0) counters_->limited_samples.fetch_add(limited);
  route_position_ = saturating_add(route_position_, n);
  counters_->mixed_frames.fetch_add(n);
  if (renderer_.ducking) counters_->ducked_frames.fetch_add(n);
  if (std::unique_ptr<dsp::BedPlayer> faded = renderer_.take_faded_previous()) {
    retire(SceneSlotRecord{previous_tag_, std::move(faded)});
    previous_tag_ = kSceneSlotEmpty;
    fading_ = false;
  }
  scene_active_ = renderer_.current != nullptr || fading_;
}

void SceneRoute::mix_mono(std::span<float> voice, std::size_t frames, std::uint32_t sample_rate) noexcept {
  const std::size_t n = std::min({frames, voice.size(), kMaxChunkFrames});
  analyse_voice(voice.first(n), sample_rate);
  std::uint64_t limited = 0;
  if (render(n, sample_rate, /*fold_to_mono=*/true)) limited = add_limited(voice, scratch_left_, n);
  finish_chunk(n, limited);
}

void SceneRoute::mix_stereo(std::span<float> left, std::span<float> right, std::span<const float> voice_mid,
                            std::size_t frames, std::uint32_t sample_rate) noexcept {
  const std::size_t n = std::min({left.size(), right.size(), voice_mid.size(), frames, kMaxChunkFrames});
  analyse_voice(voice_mid.first(n), sample_rate);
  std::uint64_t limited = 0;
  if (render(n, sample_rate, /*fold_to_mono=*/false)) {
    limited = add_limited(left, scratch_left_, n) + add_limited(right, scratch_right_, n);
  }
  finish_chunk(n, limited);
}

}  // namespace kivo::audio
