#pragma once
// A small stand-in for the live voice session's audio-passthrough loop on the effects voice: it
// drives the engine exactly as that loop does, so tests and benchmarks exercise the engine as the
// session will use it.
//
//   PassthroughDriver driver({.input_device = "Monitor of Kivo Test Mic",
//                             .output_device = "Kivo Test Cable"}, host, clock, live_chain);
//   if (auto started = driver.start(); !started) FAIL() << started.error().text();
//   driver.request_monitor("Kivo Test Headphones");
//   std::jthread loop([&](std::stop_token stop) { driver.run(stop); });   // or driver.step() by hand
//
// Start: `build_realtime_state`, `init`, `start_audio_streams`; when the chosen primary output
// fails (role "primary_output") the streams are stopped and a fresh state without a primary output
// is started in its place, the first error's text kept as `primary_output_degraded()`. The
// preprocessing settings are mirrored into `RealtimeShared` at the start and before every block.
//
// One pass (`step`), in order: the monitor-opener upkeep; a requested monitor route change (an
// Open command through the opener, or on this thread when there is no opener or sending fails;
// a request for no device switches the route off);
// the opener's replies; the candidate in `pending_monitor`; the monitor's health; the capture
// liveness check (every 500 ms, reopening with a second attempt after 1 s, giving up with
// AUDIO_CAPTURE_RECOVERY_FAILED); then at most one 10 ms block of the effects voice: capture frame
// (which the engine announces to the outputs' starvation accounting as it hands it out),
// preprocessing, the live effect chain (the pending live edits drained into it first; mono, or mono
// plus a silent side when stereo output is active; zeroed when preprocessing calls the block
// silent), conversion to the output rate (the engine's effects resampler for the mid, one of the
// driver's own, chunked alike, for the side) and the effects writer. The effects run here, so the
// output-path hook switch stays off.
//
// With `conversion` set the pass runs the conversion voice instead: 10 ms capture frames gather in
// `pending_capture_samples` until one block of the configured size (16 kHz samples, taken at the
// capture rate) is there; each block goes through `process_realtime_rvc_block` with a context built
// for it; after a block of fallback silence the output path is reset. `conversion_enabled` is set
// once the streams run. A fault (exception) inside the conversion is caught, logged and mutes
// conversion until the voice is reloaded (`reload_voice`).
//
// Time comes from the injected clock: liveness checks, the reopen's wait and the monitor progress
// checks use it, so tests drive them by hand.
//
// Threads: `start`, `step`, `run` and `stop` run on one thread at a time (the loop's thread); the
// monitor route record is locked so that another thread may request changes and read it.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-audio/audio_error.h"
#include "kivo-audio/capture_liveness.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-audio/resample.h"
#include "kivo-dsp/effect.h"

namespace kivo::audio::testing {

// The conversion voice's settings: an RVC voice through the worker.
struct ConversionSettings {
  MarlquistConfig config;                      // block size, left context, crossfade, model rate
  std::shared_ptr<WorkerSlot> worker;          // none: no worker
  std::shared_ptr<ConversionReports> reports;  // may be null
  std::int32_t pitch_semitones = 0;
  std::uint32_t volume_aware = 1;              // 0: the gate-based profile
  std::uint32_t silence_gate_mode = 0;         // 1 energy, else preprocessor_vad
  std::uint32_t tail_cleanup_mode = 0;
  bool float_link = true;
  BridgeState* bridge = nullptr;               // the bridge's loop state; none: direct worker calls
};

// The session's settings the loop reads, as the session's shared cells hold them.
struct PassthroughSettings {
  std::optional<std::string> input_device;   // none: the system's default input
  std::optional<std::string> output_device;  // none: no primary output
  std::uint32_t noise_suppression = 1;       // non-zero: on
  std::uint32_t noise_suppression_backend = 3;  // its low byte; 5 or more reads as 0
  std::uint64_t silence_threshold_e4 = 3;    // ten-thousandths of full scale
  std::uint32_t high_pass = 0;               // non-zero: on
  std::uint32_t echo_cancellation = 0;       // non-zero: on
  bool monitor_opener = true;                // false: as with KIVO_DISABLE_MONITOR_OPENER
  bool stereo_output = false;                // the process-wide stereo output switch
  std::optional<ConversionSettings> conversion{};  // none: the effects voice
};

enum class MonitorRoutePhase : std::uint8_t { kDisabled, kOpening, kActive, kFailed };

// The session's monitor route record, reduced to what the loop compares and reports.
struct MonitorRouteRecord {
  std::optional<std::string> requested_device;  // none: monitor off
  std::uint64_t generation = 0;
  MonitorRoutePhase phase = MonitorRoutePhase::kDisabled;
  std::optional<std::string> failure_code;
};

// The failure codes of the monitor route.
inline constexpr std::string_view kMonitorStreamFailed = "MONITOR_STREAM_FAILED";
inline constexpr std::string_view kMonitorStartTimeout = "MONITOR_START_TIMEOUT";
inline constexpr std::string_view kMonitorStreamStalled = "MONITOR_STREAM_STALLED";
inline constexpr std::string_view kMonitorDeviceNotFound = "MONITOR_DEVICE_NOT_FOUND";
inline constexpr std::string_view kMonitorDeviceAmbiguous = "MONITOR_DEVICE_AMBIGUOUS";
inline constexpr std::string_view kMonitorOpenFailed = "MONITOR_OPEN_FAILED";

// The route failure code for an opener error text: by the bracketed code it carries.
std::string_view monitor_failure_code(std::string_view error_text) noexcept;

// What one pass did.
struct PassOutcome {
  bool block_written = false;            // a captured frame went to the outputs
  std::optional<AudioError> block_error;  // from the capture frame, the rate conversion or the conversion
  bool fallback_silence = false;          // the converted block was replaced by silence
  bool frame_gathered = false;            // a captured frame joined the block being gathered
};

class PassthroughDriver {
 public:
  // `live_chain`: the session's live effect chain slot. `clock` must outlive the driver.
  PassthroughDriver(PassthroughSettings settings, std::shared_ptr<base::audio::AudioHost> host,
                    const base::Clock& clock, std::shared_ptr<ChainSlot> live_chain);
  ~PassthroughDriver();

  PassthroughDriver(const PassthroughDriver&) = delete;
  PassthroughDriver& operator=(const PassthroughDriver&) = delete;

  // The start sequence; on failure no state is kept.
  std::expected<void, AudioError> start();

  // One pass of the loop. While a capture reopen is in flight the pass waits on the capture's
  // signal (at most 5 s of real time) for the opener's answer and reads nothing; `stop` is for the
  // callers' loops alone.
  PassOutcome step(std::stop_token stop = {});

  // Passes until `stop` is requested or the loop gave up its audio; waits 1 ms on the clock after
  // a pass that found no captured frame. The calling thread runs with raised scheduling meanwhile
  // (platform/thread_priority.h), as the session's audio thread does.
  void run(std::stop_token stop);

  // Stops the streams and releases the state (`drop_realtime_state`).
  void stop();

  // Stages a monitor route change (none: monitor off) for the next pass; returns its generation.
  std::uint64_t request_monitor(std::optional<std::string> device_name);
  MonitorRouteRecord monitor_route() const;

  // The state while started; valid until `stop`.
  RealtimeState& state() { return *state_; }
  bool has_state() const noexcept { return state_ != nullptr; }
  // The first primary output error's text after the start fell back to capture and monitoring.
  const std::optional<std::string>& primary_output_degraded() const noexcept { return degraded_reason_; }
  // Set when the loop stopped its audio with a failure code (capture recovery gave up).
  const std::optional<std::string>& stop_code() const noexcept { return stop_code_; }
  // Capture reopens carried out (calls of open_started_capture).
  std::uint32_t capture_reopen_calls() const noexcept { return reopen_calls_; }
  // The conversion voice's counters and its mute after a fault.
  std::uint32_t conversions_ok() const noexcept { return conversions_ok_->load(); }
  std::uint32_t conversion_failures() const noexcept { return conversion_failures_->load(); }
  bool conversion_muted() const noexcept { return conversion_muted_; }
  void reload_voice() noexcept { conversion_muted_ = false; }
  // The fast-voice route: while the slot holds a voice, the conversion pass runs it instead of the
  // worker's voice. The pitch cell (semitones) starts at the settings' value and may change while
  // the loop runs.
  const std::shared_ptr<FastVoiceSlot>& fast_voice_slot() const noexcept { return fast_voice_slot_; }
  const Cell<std::int32_t>& pitch_cell() const noexcept { return pitch_semitones_; }

 private:
  RealtimeStateHandles make_handles() const;
  void mirror_preprocessing_settings(RealtimeShared& shared) const;
  void upkeep_monitor_opener();
  void apply_route_change();
  void open_monitor_for_route(const std::string& device_name, std::uint64_t generation);
  void open_monitor_here(const std::string& device_name, std::uint64_t generation, MonitorAdoption adoption);
  void poll_monitor_replies();
  void check_pending_monitor();
  void check_monitor_health();
  // True while a reopen is in flight: the pass has nothing to read (it waited on the capture's
  // signal for the opener's answer).
  bool check_capture_liveness();
  void give_up_capture();
  // One captured frame, read and non-empty, through the effects or the conversion voice.
  PassOutcome run_effects_block();
  PassOutcome run_conversion_block();
  void mirror_conversion_settings(RealtimeShared& shared) const;
  MonitorAdoption build_monitor_adoption() const;
  bool route_is_current(std::uint64_t generation) const;
  void commit_route(std::uint64_t generation);
  void fail_route(std::uint64_t generation, std::string_view code);
  void report_route_failure(std::string_view code);

  PassthroughSettings settings_;
  std::shared_ptr<base::audio::AudioHost> host_;
  const base::Clock& clock_;

  // The session's cells, kept across state rebuilds.
  std::shared_ptr<ChainSlot> live_chain_;
  std::shared_ptr<ChainSlot> second_chain_;
  Cell<bool> hook_enabled_;
  Cell<std::uint64_t> chain_selector_;
  Cell<bool> stereo_output_switch_;
  std::shared_ptr<RealtimeLoadStats> processing_stats_;
  std::shared_ptr<LatencyRecorder> primary_latency_;
  std::shared_ptr<LatencyRecorder> monitor_latency_;

  std::unique_ptr<RealtimeState> state_;
  std::optional<CaptureLiveness> liveness_;
  std::optional<CaptureReopener> reopener_;
  std::optional<std::string> degraded_reason_;
  std::optional<std::string> stop_code_;
  std::uint32_t reopen_calls_ = 0;
  std::uint64_t pending_monitor_generation_ = 0;

  // Per-block buffers, kept from block to block.
  std::vector<float> frame_;
  std::vector<float> side_;
  std::vector<float> converted_;
  std::vector<float> converted_side_;
  BlockResampler side_resampler_{kEffectsResamplerChunkFrames};  // the stereo side, chunked like the mid

  // The conversion voice's loop state.
  Cell<std::uint32_t> conversions_ok_;
  Cell<std::uint32_t> conversion_failures_;
  Cell<std::int32_t> formant_hundredths_;
  Cell<std::int32_t> pitch_semitones_;
  std::shared_ptr<FastVoiceSlot> fast_voice_slot_;
  std::unique_ptr<dsp::Effect> formant_effect_;
  EffectHookServices effect_services_;
  std::uint32_t consecutive_errors_ = 0;
  std::uint32_t model_rate_reported_ = 40000;
  bool conversion_muted_ = false;

  mutable std::mutex route_mutex_;
  MonitorRouteRecord route_;
  bool route_change_pending_ = false;
};

}  // namespace kivo::audio::testing
