/*
 * Drives a real-time audio state one pass at a time, so tests can run capture, processing and
 * output on a thread and clock they choose. start() builds the state and opens the streams; each
 * step() first settles the monitor route and the capture's health, then takes at most one captured
 * frame through the effects or the voice conversion to the outputs. Monitor requests arrive
 * through a mutex-guarded record, and its generation number lets answers to replaced requests be
 * dropped. Once a stop code is set, step() does nothing and run() ends.
 */
#include "support/passthrough_driver.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "platform/thread_priority.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/monitor_opener.h"
#include "kivo-audio/output_latency.h"
#include "kivo-audio/output_writer.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/preprocessing.h"
#include "kivo-audio/realtime_streams.h"
#include "kivo-audio/rvc_block.h"
#include "kivo-dsp/formant_shift.h"

namespace kivo::audio::testing {

namespace {

// Codes 0 to 4 are passed on; mirror_preprocessing_settings turns 5 and above into 0.
constexpr std::uint32_t kBackendCodeLimit = 5;
constexpr std::uint64_t kMaxSilenceThresholdE4 = 10000;
constexpr std::chrono::milliseconds kIdleWait{1};

template <class T>
Cell<T> make_cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

// init, then start_audio_streams.
std::expected<void, AudioError> open_and_start(RealtimeState& state, const std::optional<std::string>& input,
                                               const std::optional<std::string>& output) {
  // The views point into the caller's strings, which stay alive for the whole call. A missing name
  // stays a missing name and does not become an empty one.
  const auto input_name = input ? std::optional<std::string_view>(*input) : std::nullopt;
  const auto output_name = output ? std::optional<std::string_view>(*output) : std::nullopt;
  if (auto opened = init(state, input_name, output_name); !opened) return opened;
  return start_audio_streams(state);
}

// True when the error is a routed one whose role is the primary output. Other kinds of error make
// get_if return null and count as a different failure, which start() does not retry.
bool is_primary_output_failure(const AudioError& error) {
  const auto* routed = std::get_if<AudioError::Routed>(&error.value());
  return routed != nullptr && routed->role == kRolePrimaryOutput;
}

// An output's start progress as the loop judges it: no start instant counts as timed out.
PlaybackProgress progress_of(PlaybackStream& output, const base::Clock& clock) {
  if (!output.started_at) return PlaybackProgress::kStartTimedOut;
  return check_playback_progress(output.progress, clock.now_monotonic() - *output.started_at,
                                 output.cells.callback_heartbeat->load());
}

}  // namespace

// The code is picked by searching the text for a bracketed tag. The tags are tried in this order
// and the first one found wins; text without any of them becomes kMonitorOpenFailed.
std::string_view monitor_failure_code(std::string_view error_text) noexcept {
  if (error_text.find("[AUDIO_DEVICE_NOT_FOUND]") != std::string_view::npos) return kMonitorDeviceNotFound;
  if (error_text.find("[AUDIO_DEVICE_AMBIGUOUS]") != std::string_view::npos) return kMonitorDeviceAmbiguous;
  if (error_text.find("[MONITOR_START_TIMEOUT]") != std::string_view::npos) return kMonitorStartTimeout;
  return kMonitorOpenFailed;
}

// The later initialisers read settings_ and not the parameter, which has been moved from by then.
// The shared cells and recorders are made once here, so a state built by a later start() keeps
// using the same ones.
PassthroughDriver::PassthroughDriver(PassthroughSettings settings, std::shared_ptr<base::audio::AudioHost> host,
                                     const base::Clock& clock, std::shared_ptr<ChainSlot> live_chain)
    : settings_(std::move(settings)),
      host_(std::move(host)),
      clock_(clock),
      live_chain_(std::move(live_chain)),
      second_chain_(std::make_shared<ChainSlot>()),
      hook_enabled_(make_cell(false)),
      chain_selector_(make_cell<std::uint64_t>(0)),
      stereo_output_switch_(make_cell(settings_.stereo_output)),
      processing_stats_(std::make_shared<RealtimeLoadStats>()),
      primary_latency_(std::make_shared<LatencyRecorder>()),
      monitor_latency_(std::make_shared<LatencyRecorder>()),
      conversions_ok_(make_cell<std::uint32_t>(0)),
      conversion_failures_(make_cell<std::uint32_t>(0)),
      formant_hundredths_(make_cell<std::int32_t>(0)),
      pitch_semitones_(make_cell<std::int32_t>(settings_.conversion ? settings_.conversion->pitch_semitones : 0)),
      fast_voice_slot_(std::make_shared<FastVoiceSlot>()),
      formant_effect_(dsp::make_formant_shift()) {}

PassthroughDriver::~PassthroughDriver() { stop(); }

// Cells, recorders and chains are passed as shared pointers, so the driver and the state see the
// same objects. The clock goes in as a plain pointer and must outlive each state built from these
// handles.
RealtimeStateHandles PassthroughDriver::make_handles() const {
  RealtimeStateHandles handles;
  if (settings_.conversion) handles.config = settings_.conversion->config;
  handles.processing_stats = processing_stats_;
  handles.primary_latency = primary_latency_;
  handles.monitor_latency = monitor_latency_;
  handles.effects.hook_enabled = hook_enabled_;
  handles.effects.chain_selector = chain_selector_;
  handles.effects.live_chain = live_chain_;
  handles.effects.second_chain = second_chain_;
  handles.stereo_output_switch = stereo_output_switch_;
  handles.host = host_;
  handles.clock = &clock_;
  return handles;
}

void PassthroughDriver::mirror_preprocessing_settings(RealtimeShared& shared) const {
  PreprocessingSettings& mirrored = shared.preprocessing_settings;
  mirrored.noise_suppression.store(settings_.noise_suppression != 0);
  // Only the low byte counts: 0x103 becomes 3 and is kept, while 7 is past the limit and becomes
  // 0.
  const std::uint32_t backend = settings_.noise_suppression_backend & 0xFFu;
  mirrored.backend_code.store(backend >= kBackendCodeLimit ? 0 : backend);
  // The cap is applied to the 64-bit value before it is narrowed; otherwise a very large setting
  // could wrap to a small threshold.
  mirrored.silence_threshold_e4.store(
      static_cast<std::uint32_t>(std::min(settings_.silence_threshold_e4, kMaxSilenceThresholdE4)));
  mirrored.high_pass.store(settings_.high_pass != 0);
  mirrored.echo_cancellation.store(settings_.echo_cancellation != 0);
}

// Tries the requested devices first. If the named primary output is what failed, a second state is
// built without an output, and start() still succeeds with the cause kept in degraded_reason_. Any
// other failure is returned and leaves no state behind.
std::expected<void, AudioError> PassthroughDriver::start() {
  stop();
  auto state = build_realtime_state(make_handles());
  mirror_preprocessing_settings(*state->shared);
  if (auto started = open_and_start(*state, settings_.input_device, settings_.output_device); !started) {
    // With no output named there is nothing to leave out of a second attempt, so the error is
    // final.
    if (!settings_.output_device || !is_primary_output_failure(started.error())) {
      drop_realtime_state(std::move(state));
      return started;
    }
    // Capture and monitoring stay available without the primary output.
    const std::string reason = started.error().text();
    // The first state's streams are stopped before the second attempt opens the same input; the
    // state itself is dropped once that attempt is decided.
    stop_audio_streams(*state);
    auto fresh = build_realtime_state(make_handles());
    mirror_preprocessing_settings(*fresh->shared);
    fresh->log.log(spdlog::level::warn,
                   "Primary output could not start; keeping capture and monitoring available: {}", reason);
    if (auto again = open_and_start(*fresh, settings_.input_device, std::nullopt); !again) {
      drop_realtime_state(std::move(fresh));
      drop_realtime_state(std::move(state));
      return again;
    }
    drop_realtime_state(std::move(state));
    state = std::move(fresh);
    degraded_reason_ = reason;
  }
  state_ = std::move(state);
  // step() uses liveness_ and reopener_ without checking them, so both must be set whenever state_
  // is.
  liveness_.emplace(clock_.now_monotonic());
  reopener_.emplace(settings_.input_device, clock_);
  if (settings_.conversion) state_->shared->conversion_enabled.store(true);  // the streams run
  return {};
}

void PassthroughDriver::stop() {
  if (!state_) return;
  // The opener belongs to the state, so it is closed while the state still exists.
  close_monitor_opener(state_->monitor_opener);
  reopener_.reset();
  drop_realtime_state(std::move(state_));
  liveness_.reset();
}

// Route work comes before the capture read, so a monitor request is applied even in a pass that
// finds no audio. The order also matters within it: the opener is brought in line with the
// settings before a route change may use it.
PassOutcome PassthroughDriver::step(std::stop_token) {
  if (!state_ || stop_code_) return {};
  upkeep_monitor_opener();
  apply_route_change();
  poll_monitor_replies();
  check_pending_monitor();
  check_monitor_health();
  // The stop code is tested as well because check_capture_liveness returns false on paths where it
  // has just given up.
  if (check_capture_liveness() || stop_code_) return {};

  PassOutcome outcome;
  if (auto read = read_capture_frame(*state_, frame_); !read) {
    outcome.block_error = read.error();
    return outcome;
  }
  // An empty frame is not an error: the default outcome tells run() to pause before trying again.
  if (frame_.empty()) return outcome;
  // Mirrored again in each pass that has a frame, so the shared cells match the settings before
  // the block is processed.
  mirror_preprocessing_settings(*state_->shared);
  // Effects run on this thread: the effects voice's chain here, the conversion voice's inline.
  hook_enabled_->store(false);
  return settings_.conversion ? run_conversion_block() : run_effects_block();
}

void PassthroughDriver::run(std::stop_token stop) {
  // The loop's thread carries the live voice: it asks for raised scheduling as the session's does.
  auto priority = platform::enable_pro_audio_priority();
  while (!stop.stop_requested() && state_ && !stop_code_) {
    const PassOutcome outcome = step(stop);
    // A frame that was gathered towards a conversion block counts as progress, so the loop goes
    // straight on to the next one. Passes with no audio, or with an error before anything was
    // written, wait one millisecond on the driver's clock instead of spinning.
    if (!outcome.block_written && !outcome.frame_gathered) base::sleep_until(clock_, clock_.now_monotonic() + kIdleWait, stop);
  }
  platform::revert_pro_audio_priority(priority);
}

// Records the wish and returns its generation; the device is opened or closed later, by
// apply_route_change within step(). An empty name asks for monitoring to be turned off. If
// generations 3 and 4 are requested between two passes, only 4 is acted on.
std::uint64_t PassthroughDriver::request_monitor(std::optional<std::string> device_name) {
  std::lock_guard lock(route_mutex_);
  route_.generation += 1;
  route_.requested_device = std::move(device_name);
  route_.phase = MonitorRoutePhase::kOpening;
  route_.failure_code.reset();
  route_change_pending_ = true;
  return route_.generation;
}

MonitorRouteRecord PassthroughDriver::monitor_route() const {
  std::lock_guard lock(route_mutex_);
  return route_;
}

// Also false when the current request is to turn monitoring off, so an output that finishes
// opening after that is not activated.
bool PassthroughDriver::route_is_current(std::uint64_t generation) const {
  std::lock_guard lock(route_mutex_);
  return route_.generation == generation && route_.requested_device.has_value();
}

// A result for an older generation is ignored, so it cannot overwrite the phase of a newer
// request.
void PassthroughDriver::commit_route(std::uint64_t generation) {
  std::lock_guard lock(route_mutex_);
  if (route_.generation != generation) return;
  route_.phase = route_.requested_device ? MonitorRoutePhase::kActive : MonitorRoutePhase::kDisabled;
  route_.failure_code.reset();
}

void PassthroughDriver::fail_route(std::uint64_t generation, std::string_view code) {
  std::lock_guard lock(route_mutex_);
  if (route_.generation != generation) return;
  route_.phase = MonitorRoutePhase::kFailed;
  route_.failure_code = std::string(code);
}

// Takes no generation, unlike fail_route: a fault in a monitor that is already playing answers no
// particular request.
void PassthroughDriver::report_route_failure(std::string_view code) {
  std::lock_guard lock(route_mutex_);
  route_.phase = MonitorRoutePhase::kFailed;
  route_.failure_code = std::string(code);
}

void PassthroughDriver::upkeep_monitor_opener() {
  if (settings_.monitor_opener) {
    if (!state_->monitor_opener) ensure_monitor_opener(*state_);
  } else if (state_->monitor_opener) {
    // The remembered name belongs to a request sent to this opener, so it is forgotten when the
    // opener is closed.
    state_->pending_monitor_request.device_name.reset();
    close_monitor_opener(state_->monitor_opener);
  }
}

void PassthroughDriver::apply_route_change() {
  std::optional<std::string> device;
  std::uint64_t generation = 0;
  {
    // The request is copied out and the lock released at the end of this block, because
    // commit_route and fail_route take the same mutex further on.
    std::lock_guard lock(route_mutex_);
    if (!route_change_pending_) return;
    route_change_pending_ = false;
    device = route_.requested_device;
    generation = route_.generation;
  }
  if (device) {
    open_monitor_for_route(*device, generation);
    return;
  }
  // An output that is still starting is dropped too; otherwise it would linger after monitoring
  // was turned off.
  state_->pending_monitor.reset();
  state_->pending_monitor_request.device_name.reset();
  deactivate_monitor_route(*state_);
  commit_route(generation);
}

// The latency mode and the jitter state are read at this moment. A change made while the device is
// still opening is not seen by this copy.
MonitorAdoption PassthroughDriver::build_monitor_adoption() const {
  MonitorAdoption adoption;
  adoption.latency_mode = *state_->latency_mode.lock();
  adoption.jitter_on = state_->jitter_mode.load() != JitterMode::kOff;
  adoption.widener = state_->widener_settings;
  adoption.monitor_latency = state_->monitor_latency;
  adoption.stereo_output = state_->stereo_output;
  adoption.monitor_volume_percent = state_->monitor_volume_percent;
  return adoption;
}

// Prefers the opener, so that a slow device does not hold up the audio pass. If the command cannot
// be sent, the opener is closed and the device is opened on this thread instead.
void PassthroughDriver::open_monitor_for_route(const std::string& device_name, std::uint64_t generation) {
  MonitorAdoption adoption = build_monitor_adoption();
  if (state_->monitor_opener) {
    // The command gets a copy of the adoption because the fallback below still needs it.
    MonitorOpenerCommand command{MonitorOpenerCommand::Open{device_name, adoption, generation}};
    if (send_monitor_command(*state_->monitor_opener, std::move(command))) {
      // The name is kept with its generation so that poll_monitor_replies can match it to the
      // reply.
      state_->pending_monitor_request = {generation, device_name};
      return;
    }
    close_monitor_opener(state_->monitor_opener);
  }
  open_monitor_here(device_name, generation, std::move(adoption));
}

// Does the whole opening on the calling thread. Each failure is recorded on the route under this
// generation, and a started output is then activated, kept as pending or failed, depending on its
// progress.
void PassthroughDriver::open_monitor_here(const std::string& device_name, std::uint64_t generation,
                                          MonitorAdoption adoption) {
  if (!state_->host) {
    fail_route(generation, kMonitorDeviceNotFound);
    return;
  }
  auto device = find_audio_device(*state_->host, device_name, false);
  if (!device) {
    fail_route(generation, monitor_failure_code(device.error()));
    return;
  }
  auto output = open_output_device_stream(std::move(*device));
  if (!output) {
    fail_route(generation, monitor_failure_code(AudioError::from_playback_error(output.error()).text()));
    return;
  }
  // Done before the start, so the first callback already runs with the adopted settings.
  adopt_monitor_output(std::move(adoption), *output);
  if (!start_playback_stream(*output, clock_)) {
    fail_route(generation, kMonitorStartTimeout);
    return;
  }
  // Another thread may have replaced the request while the device was opening. Returning here
  // destroys the local output and leaves the newer request's record alone.
  if (!route_is_current(generation)) return;
  switch (progress_of(*output, clock_)) {
    case PlaybackProgress::kRunning:
      activate_monitor_route(*state_, std::move(*output), device_name);
      commit_route(generation);
      return;
    case PlaybackProgress::kStarting:
      // The stream has started but is not yet judged to be running. It waits here for
      // check_pending_monitor, which looks at it once per pass, so this pass is not blocked.
      state_->pending_monitor.emplace(PendingMonitor{std::move(*output), device_name});
      pending_monitor_generation_ = generation;
      return;
    case PlaybackProgress::kStartTimedOut:
    case PlaybackProgress::kStalled:
      fail_route(generation, kMonitorStartTimeout);
      return;
  }
}

// Takes all replies that are ready in one pass and returns at the first empty poll.
void PassthroughDriver::poll_monitor_replies() {
  while (state_->monitor_opener) {
    std::optional<MonitorOpenerReply> reply = poll_monitor_reply(*state_->monitor_opener);
    if (!reply) return;
    std::optional<std::string> name;
    // The name is taken only if the reply answers the latest request sent; a late reply to an
    // older one must leave it for the reply still to come.
    if (reply->generation == state_->pending_monitor_request.generation) {
      name = std::exchange(state_->pending_monitor_request.device_name, std::nullopt);
    }
    if (auto* output = std::get_if<PlaybackStream>(&reply->result)) {
      if (!route_is_current(reply->generation)) {
        // The output opened correctly but is no longer wanted. It is disposed of with the opener's
        // help, and the loop goes on to the next reply.
        dispose_monitor_output(&*state_->monitor_opener, std::move(*output));
        continue;
      }
      // The generation was just found to be current, so the route's own device name can stand in
      // for the missing one.
      if (!name) name = monitor_route().requested_device;
      // The output was prepared with settings read when the request was sent, so its fill targets
      // are refreshed from the state before it becomes the monitor.
      refresh_fill_targets(*state_, *output);
      activate_monitor_route(*state_, std::move(*output), name.value_or(std::string()));
      commit_route(reply->generation);
    } else {
      // No check for a stale generation is needed here, as fail_route makes it itself.
      fail_route(reply->generation, monitor_failure_code(std::get<AudioError>(reply->result).text()));
    }
  }
}

void PassthroughDriver::check_pending_monitor() {
  if (!state_->pending_monitor) return;
  // A newer request, or one to turn monitoring off, cancels the waiting output without touching
  // the route record.
  if (!route_is_current(pending_monitor_generation_)) {
    state_->pending_monitor.reset();
    return;
  }
  switch (progress_of(state_->pending_monitor->output, clock_)) {
    case PlaybackProgress::kRunning: {
      // Moved out before the slot is cleared, since clearing it first would destroy the output
      // that is about to be activated.
      PendingMonitor candidate = std::move(*state_->pending_monitor);
      state_->pending_monitor.reset();
      activate_monitor_route(*state_, std::move(candidate.output), candidate.device_name);
      commit_route(pending_monitor_generation_);
      return;
    }
    case PlaybackProgress::kStarting:
      return;
    case PlaybackProgress::kStartTimedOut:
    case PlaybackProgress::kStalled:
      state_->pending_monitor.reset();
      fail_route(pending_monitor_generation_, kMonitorStartTimeout);
      return;
  }
}

// Watches the monitor that is already playing. A resampling failure takes precedence over the
// stream's own progress; a stream that is starting or running yields no code and is left alone.
void PassthroughDriver::check_monitor_health() {
  std::optional<std::string_view> code;
  if (state_->monitor_resample_failed->load()) {
    code = kMonitorStreamFailed;
  } else {
    // The lock lasts to the end of this branch, so it is released before deactivate_monitor_route
    // is called.
    auto monitor = state_->monitor_output.lock();
    if (monitor->has_value()) {
      switch (progress_of(**monitor, clock_)) {
        case PlaybackProgress::kStartTimedOut:
          code = kMonitorStartTimeout;
          break;
        case PlaybackProgress::kStalled:
          code = kMonitorStreamStalled;
          break;
        case PlaybackProgress::kStarting:
        case PlaybackProgress::kRunning:
          break;
      }
    }
  }
  if (!code) return;
  deactivate_monitor_route(*state_);
  report_route_failure(*code);
}

// Returns true when the pass must end without reading capture, because a reopen is under way. On
// giving up it returns false and sets stop_code_, which step() checks separately.
bool PassthroughDriver::check_capture_liveness() {
  if (reopener_->in_flight()) {
    // Counted before the result is looked for. If the answer arrives between the two, the count
    // has already moved on and the wait returns at once instead of missing the wake.
    const std::uint32_t seen = state_->capture_wake->word.count();
    std::optional<CaptureReopener::Result> done = reopener_->take_result();
    if (!done) {
      // The opener's answer notifies the capture's signal. Waited for in real time, up to 5 s, so
      // that a test's pass count does not run out before a slow (sanitized) opener answers; the
      // opener's own pause runs on the test's clock.
      const base::Clock& real = base::real_clock();
      real.wait_for_wake(state_->capture_wake->word, seen, real.now_monotonic() + std::chrono::seconds(5));
      return true;
    }
    const bool opened = done->stream.has_value();
    // The stream that install_capture hands back is given to the reopener to dispose of, not
    // destroyed here on the audio pass.
    if (opened) (void)reopener_->dispose(install_capture(*state_, std::move(*done->stream)));
    // record_reopen updates the attempt count, so the difference is what this reopen used: going
    // from 2 to 3 adds 1 to reopen_calls_.
    const std::uint8_t before = liveness_->attempts();
    const LivenessVerdict verdict = liveness_->record_reopen(clock_.now_monotonic(), done->calls, opened);
    reopen_calls_ += static_cast<std::uint32_t>(liveness_->attempts() - before);
    if (verdict == LivenessVerdict::kGiveUp) give_up_capture();
    return false;
  }
  std::optional<LivenessVerdict> verdict =
      liveness_->poll(clock_.now_monotonic(), false, observe_capture(*state_));
  if (!verdict) return false;
  if (*verdict == LivenessVerdict::kReopen) {
    // The current capture is handed over with the request, so the state has no capture until the
    // result is installed. The last argument marks the first attempt. A refused request ends in
    // giving up.
    if (!reopener_->request(capture_opening(*state_), take_capture(*state_), liveness_->attempts() == 0)) {
      give_up_capture();
    }
    return !stop_code_;
  }
  if (*verdict == LivenessVerdict::kGiveUp) give_up_capture();
  return false;
}

// Stops the streams but keeps state_, which stays until stop() or the next start().
void PassthroughDriver::give_up_capture() {
  stop_code_ = std::string(kCaptureRecoveryFailedCode);
  stop_audio_streams(*state_);
}

PassOutcome PassthroughDriver::run_effects_block() {
  PassOutcome outcome;
  RealtimeShared& shared = *state_->shared;
  sync_preprocessor_settings(shared);
  // Read once per block, so that the chain, the resampling and the write agree even if the switch
  // flips midway.
  const bool stereo = stereo_output_active(*state_);
  const std::uint32_t rate = state_->capture_rate;
  PreprocessResult preprocessed;
  {
    auto preprocessor = shared.preprocessor.lock();
    preprocessed = preprocessor->process(frame_, rate);
  }
  // The captured frame has no side signal, so the side starts as zeros of the same length and the
  // chain may add to it.
  if (stereo) side_.assign(frame_.size(), 0.0f);
  {
    // The chain stays locked for pending edits and processing only; rate conversion and output
    // writing happen after the release.
    auto chain = live_chain_->lock_to_run();
    dsp::apply_pending_daze_edits(*chain);
    if (stereo) {
      chain->process_into(frame_, side_, rate);
    } else {
      chain->process_in_place(frame_, rate);
    }
  }
  // The silence is applied after the chain has run, so effect tails are muted as well while the
  // chain still advances by a full block.
  if (preprocessed.silent) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    std::fill(side_.begin(), side_.end(), 0.0f);
  }

  if (auto converted = convert_to_output_rate(*state_, frame_, converted_); !converted) {
    outcome.block_error = converted.error();
    return outcome;
  }
  if (!stereo) {
    write_effects_block(*state_, converted_);
    outcome.block_written = true;
    return outcome;
  }
  // The side has a resampler of its own: the engine's passthrough slot carries the mid.
  if (rate == state_->output_rate) {
    // At equal rates the side is copied unchanged, so the write below can use converted_side_ in
    // both cases.
    converted_side_.assign(side_.begin(), side_.end());
  } else if (auto side = resample_block(side_resampler_, side_, rate, state_->output_rate, converted_side_); !side) {
    outcome.block_error = AudioError::Resample{rate, state_->output_rate, side.error().text()};
    return outcome;
  }
  write_effects_block_pair(*state_, converted_, converted_side_);
  outcome.block_written = true;
  return outcome;
}

}  // namespace kivo::audio::testing

namespace kivo::audio::testing {

// Must be called only when conversion settings exist. Pitch comes from the live cell, not from the
// settings. Unknown modes fall back to 0: a silence gate mode of 2 and a tail cleanup mode of 5
// both become 0.
void PassthroughDriver::mirror_conversion_settings(RealtimeShared& shared) const {
  const ConversionSettings& conversion = *settings_.conversion;
  shared.pitch_semitones.store(pitch_semitones_->load());
  shared.volume_aware.store(conversion.volume_aware);
  shared.silence_gate_mode.store(conversion.silence_gate_mode == 1 ? 1 : 0);
  shared.tail_cleanup_mode.store(conversion.tail_cleanup_mode > 3 ? 0 : conversion.tail_cleanup_mode);
}

// Adds the frame to the pending samples and converts one block once enough have gathered; until
// then it reports just frame_gathered.
PassOutcome PassthroughDriver::run_conversion_block() {
  PassOutcome outcome;
  RealtimeShared& shared = *state_->shared;
  mirror_conversion_settings(shared);

  // One block at the capture rate: the block size is given in 16 kHz samples.
  const ConversionSettings& conversion = *settings_.conversion;
  const std::uint64_t capture_rate = state_->capture_rate;
  // Adding 8000 rounds to the nearest sample: a block size of 100 at 44100 Hz is 275.625 samples
  // and becomes 276. The minimum of 1 keeps a tiny or zero block size from yielding an empty
  // block.
  const std::uint64_t block_samples = std::max<std::uint64_t>((conversion.config.block_size * capture_rate + 8000) / 16000, 1);
  std::vector<float> block;
  outcome.frame_gathered = true;
  {
    auto pending = shared.pending_capture_samples.lock();
    // Zero marks an empty queue, so 1 is added to keep a clock reading of 0 from looking like one.
    if (pending->empty()) shared.pending_capture_since.store(time_mark_micros(clock_) + 1);
    pending->insert(pending->end(), frame_.begin(), frame_.end());
    if (pending->size() < block_samples) return outcome;
    block.assign(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(block_samples));
    // Samples beyond the block stay queued for the next pass, and the mark is cleared only if none
    // are left.
    pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(block_samples));
    if (pending->empty()) shared.pending_capture_since.store(0);
  }
  // Checked after the block has been removed, so the queue does not grow while conversion is
  // muted.
  if (conversion_muted_) return outcome;

  RvcBlockContext context;
  context.block = std::move(block);
  // The context holds plain pointers to the state and to members of the driver, so it must not be
  // used after this call.
  context.state = state_.get();
  context.fast_voice_slot = fast_voice_slot_;
  context.formant_hundredths = formant_hundredths_;
  // Read once, so the choice of path below matches what the context says.
  context.fast_voice_loaded = fast_voice_slot_->lock()->get() != nullptr;
  context.consecutive_errors = &consecutive_errors_;
  context.conversions_ok = conversions_ok_;
  context.conversion_failures = conversion_failures_;
  context.chain_selector = chain_selector_;
  context.daze_chain = live_chain_;
  context.second_chain = second_chain_;
  context.services = &effect_services_;
  context.worker = conversion.worker;
  context.float_link = conversion.float_link;
  context.bridge = conversion.bridge;
  context.bridge_in_use = conversion.bridge != nullptr;
  context.block_size = conversion.config.block_size;
  context.model_rate_reported = &model_rate_reported_;
  context.session = conversion.reports.get();
  context.formant_effect = formant_effect_.get();
  context.effect_rate = state_->output_rate;

  std::expected<BlockOutcome, AudioError> converted = BlockOutcome{};
  try {
    converted = context.fast_voice_loaded ? process_fast_voice_block(context) : process_realtime_rvc_block(context);
  } catch (const std::exception& fault) {
    state_->log.log(spdlog::level::err, "RVC processing panicked; muting RVC until the voice is reloaded: {}",
                    fault.what());
    // An exception mutes conversion for the following blocks, whereas an ordinary error is
    // reported and the next block is tried as usual.
    conversion_muted_ = true;
    return outcome;
  }
  if (!converted) {
    outcome.block_error = converted.error();
    return outcome;
  }
  outcome.fallback_silence = context.fallback_silence;
  if (context.fallback_silence) reset_output_path(*state_);
  // A block can succeed without being delivered, in which case it is not reported as written.
  outcome.block_written = converted->delivered;
  return outcome;
}

}  // namespace kivo::audio::testing
