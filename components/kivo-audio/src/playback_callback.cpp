#include "playback_callback.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sample_convert.h"

namespace kivo::audio {

namespace {

using base::audio::CallbackStatus;
using base::audio::OutputBuffer;
using base::audio::OutputCallbackInfo;
using base::audio::SampleType;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr float kQuietLevel = 0.01f;
constexpr std::size_t kMaxWidenerLineSamples = 1440;
constexpr std::uint64_t kTrimWindowMillis = 250;

// 128-bit arithmetic keeps instant and duration sums exact before they are range-checked.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

Wide to_nanos(Instant t) { return static_cast<Wide>(t.secs) * kNanosPerSecond + t.nanos; }

// Lowers a cell by `amount` (floor 0), never raising it.
void lower_by(std::atomic<std::uint64_t>& cell, std::uint64_t amount) noexcept {
  std::uint64_t current = cell.load();
  while (true) {
    const std::uint64_t next = current > amount ? current - amount : 0;
    if (next == current || cell.compare_exchange_weak(current, next)) return;
  }
}

std::uint64_t micros_saturating(Wide nanos) {
  const Wide micros = nanos / 1000;
  return micros > static_cast<Wide>(kU64Max) ? kU64Max : static_cast<std::uint64_t>(micros);
}

std::uint64_t smooth(std::uint64_t smoothed, std::uint64_t value) {
  if (smoothed == 0) return value;
  const UWide sum = static_cast<UWide>(value) + 7 * static_cast<UWide>(smoothed);
  const UWide result = sum / 8;
  return result > kU64Max ? kU64Max : static_cast<std::uint64_t>(result);
}

void update_smoothed(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  cell.store(smooth(cell.load(std::memory_order_relaxed), value), std::memory_order_relaxed);
}

// Queue-length corrections and flushes skip samples: each advances consumed_position and takes
// the side ring along.
std::uint64_t skip_main(PlaybackCallbackState& s, std::uint64_t count) noexcept {
  std::uint64_t skipped = 0;
  for (; skipped < count; ++skipped) {
    if (!s.main.skip()) break;
    s.consumed_position = saturating_add(s.consumed_position, 1);
    if (s.side && !s.side->skip()) s.stereo_counters->side_desync_samples.fetch_add(1);
  }
  return skipped;
}

// Skips up to `count` samples of exact silence at the head of the queue; the count skipped.
std::uint64_t skip_leading_silence(PlaybackCallbackState& s, std::uint64_t count) noexcept {
  std::uint64_t available = s.main.cached_len();
  if (s.side) available = std::min<std::uint64_t>(available, s.side->refresh_len());
  const std::uint64_t n = std::min(count, available);
  std::uint64_t silent = 0;
  while (silent < n && s.main.peek(silent) == 0.0f && (!s.side || s.side->peek(silent) == 0.0f)) ++silent;
  return skip_main(s, silent);
}

bool queued_samples_are_quiet(PlaybackCallbackState& s, std::uint64_t k, bool stereo) noexcept {
  std::uint64_t available = s.main.cached_len();
  if (stereo) available = std::min<std::uint64_t>(available, s.side->refresh_len());
  const std::uint64_t n = std::min(k, available);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float mid = std::fabs(s.main.peek(i));
    const float level = stereo ? mid + std::fabs(s.side->peek(i)) : mid;
    if (!(level <= kQuietLevel)) return false;
  }
  return true;
}

// Where to splice a queue that is `excess` samples too long: the offset near `excess` whose sample
// and slope continue best from the sample that would play next, so that the drop takes whole
// periods and the signal goes on in phase. The search spans one period of the lowest voice (20 ms)
// from `excess` on; where `available` (what is left after the current call) ends sooner, the span
// ends there and reaches back below `excess`: the queue then keeps a little more than its target
// instead of being cut out of phase.
std::uint64_t splice_offset(const PlaybackCallbackState& s, std::uint64_t excess, std::uint64_t available) noexcept {
  if (available < 3) return std::min(excess, available);
  const std::uint64_t span = std::max<std::uint64_t>(s.sample_rate / 50, 1);
  const std::uint64_t last = std::min<std::uint64_t>(available - 2, excess + span);
  const std::uint64_t first = std::max<std::uint64_t>(std::min(excess, last > span ? last - span : 1), 1);
  const float head = s.main.peek(0);
  const float head_slope = s.main.peek(1) - head;
  std::uint64_t best = std::min(excess, last);
  float best_cost = std::numeric_limits<float>::infinity();
  for (std::uint64_t n = first; n <= last; ++n) {
    const float value = s.main.peek(n);
    const float slope = s.main.peek(n + 1) - value;
    const float cost = std::fabs(value - head) + 4.0f * std::fabs(slope - head_slope);
    if (cost < best_cost) {
      best_cost = cost;
      best = n;
    }
  }
  return best;
}

void rearm_fade(PlaybackCallbackState& s) noexcept {
  s.fade_from = s.last_out;
  s.fade_remaining = kFadeSteps;
}

void measure_block(PlaybackCallbackState& s, Instant playback, std::uint64_t frame_index) noexcept {
  const Wide offset = static_cast<Wide>(frame_index) * kNanosPerSecond / std::max<std::uint32_t>(s.sample_rate, 1);
  const Wide total = to_nanos(playback) + offset;
  const Wide secs = total / kNanosPerSecond;
  if (secs > std::numeric_limits<std::int64_t>::max()) {
    saturating_increment(s.latency->invalidated_blocks);
    return;
  }
  const Instant t{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(total % kNanosPerSecond)};
  record_block_latency(*s.latency, s.marker.first_capture, s.marker.last_capture, t);
}

// The marker bookkeeping for a played sample at position p (frame k of the call).
void handle_marker(PlaybackCallbackState& s, std::uint64_t p, Instant playback, std::uint64_t k) noexcept {
  std::uint64_t missed = 0;
  if (s.marker_state == MarkerState::kNone) {
    if (!s.markers.try_pop(s.marker)) return;
    s.marker_state = MarkerState::kPending;
  }
  bool loaded = true;
  while (p >= s.marker.end_position) {
    if (s.marker_state == MarkerState::kPending) ++missed;
    if (!s.markers.try_pop(s.marker)) {
      s.marker_state = MarkerState::kNone;
      loaded = false;
      break;
    }
    s.marker_state = MarkerState::kPending;
  }
  if (loaded && p >= s.marker.start_position && s.marker_state == MarkerState::kPending) {
    s.marker_state = MarkerState::kStarted;
    if (p == s.marker.start_position) {
      measure_block(s, playback, k);
    } else {
      ++missed;
    }
  }
  if (missed > 0) saturating_increment(s.latency->invalidated_blocks, missed);
}

void end_gap(PlaybackCallbackState& s) noexcept {
  if (s.gap_frames > 0) {
    raise_to(s.health->longest_gap_frames, s.gap_frames);
    s.gap_frames = 0;
  }
}

struct Widener {
  bool on = false;
  std::size_t delay = 1;
  float width = 1.0f;
};

Widener widener_settings(const PlaybackCallbackState& s) noexcept {
  Widener w;
  w.on = s.widener_enabled->load(std::memory_order_acquire);
  if (!w.on) return w;
  const auto rate = static_cast<float>(s.sample_rate);
  const auto tenths = static_cast<float>(s.widener_delay_tenths_ms->load(std::memory_order_acquire));
  const float samples = rate * (tenths / 10.0f / 1000.0f);
  std::uint64_t delay = 0;
  if (samples >= 0x1p64f) {
    delay = kU64Max;
  } else if (samples > 0.0f) {
    delay = static_cast<std::uint64_t>(samples);
  }
  const std::size_t length = s.widener_line.size();
  if (length < 2) {
    w.delay = 1;
  } else {
    w.delay = static_cast<std::size_t>(std::clamp<std::uint64_t>(delay, 1, length - 1));
  }
  w.width = std::min(static_cast<float>(s.widener_width_percent->load(std::memory_order_acquire)) / 100.0f, 1.0f);
  return w;
}

template <class T>
void write_chunk(PlaybackCallbackState& s, T* out, std::size_t total_samples, std::size_t first_frame,
                 std::size_t frames, bool stereo, const Widener& widener) noexcept {
  const std::size_t channels = s.channels;
  const std::size_t begin = first_frame * channels;
  const std::size_t end = std::min(total_samples, (first_frame + frames) * channels);
  float* mid = s.scratch_mid.data();
  if (stereo) {
    float* left = s.scratch_left.data();
    float* right = s.scratch_right.data();
    for (std::size_t j = 0; j < frames; ++j) {
      left[j] = mid[j] + s.scratch_side[j];
      right[j] = mid[j] - s.scratch_side[j];
    }
    if (s.scene_active) s.scene_route.mix_stereo({left, frames}, {right, frames}, {mid, frames}, frames, s.sample_rate);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t j = i / channels - first_frame;
      const std::size_t ch = i % channels;
      const float value = ch == 0 ? left[j] : ch == 1 ? right[j] : (left[j] + right[j]) * 0.5f;
      out[i] = f32_to_sample<T>(clean_sample(value));
    }
    s.stereo_counters->stereo_frames.fetch_add(frames);
    return;
  }
  if (s.scene_active) {
    s.scene_route.mix_mono({mid, frames}, frames, s.sample_rate);
    for (std::size_t j = 0; j < frames; ++j) mid[j] = clean_sample(mid[j]);
  }
  const bool widen = widener.on && channels > 1;
  const std::size_t length = s.widener_line.size();
  for (std::size_t j = 0; j < frames; ++j) {
    const float x = mid[j];
    float wide = x;
    if (widen) {
      const float y = s.widener_line[(s.widener_index + length - widener.delay) % length];
      s.widener_line[s.widener_index] = x;
      s.widener_index = (s.widener_index + 1) % length;
      wide = x * (1.0f - widener.width) + y * widener.width;
    }
    const std::size_t frame_begin = (first_frame + j) * channels;
    const std::size_t frame_end = std::min(end, frame_begin + channels);
    for (std::size_t i = frame_begin; i < frame_end; ++i) {
      out[i] = f32_to_sample<T>(i - frame_begin == 1 ? wide : x);
    }
  }
}

// Skips what the producer flushed (positions before its flush position) off the queue's head.
void apply_flush(PlaybackCallbackState& s) noexcept {
  const std::uint64_t queued = s.main.refresh_len();
  const std::uint64_t flush = s.flush_position->load(std::memory_order_acquire);
  if (flush > s.consumed_position) skip_main(s, std::min(queued, flush - s.consumed_position));
}

// The first request after a lead: the lead's silence above the start level goes (PlaybackClock).
// So does as much of it as the device still holds of the silence this callback gave it before
// the first block came: a PulseAudio stream asks for its whole prebuffer (15 ms) the moment it
// plays, before the capture has delivered anything, and that silence would otherwise sit ahead
// of the lead and the first block for the whole session (sessions started 15 ms above their
// target). A device that takes a fixed cycle at every request plays such silence as it comes and
// holds none of it.
void drop_lead_above_start_level(PlaybackCallbackState& s, const OutputCallbackInfo& info) noexcept {
  PlaybackClock& clock = *s.clock;
  if (clock.start_level_frames.load(std::memory_order_acquire) == 0) return;
  const std::uint64_t queued = s.main.refresh_len();
  if (queued == 0) return;
  const std::uint64_t level = clock.start_level_frames.exchange(0);
  const std::uint64_t lead = clock.lead_frames.exchange(0);
  std::uint64_t held_silence = 0;
  if (info.cycle_frames == 0 && s.silence_before_start > 0) {
    const Wide ahead = to_nanos(info.playback) - to_nanos(base::audio::StreamInstant::now());
    if (ahead > 0) {
      const Wide frames_ahead = ahead * static_cast<Wide>(s.sample_rate) / kNanosPerSecond;
      held_silence = static_cast<std::uint64_t>(std::min<Wide>(frames_ahead, s.silence_before_start));
    }
  }
  const std::uint64_t held = saturating_add(queued, held_silence);
  if (held > level) lower_data_horizon(clock, skip_leading_silence(s, std::min(held - level, lead)));
}

// A new generation re-arms the fade and clears the widener. New targets alone (published over a
// queue that was kept whole) change the limits only: the queued sound plays on. Returns the
// targets in force.
PlaybackFillTargets follow_generation(PlaybackCallbackState& s) noexcept {
  const std::uint64_t generation = s.playback_generation->load(std::memory_order_acquire);
  const std::uint64_t targets_word = s.fill_targets->load(std::memory_order_acquire);
  if (generation != s.seen_generation) {
    s.seen_generation = generation;
    s.seen_targets = targets_word;
    s.interrupted = true;
    s.hold_frames = 0;
    rearm_fade(s);
    std::fill(s.widener_line.begin(), s.widener_line.end(), 0.0f);
  } else if (targets_word != s.seen_targets) {
    s.seen_targets = targets_word;
  }
  return PlaybackFillTargets::unpack(targets_word);
}

// A call whose first frame is due a trim window or more after the previous call's frames end
// comes after a wait in which the device asked for nothing (a loaded sound server) while the
// producer went on queueing in real time. Instants that do not advance (a host without a clock)
// never make a wait. Remembers this call for the next.
bool follows_a_wait(PlaybackCallbackState& s, const OutputCallbackInfo& info, std::uint64_t frames,
                    std::uint64_t rate) noexcept {
  const Wide due_ns = to_nanos(info.playback);
  const bool after_wait =
      s.previous_playback &&
      due_ns - to_nanos(*s.previous_playback) - static_cast<Wide>(s.previous_frames) * kNanosPerSecond / rate >=
          static_cast<Wide>(kTrimWindowMillis) * 1'000'000;
  s.previous_playback = info.playback;
  s.previous_frames = frames;
  return after_wait;
}

// Queue length control: a queue that stayed too long for a whole trim window drops its excess
// once, spliced in phase; otherwise a quiet passage may be shaved. A block larger than the
// maximum that arrives at once (a stream's first blocks, a test tone) plays whole: the trim
// looks at the queue's lowest length over whole windows, and calls in time drain such a block
// before that length stays high. What gathered above the maximum during a wait is late as a
// whole: the first call after the wait drops it down to the target the same way, and the
// listener hears the live sound again within one target instead of two windows of stale sound.
void control_queue_length(PlaybackCallbackState& s, const PlaybackFillTargets& targets, std::uint64_t frames,
                          std::uint64_t rate, bool after_wait, bool stereo) noexcept {
  PlaybackHealth& health = *s.health;
  PlaybackClock& clock = *s.clock;
  const std::uint64_t queued = s.main.refresh_len();
  s.trim_window_low = std::min(s.trim_window_low, queued);
  s.trim_window_frames = saturating_add(s.trim_window_frames, frames);
  if (s.trim_window_frames >= rate * kTrimWindowMillis / 1000) {
    clock.window_low_frames.store(s.trim_window_low, std::memory_order_relaxed);
    clock.closed_windows.fetch_add(1, std::memory_order_release);
    s.trim_previous_low = s.trim_window_low;
    s.trim_window_low = queued;
    s.trim_window_frames = 0;
  }
  const std::uint64_t sustained = after_wait ? queued : std::min(s.trim_window_low, s.trim_previous_low);
  if (sustained > std::max(targets.max_buffer_fill, frames) && sustained > targets.target_buffer_fill) {
    const std::uint64_t excess = sustained - targets.target_buffer_fill;
    const std::uint64_t skipped = skip_main(s, splice_offset(s, excess, queued - frames));
    health.drop_count.fetch_add(skipped);
    lower_data_horizon(clock, skipped);
    const std::uint64_t left = queued - skipped;
    s.trim_window_low = left;
    s.trim_previous_low = left;
    s.trim_window_frames = 0;
    return;
  }
  const std::uint64_t keep = std::max(s.quiet_shave_floor->load(std::memory_order_acquire), frames);
  const std::uint64_t room = queued > keep ? queued - keep : 0;
  const std::uint64_t n = std::min({std::max<std::uint64_t>(64, rate / 500),
                                    s.quiet_shave_request->load(std::memory_order_acquire), room});
  if (n > 0 && queued_samples_are_quiet(s, n + 64, stereo)) {
    const std::uint64_t skipped = skip_main(s, n);
    lower_by(*s.quiet_shave_request, skipped);
    rearm_fade(s);
    health.drop_count.fetch_add(skipped);
    health.quiet_shaved_frames.fetch_add(skipped);
    lower_data_horizon(clock, skipped);
  }
}

// Resume decision. Without a resume hold (`hold` 0) the output always tries the ring, and an
// interruption ends with the first sample taken (play_sample): a fade-out that spans two buffers
// continues where it was instead of starting over, and a second dropout after data returned fades
// from the last value instead of cutting to silence. Returns whether this call plays the queue.
bool decide_playing(PlaybackCallbackState& s, std::uint64_t hold, std::uint64_t frames) noexcept {
  if (hold == 0 || !s.interrupted) return true;
  if (s.main.refresh_len() == 0) {
    s.hold_frames = 0;
  } else if (s.hold_frames >= hold) {
    s.interrupted = false;
    rearm_fade(s);
    return true;
  } else {
    s.hold_frames = saturating_add(s.hold_frames, frames);
  }
  return false;
}

// The output for queued sample `m` (and its side, when stereo) played as frame `k`:
// advances the position, the marker and the gap, and ends an interruption with the fade-in.
StereoPair play_sample(PlaybackCallbackState& s, float m, const OutputCallbackInfo& info, std::uint64_t k) noexcept {
  float side = 0.0f;
  if (s.side && !s.side->try_pop(side)) {
    side = 0.0f;
    s.stereo_counters->side_desync_samples.fetch_add(1);
  }
  const std::uint64_t p = s.consumed_position;
  s.consumed_position = saturating_add(p, 1);
  handle_marker(s, p, info.playback, k);
  end_gap(s);
  if (s.interrupted) {
    // Resuming: a fade-out in progress turns into the fade-in from the same point; after a
    // completed fade-out the output is silent and fades in from there.
    s.interrupted = false;
    if (s.fade_remaining == 0) rearm_fade(s);
  }
  StereoPair pair;
  if (s.fade_remaining > 0) {
    --s.fade_remaining;
    const float g = static_cast<float>(s.fade_remaining) / static_cast<float>(kFadeSteps);
    pair.mid = m * (1.0f - g) + s.fade_from.mid * g;
    pair.side = side * (1.0f - g) + s.fade_from.side * g;
  } else {
    pair = {m, side};
  }
  if (!s.side) pair.side = 0.0f;
  return pair;
}

// The output of frame `k` when the queue gives nothing: a starvation gap while the producer's
// data was due (`due`), and the fade-out from the last value (started here, or continued).
StereoPair play_silence(PlaybackCallbackState& s, bool due, std::uint64_t& starved) noexcept {
  if (due) {
    if (s.gap_frames == 0) s.health->starvation_gaps.fetch_add(1);
    ++s.gap_frames;
    ++starved;
  } else {
    end_gap(s);
  }
  StereoPair pair;
  if (s.interrupted) {
    if (s.fade_remaining > 0) {
      --s.fade_remaining;
      const float g = static_cast<float>(s.fade_remaining) / static_cast<float>(kFadeSteps);
      pair = {s.fade_from.mid * g, s.fade_from.side * g};
    }
    return pair;
  }
  s.interrupted = true;
  s.hold_frames = 0;
  s.fade_from = s.last_out;
  s.fade_remaining = kFadeSteps - 1;
  const float g = static_cast<float>(kFadeSteps - 1) / static_cast<float>(kFadeSteps);
  return {s.fade_from.mid * g, s.fade_from.side * g};
}

// What one call's frames came to.
struct PlayedFrames {
  std::optional<std::uint64_t> ended_at;  // the frame where the buffer ends early, if it does
  std::uint64_t silence = 0;              // frames that played no queued sample
  std::uint64_t starved = 0;              // of those, frames whose data was due
};

// The call's frames, a scratch chunk at a time, written to `out`. A host whose device holds
// enough to wait for its next request lets a playing output end the buffer where its queue runs
// out, past the frames it must fill: a block that comes a little late then plays whole in the
// next request instead of after a fade to silence and back. A fade-out under way stops there too;
// an output already silent plays its silence whole.
template <class T>
PlayedFrames play_frames(PlaybackCallbackState& s, T* out, std::size_t total_samples, const OutputCallbackInfo& info,
                         std::uint64_t frames, bool playing, std::uint64_t hold, bool stereo, const Widener& widener,
                         std::uint64_t requested_before, std::uint64_t horizon) noexcept {
  const std::uint64_t channels = s.channels;
  const std::uint64_t min_frames = info.min_samples / channels + (info.min_samples % channels != 0 ? 1 : 0);
  PlayedFrames played;
  for (std::uint64_t chunk = 0; chunk < frames && !played.ended_at; chunk += kPlaybackScratchFrames) {
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kPlaybackScratchFrames, frames - chunk));
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint64_t k = chunk + j;
      if (k >= min_frames && playing && (!s.interrupted || s.fade_remaining > 0) && s.main.cached_len() == 0 &&
          s.main.refresh_len() == 0) {
        played.ended_at = k;
        count = j;
        break;
      }
      StereoPair pair;
      float m = 0.0f;
      if (playing && s.main.try_pop(m)) {
        pair = play_sample(s, m, info, k);
      } else {
        ++played.silence;
        pair = play_silence(s, playing && saturating_add(requested_before, k) < horizon, played.starved);
        if (hold != 0) playing = false;
      }
      s.last_out = pair;
      s.scratch_mid[j] = pair.mid;
      s.scratch_side[j] = pair.side;
    }
    write_chunk(s, out, total_samples, static_cast<std::size_t>(chunk), count, stereo, widener);
  }
  return played;
}

// The figures of the call for the control side: the frames that ended early go back to the
// device's next request; gaps, silence, the queue's length and the heartbeat.
void publish_call(PlaybackCallbackState& s, const PlayedFrames& played, std::uint64_t frames, std::uint64_t rate,
                  bool before_start) noexcept {
  PlaybackHealth& health = *s.health;
  if (played.ended_at) {
    // The device was asked for the frames past the end as if played: they come in its next request.
    s.clock->requested_frames.fetch_sub(frames - *played.ended_at);
    health.last_callback_frames.store(*played.ended_at);
    s.previous_frames = *played.ended_at;
  }
  health.current_gap_frames.store(s.gap_frames);
  if (played.starved > 0) {
    health.underrun_count.fetch_add(1);
    health.starved_frames.fetch_add(played.starved);
  }
  if (before_start) s.silence_before_start = saturating_add(s.silence_before_start, played.silence);
  health.last_silence_frames.store(played.silence);
  health.total_silence_frames.fetch_add(played.silence);
  const std::uint64_t queued = s.main.refresh_len();
  health.last_buffered_samples.store(queued);
  raise_to(health.max_buffered_samples, queued);
  health.buffer_fill_duration_us.record(queued * 1'000'000 / rate);
  health.callback_tally.fetch_add(1);
  s.callback_heartbeat->fetch_add(1);
}

// The device's request, step by step; allocates, locks and logs nothing.
template <SampleFormat F>
CallbackStatus playback_data_callback(PlaybackCallbackState& s, OutputBuffer& buffer,
                                      const OutputCallbackInfo& info) noexcept {
  using T = typename SampleType<F>::type;
  if (buffer.format() != F) return CallbackStatus{kWrongSampleType};
  T* out = buffer.as<T>();
  const std::size_t total_samples = buffer.size();
  const std::uint64_t channels = s.channels;
  const std::uint64_t rate = std::max<std::uint32_t>(s.sample_rate, 1);
  PlaybackClock& clock = *s.clock;

  apply_flush(s);
  drop_lead_above_start_level(s, info);
  const bool before_start = s.consumed_position == 0 && !clock.horizon_primed.load(std::memory_order_acquire);
  if (!before_start) s.silence_before_start = 0;
  const PlaybackFillTargets targets = follow_generation(s);
  const bool stereo = s.side.has_value() && s.stereo_output_enabled->load(std::memory_order_acquire);

  const std::uint64_t frames = total_samples / channels + (total_samples % channels != 0 ? 1 : 0);
  const std::uint64_t horizon = clock.data_horizon.load(std::memory_order_acquire);
  const std::uint64_t requested_before = clock.requested_frames.fetch_add(frames);
  s.health->last_callback_frames.store(frames);
  clock.cycle_frames.store(info.cycle_frames, std::memory_order_relaxed);

  const bool after_wait = follows_a_wait(s, info, frames, rate);
  control_queue_length(s, targets, frames, rate, after_wait, stereo);
  const Widener widener = widener_settings(s);
  s.scene_route.poll();
  s.scene_active = s.scene_route.active();
  const std::uint64_t hold = targets.resume_hold_frames;
  const bool playing = decide_playing(s, hold, frames);

  const PlayedFrames played =
      play_frames(s, out, total_samples, info, frames, playing, hold, stereo, widener, requested_before, horizon);
  publish_call(s, played, frames, rate, before_start);
  if (played.ended_at) return CallbackStatus{{}, std::min<std::size_t>(total_samples, *played.ended_at * channels)};
  return {};
}

}  // namespace

PlaybackCallbackState::PlaybackCallbackState(SceneRoute route, RingConsumer<float> main_in,
                                             RingConsumer<BlockMarker> markers_in,
                                             std::optional<RingConsumer<float>> side_in, const PlaybackCells& shared,
                                             std::uint64_t channel_count, std::uint32_t rate)
    : scene_route(std::move(route)),
      widener_line(std::min(static_cast<std::size_t>(static_cast<float>(rate) * 0.03f), kMaxWidenerLineSamples)),
      main(std::move(main_in)),
      markers(std::move(markers_in)),
      side(std::move(side_in)),
      health(shared.health),
      callback_heartbeat(shared.callback_heartbeat),
      latency(shared.latency),
      clock(shared.clock),
      widener_enabled(shared.widener_enabled),
      widener_delay_tenths_ms(shared.widener_delay_tenths_ms),
      widener_width_percent(shared.widener_width_percent),
      fill_targets(shared.fill_targets),
      quiet_shave_request(shared.quiet_shave_request),
      quiet_shave_floor(shared.quiet_shave_floor),
      flush_position(shared.flush_position),
      playback_generation(shared.playback_generation),
      stereo_output_enabled(shared.stereo_output_enabled),
      stereo_counters(shared.stereo_counters),
      scratch_mid(kPlaybackScratchFrames),
      scratch_side(kPlaybackScratchFrames),
      scratch_left(kPlaybackScratchFrames),
      scratch_right(kPlaybackScratchFrames),
      channels(std::max<std::uint64_t>(channel_count, 1)),
      sample_rate(rate),
      seen_generation(shared.playback_generation->load()),
      seen_targets(shared.fill_targets->load()) {}

base::audio::OutputDataCallback playback_callback_for(SampleFormat format,
                                                          std::unique_ptr<PlaybackCallbackState> state) {
  return with_format(format, [&]<SampleFormat F>() -> base::audio::OutputDataCallback {
    return [s = std::move(state)](OutputBuffer& buffer, const OutputCallbackInfo& info) noexcept {
      return playback_data_callback<F>(*s, buffer, info);
    };
  });
}

void lower_data_horizon(PlaybackClock& clock, std::uint64_t dropped) noexcept {
  std::uint64_t current = clock.data_horizon.load();
  while (true) {
    const std::uint64_t reduced = current > dropped ? current - dropped : 0;
    const std::uint64_t next = std::max(clock.requested_frames.load(), reduced);
    if (next >= current || clock.data_horizon.compare_exchange_weak(current, next)) return;
  }
}

void record_block_latency(LatencyRecorder& recorder, Instant first_capture, Instant last_capture,
                          Instant playback) noexcept {
  const Wide a = to_nanos(first_capture);
  const Wide b = to_nanos(last_capture);
  const Wide t = to_nanos(playback);
  if (b < a || t < b) {
    saturating_increment(recorder.invalidated_blocks);
    return;
  }
  const Wide mid = a + (b - a) / 2;
  const std::uint64_t to_last = micros_saturating(t - b);
  const std::uint64_t to_mid = micros_saturating(t - mid);
  const std::uint64_t to_first = micros_saturating(t - a);
  recorder.to_last_us.record(to_last);
  recorder.to_mid_us.record(to_mid);
  recorder.to_first_us.record(to_first);
  update_smoothed(recorder.smoothed_last_us, to_last);
  update_smoothed(recorder.smoothed_mid_us, to_mid);
  update_smoothed(recorder.smoothed_first_us, to_first);
  saturating_increment(recorder.measured_blocks);
}

}  // namespace kivo::audio
