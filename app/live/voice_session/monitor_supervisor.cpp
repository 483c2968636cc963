/*
 * Keeps the monitor output, where users hear themselves, in step with the route requested in
 * MonitorRouteState. A request arrives as a ticket with a generation, and its output is opened by
 * the monitor opener or, without one, directly here; once it runs it is activated and the ticket
 * committed, otherwise the ticket fails with a code. The generation ties late results to their
 * request, so an outdated output is discarded. The owner calls start once, then step repeatedly,
 * which checks health, collects results, applies new requests and plays test tones, and finally
 * stop.
 */
#include "app/live/voice_session/monitor_supervisor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "kivo-audio/audio_error.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/monitor_opener.h"
#include "kivo-audio/playback.h"

namespace kivo::app {
namespace {

namespace rt = audio;

constexpr std::string_view kMonitorOpenFailedCode = "MONITOR_OPEN_FAILED";
constexpr std::string_view kMonitorReopenFailedCode = "MONITOR_REOPEN_FAILED";
constexpr std::string_view kMonitorStartTimeoutCode = "MONITOR_START_TIMEOUT";
constexpr std::uint32_t kToneMinRate = 8000;
constexpr std::uint32_t kToneMaxRate = 192000;
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.05;

rt::PlaybackProgress monitor_progress(rt::PlaybackStream& output, const base::Clock& clock) {
  // An output that was never started has no start time to measure from and is reported as timed
  // out, so callers treat it as failed and do not wait for it.
  if (!output.started_at) return rt::PlaybackProgress::kStartTimedOut;
  return rt::check_playback_progress(output.progress, clock.now_monotonic() - *output.started_at,
                                     output.cells.callback_heartbeat->load());
}

// Gathers what a new output must share with the session. The latency mode is copied under its
// lock, which is released again at the end of that statement.
rt::MonitorAdoption monitor_adoption(rt::RealtimeState& state) {
  rt::MonitorAdoption adoption;
  adoption.latency_mode = *state.latency_mode.lock();
  adoption.jitter_on = state.jitter_mode.load() != rt::JitterMode::kOff;
  adoption.widener = state.widener_settings;
  adoption.monitor_latency = state.monitor_latency;
  adoption.stereo_output = state.stereo_output;
  adoption.monitor_volume_percent = state.monitor_volume_percent;
  return adoption;
}

// Stops and drops a monitor output that never became the active one.
void drop_monitor_candidate(rt::RealtimeState& state) {
  if (!state.pending_monitor) return;
  // Moved out and cleared before disposal, so the state never refers to an output that is being
  // stopped. pending_monitor_request is left to the caller.
  rt::PendingMonitor candidate = std::move(*state.pending_monitor);
  state.pending_monitor.reset();
  // With an opener present, the output is handed to it for disposal; otherwise it is stopped on
  // this thread.
  if (state.monitor_opener) {
    rt::dispose_monitor_output(&*state.monitor_opener, std::move(candidate.output));
  } else {
    rt::stop_playback_output(candidate.output);
  }
}

// A generation without a pending ticket has been settled or replaced, and its result must not be
// committed.
bool transition_current(MonitorRouteState& route, std::uint64_t generation) {
  return route.pending_ticket(generation).has_value();
}

// The monitor plays the route asked for already: its stream runs on that device, and the route
// last committed and still active is that device. Hear Yourself asked for again onto the same
// headphones (a toggle sent twice, a session started with it on and then switched on) keeps that
// stream: a new one there would cut what the old one still holds, in its queue and at the server
// (27 to 37 ms of the voice), and play its own lead of silence in their place.
bool monitor_plays(rt::RealtimeState& state, MonitorRouteState& route, const MonitorRouteRequest& request) {
  if (!state.monitor_enabled->load() || state.monitor_resample_failed->load()) return false;
  // The lock lasts for this test alone and is released before the route's status is read.
  if (!state.monitor_output.lock()->has_value()) return false;
  const MonitorRouteStatus status = route.status();
  return status.active_enabled && status.verified_enabled && status.active_device == request.device &&
         status.verified_device == request.device && status.verified_device_id == request.device_id;
}

void fail_monitor_candidate(rt::RealtimeState& state, MonitorRouteState& route, std::uint64_t generation,
                            const std::string& error, std::string_view default_code) {
  state.log.log(spdlog::level::warn, "Monitor candidate failed: {}", error);
  route.fail_transition(generation, monitor_open_failure_code(error, default_code));
}

}  // namespace

// Errors arrive as text, so the cause is recognised by its bracketed tag:
// "[AUDIO_DEVICE_NOT_FOUND] No audio host" gives "MONITOR_DEVICE_NOT_FOUND". Text without a known
// tag gives `fallback`, whose storage must outlive the result.
std::string_view monitor_open_failure_code(std::string_view error_text, std::string_view fallback) noexcept {
  if (error_text.find("[AUDIO_DEVICE_NOT_FOUND]") != std::string_view::npos) return "MONITOR_DEVICE_NOT_FOUND";
  if (error_text.find("[AUDIO_DEVICE_AMBIGUOUS]") != std::string_view::npos) return "MONITOR_DEVICE_AMBIGUOUS";
  if (error_text.find("[MONITOR_START_TIMEOUT]") != std::string_view::npos) return kMonitorStartTimeoutCode;
  return fallback;
}

// Renders a 120 ms sine with a 10 ms fade at both ends: at 48000 Hz that is 5760 samples, 480 of
// them in each fade. The span refers to `into` and is valid until that vector is changed or
// destroyed.
std::span<const float> render_monitor_test_tone(std::vector<float>& into, std::uint32_t rate,
                                                std::uint32_t volume_percent) {
  const std::uint32_t clamped = std::clamp(rate, kToneMinRate, kToneMaxRate);
  const std::size_t length = static_cast<std::size_t>(clamped) * 120 / 1000;
  const std::size_t fade = std::max<std::size_t>(clamped / 100, 1);
  // Volume scales the peak linearly, so 50 percent gives 0.025 in place of 0.05.
  const double scale = volume_percent == 100 ? 1.0 : static_cast<double>(volume_percent) / 100.0;
  into.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    double gain = 1.0;
    if (i < fade) gain = static_cast<double>(i) / static_cast<double>(fade);
    // The first and last samples get a gain of 0, so the tone begins and ends without a click. The
    // subtraction cannot wrap because i stays below length.
    if (length - 1 - i < fade) gain = std::min(gain, static_cast<double>(length - 1 - i) / static_cast<double>(fade));
    const double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(i) / static_cast<double>(clamped);
    into[i] = static_cast<float>(kToneAmplitude * gain * scale * std::sin(phase));
  }
  return into;
}

// Returns true while the outcome is still open, with the opener at work or an output starting up,
// and false once the ticket is committed, failed or outdated. No failure path here touches the
// active monitor output.
bool apply_monitor_transition(rt::RealtimeState& state, MonitorRouteState& route, const MonitorRouteTicket& ticket,
                              std::string_view default_code) {
  const MonitorRouteRequest& request = ticket.request;
  const std::uint64_t generation = ticket.generation;
  if (!request.enabled) {
    // An outdated switch-off is ignored, since a newer request may want the monitor on.
    if (transition_current(route, generation)) {
      drop_monitor_candidate(state);
      state.pending_monitor_request = {};
      rt::deactivate_monitor_route(state);
      route.commit_transition(ticket);
    }
    return false;
  }
  if (!request.device) {
    route.fail_transition(generation, "MONITOR_DEVICE_REQUIRED");
    return false;
  }
  const std::optional<std::string>& id = request.device_id;
  // An id with the "coreaudio:" prefix identifies the device directly; with any other id, or none,
  // the lookup goes by device name. The name is still what gets recorded as the active device.
  const std::string key = id && id->size() >= 10 && id->starts_with("coreaudio:") ? *id : *request.device;
  // At most one candidate exists at a time, so the earlier one goes first. Clearing the request
  // also keeps a late opener reply from picking up the new request's device name.
  drop_monitor_candidate(state);
  state.pending_monitor_request = {};
  if (monitor_plays(state, route, request)) {
    route.commit_transition(ticket);
    return false;
  }

  rt::MonitorAdoption adoption = monitor_adoption(state);
  // `adoption` is copied into the command because the direct path below still needs it if the
  // opener turns out to have ended.
  if (state.monitor_opener) {
    if (rt::send_monitor_command(*state.monitor_opener,
                                 rt::MonitorOpenerCommand{rt::MonitorOpenerCommand::Open{key, adoption, generation}})) {
      // The device name waits here for the opener's reply, which is matched to it by generation.
      state.pending_monitor_request = {generation, *request.device};
      return true;
    }
    // The opener has ended: this session opens its monitors itself from now on.
    rt::close_monitor_opener(state.monitor_opener);
  }

  if (!state.host) {
    fail_monitor_candidate(state, route, generation, "[AUDIO_DEVICE_NOT_FOUND] No audio host", default_code);
    return false;
  }
  auto device = rt::find_audio_device(*state.host, key, false);
  if (!device) {
    fail_monitor_candidate(state, route, generation, device.error(), default_code);
    return false;
  }
  auto output = rt::open_output_device_stream(std::move(*device));
  if (!output) {
    fail_monitor_candidate(state, route, generation, rt::AudioError::from_playback_error(output.error()).text(),
                           default_code);
    return false;
  }
  // The shared settings go in before the stream starts, so its first block already runs with them.
  rt::adopt_monitor_output(std::move(adoption), *output);
  const base::Clock& clock = *state.clock;
  if (auto started = rt::start_playback_stream(*output, clock); !started) {
    fail_monitor_candidate(state, route, generation, rt::AudioError::from_playback_error(started.error()).text(),
                           default_code);
    return false;
  }
  // Opening and starting take time, and a newer request may have arrived meanwhile. The new stream
  // is then stopped without reporting a failure, because the ticket is no longer the current one.
  if (!transition_current(route, generation)) {
    rt::stop_playback_output(*output);
    return false;
  }
  switch (monitor_progress(*output, clock)) {
    case rt::PlaybackProgress::kRunning:
      // Activation comes before the commit, so the route is not reported as active before its
      // output is in place.
      rt::activate_monitor_route(state, std::move(*output), *request.device);
      route.commit_transition(ticket);
      return false;
    case rt::PlaybackProgress::kStarting:
      state.pending_monitor.emplace(rt::PendingMonitor{std::move(*output), *request.device});
      // The name is left empty because PendingMonitor carries it; poll_starting_candidate finishes
      // this transition in a later step.
      state.pending_monitor_request = {generation, std::nullopt};
      return true;
    case rt::PlaybackProgress::kStartTimedOut:
    case rt::PlaybackProgress::kStalled:
      rt::stop_playback_output(*output);
      fail_monitor_candidate(state, route, generation, std::string(rt::kMonitorStartTimeoutText), default_code);
      return false;
  }
  return false;
}

MonitorSupervisor::MonitorSupervisor(std::shared_ptr<MonitorRouteState> route, audio::Cell<std::uint32_t> monitor_volume,
                                     const base::Clock& clock)
    : route_(std::move(route)), monitor_volume_(std::move(monitor_volume)), clock_(clock) {
  // Room for the longest tone, 192000 * 120 / 1000 = 23040 samples, so rendering one later does
  // not allocate.
  tone_.reserve(static_cast<std::size_t>(kToneMaxRate) * 120 / 1000);
}

void MonitorSupervisor::start(rt::RealtimeState& state) {
  const MonitorRouteRequest configured = route_->configured_request();
  MonitorRouteTicket ticket;
  {
    // The mutex is held just to open the transition and is released before any device is touched.
    std::unique_lock lock(route_->mutex());
    ticket = route_->begin_transition(lock, configured);
  }
  // Marks this generation as handled, so the first step does not apply the same ticket again.
  seen_generation_ = ticket.generation;
  apply_monitor_transition(state, *route_, ticket, kMonitorReopenFailedCode);
}

// The order matters: a failed output is removed before new work is taken on, finished openings are
// collected before a newer request replaces them, and the tone comes last so that it can play on a
// route activated in this same step.
void MonitorSupervisor::step(rt::RealtimeState& state) {
  check_health(state);
  // A due recovery stages a transition to the configured route; it is applied below.
  (void)route_->take_due_reopen();
  take_opener_replies(state);
  poll_starting_candidate(state);
  apply_new_transition(state);
  serve_test_tone(state);
}

void MonitorSupervisor::stop() {
  // Fails the latest published generation, so a transition still waiting does not stay open after
  // the audio has ended.
  const std::uint64_t generation = route_->published_generation.load(std::memory_order_acquire);
  route_->fail_transition(generation, kMonitorAudioStoppedCode);
}

void MonitorSupervisor::check_health(rt::RealtimeState& state) {
  std::optional<std::string_view> code;
  if (state.monitor_resample_failed->load()) {
    code = "MONITOR_STREAM_FAILED";
  } else {
    // The guard ends with this block, so the monitor's lock is no longer held when the route is
    // deactivated below.
    auto monitor = state.monitor_output.lock();
    if (monitor->has_value()) {
      switch (monitor_progress(**monitor, clock_)) {
        case rt::PlaybackProgress::kStartTimedOut:
          code = kMonitorStartTimeoutCode;
          break;
        case rt::PlaybackProgress::kStalled:
          code = "MONITOR_STREAM_STALLED";
          break;
        // A stream that is still starting is healthy; check_playback_progress decides when the
        // wait has been too long.
        case rt::PlaybackProgress::kStarting:
        case rt::PlaybackProgress::kRunning:
          break;
      }
    }
  }
  if (!code) return;
  rt::deactivate_monitor_route(state);
  route_->report_stream_failure(*code);
}

void MonitorSupervisor::take_opener_replies(rt::RealtimeState& state) {
  // Takes all replies that are ready, since several requests may have been answered between two
  // steps.
  while (state.monitor_opener) {
    std::optional<rt::MonitorOpenerReply> reply = rt::poll_monitor_reply(*state.monitor_opener);
    if (!reply) return;
    std::optional<std::string> name;
    // A reply to an older request leaves the stored name in place for the newer one that is still
    // to come.
    if (reply->generation == state.pending_monitor_request.generation) {
      name = std::exchange(state.pending_monitor_request.device_name, std::nullopt);
    }
    std::optional<MonitorRouteTicket> ticket = route_->pending_ticket(reply->generation);
    if (auto* output = std::get_if<rt::PlaybackStream>(&reply->result)) {
      // The request was replaced or settled while the device was opening, so the output is
      // disposed of and the next reply is looked at.
      if (!ticket || !ticket->request.enabled) {
        rt::dispose_monitor_output(&*state.monitor_opener, std::move(*output));
        continue;
      }
      // The output was opened with a copy of the settings made when the request was sent, and
      // these may have changed since.
      rt::refresh_fill_targets(state, *output);
      rt::activate_monitor_route(state, std::move(*output), name.value_or(ticket->request.device.value_or("")));
      route_->commit_transition(*ticket);
    } else {
      const std::string text = std::get<rt::AudioError>(reply->result).text();
      state.log.log(spdlog::level::warn, "Monitor candidate failed: {}", text);
      route_->fail_transition(reply->generation, monitor_open_failure_code(text, kMonitorOpenFailedCode));
    }
  }
}

void MonitorSupervisor::poll_starting_candidate(rt::RealtimeState& state) {
  if (!state.pending_monitor) return;
  const std::uint64_t generation = state.pending_monitor_request.generation;
  std::optional<MonitorRouteTicket> ticket = route_->pending_ticket(generation);
  // A newer request has taken over, so the candidate goes without a failure being reported.
  if (!ticket) {
    drop_monitor_candidate(state);
    return;
  }
  switch (monitor_progress(state.pending_monitor->output, clock_)) {
    case rt::PlaybackProgress::kRunning: {
      rt::PendingMonitor candidate = std::move(*state.pending_monitor);
      state.pending_monitor.reset();
      rt::activate_monitor_route(state, std::move(candidate.output), candidate.device_name);
      route_->commit_transition(*ticket);
      return;
    }
    case rt::PlaybackProgress::kStarting:
      return;
    case rt::PlaybackProgress::kStartTimedOut:
    case rt::PlaybackProgress::kStalled:
      // drop_monitor_candidate clears pending_monitor, so the next step does not poll this output
      // again.
      drop_monitor_candidate(state);
      route_->fail_transition(generation, kMonitorStartTimeoutCode);
      return;
  }
}

void MonitorSupervisor::apply_new_transition(rt::RealtimeState& state) {
  const std::uint64_t generation = route_->published_generation.load(std::memory_order_acquire);
  // Requests published between two steps collapse into the last: with 4 seen and 7 published, 7 is
  // applied and 5 and 6 are skipped.
  if (generation == seen_generation_) return;
  // Recorded even when no ticket is pending, so a generation that is already settled is not looked
  // up at each step.
  seen_generation_ = generation;
  std::optional<MonitorRouteTicket> ticket = route_->pending_ticket(generation);
  if (!ticket) return;
  apply_monitor_transition(state, *route_, *ticket, kMonitorOpenFailedCode);
}

void MonitorSupervisor::serve_test_tone(rt::RealtimeState& state) {
  // The exchange consumes the request, so a tone that cannot play now is dropped and does not
  // sound later. Zero means that none was asked for.
  const std::uint64_t wanted = route_->test_tone_revision.exchange(0);
  if (wanted == 0) return;
  const MonitorRouteStatus status = route_->status();
  // The tone belongs to the route revision it was requested for; if the route has changed since,
  // it would sound on the wrong device.
  if (wanted != status.revision || status.phase != MonitorRoutePhase::kActive || !status.active_enabled) return;
  const std::uint32_t volume = monitor_volume_->load(std::memory_order_relaxed);
  if (volume == 0) return;
  // The lock is held until the tone has been queued, so the output cannot be replaced while it is
  // in use.
  auto monitor = state.monitor_output.lock();
  if (!monitor->has_value()) return;
  rt::PlaybackStream& output = **monitor;
  if (!output.started_at || monitor_progress(output, clock_) != rt::PlaybackProgress::kRunning) return;
  const std::span<const float> tone = render_monitor_test_tone(tone_, output.config.sample_rate, volume);
  rt::push_playback_block(output, tone, std::nullopt, std::nullopt);
  ++tones_played_;
}

}  // namespace kivo::app
