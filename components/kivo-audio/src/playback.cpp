/*
 * Runs the producer and control side of audio output: it opens a device, starts and stops its
 * stream, queues sample blocks and judges whether the device keeps asking for data. Samples travel
 * through lock-free style rings to the device callback, while settings, clock figures and counters
 * travel through the shared cells that both sides hold. A stream is opened first, then started,
 * and a later start swaps in new rings and a new callback state while the cells stay the same.
 * Positions count the samples accepted into the main ring, so the callback can match markers and
 * flushes to what it plays.
 */
#include "kivo-audio/playback.h"

#include <algorithm>

#include "kivo-base/log.h"
#include "playback_callback.h"
#include "sample_convert.h"

namespace kivo::audio {

namespace {

using base::audio::DeviceError;

constexpr std::string_view kLogTarget = "rvc_audio::playback";

// Shared by all streams in the process. A start takes its number before the device stream is
// built, so a failed build or play leaves a gap in the sequence.
std::atomic<std::uint64_t>& stream_serial_counter() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

template <class T>
Cell<T> cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

}  // namespace

// Upper bounds in microseconds, closed by a catch-all. The callback records the queue length as
// time: 3600 samples at 48000 Hz are 75000 us, between the 50000 and 100000 bounds.
PlaybackHealth::PlaybackHealth()
    : buffer_fill_duration_us{10000, 20000, 50000, 100000, 200000, 400000, 800000, 1200000, 2000000, kU64Max} {}

LatencyRecorder::LatencyRecorder()
    : to_last_us{20000, 40000, 80000, 120000, 160000, 240000, 320000, 400000, 600000, 800000, 1200000, 1600000,
                 2400000, kU64Max},
      to_mid_us{20000, 40000, 80000, 120000, 160000, 240000, 320000, 400000, 600000, 800000, 1200000, 1600000,
                2400000, kU64Max},
      to_first_us{20000, 40000, 80000, 120000, 160000, 240000, 320000, 400000, 600000, 800000, 1200000, 1600000,
                  2400000, kU64Max} {}

// The callback state copies these shared pointers, so both sides see the same atomics and either
// may outlive the other. The widener defaults are 150 tenths of a millisecond, which is 15 ms or
// about 720 samples at 48000 Hz, and 100 percent width.
PlaybackCells::PlaybackCells()
    : output_started(cell(false)),
      stream_error(cell(false)),
      health(std::make_shared<PlaybackHealth>()),
      callback_heartbeat(cell<std::uint64_t>(0)),
      latency(std::make_shared<LatencyRecorder>()),
      clock(std::make_shared<PlaybackClock>()),
      widener_enabled(cell(false)),
      widener_delay_tenths_ms(cell<std::uint64_t>(150)),
      widener_width_percent(cell<std::uint64_t>(100)),
      fill_targets(cell(PlaybackFillTargets{}.pack())),
      quiet_shave_request(cell<std::uint64_t>(0)),
      quiet_shave_floor(cell<std::uint64_t>(0)),
      flush_position(cell<std::uint64_t>(0)),
      playback_generation(cell<std::uint64_t>(0)),
      stereo_output_enabled(cell(false)),
      stereo_counters(std::make_shared<StereoPlaybackCounters>()) {}

PlaybackStream::PlaybackStream(AudioDevice device_in, StreamConfig config_in, SampleFormat format)
    : config(config_in), sample_format(format), device(std::move(device_in)) {}

// Ends the device stream before any other member is destroyed, whatever order they are declared
// in.
PlaybackStream::~PlaybackStream() { device_stream.reset(); }

// Three seconds of samples, with a floor that applies below 32000 Hz: 48000 Hz gives 144000, while
// 16000 Hz gives 96000 instead of 48000.
std::size_t playback_ring_capacity(std::uint32_t sample_rate) {
  return std::max<std::size_t>(96000, 3 * static_cast<std::size_t>(sample_rate));
}

std::expected<PlaybackStream, PlaybackError> open_output_device_stream(AudioDevice device) {
  auto config = device.default_output_config();
  if (!config) return std::unexpected(PlaybackError{PlaybackError::DefaultConfig{config.error()}});
  PlaybackStream stream(std::move(device), config->stream_config(), config->sample_format);
  // The first start replaces this ring; until then pushes fill it and are then dropped.
  auto ring = make_audio_ring<float>(playback_ring_capacity(config->sample_rate));
  // Only the main producer is set here, so blocks pushed before the first start take the
  // single-ring path and carry no marker.
  stream.main_producer.emplace(std::move(ring.first));
  return stream;
}

std::expected<void, PlaybackError> start_playback_stream(PlaybackStream& stream, const base::Clock& clock) {
  PlaybackCells& cells = stream.cells;
  Cell<bool> stream_error = cells.stream_error;
  stream_error->exchange(false);
  cells.quiet_shave_request->store(0);
  // Positions restart at zero with the new rings. A flush position kept from an earlier run would
  // make apply_flush skip fresh samples.
  cells.flush_position->store(0);
  cells.clock->requested_frames.store(0);
  cells.clock->data_horizon.store(0);
  cells.clock->horizon_primed.store(false);
  cells.clock->start_level_frames.store(0);
  cells.clock->lead_frames.store(0);

  // The new rings reach the handle only once their device stream plays: a failed restart leaves
  // the producers on the rings the running stream still drains.
  const std::uint32_t rate = stream.config.sample_rate;
  const std::size_t capacity = playback_ring_capacity(rate);
  auto [main_producer, main_consumer] = make_audio_ring<float>(capacity);
  std::optional<RingProducer<float>> side_producer;
  std::optional<RingConsumer<float>> side_consumer;
  // A side ring exists only with two or more channels; its absence is what selects the mono path
  // in both the push and the callback.
  if (stream.config.channels >= 2) {
    auto [producer, consumer] = make_audio_ring<float>(capacity);
    side_producer.emplace(std::move(producer));
    side_consumer.emplace(std::move(consumer));
  }
  auto [marker_producer, marker_consumer] = make_audio_ring<BlockMarker>(kBlockMarkerCapacity);
  const std::uint64_t serial = stream_serial_counter().fetch_add(1);

  auto [scene_route, scene_link] = SceneRoute::create(cells.scene_gain_percent);
  auto state = std::make_unique<PlaybackCallbackState>(std::move(scene_route), std::move(main_consumer),
                                                       std::move(marker_consumer),
                                                       std::move(side_consumer), cells, stream.config.channels, rate);
  // Unpacks the very word the callback starts with, and must do so before the state is moved into
  // the callback below.
  const PlaybackFillTargets targets = PlaybackFillTargets::unpack(state->seen_targets);
  base::logger(kLogTarget)->info("Playback config: {}Hz, {} ch, buffer capacity: {}, target: {} (~{:.0f}ms), max: {}", rate,
                          stream.config.channels, capacity, targets.target_buffer_fill,
                          static_cast<float>(targets.target_buffer_fill) / static_cast<float>(rate) * 1000.0f,
                          targets.max_buffer_fill);

  // The server's underflow notices count in the health, which the device stream keeps alive.
  StreamConfig built_config = stream.config;
  // The aliasing constructor points at the one counter but shares ownership of the whole health
  // object.
  built_config.server_underflows =
      std::shared_ptr<std::atomic<std::uint64_t>>(cells.health, &cells.health->server_underflows);
  auto built = stream.device.build_output_stream(
      built_config, stream.sample_format, playback_callback_for(stream.sample_format, std::move(state)),
      playback_error_callback(stream_error));
  if (!built) return std::unexpected(PlaybackError{PlaybackError::BuildStream{built.error()}});

  const auto started_at = clock.now_monotonic();
  // Read before play, because the first callback may run before play returns and must already
  // differ from this baseline.
  const std::uint64_t heartbeat = cells.callback_heartbeat->load();
  if (auto played = built->play(); !played) {
    return std::unexpected(PlaybackError{PlaybackError::PlayStream{played.error()}});
  }

  // Nothing below reports failure, so the handle can now switch over: the old output ends first,
  // then each producer is replaced by the one whose ring the new callback reads.
  stream.device_stream.reset();
  stream.device_stream.emplace(std::move(*built));
  stream.main_producer.emplace(std::move(main_producer));
  stream.side_producer = std::move(side_producer);
  stream.marker_producer.emplace(std::move(marker_producer));
  stream.scene_route_link.emplace(std::move(scene_link));
  stream.pushed_position = 0;
  stream.stream_serial = serial;
  stream.started_at = started_at;
  stream.progress = PlaybackProgressWatchdog{{}, {}, heartbeat, heartbeat, false};
  cells.output_started->store(true);
  base::logger(kLogTarget)->info("Playback stream started (stereo widener available)");
  return {};
}

// Never waits for space: samples that find a ring full are dropped and counted. The side block may
// be absent or shorter than the main one, and the missing values are queued as zero.
void push_playback_block(PlaybackStream& stream, std::span<const float> main,
                         std::optional<std::span<const float>> side, std::optional<CapturePair> marker) noexcept {
  const std::size_t n = main.size();
  if (n == 0 || !stream.main_producer) return;
  RingProducer<float>& main_ring = *stream.main_producer;
  PlaybackCells& cells = stream.cells;

  const std::size_t free_main = main_ring.refresh_free();
  bool marked = false;
  if (free_main > 0 && marker && stream.marker_producer) {
    // The end is exclusive and covers only what fits now: at position 1000, 480 samples with 300
    // free give 1000 to 1300. The marker goes in before its samples, since the callback measures a
    // block only if it has the marker when the first sample plays.
    const BlockMarker block{marker->first, marker->second, stream.pushed_position,
                            saturating_add(stream.pushed_position, std::min<std::uint64_t>(n, free_main))};
    marked = stream.marker_producer->try_push(block);
  }
  if (!marked) saturating_increment(cells.latency->invalidated_blocks);

  std::uint64_t pushed = 0;
  std::uint64_t dropped = 0;
  if (!stream.side_producer) {
    for (float x : main) {
      if (main_ring.try_push(clean_sample(x))) {
        ++pushed;
      } else {
        ++dropped;
      }
    }
  } else {
    RingProducer<float>& side_ring = *stream.side_producer;
    auto side_value = [&](std::size_t i) {
      return clean_sample(side && i < side->size() ? (*side)[i] : 0.0f);
    };
    // Up to this count both rings have room, so free space need not be read again per sample. With
    // 480 samples, 400 free in main and 300 in side, 300 go in here and the other 180 are tried
    // one by one as the callback drains.
    const std::size_t first_stretch = std::min({n, main_ring.refresh_free(), side_ring.refresh_free()});
    for (std::size_t i = 0; i < first_stretch; ++i) {
      // Side goes before main because the callback pops main first and then expects its partner;
      // the other order could expose a main sample without its side and count a desync.
      side_ring.try_push(side_value(i));
      main_ring.try_push(clean_sample(main[i]));
      ++pushed;
    }
    for (std::size_t i = first_stretch; i < n; ++i) {
      if (main_ring.refresh_free() > 0 && side_ring.refresh_free() > 0) {
        side_ring.try_push(side_value(i));
        main_ring.try_push(clean_sample(main[i]));
        ++pushed;
      } else {
        ++dropped;
      }
    }
  }
  // Dropped samples get no position, which keeps this count in step with the callback's consumed
  // position.
  stream.pushed_position = saturating_add(stream.pushed_position, pushed);

  PlaybackClock& clock = *cells.clock;
  if (dropped > 0) {
    cells.health->drop_count.fetch_add(dropped);
    // The horizon marks the frames for which data is due. Samples that will never arrive must
    // leave it, or their absence would count as starvation.
    lower_data_horizon(clock, dropped);
  }
  // Any sample pushed primes the horizon, even one the device took before the queue was read
  // back: an output left unprimed would be led in again with silence behind the audio it plays.
  const std::uint64_t queued = main_ring.refresh_queued();
  if ((queued > 0 || pushed > 0) && !clock.horizon_primed.load()) {
    // With 960 frames requested and 480 queued the horizon is 1440. It is stored before the primed
    // flag, so a callback that sees the flag also sees the horizon.
    clock.data_horizon.store(saturating_add(clock.requested_frames.load(), queued));
    clock.horizon_primed.store(true);
  }
}

base::audio::StreamErrorCallback playback_error_callback(Cell<bool> stream_error) {
  return [error = std::move(stream_error)](const DeviceError&) { error->store(true); };
}

// Tells from the heartbeat whether callbacks still run. Until the count leaves its baseline the
// stream is starting, and times out once elapsed reaches five seconds; after that, two seconds
// without change mean a stall.
PlaybackProgress check_playback_progress(PlaybackProgressWatchdog& watchdog, std::chrono::nanoseconds elapsed,
                                         std::uint64_t heartbeat) noexcept {
  using std::chrono::seconds;
  const bool long_gap = elapsed >= watchdog.last_check && elapsed - watchdog.last_check > seconds(3);
  watchdog.last_check = elapsed;
  if (heartbeat != watchdog.last_heartbeat) {
    watchdog.last_heartbeat = heartbeat;
    watchdog.last_progress = elapsed;
    watchdog.progressed = heartbeat != watchdog.baseline_heartbeat;
    if (watchdog.progressed) return PlaybackProgress::kRunning;
  } else if (watchdog.progressed) {
    // After more than three seconds between checks, an unchanged count proves little, so the stall
    // period starts again. Progress at 10 s with checks at 11 s and 20 s reports a stall at 22 s
    // at the earliest.
    if (long_gap) {
      watchdog.last_progress = elapsed;
      return PlaybackProgress::kRunning;
    }
    if (elapsed < watchdog.last_progress || elapsed - watchdog.last_progress < seconds(2)) {
      return PlaybackProgress::kRunning;
    }
    return PlaybackProgress::kStalled;
  }
  return elapsed >= seconds(5) ? PlaybackProgress::kStartTimedOut : PlaybackProgress::kStarting;
}

void stop_playback_output(PlaybackStream& stream) {
  stream.started_at.reset();
  stream.cells.output_started->store(false);
  PlaybackClock& clock = *stream.cells.clock;
  // Pulls the horizon back to what was already requested, so silence during the stop is not
  // counted as starvation, and the next push primes it anew.
  clock.data_horizon.store(clock.requested_frames.load());
  clock.horizon_primed.store(false);
  stream.device_stream.reset();
}

}  // namespace kivo::audio
