#pragma once
// What the "audio-passthrough" thread runs, in steps a test can drive by hand on the virtual host:
//
//   AudioSession session(session_handles(live), session_settings(*live.pipeline), events, clock, stop);
//   auto opened = session.open();            // devices, with the capture-only fallback
//   session.start_helpers();                 // "rt-log", "rvc-pipeline-reaper", "input-meter"
//   while (!(end = session.iterate())) {}    // one loop iteration: at most one 10 ms chunk
//   session.teardown(*end);
//
// Threads: one thread at a time (the audio thread). The session shares only the LiveVoice's cells, the
// effect chain slots, the live parameters (taken, never locked) and the monitor route record (locked
// at teardown) with other threads.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/inference/rvc_bridge/rvc_bridge.h"
#include "app/live/live_voice/engine_cells.h"
#include "app/live/live_voice/stereo_settings.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/conversion_path.h"
#include "app/live/voice_session/input_meter.h"
#include "app/live/voice_session/monitor_supervisor.h"
#include "app/live/voice_session/playback_health.h"
#include "app/live/voice_session/realtime_counters.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/live/voice_session/stream_loss_watch.h"
#include "app/live/voice_session/voice_telemetry.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/cells_and_locks.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/audio_routes/monitor_route.h"
#include "app/voice_setup/stereo_output/scene_state.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-audio/capture_liveness.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/realtime_log.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-audio/realtime_streams.h"
#include "kivo-audio/resample.h"

namespace kivo::app {

// The route and block settings copied at start.
struct SessionSettings {
  std::optional<std::string> input_device{};   // none: the system's default input
  std::optional<std::string> output_device{};  // the virtual cable's output name
  std::optional<std::string> virtual_cable_provider{};
  std::optional<std::string> virtual_cable_output_id{};
  std::uint32_t block_size = 0;  // samples at 16 kHz
  std::uint32_t extra_samples = 0;
  std::uint32_t crossfade_size = 0;
};

// Copied from the live voice settings, under their lock.
SessionSettings session_settings(PipelineSettings& pipeline);

// The shared handles of the LiveVoice the session uses (reference-counted; either may go first).
struct SessionHandles {
  Cell<bool> audio_running;
  Cell<bool> stop_requested;
  Cell<bool> primary_output_degraded;
  Cell<bool> passthrough_enabled;
  Cell<bool> dsp_enabled;
  Cell<bool> rvc_enabled;
  // What the loop follows from pass to pass, taken whole at the start of each.
  std::shared_ptr<LiveParameterSlot> live_parameters;
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 2>> voice_change_counter;
  StereoOutputCells stereo_output;
  EngineCells engine;
  std::shared_ptr<ChainSlot> live_chain;
  std::shared_ptr<ChainSlot> alternate_chain;
  std::shared_ptr<MonitorRouteState> monitor_route;
  std::shared_ptr<base::audio::AudioHost> host;
  // The AI voice: its pipeline and the backend record its worker's faults go to.
  PipelineHandles pipeline;
  BackendActivationStore activation;
  std::shared_ptr<SessionPlaybackCounters> playback_counters;
  // Convert through "rvc-bridge" (otherwise the worker is called from the loop itself).
  bool use_bridge = true;
  // The live fast voice and whether one is active; while one is, the loop converts with it.
  std::shared_ptr<audio::FastVoiceSlot> fast_voice{};
  Cell<bool> fast_voice_active{};
  // Where the loop publishes its fault marker (none: not published).
  Cell<std::uint64_t> rvc_fault_marker{};
  // The engine's load record of converted blocks and the primary and monitor delay estimates
  // (none: the engine keeps its own).
  std::shared_ptr<audio::RealtimeLoadStats> processing_stats{};
  std::shared_ptr<audio::LatencyRecorder> primary_latency{};
  std::shared_ptr<audio::LatencyRecorder> monitor_latency{};
  // Background scenes: the loop reports its outputs and hands the worker's players to them (none:
  // no scenes).
  std::shared_ptr<SceneState> scenes{};
  // Where the session publishes the microphone its capture has open (none: not published).
  LiveCaptureCell live_capture{};
};

// The fault marker of a session: 0 without a fault, else the pipeline generation in the high half
// and the low half of the voice revision, with the top bit set.
constexpr std::uint64_t rvc_fault_marker(bool fault, std::uint64_t pipeline_generation,
                                         std::uint64_t voice_revision) noexcept {
  if (!fault) return 0;
  return (std::uint64_t{1} << 63) | (pipeline_generation << 32) | (voice_revision & 0xffff'ffffu);
}

SessionHandles session_handles(LiveVoice& live);

// The text the session's own log lines go under (drained by "rt-log").
inline constexpr std::string_view kSessionLogTarget = "app.voice_session";

class AudioSession {
 public:
  // `clock` must outlive the session; `stop` ends the capture reopen's wait at once.
  AudioSession(SessionHandles handles, SessionSettings settings, EventSink events, const base::Clock& clock,
               std::stop_token stop);
  ~AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // Builds the engine state, chooses the primary output and opens and starts the streams (falling
  // back to capture only when just the primary output fails). The degradation reason (none: every
  // selected output runs), or the failure text; after a failure nothing is kept and
  // `audio_running` is cleared.
  std::expected<std::optional<std::string>, std::string> open();

  // Starts "rvc-pipeline-reaper", "rt-log", "input-meter" and "rvc-bridge" and resets the session's real-time
  // and playback counters.
  void start_helpers();

  // One iteration of the block loop; an end when the loop is to end.
  std::optional<LoopEnd> iterate();

  // Closes the streams, resets the session flags and the monitor route, tells the window, stops
  // the helpers and frees the engine state.
  void teardown(LoopEnd end);

  // The session's own queued log lines, for whoever drains them when "rt-log" never started.
  audio::RealtimeLogReceiver& log_receiver() { return log_.receiver; }
  audio::RealtimeState* state() { return state_.get(); }
  MonitorSupervisor* monitor() { return monitor_ ? &*monitor_ : nullptr; }
  std::uint32_t capture_reopens() const noexcept { return reopens_; }
  bool helpers_running() const noexcept { return session_log_.has_value(); }
  bool rvc_fault() const noexcept { return rvc_fault_; }
  // The reports queued by the audio thread, emitted on the calling thread: what "rt-log" does, so
  // only for a session whose helpers did not start (one consumer at a time).
  std::size_t drain_reports() {
    return (reports_ ? reports_->consumer.drain(events_) : 0) + segment_consumer_->drain(events_);
  }

 private:
  audio::RealtimeStateHandles make_state_handles() const;
  std::expected<void, audio::AudioError> open_streams(audio::RealtimeState& clock,
                                                      const std::optional<std::string>& output);
  std::optional<std::string> choose_primary_output(std::optional<std::string>& reason);
  // Takes the newest live parameters and applies what changed since the last pass; a change of
  // the block settings resets the output path.
  void follow_live_parameters();
  // The values the engine's own cells carry for the outputs, the monitor and the conversion.
  void apply_engine_values(const LiveParameters& values);
  std::optional<LoopEnd> check_capture(base::Clock::MonotonicTime now);
  void run_plain_path();
  void pick_up_pipeline();
  void run_worker_resets(base::Clock::MonotonicTime now);
  // The RVC voice, or with `fast_voice` the voice in the fast-voice slot, on the assembled block.
  void run_rvc_path(bool fast_voice = false);
  // The fast voice on "hyperlite-inference": finished records are played and return to the spares,
  // then the assembled block is queued (at most three in flight; a refused block is dropped).
  void run_fast_voice_bridge();
  void play_hyperlite_result(audio::RealtimeState& clock, HyperliteBlock& result);
  // Plays every block "hyperlite-inference" has finished and takes its record back.
  void play_finished_fast_voice_blocks();
  void run_health_tick(base::Clock::MonotonicTime now);
  void keep_segments(bool passthrough, bool rvc, base::Clock::MonotonicTime now);
  void end_segment(EndReason reason, base::Clock::MonotonicTime now);
  // Queues a segment step for "rt-log"; a record the full ring refuses is counted, and the
  // references it carries go to the reaper.
  void hand_over_segment(SegmentRecord record);
  bool voice_present() const noexcept { return pipeline_.client != nullptr || fast_voice_on_; }
  void reset_monitor_route(bool capture_failed);
  // Reports the two outputs to the scene worker and moves its records to and from their routes.
  void feed_scenes(base::Clock::MonotonicTime now);
  // The session's one wake word (the capture's signal), shared with the threads that hand the loop
  // work and with the stop request.
  std::shared_ptr<base::WakeWord> loop_wake() const;

  // Holds the word, so that a stop requested after the engine state is gone touches nothing freed.
  struct NotifyOnStop {
    std::shared_ptr<base::WakeWord> word;
    void operator()() const noexcept { word->notify(); }
  };

  SessionHandles handles_;
  SessionSettings settings_;
  EventSink events_;
  const base::Clock& clock_;
  std::stop_token stop_;

  audio::RealtimeLog log_;
  std::unique_ptr<audio::RealtimeState> state_;
  std::optional<audio::CaptureLiveness> liveness_;
  // Opens a stalled microphone's replacement off this thread.
  std::optional<audio::CaptureReopener> reopener_;
  std::optional<std::stop_callback<NotifyOnStop>> stop_wake_;
  std::optional<StreamLossWatch> loss_watch_;
  std::optional<MonitorSupervisor> monitor_;
  std::optional<SceneAudioEnds> scene_ends_;
  // Players the worker's return ring had no room for, handed back on a later pass.
  std::array<std::optional<audio::SceneSlotRecord>, 8> parked_scene_records_{};
  EffectChainRunner runner_;

  // Helpers; absent when they could not start.
  std::optional<SessionLogProducer> session_log_;
  std::shared_ptr<HelperFlags> session_log_flags_;
  std::optional<PipelineReaper> reaper_;
  std::optional<InputMeterFeed> input_meter_;

  // Loop state.
  std::optional<base::Clock::MonotonicTime> previous_start_;
  std::uint64_t seen_voice_counter_ = 0;
  std::optional<base::Clock::MonotonicTime> grace_until_;
  SampleCounts sample_counts_;  // the conversion's sample counts in use
  // The formant shift the conversion steps read (hundredths of a semitone), set from the live
  // parameters at each pass.
  Cell<std::int32_t> formant_hundredths_ = std::make_shared<std::atomic<std::int32_t>>(0);
  std::uint32_t reopens_ = 0;

  // The AI voice path.
  std::shared_ptr<audio::WorkerSlot> worker_slot_;
  ConversionPipeline pipeline_;
  std::optional<std::uint64_t> pipeline_generation_;  // none: nothing picked up yet
  std::shared_ptr<RvcBridgeHandle> bridge_;
  std::unique_ptr<audio::BridgeState> bridge_state_;
  std::shared_ptr<SessionReports> reports_;
  // "hyperlite-inference": its handle (absent when it could not start), the spare records, and
  // what the output step needs of each queued block, by sequence modulo the ring's size.
  std::unique_ptr<HyperliteBridgeHandle> hyperlite_;
  std::vector<HyperliteBlockPtr> hyperlite_spares_;
  std::array<audio::FastVoiceInput, 4> hyperlite_inputs_{};
  audio::FastVoiceInput fast_voice_input_;  // this block's prepared input; its buffer is reused
  std::uint64_t hyperlite_in_flight_ = 0;
  std::uint64_t hyperlite_sequence_ = 0;
  std::vector<std::int16_t> hyperlite_pcm_;
  bool rvc_fault_ = false;
  std::optional<std::uint64_t> published_fault_marker_;  // none until the first chunk publishes it
  bool fast_voice_on_ = false;  // read once per iteration
  bool mixed_path_ = false;     // set once per iteration
  bool reset_requested_ = false;
  bool reset_deferred_ = false;
  std::uint32_t consecutive_errors_ = 0;
  std::uint32_t model_rate_reported_ = 40000;
  Cell<std::uint32_t> conversions_ok_;
  Cell<std::uint32_t> conversion_failures_;
  audio::EffectHookServices hook_services_;
  std::vector<float> rvc_block_;
  std::optional<base::Clock::MonotonicTime> last_deferred_check_;
  std::optional<base::Clock::MonotonicTime> last_tick_;
  std::optional<base::Clock::MonotonicTime> last_scene_report_;

  // Telemetry segments: the open one (none: none open), and the ring its steps go through to
  // "rt-log", which builds and emits the summaries.
  std::optional<SegmentCodes> open_segment_;
  std::optional<dsp::SpscProducer<SegmentRecord>> segment_reports_;
  std::shared_ptr<SegmentReportConsumer> segment_consumer_;
  SegmentBlockCounters segment_counters_;
  std::uint8_t explicit_roll_reason_ = kNoExplicitReason;
  std::uint64_t output_state_revision_ = 1;
  bool output_state_ = false;

  // Buffers kept from chunk to chunk.
  std::vector<float> frame_;
  std::vector<float> side_;
  std::vector<float> converted_;
  std::vector<float> converted_side_;
  // The chunk as the previous setting would have shaped it, for the crossfade of the chunk in
  // which Pause or Resume takes effect; and whether the previous chunk was shaped.
  std::vector<float> fade_;
  std::vector<float> fade_side_;
  std::optional<bool> shaped_before_;
  // Pause and Resume with the AI voice: whether the previous chunk was paused or went to the AI
  // voice, whether the dry voice still plays in the AI voice's place after Resume, and the chunk at
  // the output rate that its first converted block fades in from.
  bool paused_before_ = false;
  bool voice_before_ = false;
  bool waiting_for_voice_ = false;
  std::vector<float> dry_;
  audio::BlockResampler side_resampler_{audio::kEffectsResamplerChunkFrames};
};

// The thread body: start-up, the one start report over `channel`, helpers, loop, teardown; raised
// scheduling for its whole run.
struct StartChannel;
void run_audio_passthrough(std::shared_ptr<StartChannel> channel, SessionHandles handles, SessionSettings settings,
                           EventSink events, const base::Clock& clock, std::stop_token stop);

}  // namespace kivo::app
