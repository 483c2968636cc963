/*
 * Mixes looping beds into the left and right buffers, block by block, and lowers them while a
 * voice is active. A scene lives in one of two slots: start_scene and stop_scene move the current
 * player to previous, where it fades out while a new one fades in. render_block first follows the
 * voice changes to get a gain per frame, then adds both players through mix_player, and last
 * applies the presence filter and the master gain. Replaced players are handed back to the caller,
 * who decides when they are destroyed.
 */
#include "kivo-dsp/scene_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kivo::dsp {
namespace {

// One-pole coefficient for a time constant of `frames` frames.
float one_pole(float frames) noexcept { return 1.0f - std::exp(-1.0f / std::max(frames, 0.001f)); }

float filter_step(SceneRenderer::Biquad& f, float x) noexcept {
  float y = f.b0 * x + f.b1 * f.x1 + f.b2 * f.x2 - f.a1 * f.y1 - f.a2 * f.y2;
  // A decaying tail is cut to 0 here before it reaches the subnormal range, where arithmetic is
  // slow on many processors.
  if (std::fabs(y) < 1e-20f) y = 0.0f;
  f.x2 = f.x1;
  f.x1 = x;
  f.y2 = f.y1;
  f.y1 = y;
  return y;
}

}  // namespace

std::unique_ptr<BedPlayer> make_bed_player(std::shared_ptr<const SceneBed> bed, const SceneSpec& scene_spec,
                                           double bed_loudness_lufs) {
  auto player = std::make_unique<BedPlayer>();
  // At least one entry, so a bed without a crossfade causes no division by zero.
  const std::size_t w = std::max<std::size_t>(bed->crossfade, 1);
  player->window.resize(w);
  for (std::size_t k = 0; k < w; ++k) {
    // A quarter sine read forwards for the fade-in and backwards for the fade-out, so the squares
    // of the two gains add up to 1. With w = 2 they are 0.383 and 0.924, and 0.146 + 0.854 = 1.
    player->window[k] = static_cast<float>(
        std::sin(std::numbers::pi / 2.0 * (static_cast<double>(k) + 0.5) / static_cast<double>(w)));
  }
  player->bed = std::move(bed);
  player->scene_spec = scene_spec;
  // A bed measured at -24 with a wanted level of -30 gets 10^(-6/20), about 0.5. At or below -69
  // the measurement is ignored and the level is 1.
  player->level = bed_loudness_lufs > -69.0
                      ? static_cast<float>(std::pow(10.0, (scene_spec.level_lu - bed_loudness_lufs) / 20.0))
                      : 1.0f;
  player->fade_gain = 0.0f;
  player->fade_target = 1.0f;
  return player;
}

SceneRenderer::SceneRenderer()
    : left(kMaxBlockFrames, 0.0f), right(kMaxBlockFrames, 0.0f), duck_gain(kMaxBlockFrames, 1.0f) {}

// A time of 0 ms gives a coefficient of practically 1, an immediate jump.
void SceneRenderer::derive_duck(std::uint32_t rate) noexcept {
  const auto fs = static_cast<float>(rate);
  attack_coef = one_pole(std::max(static_cast<float>(duck.attack_ms), 0.0f) * 0.001f * fs);
  release_coef = one_pole(std::max(static_cast<float>(duck.release_ms), 0.0f) * 0.001f * fs);
  const float hold = static_cast<float>(duck.hold_ms) * 0.001f * fs;
  constexpr auto kMaxHold = static_cast<float>(std::numeric_limits<std::uint64_t>::max());
  // The negated test also sends a NaN to 0, and the upper test avoids converting a float too large
  // for the integer, which is undefined.
  hold_frames = !(hold > 0.0f) ? 0 : hold >= kMaxHold ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(hold);
}

// Takes a non-null player. With A still fading and B current, starting C returns A at once, moves
// B to previous and makes C current.
std::unique_ptr<BedPlayer> SceneRenderer::start_scene(std::unique_ptr<BedPlayer> player) noexcept {
  auto dropped = std::move(previous);
  if (current) {
    current->fade_target = 0.0f;
    previous = std::move(current);
  }
  duck = player->scene_spec.duck;
  // While duck_rate is 0 there is no rate to convert the times with; render_block derives them
  // when it sees one.
  if (duck_rate != 0) derive_duck(duck_rate);
  player->fade_gain = 0.0f;
  player->fade_target = 1.0f;
  current = std::move(player);
  return dropped;
}

std::unique_ptr<BedPlayer> SceneRenderer::stop_scene() noexcept {
  auto dropped = std::move(previous);
  if (current) {
    current->fade_target = 0.0f;
    previous = std::move(current);
  }
  return dropped;
}

std::unique_ptr<BedPlayer> SceneRenderer::take_faded_previous() noexcept {
  // The fade lands exactly on its target, so this test is met once a fade-out ends. Moving out
  // also empties the slot.
  if (previous && previous->fade_gain <= 0.0f) return std::move(previous);
  return nullptr;
}

bool SceneRenderer::mix_player(BedPlayer& p, std::size_t frames, std::uint32_t rate) noexcept {
  const SceneBed& bed = *p.bed;
  if (bed.rate != rate) {
    skipped_frames += frames;
    return false;
  }
  const float width = static_cast<float>(p.scene_spec.width);
  const std::size_t u = bed.crossfade;
  for (std::size_t i = 0; i < frames; ++i) {
    // Within the last u frames the tail plays on while the main position jumps to loop_start, so
    // the end blends into the loop. With 1000 frames and u = 100 this begins at frame 900. The
    // subtraction is unsigned, so the crossfade must not exceed frame_count.
    if (!p.crossfading && u > 0 && p.position >= bed.frame_count - u) {
      p.crossfading = true;
      p.tail = p.position;
      p.position = bed.loop_start;
      p.fade_index = 0;
    }
    float l = bed.left[p.position];
    float r = bed.right[p.position];
    if (p.crossfading) {
      const std::size_t k = p.fade_index;
      const float in = p.window[k];
      const float out = p.window[u - 1 - k];
      l = l * in + bed.left[p.tail] * out;
      r = r * in + bed.right[p.tail] * out;
      p.fade_index = k + 1;
      if (p.fade_index < u && p.tail + 1 < bed.frame_count) {
        ++p.tail;
      } else {
        p.crossfading = false;
      }
    }
    if (++p.position >= bed.frame_count) p.position = bed.loop_start;

    // Steps linearly, and min and max stop it exactly on the target instead of swinging around it.
    if (p.fade_target > p.fade_gain) p.fade_gain = std::min(p.fade_gain + fade_step, p.fade_target);
    if (p.fade_gain > p.fade_target) p.fade_gain = std::max(p.fade_gain - fade_step, p.fade_target);

    const float mid = (l + r) * 0.5f;
    // Width scales only the difference of the channels: 0 gives mono, 1 leaves the bed as it was.
    const float side = (l - r) * 0.5f * width;
    const float g = p.fade_gain * p.level;
    left[i] += (mid + side) * g;
    right[i] += (mid - side) * g;
  }
  return true;
}

bool SceneRenderer::render_block(std::size_t frames, std::span<const VoiceActivityChange> changes,
                                 std::uint32_t rate) noexcept {
  // A longer block is the caller's error; it is cut to the buffers rather than written past them.
  frames = std::min({frames, left.size(), right.size(), duck_gain.size()});
  const auto fs = static_cast<float>(rate);

  const float dip = current ? static_cast<float>(current->scene_spec.presence_dip_db) : 0.0f;
  if (rate != filter_rate || dip != filter_dip) {
    filter_rate = rate;
    filter_dip = dip;
    // A peaking cut around 2500 Hz. A dip of 4 dB gives a = 0.794, and the gain at the centre is a
    // squared, 0.631 or -4 dB; a dip of 0 makes the filter pass its input through.
    const double a = std::pow(10.0, -static_cast<double>(dip) / 40.0);
    const double f0 = std::min(0.45 * fs, 2500.0);
    const double w0 = 2.0 * std::numbers::pi * f0 / fs;
    const double alpha = std::sin(w0) / 1.6;
    const double a0 = 1.0 + alpha / a;
    Biquad coefficients;
    coefficients.b0 = static_cast<float>((1.0 + alpha * a) / a0);
    coefficients.b1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
    coefficients.b2 = static_cast<float>((1.0 - alpha * a) / a0);
    coefficients.a1 = coefficients.b1;
    coefficients.a2 = static_cast<float>((1.0 - alpha / a) / a0);
    // Only the coefficients are replaced; the filter history stays, so a new scene doesn't restart
    // the filter from silence.
    for (Biquad* f : {&presence_left, &presence_right}) {
      f->b0 = coefficients.b0, f->b1 = coefficients.b1, f->b2 = coefficients.b2;
      f->a1 = coefficients.a1, f->a2 = coefficients.a2;
    }
    fade_step = 1.0f / (0.6f * fs);
    master_coef = one_pole(0.05f * fs);
  }

  if (rate != duck_rate) {
    duck_rate = rate;
    derive_duck(rate);
  }

  std::size_t next_change = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // Positions count on the running frame_clock and must be in ascending order. A change already
    // in the past takes effect on the first frame.
    while (next_change < changes.size() && changes[next_change].position <= frame_clock) {
      voice_active = changes[next_change].active;
      ++next_change;
    }
    float target = 0.0f;
    const auto depth = static_cast<float>(-duck.depth_db);
    if (voice_active) {
      ducking = true;
      // Reloaded on each voiced frame, so the countdown starts when the voice stops and short
      // pauses don't let the bed rise.
      hold_counter = hold_frames;
      target = depth;
    } else if (hold_counter > 0) {
      --hold_counter;
      target = ducking ? depth : 0.0f;
    } else {
      ducking = false;
    }
    duck_db += (target - duck_db) * (duck_db > target ? attack_coef : release_coef);
    duck_gain[i] = std::pow(10.0f, duck_db * 0.05f);
    ++frame_clock;
  }

  // Comes after the loop above so that the clock and the voice state keep going while no scene
  // plays.
  if (!current && !previous) return false;
  std::fill_n(left.begin(), frames, 0.0f);
  std::fill_n(right.begin(), frames, 0.0f);
  bool mixed = false;
  if (current) mixed |= mix_player(*current, frames, rate);
  if (previous) mixed |= mix_player(*previous, frames, rate);
  if (!mixed) return false;

  for (std::size_t i = 0; i < frames; ++i) {
    // Pausing glides the gain to 0, while the beds keep advancing underneath.
    const float m = paused ? 0.0f : master_target;
    master_gain += (m - master_gain) * master_coef;
    const float g = master_gain * duck_gain[i];
    left[i] = filter_step(presence_left, left[i]) * g;
    right[i] = filter_step(presence_right, right[i]) * g;
  }
  return true;
}

}  // namespace kivo::dsp
