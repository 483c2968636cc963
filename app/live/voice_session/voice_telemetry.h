#pragma once
// Hardware voice sessions and their segments: a session is one unbroken use of the live engine by a
// voice, cut into segments while the voice, its backend, the devices and the relevant settings
// stay the same. A new session is announced by "hardware-voice-session-started" (its id); every
// ended segment by "hardware-voice-segment-summary", a privacy-bucketed summary of its
// measurements and the reason it ended.
//
//   SegmentReports reports = make_segment_reports();             // session start: sized once
//   reports.producer.push(record);                               // audio thread: codes and figures
//   reports.consumer->drain(events);                             // "rt-log": words, JSON, events
//
// The audio thread decides when a segment opens, rolls or ends from `SegmentCodes` (numbers and
// shared references, compared and copied without allocating), takes the engine's figures and
// queues one fixed-size `SegmentRecord`. The consumer keeps the session's telemetry record, turns
// the codes into the descriptor's words and builds and emits the summaries, on a thread that may
// allocate, lock and log.
//
// Threads: the producer belongs to the audio thread; the consumer and its telemetry record to one
// draining thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/realtime_counters.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/clock.h"
#include "kivo-audio/audio_stats.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::app {

// The text trimmed and lowered: "cpu", "directml" for "gpu" and "directml", "cuda", "coreml",
// otherwise (the empty text too) "auto".
std::string normalise_execution_backend(std::string_view text);

// The id of the selected scene (1-based index) when it lies within `scene_ids`, else "none".
std::string current_scene_id(std::span<const std::string> scene_ids, std::uint64_t selected_index);

enum class EndReason : std::uint8_t {
  kStopped = 0,
  kVoiceChanged = 1,
  kBackendChanged = 2,
  kSettingsChanged = 3,
  kDeviceChanged = 4,
  kRuntimeFailure = 5,
  kCaptureReopened = 6,
  kAutoAdjusted = 7,
};
inline constexpr std::uint8_t kNoExplicitReason = 255;
std::string_view end_reason_word(EndReason reason) noexcept;

enum class ActiveRecipe : std::uint8_t { kRequested = 0, kHybridCpuContentVec = 1, kCpuFallback = 2 };
std::string_view active_recipe_word(ActiveRecipe recipe) noexcept;

struct VoiceSegmentDescriptor {
  std::string requested_backend;
  std::string active_backend;
  std::string model_class;
  std::string processing_profile;
  std::string denoise_backend;
  std::string pitch_method;
  std::string output_jitter_mode;
  std::string jitter_mode_source;
  std::string dsp_engine;
  std::string session_path;
  std::string output_volume_mode;
  std::string mixed_path_mode;
  std::string output_channels;
  std::string scene_id;
  std::string ai_host_mode;
  std::string ai_link_format;
  std::shared_ptr<const void> voice_instance;  // compared by identity
  std::uint64_t pipeline_generation = 0;
  std::uint64_t block_size = 0;
  std::uint64_t extra_samples = 0;
  std::uint64_t crossfade_samples = 0;
  std::uint64_t output_state_revision = 1;
  bool output_state = false;
  ActiveRecipe active_recipe = ActiveRecipe::kRequested;
  VoiceSource model_source = VoiceSource::kUnknown;

  friend bool operator==(const VoiceSegmentDescriptor&, const VoiceSegmentDescriptor&) = default;
};

// The effects-only descriptor: "none" for the voice's words, "dsp" as the path, no voice.
VoiceSegmentDescriptor effects_only_descriptor(std::string denoise_backend, std::string dsp_engine,
                                               std::string output_volume_mode, std::string output_channels,
                                               std::string scene_id, std::uint64_t output_state_revision,
                                               bool output_state);

// Why the open segment `old` ends when `next` replaces it (first matching rule wins); the explicit
// reason counts only when nothing but other strings or the sample counts changed.
EndReason segment_end_reason(const VoiceSegmentDescriptor& old, const VoiceSegmentDescriptor& next,
                             std::uint8_t explicit_reason) noexcept;

// Counted per AI block while a segment is open; zeroed when one starts. Saturating.
struct SegmentBlockCounters {
  std::uint64_t conversion_errors = 0;
  std::uint64_t controlled_silence_blocks = 0;
  std::uint64_t successful_blocks = 0;
  std::uint64_t clipped_blocks = 0;
  std::uint64_t ai_dropped_blocks = 0;
  std::uint64_t ai_late_blocks = 0;
  bool first_block_failed = false;
  std::uint64_t ai_blocks = 0;  // blocks counted in the segment

  // One finished AI block: failed (or replaced by controlled silence), converted, clipped, late.
  void count_block(bool failed, bool controlled_silence, bool clipped, bool late) noexcept;
};

struct VoiceSessionTelemetry {
  std::string voice_session_id;
  std::optional<VoiceSegmentDescriptor> current;
  base::Clock::MonotonicTime segment_start{};
  std::uint32_t next_segment_sequence = 1;
};

// The figures of the ending segment, taken by the audio thread when it ended.
struct SegmentFigures {
  audio::AudioStatsSnapshot stats;
  RealtimeCountersSnapshot realtime;
  SegmentBlockCounters counters;
};

// A new session id, sequence 1, and "hardware-voice-session-started" with the id.
void start_hardware_voice_session(const EventSink& events, VoiceSessionTelemetry& telemetry);

// Opens the first segment or replaces the open one (emitting its summary); identical descriptors
// change nothing. `explicit_reason` is an EndReason or kNoExplicitReason.
void roll_voice_segment(const EventSink& events, VoiceSessionTelemetry& telemetry, const SegmentFigures& ended,
                        VoiceSegmentDescriptor next, std::uint8_t explicit_reason, base::Clock::MonotonicTime now);

// Ends the open segment, if any, with `reason`; no segment is open afterwards.
void end_voice_segment(const EventSink& events, VoiceSessionTelemetry& telemetry, const SegmentFigures& ended,
                       EndReason reason, base::Clock::MonotonicTime now);

enum class AiHostMode : std::uint8_t { kInline = 0, kBridge = 1, kWorker = 2 };

// A segment as the audio thread describes it. The references are shared with the session's
// pipeline (copying one is an atomic increment); a record that carries the last one lets it go on
// the consumer's thread.
struct SegmentCodes {
  bool effects_only = true;
  std::uint32_t denoise_backend = 0;  // the suppression backend's code: 3 rnnoise, 4 off, else webrtc
  bool graph_engine = true;
  bool limited = false;
  bool stereo = false;
  std::uint64_t output_state_revision = 1;
  bool output_state = false;
  // The voice path's fields (ignored for effects only).
  std::shared_ptr<const LoadedVoiceModel> model;
  std::shared_ptr<const void> voice_instance;
  bool volume_aware = false;
  std::uint8_t jitter_mode = 0;    // the engine's JitterMode
  std::uint32_t jitter_source = 0;  // a JitterModeSource; above 4: the built-in default
  bool fast_voice = false;
  bool improved_mixed_path = false;
  AiHostMode host_mode = AiHostMode::kInline;
  bool float_link = false;
  std::uint64_t pipeline_generation = 0;
  SampleCounts sample_counts;

  friend bool operator==(const SegmentCodes&, const SegmentCodes&) = default;
};

// The descriptor whose words the codes stand for.
VoiceSegmentDescriptor describe_segment(const SegmentCodes& codes);

// One step of the audio thread's segments: a segment opened (after none, `new_session` set), one
// replaced by the next (`reason`: the explicit reason, or kNoExplicitReason), or the open one
// ended (`reason`: its EndReason).
struct SegmentRecord {
  enum class Kind : std::uint8_t { kOpen = 0, kRoll = 1, kEnd = 2 };
  Kind kind = Kind::kOpen;
  bool new_session = false;
  std::uint8_t reason = kNoExplicitReason;
  SegmentCodes ended;  // kRoll, kEnd
  SegmentCodes next;   // kOpen, kRoll
  SegmentFigures figures;  // kRoll, kEnd
  base::Clock::MonotonicTime at{};
};

inline constexpr std::size_t kSegmentReportCapacity = 16;

class SegmentReportConsumer {
 public:
  explicit SegmentReportConsumer(dsp::SpscConsumer<SegmentRecord> ring);
  // Applies every queued record to the session's telemetry, emitting what it announces; returns
  // how many it handled.
  std::size_t drain(const EventSink& events);

 private:
  dsp::SpscConsumer<SegmentRecord> ring_;
  VoiceSessionTelemetry telemetry_;
};

struct SegmentReports {
  dsp::SpscProducer<SegmentRecord> producer;
  std::shared_ptr<SegmentReportConsumer> consumer;
};

// A ring of `capacity` records (a power of two). Allocates.
SegmentReports make_segment_reports(std::size_t capacity = kSegmentReportCapacity);

// The summary of the open segment (which it closes, raising the sequence); none without one.
std::optional<base::json::Value> build_segment_summary(VoiceSessionTelemetry& telemetry,
                                                       const audio::AudioStatsSnapshot& stats,
                                                       const SegmentBlockCounters& counters,
                                                       const RealtimeCountersSnapshot& realtime, EndReason reason,
                                                       base::Clock::MonotonicTime now);

// Value rules of the summary, exposed for their tables.
namespace summary_scale {
std::uint64_t ms(std::uint64_t us) noexcept;
std::uint64_t c10(std::uint64_t us) noexcept;
std::uint64_t scale9(std::uint64_t samples, std::uint32_t rate) noexcept;
std::uint64_t scale11(std::uint64_t us) noexcept;
std::optional<std::uint64_t> percentile(const audio::AtomicHistogramSnapshot& histogram, double q,
                                        std::uint64_t cap) noexcept;
std::optional<std::uint64_t> maximum(const audio::AtomicHistogramSnapshot& histogram, std::uint64_t cap) noexcept;
}  // namespace summary_scale

}  // namespace kivo::app
