#include "kivo-audio/monitor_opener.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <variant>

#include <spdlog/common.h>

#include "fatal.h"
#include "kivo-base/job_threads.h"
#include "kivo-dsp/spsc_ring.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/output_latency.h"

namespace kivo::audio {

// The channel behind both ends: a single-producer single-consumer ring (the sender pushes, the
// receiver pops), the word the receiver sleeps on, notified by the sender after each record and
// by either end as it closes, and each side's open flag. A side's close is stored after its last
// push, so a receiver that finds the ring empty after seeing the sender closed has everything.
template <class T>
struct MonitorChannel {
  MonitorChannel() : ring(dsp::SpscRing<T>::create(kMonitorChannelCapacity)) {}

  typename dsp::SpscRing<T>::Ends ring;
  base::WakeWord wake;
  std::atomic<bool> sender_open{true};
  std::atomic<bool> receiver_open{true};
};

namespace {

using Open = MonitorOpenerCommand::Open;
using Retire = MonitorOpenerCommand::Retire;

// One end of a channel: the last copy to go marks its side closed and wakes the other side. The
// channel itself, with any record still queued, goes with the last of both ends.
template <class T>
std::shared_ptr<MonitorChannel<T>> channel_end(const std::shared_ptr<MonitorChannel<T>>& channel,
                                               std::atomic<bool> MonitorChannel<T>::*open_flag) {
  return std::shared_ptr<MonitorChannel<T>>(channel.get(), [keep = channel, open_flag](MonitorChannel<T>* end) {
    (end->*open_flag).store(false, std::memory_order_release);
    end->wake.notify();
  });
}

// The next command, waiting for one; none once the sender is gone and the queue is empty.
std::optional<MonitorOpenerCommand> next_command(MonitorChannel<MonitorOpenerCommand>& channel) {
  for (;;) {
    const std::uint32_t seen = channel.wake.count();
    if (std::optional<MonitorOpenerCommand> command = channel.ring.consumer.pop()) return command;
    if (!channel.sender_open.load(std::memory_order_acquire)) return channel.ring.consumer.pop();
    // Waits on no clock: an idle opener waits for its sender alone.
    channel.wake.sleep_while(seen, std::nullopt);
  }
}

// Queues the reply, waiting out a full queue in steps of kMonitorReplyRetry on `clock`; without a
// receiver the output in it is stopped and released here.
void deliver_reply(MonitorChannel<MonitorOpenerReply>& channel, MonitorOpenerReply reply, const base::Clock& clock) {
  while (channel.receiver_open.load(std::memory_order_acquire)) {
    auto pushed = channel.ring.producer.push(std::move(reply));
    if (pushed) {
      channel.wake.notify();
      return;
    }
    reply = std::move(pushed.error());
    base::sleep_until(clock, clock.now_monotonic() + kMonitorReplyRetry);
  }
  if (auto* output = std::get_if<PlaybackStream>(&reply.result)) stop_playback_output(*output);
}

std::expected<PlaybackStream, PlaybackError> open_monitor_device(base::audio::AudioHost* host,
                                                                 std::string_view device_name) {
  if (host == nullptr) return std::unexpected(PlaybackError{PlaybackError::Message{std::string(kDeviceNotFoundText)}});
  auto device = find_audio_device(*host, device_name, /*want_input=*/false);
  if (!device) return std::unexpected(PlaybackError{PlaybackError::Message{std::move(device.error())}});
  return open_output_device_stream(std::move(*device));
}

// Polls the started output until its callbacks run (true) or it fails, the watchdog gives up or
// the wait's own limit passes (false).
bool wait_until_running(PlaybackStream& output, const base::Clock& clock) {
  const auto t0 = clock.now_monotonic();
  for (;;) {
    const auto now = clock.now_monotonic();
    const PlaybackProgress progress =
        output.started_at ? check_playback_progress(output.progress, now - *output.started_at,
                                                    output.cells.callback_heartbeat->load())
                          : PlaybackProgress::kStartTimedOut;
    if (output.cells.stream_error->load()) return false;
    if (progress == PlaybackProgress::kStartTimedOut || progress == PlaybackProgress::kStalled) return false;
    if (now - t0 >= kMonitorStartWait) return false;
    if (progress == PlaybackProgress::kRunning) return true;
    base::sleep_until(clock, now + kMonitorStartPoll);
  }
}

MonitorOpenerReply open_monitor(Open& open, base::audio::AudioHost* host, const base::Clock& clock) {
  MonitorAdoption adoption = std::move(open.adoption);
  auto output = open_monitor_device(host, open.device_name);
  if (!output) return {open.generation, AudioError(AudioError::Device{"Monitor device: " + output.error().text()})};

  adopt_monitor_output(std::move(adoption), *output);
  if (auto started = start_playback_stream(*output, clock); !started) {
    return {open.generation, AudioError::from_playback_error(started.error())};
  }
  if (!wait_until_running(*output, clock)) {
    stop_playback_output(*output);
    return {open.generation, AudioError(AudioError::Device{std::string(kMonitorStartTimeoutText)})};
  }
  return {open.generation, std::move(*output)};
}

// Hands the output to the opener; when the opener has ended, stops and releases it here.
void retire_through_opener(MonitorOpenerLink& link, PlaybackStream output) {
  auto sent = send_monitor_command(link, MonitorOpenerCommand{Retire{std::move(output)}});
  if (sent) return;
  auto* retire = std::get_if<Retire>(&sent.error().value);
  if (retire == nullptr) contract_violation("internal error: entered unreachable code: sent a retire command");
  stop_playback_output(retire->output);
}

void reset_monitor_resampler(RealtimeState& state) { state.monitor_resampler.lock()->reset(); }

// Zeroes every figure of the recorder but the histograms' bounds.
void zero_latency(LatencyRecorder& latency) {
  latency.to_last_us.clear();
  latency.to_mid_us.clear();
  latency.to_first_us.clear();
  latency.smoothed_last_us.store(0);
  latency.smoothed_mid_us.store(0);
  latency.smoothed_first_us.store(0);
  latency.measured_blocks.store(0);
  latency.invalidated_blocks.store(0);
}

AtomicHistogramSnapshot merge_histograms(const AtomicHistogramSnapshot& older, const AtomicHistogramSnapshot& newer) {
  if (older.bounds != newer.bounds) return newer;
  AtomicHistogramSnapshot merged{newer.bounds, {}};
  const std::size_t n = std::min(older.counts.size(), newer.counts.size());
  merged.counts.resize(n);
  for (std::size_t i = 0; i < n; ++i) merged.counts[i] = saturating_add(older.counts[i], newer.counts[i]);
  return merged;
}

}  // namespace

PlaybackHealthSnapshot PlaybackHealthSnapshot::merge(const PlaybackHealthSnapshot& older,
                                                     const PlaybackHealthSnapshot& newer) {
  PlaybackHealthSnapshot merged;
  merged.target_buffer_fill = newer.target_buffer_fill;
  merged.max_buffer_fill = newer.max_buffer_fill;
  merged.last_buffered_samples = newer.last_buffered_samples;
  merged.max_buffered_samples = std::max(older.max_buffered_samples, newer.max_buffered_samples);
  merged.underrun_count = saturating_add(older.underrun_count, newer.underrun_count);
  merged.starved_frames = saturating_add(older.starved_frames, newer.starved_frames);
  merged.drop_count = saturating_add(older.drop_count, newer.drop_count);
  merged.last_callback_frames = newer.last_callback_frames;
  merged.last_silence_frames = newer.last_silence_frames;
  merged.total_silence_frames = saturating_add(older.total_silence_frames, newer.total_silence_frames);
  merged.callback_count = saturating_add(older.callback_count, newer.callback_count);
  merged.buffer_fill_duration_us = merge_histograms(older.buffer_fill_duration_us, newer.buffer_fill_duration_us);
  merged.starvation_gaps = saturating_add(older.starvation_gaps, newer.starvation_gaps);
  merged.longest_gap_frames = std::max(older.longest_gap_frames, newer.longest_gap_frames);
  merged.quiet_shaved_frames = saturating_add(older.quiet_shaved_frames, newer.quiet_shaved_frames);
  merged.server_underflows = saturating_add(older.server_underflows, newer.server_underflows);
  merged.sample_rate = newer.sample_rate;
  merged.channels = newer.channels;
  return merged;
}

std::pair<MonitorOpenerLink, MonitorOpenerEnds> make_monitor_opener_channels() {
  auto commands = std::make_shared<MonitorChannel<MonitorOpenerCommand>>();
  auto replies = std::make_shared<MonitorChannel<MonitorOpenerReply>>();
  MonitorOpenerLink link{channel_end(commands, &MonitorChannel<MonitorOpenerCommand>::sender_open),
                         channel_end(replies, &MonitorChannel<MonitorOpenerReply>::receiver_open)};
  MonitorOpenerEnds ends{channel_end(commands, &MonitorChannel<MonitorOpenerCommand>::receiver_open),
                         channel_end(replies, &MonitorChannel<MonitorOpenerReply>::sender_open)};
  return {std::move(link), std::move(ends)};
}

std::expected<void, MonitorOpenerCommand> send_monitor_command(MonitorOpenerLink& link, MonitorOpenerCommand command) {
  if (!link.commands) return std::unexpected(std::move(command));
  MonitorChannel<MonitorOpenerCommand>& channel = *link.commands;
  if (!channel.receiver_open.load(std::memory_order_acquire)) return std::unexpected(std::move(command));
  auto pushed = channel.ring.producer.push(std::move(command));
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  channel.wake.notify();
  return {};
}

std::optional<MonitorOpenerReply> poll_monitor_reply(MonitorOpenerLink& link) {
  if (!link.replies) return std::nullopt;
  return link.replies->ring.consumer.pop();
}

void close_monitor_opener(std::optional<MonitorOpenerLink>& link) { link.reset(); }

void ensure_monitor_opener(RealtimeState& state) {
  if (state.monitor_opener) return;
  auto [link, ends] = make_monitor_opener_channels();
  // The passthrough thread never joins the opener, which may be inside a start wait, so the
  // process's job threads own it; it ends by itself once its command channel closes.
  auto started = base::process_job_threads().start(
      std::string(kMonitorOpenerThreadName), kMonitorOpenerStackBytes,
      [ends = std::move(ends), host = state.host, clock = state.clock]() mutable {
        run_monitor_opener(std::move(ends), std::move(host), *clock);
      });
  // Without a thread the body, and with it the opener's ends, is gone already.
  if (!started) return;
  state.monitor_opener = std::move(link);
}

void run_monitor_opener(MonitorOpenerEnds ends, std::shared_ptr<base::audio::AudioHost> host,
                        const base::Clock& clock) {
  while (std::optional<MonitorOpenerCommand> command = next_command(*ends.commands)) {
    if (auto* open = std::get_if<Open>(&command->value)) {
      deliver_reply(*ends.replies, open_monitor(*open, host.get(), clock), clock);
    } else {
      stop_playback_output(std::get<Retire>(command->value).output);
    }
  }
  // The host goes last: whoever lent it learns from its release that the opener is done.
  ends.commands.reset();
  ends.replies.reset();
  host.reset();
}

void adopt_monitor_output(MonitorAdoption adoption, PlaybackStream& output) {
  PlaybackCells& cells = output.cells;
  cells.widener_enabled = std::move(adoption.widener.enabled);
  cells.widener_delay_tenths_ms = std::move(adoption.widener.delay_tenths_ms);
  cells.widener_width_percent = std::move(adoption.widener.width_percent);
  cells.latency = std::move(adoption.monitor_latency);
  cells.stereo_output_enabled = std::move(adoption.stereo_output);
  cells.scene_gain_percent = adoption.monitor_volume_percent;

  // Conservative and aggressive jitter give the same targets; only on and off differ.
  const JitterMode jitter = adoption.jitter_on ? JitterMode::kConservative : JitterMode::kOff;
  publish_fill_targets(output, compute_fill_targets(adoption.latency_mode, jitter, output.config.sample_rate));
}

void activate_monitor_route(RealtimeState& state, PlaybackStream output, std::string_view device_name) {
  state.pending_monitor.reset();
  const std::uint32_t rate = output.config.sample_rate;
  const bool without_primary = !state.primary_output.lock()->has_value();
  Cell<bool> stream_error = output.cells.stream_error;

  std::optional<PlaybackStream> previous(std::move(output));
  state.monitor_output.lock()->swap(previous);
  if (previous) retire_monitor_output(state, std::move(*previous));

  // Without a primary output the output blocks are made at the monitor's rate.
  if (without_primary) set_output_rate(state, rate);
  *state.monitor_rate.lock() = rate;
  state.monitor_resample_failed = std::move(stream_error);
  reset_monitor_resampler(state);
  zero_latency(*state.monitor_latency);
  state.monitor_enabled->exchange(true);
  state.log.log(spdlog::level::info, "Monitor route activated: {} at {}Hz", device_name, rate);
}

void deactivate_monitor_route(RealtimeState& state) {
  state.monitor_enabled->exchange(false);
  std::optional<PlaybackStream> previous;
  state.monitor_output.lock()->swap(previous);
  if (previous) retire_monitor_output(state, std::move(*previous));
  state.monitor_resample_failed->exchange(false);
  reset_monitor_resampler(state);
  zero_latency(*state.monitor_latency);
  state.log.log(spdlog::level::info, "Monitor route deactivated");
}

void retire_monitor_output(RealtimeState& state, PlaybackStream output) {
  if (!state.monitor_opener) stop_playback_output(output);
  record_retired_monitor_health(state, take_playback_health(output));
  if (state.monitor_opener) retire_through_opener(*state.monitor_opener, std::move(output));
}

void dispose_monitor_output(MonitorOpenerLink* link, PlaybackStream output) {
  if (link != nullptr) retire_through_opener(*link, std::move(output));
}

void record_retired_monitor_health(RealtimeState& state, const PlaybackHealthSnapshot& snapshot) {
  auto stored = state.retired_monitor_health.lock();
  if (stored->has_value()) {
    **stored = PlaybackHealthSnapshot::merge(**stored, snapshot);
  } else {
    *stored = snapshot;
  }
}

PlaybackHealthSnapshot take_playback_health(PlaybackStream& output) {
  PlaybackHealth& health = *output.cells.health;
  const PlaybackFillTargets targets = PlaybackFillTargets::unpack(output.cells.fill_targets->load());
  PlaybackHealthSnapshot snapshot;
  snapshot.target_buffer_fill = targets.target_buffer_fill;
  snapshot.max_buffer_fill = targets.max_buffer_fill;
  snapshot.last_buffered_samples = health.last_buffered_samples.exchange(0);
  snapshot.max_buffered_samples = health.max_buffered_samples.exchange(0);
  snapshot.underrun_count = health.underrun_count.exchange(0);
  snapshot.starved_frames = health.starved_frames.exchange(0);
  snapshot.drop_count = health.drop_count.exchange(0);
  snapshot.last_callback_frames = health.last_callback_frames.exchange(0);
  snapshot.last_silence_frames = health.last_silence_frames.exchange(0);
  snapshot.total_silence_frames = health.total_silence_frames.exchange(0);
  snapshot.callback_count = health.callback_tally.exchange(0);
  snapshot.buffer_fill_duration_us = health.buffer_fill_duration_us.take();
  snapshot.starvation_gaps = health.starvation_gaps.exchange(0);
  snapshot.longest_gap_frames = std::max(health.longest_gap_frames.exchange(0), health.current_gap_frames.load());
  snapshot.quiet_shaved_frames = health.quiet_shaved_frames.exchange(0);
  snapshot.server_underflows = health.server_underflows.exchange(0);
  snapshot.sample_rate = output.config.sample_rate;
  snapshot.channels = output.config.channels;
  return snapshot;
}

}  // namespace kivo::audio
