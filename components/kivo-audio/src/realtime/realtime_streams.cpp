#include "kivo-audio/realtime_streams.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "kivo-audio/device_selection.h"
#include "kivo-audio/output_latency.h"
#include "kivo-audio/resample.h"

namespace kivo::audio {

namespace {

constexpr std::uint32_t kFastVoiceRate = 16000;  // Hz
constexpr std::uint32_t kFastVoiceLatencyMs = 40;
constexpr std::string_view kMicrophoneFormatChanged = "Microphone format changed; select the microphone again.";

// How far the effects voice's ratio moves per millisecond that the primary output's queue runs
// below or above its set point, and the set point: the queue's lowest length before a request,
// held at half its fill target, the lead an effects output starts with (output_writer.cpp).
// A microphone and an output keep time by clocks of their own (a null sink at 44100 Hz runs
// about 130 ppm fast, its blocks timed in whole microseconds), and a queue that nothing refills
// drains until requests find it a few frames short, each a fade to silence and back. At 200 ppm
// per millisecond the queue settles a fraction of a millisecond from the set point within a few
// seconds; the window's low, which the callback publishes four times a second, is the measure.
constexpr double kFollowRatioPerMs = 200e-6;

// The fast voice's blocks are 40 ms and come whole, so its queue's low is the trough before a
// block, which moves with each block's conversion time and with where the device's requests fall.
// After a block late enough to empty the queue the output holds again and the blocks behind it
// arrive on time, each then ahead by the lateness: the low stays up by that much, and only the
// trim ceiling (a window held above one and a half targets) would take it down, so that one run
// kept 10 ms and the next 45. The fast voice's ratio follows the clock as the effects voice's
// does, into a band around the low a clean start has (the resume hold): from half the hold to
// twice the hold, or from one to two cycles of a device that takes longer fixed cycles. Inside
// the band the ratio stays nominal, so that the trough's swing from block to block does not move
// the pitch and a queue that late blocks under load raised by up to a hold keeps that room;
// outside it the ratio moves by kFastVoiceFollowRatioPerMs per millisecond beyond the band, at
// most kFastVoiceFollowSlewPerWindow per window (a glide of under two cents per quarter second)
// and at most kFastVoiceMaxDriftRatio: 25 ms beyond the band are taken back within ten seconds.
constexpr double kFastVoiceFollowRatioPerMs = 400e-6;
constexpr double kFastVoiceFollowSlewPerWindow = 0.001;

// At equal rates the mono effects voice is a copy, which holds whatever the queue held after a
// start (the first frames before the device's first request, a late first block) for the whole
// session, and two streams on one server's clock still wander apart on their own timers. It
// follows the clock into a band around the set point instead: for a device that takes fixed
// cycles from half the set point (one cycle of a device that takes longer ones) to a quarter
// above it; for a device whose requests vary (PulseAudio's) an eighth of the set point either
// side of it, the low the resampling path's servo holds, and a capture frame more while the
// device asks for whole frames. With a capture frame more throughout, the band ran from 5 to
// 22.5 ms on PulseAudio, whose requests are 5 ms, and a start kept wherever it began: the dry voice
// came 2.6 and 2.9 ms after the server's loopback in two starts and 14.6 ms in a third
// (bench/mode_latency_bench). Inside the band the frames are copied untouched; outside it the
// ratio moves by kEqualRateFollowRatioPerMs per millisecond beyond the band, at most
// kEqualRateFollowSlewPerWindow per window and within the effects voice's bound
// (kEffectsMaxDriftRatio), and the frames are read at that pace (equal_rate_follow_frame). A low
// 13 ms above the band is within a millisecond of it after ten seconds.
constexpr double kEqualRateFollowRatioPerMs = 400e-6;
constexpr double kEqualRateFollowSlewPerWindow = 0.001;

// How far above its band the effects voice's queue must stay for two whole windows before its
// quiet passages are shaved (catch_up_from_quiet_passages). A PulseAudio server whose main
// thread comes late finds the stream empty (its underflow notice) and plays silence, and the
// microphone's sound it held back meanwhile then comes in at once: the queue's low rises by about
// the wait, 8-25 ms, above the band but below the trim's ceiling, and the following takes back
// 2 ms a second of it at most (bench/mode_latency_bench). Within this margin the following alone
// brings it back, the band's own swing included.
constexpr double kCatchUpMarginMs = 2.0;

// The primary output's queue over its last closed trim window.
struct ClosedWindow {
  std::uint64_t low_frames = 0;
  PlaybackFillTargets targets;
  std::uint64_t cycle_frames = 0;
  std::uint64_t request_frames = 0;  // the device's last request
  std::uint32_t rate = 0;
};

// The window the primary output closed since `followed` last took one; none while there is no
// output, no new window, or the queue still holds a start's lead and the blocks that came before
// the device's first request (its windows are the lead's, not the clocks').
std::optional<ClosedWindow> take_closed_window(RealtimeState& state, std::uint64_t& followed) {
  auto output = state.primary_output.lock();
  if (!output->has_value()) return std::nullopt;
  PlaybackStream& stream = **output;
  const PlaybackClock& clock = *stream.cells.clock;
  const std::uint64_t windows = clock.closed_windows.load(std::memory_order_acquire);
  if (windows == followed) return std::nullopt;
  followed = windows;
  if (!clock.horizon_primed.load() || clock.start_level_frames.load() > 0) return std::nullopt;
  return ClosedWindow{.low_frames = clock.window_low_frames.load(std::memory_order_relaxed),
                      .targets = PlaybackFillTargets::unpack(stream.cells.fill_targets->load()),
                      .cycle_frames = clock.cycle_frames.load(std::memory_order_relaxed),
                      .request_frames = stream.cells.health->last_callback_frames.load(std::memory_order_relaxed),
                      .rate = stream.config.sample_rate};
}

// The band the effects voice's queue is held in, in frames: its lowest length before a request
// sits at `set_point`, half the target, and at least one whole cycle for a device that takes a
// fixed cycle at every request (its lead, lead_effects_output: held at 480 frames, a 512-frame
// request would find its queue 32 frames short). See kEqualRateFollowRatioPerMs for the band's
// ends; `room` is the capture frame more that a device whose requests vary keeps while it asks
// for whole frames.
struct EffectsBand {
  std::uint64_t set_point = 0;
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  std::uint64_t room = 0;
};

EffectsBand effects_band(const ClosedWindow& window) {
  EffectsBand band;
  band.set_point = std::max<std::uint64_t>(window.targets.target_buffer_fill / 2, window.cycle_frames);
  const bool fixed_cycles = window.cycle_frames > 0;
  band.lowest = fixed_cycles ? std::max(band.set_point / 2, window.cycle_frames) : band.set_point - band.set_point / 8;
  // A device whose requests vary that asks for a whole capture frame at once (one that comes late
  // asks for two requests together), and the low before a request counts the request in: such a
  // queue keeps that room more.
  const std::uint64_t frame = window.rate / 100;
  band.room = !fixed_cycles && window.request_frames >= frame ? frame : 0;
  band.highest = band.set_point + (fixed_cycles ? band.set_point / 4 : band.set_point / 8) + band.room;
  return band;
}

void follow_output_clock(const ClosedWindow& window, VariableRatioResampler& resampler) {
  const std::uint64_t set_point = effects_band(window).set_point;
  const double below_ms = (static_cast<double>(set_point) - static_cast<double>(window.low_frames)) * 1000.0 / window.rate;
  const double step = std::clamp(below_ms * kFollowRatioPerMs, 1.0 - kEffectsMaxDriftRatio, kEffectsMaxDriftRatio - 1.0);
  resampler.apply_drift_factor(static_cast<float>(1.0 + step));
}

void follow_output_clock_at_equal_rates(RealtimeState& state, const ClosedWindow& window) {
  RealtimeState::EqualRateFollow& follow = state.effects_equal_rate_follow;
  const EffectsBand band = effects_band(window);
  const auto low = static_cast<double>(window.low_frames);
  double below_ms = 0.0;
  if (window.low_frames < band.lowest) below_ms = (static_cast<double>(band.lowest) - low) * 1000.0 / window.rate;
  if (window.low_frames > band.highest) below_ms = (static_cast<double>(band.highest) - low) * 1000.0 / window.rate;
  const double wanted = std::clamp(below_ms * kEqualRateFollowRatioPerMs, 1.0 - kEffectsMaxDriftRatio,
                                   kEffectsMaxDriftRatio - 1.0);
  follow.step = std::clamp(wanted, follow.step - kEqualRateFollowSlewPerWindow,
                           follow.step + kEqualRateFollowSlewPerWindow);
}

// A queue that a stall left above its band comes back to its set point from the voice's quiet
// passages: the output's callback leaves out quiet samples there (a few milliseconds a request,
// with its short fade, control_queue_length), up to what is asked for and never below the set
// point. What the following above takes back at most 2 ms a second (kEffectsMaxDriftRatio) this
// takes back within the next pause. See kCatchUpMarginMs for when. The low is the lower of the
// last two windows', as the trim takes it: right after a stall the server still owes the stream
// part of its buffer, which it asks for from the queue within a few requests. A request still
// open is lowered to what each window still shows above the set point (and the room), so that the
// queue is never shaved below it however it came down meanwhile (the following, a trim), and a new
// one is asked for only after two windows in which nothing was shaved, whose lows are the queue's
// own.
void catch_up_from_quiet_passages(RealtimeState& state, const ClosedWindow& window) {
  const EffectsBand band = effects_band(window);
  const std::uint64_t keep = band.set_point + band.room;
  const std::uint64_t low = std::min(window.low_frames, state.effects_previous_window_low);
  state.effects_previous_window_low = window.low_frames;
  const std::uint64_t above = low > keep ? low - keep : 0;
  const auto margin = static_cast<std::uint64_t>(kCatchUpMarginMs * window.rate / 1000.0);
  auto output = state.primary_output.lock();
  if (!output->has_value()) return;
  PlaybackCells& cells = (**output).cells;
  const std::uint64_t shaved = cells.health->quiet_shaved_frames.load(std::memory_order_relaxed);
  const bool shaved_in_window = shaved != state.effects_shaved_frames_seen;
  state.effects_shaved_frames_seen = shaved;
  // A window shaved in leaves its low out of the next decision too.
  if (shaved_in_window) state.effects_previous_window_low = 0;
  std::atomic<std::uint64_t>& request = *cells.quiet_shave_request;
  std::uint64_t open = request.load();
  while (open > above && !request.compare_exchange_weak(open, above)) {
  }
  if (open > 0 || shaved_in_window || low <= band.highest + margin) return;
  cells.quiet_shave_floor->store(keep, std::memory_order_relaxed);
  std::uint64_t none = 0;
  request.compare_exchange_strong(none, above);
}

// `out` becomes the frame `samples` read at `follow.step` off the sample grid, from where the
// last frame's reading ended (`follow.lag` behind its last sample) up to this frame's last sample:
// a copy while the step is 0 and the reading is on the grid; with a step of 0 off the grid, the
// one frame whose pace (within 0.1 %) lands it back on the grid. Catmull-Rom interpolation, the
// frame before's last three samples in front; the one sample after the frame that the reading's
// last stretch would take is extrapolated from the last two, so that nothing waits for the next
// frame (no delay is added) and the error is a second difference times at most 0.075.
void equal_rate_follow_frame(RealtimeState::EqualRateFollow& follow, std::span<const float> samples,
                             std::vector<float>& out) {
  const std::size_t n = samples.size();
  if (n < 3 || (follow.step == 0.0 && follow.lag == 0.0)) {
    out.assign(samples.begin(), samples.end());
    follow.lag = 0.0;
  } else {
    // Sample j of the frame, the frame before's last three at -3 to -1.
    const auto last = static_cast<std::ptrdiff_t>(n) - 1;
    const auto at = [&](std::ptrdiff_t j) {
      if (j < 0) return follow.history[static_cast<std::size_t>(std::max<std::ptrdiff_t>(j + 3, 0))];
      if (j > last) return 2.0f * samples[n - 1] - samples[n - 2];
      return samples[static_cast<std::size_t>(j)];
    };
    const double end = static_cast<double>(last);
    const double start = -1.0 - follow.lag;  // the last sample handed out, in this frame's positions
    double pace = 1.0 / (1.0 + follow.step);
    std::size_t count = 0;
    if (follow.step == 0.0) {
      // Back onto the grid within this frame: n or n + 1 samples out.
      count = follow.lag < 0.5 ? n : n + 1;
      pace = (end - start) / static_cast<double>(count);
    } else {
      count = static_cast<std::size_t>(std::floor((end - start) / pace));
    }
    out.resize(count);
    for (std::size_t k = 1; k <= count; ++k) {
      const double position = k == count && follow.step == 0.0 ? end : start + static_cast<double>(k) * pace;
      const double whole = std::floor(position);
      const auto i = static_cast<std::ptrdiff_t>(whole);
      const auto t = static_cast<float>(position - whole);
      const float p0 = at(i - 1);
      const float p1 = at(i);
      const float p2 = at(i + 1);
      const float p3 = at(i + 2);
      out[k - 1] =
          p1 + 0.5f * t * (p2 - p0 + t * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + t * (3.0f * (p1 - p2) + p3 - p0)));
    }
    follow.lag = follow.step == 0.0 || count == 0 ? 0.0 : end - (start + static_cast<double>(count) * pace);
  }
  for (const float x : samples.last(std::min<std::size_t>(n, 3))) {
    follow.history = {follow.history[1], follow.history[2], x};
  }
}

// A host that is null is a machine without devices.
std::expected<AudioDevice, std::string> lookup(base::audio::AudioHost* host, std::string_view name,
                                               bool want_input) {
  if (host == nullptr) return std::unexpected(std::string(kDeviceNotFoundText));
  return find_audio_device(*host, name, want_input);
}

std::expected<AudioDevice, CaptureError> resolve_input(base::audio::AudioHost* host,
                                                       std::optional<std::string_view> name) {
  if (name) {
    auto device = lookup(host, *name, true);
    if (!device) return std::unexpected(CaptureError{CaptureError::DeviceLookup{std::move(device.error())}});
    return std::move(*device);
  }
  std::optional<AudioDevice> device = host != nullptr ? host->default_input_device() : std::nullopt;
  if (!device) return std::unexpected(CaptureError{CaptureError::NoInputDevice{}});
  return std::move(*device);
}

std::expected<CaptureStream, CaptureError> open_capture_on(base::audio::AudioHost* host,
                                                           const std::shared_ptr<CaptureWake>& wake,
                                                           std::optional<std::string_view> name) {
  auto device = resolve_input(host, name);
  if (!device) return std::unexpected(std::move(device.error()));
  auto capture = create_audio_ring(std::move(*device));
  if (capture) capture->wake = wake;
  return capture;
}

std::expected<CaptureStream, CaptureError> open_capture(RealtimeState& state, std::optional<std::string_view> name) {
  return open_capture_on(state.host.get(), state.capture_wake, name);
}

std::expected<PlaybackStream, PlaybackError> open_primary(RealtimeState& state, std::string_view name) {
  auto device = lookup(state.host.get(), name, false);
  if (!device) return std::unexpected(PlaybackError{PlaybackError::Message{std::move(device.error())}});
  return open_output_device_stream(std::move(*device));
}

AudioError input_error(const CaptureError& error) {
  return AudioError::routed(kRoleInput, capture_error_to_audio_error(error));
}

AudioError primary_output_error(const PlaybackError& error) {
  return AudioError::routed(kRolePrimaryOutput, AudioError::from_playback_error(error));
}

// The new primary output follows the session's widener, latency and stereo cells; its scene bed
// follows the output volume.
void share_state_cells(RealtimeState& state, PlaybackStream& output) {
  PlaybackCells& cells = output.cells;
  cells.widener_enabled = state.widener_settings.enabled;
  cells.widener_delay_tenths_ms = state.widener_settings.delay_tenths_ms;
  cells.widener_width_percent = state.widener_settings.width_percent;
  cells.latency = state.primary_latency;
  cells.stereo_output_enabled = state.stereo_output;
  cells.scene_gain_percent = state.output_volume_percent;
}

AudioError resample_error(std::uint32_t from_rate, std::uint32_t to_rate, const ResampleFailure& failure) {
  return AudioError::Resample{from_rate, to_rate, failure.text()};
}

}  // namespace

std::expected<void, AudioError> init(RealtimeState& state, std::optional<std::string_view> input_device,
                                     std::optional<std::string_view> output_device) {
  if (input_device) {
    state.log.log(spdlog::level::info, "Initializing capture device: {}", *input_device);
  } else {
    state.log.log(spdlog::level::info, "Initializing default capture device");
  }
  auto capture = open_capture(state, input_device);
  if (!capture) return std::unexpected(input_error(capture.error()));

  std::optional<PlaybackStream> primary;
  if (output_device) {
    state.log.log(spdlog::level::info, "Initializing playback device: {}", *output_device);
    auto opened = open_primary(state, *output_device);
    if (!opened) return std::unexpected(primary_output_error(opened.error()));
    primary.emplace(std::move(*opened));
    share_state_cells(state, *primary);
  }

  state.capture_rate = capture->config.sample_rate;
  // A sound server (a host with a server to lose) takes a playback stream at any rate and converts
  // it to its device's on its own real-time thread, as its module-loopback does: the primary output
  // plays at the microphone's rate instead, and the voice skips the engine's converter and its
  // 128 frames of delay (2.7 ms at 48 kHz). On PulseAudio, whose cable runs at the server's
  // 44.1 kHz default, the dry voice came 3-8 ms after the server's loopback instead of 11-12 and
  // Robot 11-12 instead of 17-20 (bench/mode_latency_bench, runs interleaved). A microphone at a
  // lower rate than the device (a headset's 16 kHz) still has the engine convert up, so that the
  // effects' own sound keeps the device's bandwidth.
  if (primary && state.host && state.host->server_losses() && state.capture_rate > primary->config.sample_rate) {
    primary->config.sample_rate = state.capture_rate;
  }
  set_output_rate(state, primary ? primary->config.sample_rate : state.capture_rate);
  state.log.log(spdlog::level::info, "Audio initialized - Capture: {}Hz, Playback: {}Hz", state.capture_rate,
                state.output_rate);

  // The replaced streams are destroyed after the locks are released.
  std::optional<CaptureStream> old_capture(std::move(*capture));
  std::swap(*state.capture.lock(), old_capture);
  old_capture.reset();
  std::swap(*state.primary_output.lock(), primary);
  primary.reset();
  return {};
}

std::expected<void, AudioError> start_audio_streams(RealtimeState& state) {
  if (!state.capture.lock()->has_value()) return std::unexpected(AudioError::CaptureNotInitialized{});
  // The primary output plays before the capture starts: what the microphone delivers while the
  // output's stream connects (up to 16 ms on PipeWire) would otherwise wait in the output queue,
  // which trims only above its maximum, and the session would keep that much more latency.
  {
    auto primary = state.primary_output.lock();
    if (primary->has_value()) {
      refresh_fill_targets(state, **primary);
      if (auto started = start_playback_stream(**primary, *state.clock); !started) {
        return std::unexpected(primary_output_error(started.error()));
      }
      // The primary ring starts empty: the first block is the first thing heard.
      state.log.log(spdlog::level::info, "[AUDIO] Streaming mode \u2014 no pre-fill (sub-ms processing)");
    }
  }
  std::optional<AudioError> capture_failed;
  {
    auto capture = state.capture.lock();
    if (auto started = start_capture_stream(**capture); !started) capture_failed = input_error(started.error());
  }
  if (capture_failed) {
    // A failed start leaves nothing of its own playing.
    auto primary = state.primary_output.lock();
    if (primary->has_value()) stop_playback_output(**primary);
    return std::unexpected(std::move(*capture_failed));
  }
  state.log.log(spdlog::level::info, "Audio streams started");
  return {};
}

void stop_audio_streams(RealtimeState& state) {
  state.pending_monitor.reset();
  {
    auto capture = state.capture.lock();
    if (capture->has_value()) release_capture_stream(**capture);
  }
  {
    auto primary = state.primary_output.lock();
    if (primary->has_value()) stop_playback_output(**primary);
  }
  {
    auto monitor = state.monitor_output.lock();
    if (monitor->has_value()) stop_playback_output(**monitor);
  }
  state.log.log(spdlog::level::info, "Audio streams stopped");
}

std::size_t capture_frame_samples(std::uint32_t capture_rate) noexcept {
  return std::max<std::size_t>(1, (std::size_t{capture_rate} + 50) / 100);
}

std::expected<void, AudioError> read_capture_frame(RealtimeState& state, std::vector<float>& out) {
  const std::size_t frame = capture_frame_samples(state.capture_rate);
  state.capture_wake->wanted_samples.store(frame, std::memory_order_relaxed);
  {
    auto capture = state.capture.lock();
    if (!capture->has_value()) return std::unexpected(AudioError::CaptureNotInitialized{});
    CaptureStream& stream = **capture;
    if (!stream.samples_out || stream.samples_out->refresh_len() < frame) {
      out.clear();
      return {};
    }
    read_capture(stream, frame, out);
  }
  // The effects voice owes the outputs this frame from now on: should its path stall before the
  // frame is written, the frames the outputs then play empty count as starved. The conversion
  // voices announce their input when a block of it is processed.
  const bool effects_voice = std::holds_alternative<OutputLatencyMode::Default>(state.latency_mode.lock()->value);
  if (effects_voice && !out.empty()) announce_effects_frame(state, out.size());
  return {};
}

void wait_for_capture_frame(RealtimeState& state, std::uint32_t seen, base::Clock::MonotonicTime deadline) {
  state.clock->wait_for_wake(state.capture_wake->word, seen, deadline);
}

std::expected<void, AudioError> convert_to_output_rate(RealtimeState& state, std::span<const float> samples,
                                                       std::vector<float>& out) {
  // The stereo voice's side is resampled beside this by a block resampler of its own, in step
  // with the block resampler here, and copied beside it at equal rates; the mono voice follows
  // the output's clock. A change between the two starts the one taken up afresh rather than from
  // what it held when it was left.
  const bool stereo = stereo_output_active(state);
  const bool switched = stereo != state.effects_resampled_stereo;
  state.effects_resampled_stereo = stereo;
  const std::optional<ClosedWindow> window = take_closed_window(state, state.effects_followed_windows);
  // A conversion voice's output (a Resume's dry frames come here too) has its quiet passages
  // shaved by its jitter step, after its own targets.
  const bool effects_voice = std::holds_alternative<OutputLatencyMode::Default>(state.latency_mode.lock()->value);
  if (window && window->rate != 0 && effects_voice) catch_up_from_quiet_passages(state, *window);
  const bool follow_window = window && window->rate != 0;
  if (state.capture_rate == state.output_rate) {
    RealtimeState::EqualRateFollow& follow = state.effects_equal_rate_follow;
    // Room for a frame read slower than the grid from the first frame on, so that the first such
    // frame allocates nothing.
    if (out.capacity() < samples.size() + 2) out.reserve(samples.size() + 2);
    if (switched) follow = {};
    if (stereo) {
      follow.step = 0.0;
      follow.lag = 0.0;
    } else if (follow_window) {
      follow_output_clock_at_equal_rates(state, *window);
    }
    equal_rate_follow_frame(follow, samples, out);
    return {};
  }
  std::expected<void, ResampleFailure> converted;
  if (stereo) {
    auto resampler = state.shared->effects_resampler.lock();
    if (switched) resampler->reset();
    converted = resample_block(*resampler, samples, state.capture_rate, state.output_rate, out);
  } else {
    auto resampler = state.shared->effects_follow_resampler.lock();
    if (switched) resampler->reset();
    if (follow_window) follow_output_clock(*window, *resampler);
    converted = resample_variable_block(*resampler, samples, state.capture_rate, state.output_rate, out);
  }
  if (!converted) return std::unexpected(resample_error(state.capture_rate, state.output_rate, converted.error()));
  return {};
}

void follow_output_clock_for_fast_voice(RealtimeState& state, VariableRatioResampler& resampler) {
  const std::optional<ClosedWindow> window = take_closed_window(state, state.fast_voice_followed_windows);
  // A window whose queue ran empty is a start's or an underrun's: the output holds until its resume
  // hold is queued, and the blocks after it set the new low.
  if (!window || window->rate == 0 || window->low_frames == 0) return;
  const std::uint64_t hold = window->targets.resume_hold_frames;
  const std::uint64_t lowest = std::max(hold / 2, window->cycle_frames);
  const std::uint64_t highest = 2 * std::max(hold, window->cycle_frames);
  const auto low = static_cast<double>(window->low_frames);
  double below_ms = 0.0;
  if (window->low_frames < lowest) below_ms = (static_cast<double>(lowest) - low) * 1000.0 / window->rate;
  if (window->low_frames > highest) below_ms = (static_cast<double>(highest) - low) * 1000.0 / window->rate;
  const double wanted =
      std::clamp(below_ms * kFastVoiceFollowRatioPerMs, 1.0 - kFastVoiceMaxDriftRatio, kFastVoiceMaxDriftRatio - 1.0);
  const double current = resampler.drift_factor() - 1.0;
  const double step =
      std::clamp(wanted, current - kFastVoiceFollowSlewPerWindow, current + kFastVoiceFollowSlewPerWindow);
  resampler.apply_drift_factor(static_cast<float>(1.0 + step));
}

std::expected<bool, AudioError> prepare_fast_voice_input_into(RealtimeState& state, std::span<const float> samples,
                                                              CaptureBlockMarker capture_marker, FastVoiceInput& out) {
  const base::Clock::MonotonicTime prepared_at = state.clock->now_monotonic();
  if (samples.empty()) return false;

  set_output_latency_mode(state, OutputLatencyMode::fixed_ms(kFastVoiceLatencyMs));
  const std::uint64_t count = samples.size();
  advance_playback_horizons(state, count, state.capture_rate);
  RealtimeShared& shared = *state.shared;
  shared.total_input_samples.fetch_add(count);
  sync_preprocessor_settings(shared);

  std::vector<float>& processed = state.output_block_scratch.fast_voice_processed;
  processed.assign(samples.begin(), samples.end());
  shared.preprocessor.lock()->process(processed, state.capture_rate);

  auto converted = resample_variable_block(*shared.fast_voice_resampler.lock(), processed, state.capture_rate,
                                           kFastVoiceRate, out.samples);
  if (!converted) return std::unexpected(resample_error(state.capture_rate, kFastVoiceRate, converted.error()));

  out.capture_marker = capture_marker;
  out.prepared_at = prepared_at;
  out.block_seconds = static_cast<float>(count) / static_cast<float>(state.capture_rate);
  out.pitch_semitones = shared.pitch_semitones.load();
  return true;
}

std::expected<std::optional<FastVoiceInput>, AudioError> prepare_fast_voice_input(RealtimeState& state,
                                                                                  std::span<const float> samples,
                                                                                  CaptureBlockMarker capture_marker) {
  FastVoiceInput input;
  auto prepared = prepare_fast_voice_input_into(state, samples, capture_marker, input);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return std::optional<FastVoiceInput>{};
  return std::optional<FastVoiceInput>(std::move(input));
}

CaptureOpening capture_opening(const RealtimeState& state) {
  return CaptureOpening{.host = state.host, .wake = state.capture_wake, .capture_rate = state.capture_rate};
}

std::expected<CaptureStream, AudioError> open_started_capture(const CaptureOpening& opening,
                                                              std::optional<std::string_view> device_name) {
  auto capture = open_capture_on(opening.host.get(), opening.wake, device_name);
  if (!capture) return std::unexpected(input_error(capture.error()));
  if (capture->config.sample_rate != opening.capture_rate) {
    return std::unexpected(AudioError::routed(kRoleInput, AudioError::DeviceConfig{std::string(kMicrophoneFormatChanged)}));
  }
  if (auto started = start_capture_stream(*capture); !started) return std::unexpected(input_error(started.error()));
  return std::move(*capture);
}

std::optional<CaptureStream> take_capture(RealtimeState& state) {
  std::optional<CaptureStream> taken;
  std::swap(*state.capture.lock(), taken);
  return taken;
}

std::optional<CaptureStream> install_capture(RealtimeState& state, CaptureStream stream) {
  reset_output_path(state);
  state.shared->preprocessor.lock()->reset();
  std::optional<CaptureStream> displaced(std::move(stream));
  std::swap(*state.capture.lock(), displaced);
  return displaced;
}

}  // namespace kivo::audio
