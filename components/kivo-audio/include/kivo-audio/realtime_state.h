#pragma once
// The real-time processing state: the one record the audio-passthrough thread keeps from block to
// block, and `RealtimeShared`, the reference-counted part it shares with the conversion path.
//
//   RealtimeStateHandles handles{.config = config, ...};      // the session's cells
//   std::unique_ptr<RealtimeState> state = build_realtime_state(std::move(handles));
//   set_output_latency_mode(*state, OutputLatencyMode{});     // every block
//   reset_output_path(*state);                                // after a discontinuity
//   drop_realtime_state(std::move(state));
//
// The state holds the playback outputs, the output stage, the monitor's resampler and scratch, the
// latency and jitter modes with the jitter record, the effect hooks and the cells the session reads
// (volumes, meters, flags); `RealtimeShared` holds the input preprocessing chain, the conversion
// path's buffers and resamplers, the capture drift monitor and the counters.
//
// Threads: every operation here runs on the audio-passthrough thread. Other threads see only the
// shared cells (reference-counted atomics), the playback outputs' own cells and `RealtimeShared`,
// whose every field is an atomic or sits behind its own lock. The state's locks are taken by the
// audio-passthrough thread alone; of `RealtimeShared`'s, another thread takes only the two log
// receivers, which that thread never takes, so none of them makes it wait. Each lock guards one field and is held
// for one step; an output slot may be held while `latency_mode` is locked, and the primary and
// monitor slots are never held together here. Nothing here fails; allocation failure ends the
// process.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/atomic_histogram.h"
#include "kivo-audio/audio_error.h"
#include "kivo-audio/capture.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-audio/crossfade.h"
#include "kivo-audio/drift.h"
#include "kivo-audio/locked.h"
#include "kivo-audio/output_jitter.h"
#include "kivo-audio/output_latency.h"
#include "kivo-audio/output_stage.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/preprocessing.h"
#include "kivo-audio/realtime_log.h"
#include "kivo-audio/resample.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::audio {

// The fields of the live pipeline configuration the engine reads. Sizes are samples.
struct MarlquistConfig {
  std::uint64_t block_size = 0;          // live block, at 16000 Hz
  std::uint64_t extra_samples = 0;       // left context, at the model rate
  std::uint64_t crossfade_samples = 0;   // at the model rate
  std::uint64_t min_buffer_samples = 6144;  // the conversion window floor, at 16000 Hz
  std::uint64_t worker_value_a = 0;      // passed through to the worker request
  float worker_value_b = 0.0f;           // passed through to the worker request
  std::uint32_t target_sample_rate = 40000;  // the model sample rate, Hz
  bool capture_drift_compensation = false;
};

// The session's load record for speech blocks (written by the per-block output step).
struct RealtimeLoadStats {
  static constexpr std::size_t kLoadBuckets = 11;  // <= 50, 60, 70, 80, 90, 100, 110, 125, 150, 200 %, above

  std::atomic<std::uint64_t> last_time_us{0};
  std::atomic<std::uint64_t> smoothed_time_us{0};
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> budget_us{0};
  std::atomic<std::uint64_t> over_budget_blocks{0};
  std::array<std::atomic<std::uint64_t>, kLoadBuckets> load_buckets{};
};

// One output's playback counters at one moment; fields in the order of their serialised keys.
struct PlaybackHealthSnapshot {
  std::uint64_t target_buffer_fill = 0;
  std::uint64_t max_buffer_fill = 0;
  std::uint64_t last_buffered_samples = 0;
  std::uint64_t max_buffered_samples = 0;
  std::uint64_t underrun_count = 0;
  std::uint64_t starved_frames = 0;
  std::uint64_t drop_count = 0;
  std::uint64_t last_callback_frames = 0;
  std::uint64_t last_silence_frames = 0;
  std::uint64_t total_silence_frames = 0;
  std::uint64_t callback_count = 0;
  AtomicHistogramSnapshot buffer_fill_duration_us;
  std::uint64_t starvation_gaps = 0;
  std::uint64_t longest_gap_frames = 0;
  std::uint64_t quiet_shaved_frames = 0;
  std::uint64_t server_underflows = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;

  // `older` and `newer` into one record: newer values, maxima and saturating sums field by field;
  // histograms with equal bounds add their counts, otherwise the newer histogram stands.
  static PlaybackHealthSnapshot merge(const PlaybackHealthSnapshot& older, const PlaybackHealthSnapshot& newer);

  friend bool operator==(const PlaybackHealthSnapshot&, const PlaybackHealthSnapshot&) = default;
};

// The mono widener cells every playback output shares with the session.
struct WidenerCells {
  Cell<bool> enabled;
  Cell<std::uint64_t> delay_tenths_ms;
  Cell<std::uint64_t> width_percent;
};

// What the session captures for a monitor output opened off its thread, applied once to the new
// output before it starts.
struct MonitorAdoption {
  OutputLatencyMode latency_mode;
  bool jitter_on = false;
  WidenerCells widener;
  std::shared_ptr<LatencyRecorder> monitor_latency;
  Cell<bool> stereo_output;
  Cell<std::uint32_t> monitor_volume_percent;
};

struct MonitorOpenerCommand {
  struct Open {
    std::string device_name;  // the device name or identifier
    MonitorAdoption adoption;
    std::uint64_t generation = 0;
  };
  struct Retire {
    PlaybackStream output;
  };
  std::variant<Open, Retire> value;
};

struct MonitorOpenerReply {
  std::uint64_t generation = 0;
  std::variant<PlaybackStream, AudioError> result;
};

// A bounded first-in first-out queue from one thread to another that neither end locks, shared by
// its two ends (monitor_opener.h).
template <class T>
struct MonitorChannel;

// The state's ends of the monitor opener's channels: commands out, replies in.
struct MonitorOpenerLink {
  std::shared_ptr<MonitorChannel<MonitorOpenerCommand>> commands;
  std::shared_ptr<MonitorChannel<MonitorOpenerReply>> replies;
};

// Process-wide figures of the stereo hook's output protection gains.
struct ProtectionGainCounters {
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> first_gain_below_0_9{0};
  std::atomic<std::uint64_t> second_gain_below_0_9{0};
  std::atomic<std::uint64_t> min_first_gain_milli{1000};  // clamp(gain, 0, 1) x 1000, rounded
};

// The two output protection gains a chain's protection stage keeps.
struct ProtectionGains {
  float first = 1.0f;
  float second = 1.0f;
};

// The lowest side gain (first) and peak-guard gain (second) of the chain's stereo stage since the
// last call, both reset to 1.0; none when the chain has no stereo stage. Allocates nothing.
std::optional<ProtectionGains> take_chain_protection_gains(dsp::EffectChain& chain) noexcept;

// Services of the effect runtime the hooks call. By default the hooks drain the process-wide live
// edit channel into the chain before processing it and read its protection gains. Empty members
// are skipped: without `drain_live_edits` no pending live edit is applied, without
// `take_protection_gains` no gains are reported.
struct EffectHookServices {
  // Applies the pending live edits to the live chain.
  std::function<void(dsp::EffectChain&)> drain_live_edits = dsp::apply_pending_daze_edits;
  // The chain's output protection gains, reset to 1.0 by the call; none without a protection stage.
  std::function<std::optional<ProtectionGains>(dsp::EffectChain&)> take_protection_gains = take_chain_protection_gains;
};

// The session's effect-chain handles for the mixed path.
struct EffectChainHandles {
  Cell<bool> hook_enabled;                // set by the passthrough loop before every block
  Cell<std::uint64_t> chain_selector;     // 0: the live chain; other values: the second chain
  std::shared_ptr<ChainSlot> live_chain;
  std::shared_ptr<ChainSlot> second_chain;
  std::shared_ptr<ProtectionGainCounters> protection_counters;
  EffectHookServices services;
};

using MonoEffectHook = std::function<void(std::span<float> block, std::uint32_t sample_rate)>;
using StereoEffectHook = std::function<void(std::span<float> left, std::span<float> right, std::uint32_t sample_rate)>;

// What the audio-passthrough thread hands `build_realtime_state`. Absent cells and records are
// created by the build (an absent jitter setting reads as 0, an absent drift setting as false);
// the state keeps its references for its lifetime. The effect hooks are built only when both
// chain slots and both switches are given.
struct RealtimeStateHandles {
  MarlquistConfig config;
  Cell<std::uint8_t> jitter_mode_setting;          // read once: 0 off, 2 aggressive, else conservative
  Cell<bool> monitor_drift_compensation_setting;   // read once
  std::shared_ptr<RealtimeLoadStats> processing_stats;
  std::shared_ptr<LatencyRecorder> primary_latency;
  std::shared_ptr<LatencyRecorder> monitor_latency;
  WidenerCells widener;
  Cell<std::uint32_t> output_rms;   // x 10000
  Cell<std::uint32_t> output_peak;  // x 10000
  Cell<bool> output_clipped;
  EffectChainHandles effects;
  Cell<bool> stereo_output_switch;  // the process-wide stereo output switch
  std::shared_ptr<base::audio::AudioHost> host;  // where devices are looked up and opened
  const base::Clock* clock = &base::real_clock();
};

// The smallest chunk of the block resampler: one internal block of (input rate / gcd) frames.
inline constexpr std::size_t kEffectsResamplerChunkFrames = 2;
// How far the mono effects voice's resampler may move its ratio to follow the output's clock:
// 0.2 % (3.5 cents), well beyond what two devices' clocks differ by.
inline constexpr double kEffectsMaxDriftRatio = 1.002;
// The same for the fast voice's output resampler, which also takes back what late blocks left in
// its queue: 0.5 % (8.6 cents), reached by glides of 0.1 % a quarter second.
inline constexpr double kFastVoiceMaxDriftRatio = 1.005;

// The reference-counted part of the state, shared with the conversion path's bridge threads.
struct RealtimeShared {
  RealtimeShared(const MarlquistConfig& config, const base::Clock& clock, RealtimeLogReceiver realtime_log_receiver,
                 RealtimeLog preprocessing_log_ring = make_realtime_log(kPreprocessingLogTarget, 64));

  // Block processing times, microseconds (speech blocks).
  AtomicHistogram processing_time_us{5000, 10000, 20000, 40000, 80000, 120000, 160000, 240000, 400000, 800000,
                                     1600000, kU64Max};
  // How long captured samples waited before the conversion path took them, microseconds.
  AtomicHistogram capture_read_wait_us{10000, 20000, 50000, 100000, 200000, 400000, 800000, 1200000, 2000000,
                                       kU64Max};

  // Conversion path buffers.
  Locked<std::vector<float>> rolling_input;
  Locked<std::vector<float>> rolling_input_16k;
  Locked<std::vector<float>> sola_buffer;
  Locked<std::vector<float>> pending_capture_samples;  // the loop's next block, as it is assembled
  Locked<std::vector<float>> passthrough_queue;  // the passthrough loop's own queue
  std::atomic<bool> sola_ready{false};
  std::atomic<std::uint32_t> silence_hold{0};
  std::atomic<std::uint64_t> pending_capture_since{0};  // microseconds since the time origin + 1; 0 none

  // Resamplers.
  Locked<BlockResampler> capture_resampler;         // capture rate -> model rate
  Locked<BlockResampler> window_resampler;          // model rate -> 16000 Hz
  Locked<BlockResampler> passthrough_resampler;     // capture or model rate -> output rate
  // The effects voice, capture rate -> output rate. Its blocks are 10 ms and play against a 20 ms
  // target, so it emits each reduced-ratio period as soon as it is complete instead of waiting for
  // 1024-frame chunks, whose bursts (26 ms at once from a 44100 Hz microphone) overfill the
  // output's queue and then starve it. The stereo voice's: its side resampler is chunked alike.
  Locked<BlockResampler> effects_resampler{kEffectsResamplerChunkFrames};
  // The mono effects voice's, in 1 ms chunks: its ratio follows the primary output's clock
  // (convert_to_output_rate), which nothing else refills when it runs faster than the microphone's.
  Locked<VariableRatioResampler> effects_follow_resampler{kEffectsMaxDriftRatio, 1.0};
  Locked<BlockResampler> echo_reference_resampler;  // output rate -> capture rate
  Locked<VariableRatioResampler> fast_voice_resampler;         // capture rate -> 16000 Hz
  // 24000 Hz -> output rate; its ratio follows the primary output's clock
  // (follow_output_clock_for_fast_voice).
  Locked<VariableRatioResampler> fast_voice_output_resampler{kFastVoiceMaxDriftRatio, 1.0};

  Locked<DriftMonitor> capture_drift;
  std::atomic<bool> capture_drift_compensation;

  // The input preprocessing chain (with its echo reference) and its log records.
  Locked<InputPreprocessor> preprocessor;
  Locked<RealtimeLogReceiver> preprocessing_log;
  // The engine's own log records (target rvc_audio::realtime), sent by `RealtimeState::log`.
  Locked<RealtimeLogReceiver> realtime_log;
  PreprocessingSettings preprocessing_settings;

  // Settings mirrored by the passthrough loop before every block.
  std::atomic<std::int32_t> pitch_semitones{0};
  std::atomic<std::uint32_t> tail_cleanup_mode{0};
  std::atomic<std::uint32_t> silence_gate_mode{0};
  std::atomic<std::uint32_t> volume_aware{1};
  std::atomic<std::uint64_t> block_size;
  std::atomic<std::uint64_t> extra_samples;
  std::atomic<std::uint64_t> crossfade_samples;
  std::atomic<std::uint32_t> model_sample_rate;
  std::atomic<bool> conversion_enabled{false};

  // Counters of the per-block output step and the conversion block.
  std::atomic<std::uint64_t> total_input_samples{0};
  std::atomic<std::uint64_t> total_output_samples{0};
  std::atomic<std::uint64_t> output_blocks{0};
  std::atomic<std::uint64_t> last_processing_us{0};
  std::atomic<std::uint64_t> timed_blocks{0};
  std::atomic<std::uint64_t> deadline_misses{0};
  std::atomic<std::uint64_t> first_output_latency_us{0};
  std::atomic<std::uint64_t> first_output_mark{0};
};

struct MonitorScratch {
  std::vector<float> sanitized;
  std::vector<float> resampled;
  std::vector<float> scaled;
};

struct StereoScratch {
  // The stereo monitor identity: `monitor_resampler`'s generation and fed samples after the last
  // stereo monitor block.
  bool identity_valid = false;
  std::uint64_t identity_generation = 0;
  std::uint64_t identity_fed_samples = 0;
  std::vector<float> side_pool;  // the side buffer the per-block step borrows
  std::vector<float> zero_side;
  std::vector<float> mid_input;
  std::vector<float> side_input;
  std::vector<float> mid_resampled;
  std::vector<float> side_resampled;
  std::vector<float> mid_scaled;
  std::vector<float> side_scaled;
  VariableRatioResampler side_monitor_resampler{0.0, 0.0};
};

// Room the state makes in each output-step buffer and in the fast voice's two resamplers when it
// is built: a fast-voice block's largest answer (8192 samples at 24000 Hz) at 48000 Hz, so that
// the varying fast-voice blocks never grow them while the voice runs.
inline constexpr std::size_t kOutputBlockRoomFrames = 16384;

// The per-block output step's own buffers (output_block.h), kept between blocks so that a block no
// larger than the ones before it (or than kOutputBlockRoomFrames) allocates nothing. The
// audio-passthrough thread's alone.
struct OutputBlockScratch {
  std::vector<float> block;          // the block at the output rate
  std::vector<float> fast_voice;     // a fast-voice block at the output rate
  std::vector<float> monitor_copy;   // the conservative monitor copy (mono), or the mid copy
  std::vector<float> side_copy;      // the side copy of a stereo block
  std::vector<float> output;         // the block after the output volume, when it differs
  std::vector<float> monitor_shaped;
  std::vector<float> monitor_sanitized;
  std::vector<float> monitor_scaled;
  std::vector<float> fast_voice_processed;  // a captured block after preprocessing, before 16 kHz
};

// The joins between the dry voice and the AI voice at Resume and Pause (audio-passthrough thread
// only; see voice_handover.h). Both buffers are sized when the state is built.
struct VoiceHandover {
  // The dry chunk at the output rate that the first converted block after Resume fades in from,
  // while `dry_armed`.
  std::vector<float> dry;
  bool dry_armed = false;
  // A capture frame read while the first converted block after Resume is still converting, and
  // the same frame at the output rate.
  std::vector<float> waiting_frame;
  std::vector<float> waiting_dry;
  // The newest samples the conversion path's output step pushed to the primary output (before the
  // output volume), at most `kVoiceHandoverRecentFrames`: where the dry voice fades in from at Pause.
  std::vector<float> recent;
};
inline constexpr std::size_t kVoiceHandoverRecentFrames = 65536;

// Buffers the conversion voice's block steps reuse from block to block, so that a steady voice
// allocates nothing once they have grown to its block size (audio-passthrough thread only).
struct ConversionScratch {
  std::vector<float> model_block;    // the captured block at the model rate
  std::vector<float> block_16k;      // the same block at 16 kHz
  std::vector<float> window_16k;     // the 16 kHz window as handed to the conversion
  std::vector<float> output;         // the conversion's output before the crossfade
  std::vector<float> emitted;        // the block the crossfade emits
  std::vector<float> sola_padded;    // a short output padded for the crossfade
  std::vector<float> passthrough;    // the block at the output rate while conversion is off
  std::vector<float> effects;        // 16-bit output as floats for the inline chain
  std::vector<float> zeros;          // a skipped block's stand-in at the capture rate
  std::vector<float> skipped;        // a skipped block at the output rate
  std::vector<float> skipped_copy;   // its copy for the monitor
  std::vector<float> skipped_side_copy;
};

struct PendingMonitor {
  PlaybackStream output;
  std::string device_name;
};

struct PendingMonitorRequest {
  std::uint64_t generation = 0;
  std::optional<std::string> device_name;
};

struct RealtimeState {
  RealtimeState(const MarlquistConfig& config, const base::Clock& clock,
                RealtimeLog realtime_log_ring = make_realtime_log(kRealtimeLogTarget, 256));

  // Playback outputs and streams.
  std::optional<PendingMonitor> pending_monitor;
  Locked<std::optional<CaptureStream>> capture;
  // Every capture stream the state opens notifies this one signal, so a reopen keeps its waiter.
  std::shared_ptr<CaptureWake> capture_wake = std::make_shared<CaptureWake>();
  Locked<std::optional<PlaybackStream>> primary_output;
  Locked<std::optional<PlaybackStream>> monitor_output;
  std::optional<MonitorOpenerLink> monitor_opener;
  PendingMonitorRequest pending_monitor_request;
  Locked<std::optional<PlaybackHealthSnapshot>> retired_monitor_health;

  // Cells shared with the live voice session.
  WidenerCells widener_settings;
  std::shared_ptr<RealtimeLoadStats> processing_stats;
  std::shared_ptr<LatencyRecorder> primary_latency;
  std::shared_ptr<LatencyRecorder> monitor_latency;
  Cell<std::uint32_t> output_rms;
  Cell<std::uint32_t> output_peak;
  Cell<bool> output_clipped;
  Locked<std::optional<MonoEffectHook>> mono_effect_hook;
  Locked<std::optional<StereoEffectHook>> stereo_effect_hook;
  // The chain slots the effect hooks run; `set_output_rate` prepares them for every new rate.
  std::vector<std::shared_ptr<ChainSlot>> effect_chains;

  // Cells created by the build.
  Cell<bool> monitor_enabled;
  Cell<bool> monitor_resample_failed;
  Cell<std::uint32_t> output_volume_percent;
  Cell<std::uint32_t> monitor_volume_percent;
  Cell<bool> stop_requested;
  Cell<bool> stereo_output;

  // Output path state.
  MarlquistConfig pipeline_config;
  Locked<OutputLatencyMode> latency_mode;
  Locked<OutputJitterState> jitter;
  JitterStats jitter_stats;
  Locked<OutputStage> output_stage;
  Locked<MonitorScratch> monitor_scratch;
  Locked<std::uint32_t> monitor_rate;
  Locked<VariableRatioResampler> monitor_resampler;
  Locked<DriftMonitor> monitor_drift;
  Locked<StereoScratch> stereo_scratch;
  OutputBlockScratch output_block_scratch;
  ConversionScratch conversion_scratch;
  VoiceHandover handover;
  Locked<CrossfadeWindows> crossfade_windows;  // the SOLA step's windows, kept until its length changes
  std::uint32_t capture_rate = 48000;
  std::uint32_t output_rate = 48000;
  std::atomic<JitterMode> jitter_mode{JitterMode::kOff};
  bool output_limiter_enabled = false;
  std::atomic<bool> monitor_drift_compensation{false};
  // Capture samples `read_capture_frame` announced to the outputs' starvation accounting for the
  // effects voice that no effects writer has delivered yet (capture rate). A caller's own
  // announcement of the same frame (`advance_playback_horizons`) is counted off them, so that the
  // frame is announced once.
  std::uint64_t effects_samples_announced = 0;
  // The primary output's trim windows the effects resampler's ratio last followed
  // (PlaybackClock::closed_windows), and whether the last block went through the stereo voice's
  // resampler.
  std::uint64_t effects_followed_windows = 0;
  bool effects_resampled_stereo = false;
  // The mono effects voice at equal rates follows the same clock by reading its frames at a pace
  // a little off the sample grid while its queue is out of its band (convert_to_output_rate):
  // `step` is the output's share more than the input's (+0.001: one sample more in a thousand),
  // `lag` how far the last sample handed out lay behind the last sample captured (0 on the grid:
  // the frames are copied), `history` the last three samples of the frame before, which the next
  // frame's interpolation reaches back to.
  struct EqualRateFollow {
    double step = 0.0;
    double lag = 0.0;
    std::array<float, 3> history{};
  };
  EqualRateFollow effects_equal_rate_follow;
  // The primary output's count of quiet frames shaved (PlaybackHealth::quiet_shaved_frames) when
  // the effects voice last took a closed window: a window in which it moved was shaved in.
  std::uint64_t effects_shaved_frames_seen = 0;
  // The low of the window the effects voice took before the last (PlaybackClock::window_low_frames),
  // 0 while none counts (the first, or one shaved in).
  std::uint64_t effects_previous_window_low = 0;
  // The trim windows the fast voice's output resampler last followed.
  std::uint64_t fast_voice_followed_windows = 0;

  // Counters, only ever incremented.
  std::atomic<std::uint64_t> stereo_blocks_with_side{0};
  std::atomic<std::uint64_t> stereo_blocks_without_side{0};
  std::atomic<std::uint64_t> stereo_monitor_resets{0};
  std::atomic<std::uint64_t> stereo_monitor_length_mismatches{0};

  // The engine's log lines; their records reach spdlog through `shared->realtime_log`.
  RealtimeLogSender log;
  std::shared_ptr<base::audio::AudioHost> host;  // may be null: no device can be opened
  std::shared_ptr<RealtimeShared> shared;
  const base::Clock* clock;
};

// Builds the state from the session's handles: outputs empty, rates 48000, latency mode Default,
// the handles' jitter mode and monitor drift compensation applied, the session's cells in place of
// the defaults, the two effect hooks built, `stereo_output` copied from the switch.
// The state is pinned in memory (its locks and atomics do not move), hence the unique_ptr.
std::unique_ptr<RealtimeState> build_realtime_state(RealtimeStateHandles handles);

// Stops the streams (`stop_audio_streams`), then releases everything the state owns.
void drop_realtime_state(std::unique_ptr<RealtimeState> state);

// Stores the mode; when it changed, republishes both outputs' fill targets (flushing an output whose
// targets change but for the lead it keeps), resets the monitor resampler and forgets the effects
// voice's announced samples. An equal mode costs one lock and a comparison.
void set_output_latency_mode(RealtimeState& state, const OutputLatencyMode& mode);

// Sets the rate output blocks are made at, after preparing the effect chains for it (under each
// chain's lock, on the calling thread), so that the first block at the new rate allocates nothing
// inside the chains.
void set_output_rate(RealtimeState& state, std::uint32_t rate);

// What a change of fill targets does with the audio an output has queued: an output that is not
// playing yet drops it all; a playing one keeps its newest half of the new target (a whole cycle
// on a device that takes one at every request, as a lead would), so that the next sound follows
// at once with the margin a lead would give and no silence in between.
enum class QueuedAudio : std::uint8_t { kDiscard, kKeepLead };

// Publishes new fill targets to one output unless it already has them: what is queued is
// discarded as `queued` says (a flush up to that point), the shave request cleared, the generation
// raised (the callback then joins the old and the new sound with its fade). When `kKeepLead` keeps
// everything queued, nothing is flushed and the generation stays: the queue plays on under the new
// targets without a fade or a resume hold. Call it where the
// output's blocks are pushed (under its slot's lock).
void publish_fill_targets(PlaybackStream& output, const PlaybackFillTargets& targets,
                          QueuedAudio queued = QueuedAudio::kDiscard);

// `compute_fill_targets` for the output with the state's latency and jitter modes, published.
void refresh_fill_targets(RealtimeState& state, PlaybackStream& output, QueuedAudio queued = QueuedAudio::kDiscard);

// Stores the jitter mode; when it changed, republishes both outputs' fill targets and restarts the
// jitter record.
void set_jitter_mode(RealtimeState& state, JitterMode mode);

// Switches monitor clock-drift compensation; when it changed, resets the monitor drift monitor and
// installs a fresh monitor resampler (ratio bound 1.001 when on).
void set_monitor_drift_compensation(RealtimeState& state, bool on);

// Stereo output is wanted and the primary output, or the enabled monitor output, has a side ring.
bool stereo_output_active(RealtimeState& state);

// Flushes both outputs and resets the monitor resampler and drift monitor, the conversion buffers,
// the capture, window and fast-voice resamplers, the jitter record and the effects voice's
// announced samples.
void reset_output_path(RealtimeState& state);

// Announces `count` input samples at `input_rate` to the outputs' starvation accounting: each
// primed output expects that many more frames (at its own rate) beyond what it has queued, and the
// frames its callback then finds missing count as starved. Samples at the capture rate that
// `read_capture_frame` already announced for the effects voice are not announced again.
void advance_playback_horizons(RealtimeState& state, std::uint64_t count, std::uint32_t input_rate);

// What the effects voice announces when `read_capture_frame` hands out a frame: the raw
// announcement, remembered in `effects_samples_announced` until an effects writer delivers the
// frame.
void announce_effects_frame(RealtimeState& state, std::uint64_t count);

// Under the preprocessor lock, copies the mirrored preprocessing settings into the chain.
void sync_preprocessor_settings(RealtimeShared& shared);

// The hooks `build_realtime_state` installs, for callers that build them alone.
MonoEffectHook make_mono_effect_hook(EffectChainHandles handles);
StereoEffectHook make_stereo_effect_hook(EffectChainHandles handles);

}  // namespace kivo::audio
