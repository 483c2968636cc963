/*
 * Turns the audio thread's segment records into JSON summaries, one for each stretch of a live
 * session that ran with unchanged settings. `SegmentReportConsumer::drain` pops the records in
 * order, `describe_segment` puts their codes into words, and the open, roll and end steps act on
 * one `VoiceSessionTelemetry`, which holds the session id, the running segment and its start time.
 * A segment that ends is taken out of that state by `build_segment_summary` and then sent as an
 * event. Many timings are rounded up to coarse steps, and values that are missing or off the known
 * lists become null. The telemetry state has no lock, so one thread at a time may use it.
 */
#include "app/live/voice_session/voice_telemetry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "app/live/voice_session/status_values.h"
#include "kivo-base/log.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

auto telemetry_log() { return base::logger("app.voice_session"); }

// Has two roles: the bound of a histogram's open last bucket, and the value at which the
// saturating sums and products below stop.
constexpr std::uint64_t kSummaryOpenBound = std::numeric_limits<std::uint64_t>::max();
// One above the last `kScale11Bounds` step of 1600 ms, so a reported 1601 reads as "longer than
// 1600 ms".
constexpr std::uint64_t kProcessingCap = 1601;
// The same idea for stream timings, whose scale ends at 2000 ms.
constexpr std::uint64_t kStreamCap = 2001;
// In microseconds and ascending; the lookup takes the first bound that is large enough, so the
// order matters.
constexpr std::array<std::uint64_t, 9> kScale9Bounds{10000,  20000,  50000,  100000, 200000,
                                                     400000, 800000, 1200000, 2000000};
constexpr std::array<std::uint64_t, 11> kScale11Bounds{5000,   10000,  20000,  40000,  80000,  120000,
                                                       160000, 240000, 400000, 800000, 1600000};
// A rate that isn't listed here is reported as null.
constexpr std::array<std::uint32_t, 12> kStandardRates{8000,  11025, 16000, 22050, 24000,  32000,
                                                       44100, 48000, 88200, 96000, 176400, 192000};
// A block size that isn't listed here is reported as null, and so is the block deadline derived
// from it.
constexpr std::array<std::uint64_t, 7> kStandardBlockSizes{2048, 3072, 4096, 6144, 8192, 10240, 16384};

// Compares against the room left before adding, because the sum itself would wrap round to a small
// number.
std::uint64_t summary_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kSummaryOpenBound - b ? kSummaryOpenBound : a + b;
}

// The test for zero also guards the division that detects the overflow.
std::uint64_t summary_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > kSummaryOpenBound / a) return kSummaryOpenBound;
  return a * b;
}

void bump_count(std::uint64_t& value) noexcept {
  if (value < kSummaryOpenBound) ++value;
}

bool is_standard_rate(std::uint32_t rate) noexcept {
  return std::find(kStandardRates.begin(), kStandardRates.end(), rate) != kStandardRates.end();
}

bool is_standard_block(std::uint64_t size) noexcept {
  return std::find(kStandardBlockSizes.begin(), kStandardBlockSizes.end(), size) != kStandardBlockSizes.end();
}

// A power of two has a single bit set, so 4096 & 4095 is 0 while 5000 & 4999 is not. Zero would
// pass that test too, so `low` must be at least 1.
bool is_power_of_two_in(std::uint64_t value, std::uint64_t low, std::uint64_t high) noexcept {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

// The bound in ms, or the cap for the open bound.
std::uint64_t summary_bound_ms(std::uint64_t bound, std::uint64_t cap) noexcept {
  return bound == kSummaryOpenBound ? cap : summary_scale::ms(bound);
}

// An absent value becomes a JSON null, so its key stays in the summary.
base::json::Value summary_optional(const std::optional<std::uint64_t>& value) {
  return value ? base::json::Value(*value) : base::json::Value();
}

// `value` is worked out by the caller before `present` is looked at, so a caller that divides must
// guard the division itself, as the `rated ? ... : 0` arguments do.
template <class T>
std::optional<T> present_if(bool present, T value) {
  return present ? std::optional<T>(value) : std::nullopt;
}

// Writes the same keys whether or not the stream exists: without a snapshot the counters are 0 and
// the measured values null, and `_active` tells that apart from a stream with no trouble.
void put_playback_summary(base::json::Value& out, std::string_view prefix, const std::optional<audio::PlaybackHealthSnapshot>& s) {
  const std::string p(prefix);
  out[p + "_active"] = s.has_value();
  const std::uint32_t rate = s ? s->sample_rate : 0;
  out[p + "_sample_rate_hz"] = s && is_standard_rate(rate) ? base::json::Value(rate) : base::json::Value();
  out[p + "_underrun_callbacks"] = s ? s->underrun_count : 0;
  out[p + "_starved_frames"] = s ? s->starved_frames : 0;
  out[p + "_silent_frames"] = s ? s->total_silence_frames : 0;
  out[p + "_dropped_samples"] = s ? s->drop_count : 0;
  // `scale9` divides by the rate, so a snapshot that has none yet gives null for the values
  // counted in samples.
  const bool rated = s && rate != 0;
  out[p + "_target_ms"] = summary_optional(present_if(rated, rated ? summary_scale::scale9(s->target_buffer_fill, rate) : 0));
  out[p + "_max_ms"] = summary_optional(present_if(rated, rated ? summary_scale::scale9(s->max_buffer_fill, rate) : 0));
  // Needs no rate, as this histogram already counts time.
  out[p + "_fill_p95_ms"] =
      summary_optional(s ? summary_scale::percentile(s->buffer_fill_duration_us, 0.95, kStreamCap) : std::nullopt);
  out[p + "_fill_max_ms"] =
      summary_optional(present_if(rated, rated ? summary_scale::scale9(s->max_buffered_samples, rate) : 0));
}

void put_gap_summary(base::json::Value& out, std::string_view prefix, const std::optional<audio::PlaybackHealthSnapshot>& s) {
  const std::string p(prefix);
  out[p + "_starvation_gaps"] = s ? s->starvation_gaps : 0;
  const bool has_gap = s && s->longest_gap_frames != 0 && s->sample_rate != 0;
  // Frames become microseconds and then steps of 10 ms: 500 frames at 48000 Hz are 10416 us,
  // reported as 20. A product that would overflow saturates and ends at the 2001 cap.
  out[p + "_longest_gap_ms"] = summary_optional(
      present_if(has_gap, has_gap ? summary_scale::c10(summary_mul(s->longest_gap_frames, 1000000) / s->sample_rate) : 0));
  out[p + "_quiet_shaved_samples"] = s ? s->quiet_shaved_frames : 0;
}

// A sink that throws costs just this one summary: the failure is logged and the caller carries on
// with the next segment.
void emit_segment_summary(const EventSink& events, base::json::Value summary) {
  if (!events) return;
  try {
    events("hardware-voice-segment-summary", std::move(summary));
  } catch (const std::exception& failure) {
    telemetry_log()->warn("Failed to emit hardware voice segment summary: {}", failure.what());
  }
}

}  // namespace

namespace summary_scale {

// Rounds up, so 1001 us gives 2 and a short but real time never shows as 0. Adding 999 before the
// division could overflow near the open bound; this form can't.
std::uint64_t ms(std::uint64_t us) noexcept { return us / 1000 + (us % 1000 != 0 ? 1 : 0); }

// Rounds up to whole tens of ms, then caps: 12300 us gives 20, and 2000001 us would give 2010 and
// so gives 2001.
std::uint64_t c10(std::uint64_t us) noexcept {
  const std::uint64_t tens = us / 10000 + (us % 10000 != 0 ? 1 : 0);
  const std::uint64_t value = summary_mul(tens, 10);
  return value > kStreamCap ? kStreamCap : value;
}

// Time that `samples` last at `rate`, as the first step that holds it: 1024 samples at 48000 Hz
// are 21334 us after rounding up, which gives 50. No samples give the lowest step, 10. `rate` must
// not be 0.
std::uint64_t scale9(std::uint64_t samples, std::uint32_t rate) noexcept {
  const std::uint64_t scaled = summary_mul(samples, 1000000);
  // A saturated product stays at the open bound; dividing it would turn an overflow into an
  // ordinary looking time.
  const std::uint64_t us = scaled == kSummaryOpenBound ? kSummaryOpenBound : scaled / rate + (scaled % rate != 0 ? 1 : 0);
  for (const std::uint64_t bound : kScale9Bounds) {
    if (bound >= us) return bound / 1000;
  }
  return kStreamCap;
}

// The same lookup on the finer scale for processing times: 130000 us gives 160, anything over
// 1600000 us gives 1601.
std::uint64_t scale11(std::uint64_t us) noexcept {
  for (const std::uint64_t bound : kScale11Bounds) {
    if (bound >= us) return bound / 1000;
  }
  return kProcessingCap;
}

// Gives the upper bound of the bucket in which the wanted share of samples is reached, so the
// result is never finer than the buckets. With counts 3, 5 and 2 and q 0.5 the threshold is 5; the
// running sum goes 3, 8, and the second bucket's bound is the answer.
std::optional<std::uint64_t> percentile(const audio::AtomicHistogramSnapshot& histogram, double q,
                                        std::uint64_t cap) noexcept {
  // Counts and bounds are read by the same index, so a histogram whose lengths differ gives no
  // figure at all.
  if (histogram.counts.size() != histogram.bounds.size() || histogram.counts.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const std::uint64_t count : histogram.counts) total = summary_add(total, count);
  // No samples means no percentile, which the summary shows as null and not as 0 ms.
  if (total == 0) return std::nullopt;
  const double threshold = std::ceil(static_cast<double>(total) * q);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
    running = summary_add(running, histogram.counts[i]);
    if (static_cast<double>(running) >= threshold) return summary_bound_ms(histogram.bounds[i], cap);
  }
  // Reached just for a q above 1: otherwise the running sum ends at the total, which meets the
  // threshold.
  return summary_bound_ms(histogram.bounds.back(), cap);
}

// Upper bound of the highest bucket that has a count, so the true maximum may be lower. Lengths
// that differ are cut to the shorter one here, where `percentile` gives up.
std::optional<std::uint64_t> maximum(const audio::AtomicHistogramSnapshot& histogram, std::uint64_t cap) noexcept {
  const std::size_t n = std::min(histogram.counts.size(), histogram.bounds.size());
  // Counts down with `i - 1` as the index because an unsigned `i` can't go below 0 to end the
  // loop.
  for (std::size_t i = n; i > 0; --i) {
    if (histogram.counts[i - 1] != 0) return summary_bound_ms(histogram.bounds[i - 1], cap);
  }
  return std::nullopt;
}

}  // namespace summary_scale

// Maps free text to the fixed words of the summary, ignoring case and surrounding blanks: " GPU "
// gives "directml". Blank or unknown text gives "auto", so the text itself never reaches the
// event.
std::string normalise_execution_backend(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return "auto";
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string lowered(text.substr(first, last - first + 1));
  // The cast to unsigned char is needed since `std::tolower` is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "cpu") return "cpu";
  if (lowered == "gpu" || lowered == "directml") return "directml";
  if (lowered == "cuda") return "cuda";
  if (lowered == "coreml") return "coreml";
  return "auto";
}

// The selection counts from 1: index 1 is the first scene, while 0 or an index past the end gives
// "none".
std::string current_scene_id(std::span<const std::string> scene_ids, std::uint64_t selected_index) {
  if (selected_index >= 1 && selected_index <= scene_ids.size()) return scene_ids[selected_index - 1];
  return "none";
}

// The enum's value is the index, so the words must stay in the order of `EndReason`. A value past
// the table, which a cast from a record's byte can produce, reads as "settings_changed".
std::string_view end_reason_word(EndReason reason) noexcept {
  static constexpr std::array<std::string_view, 8> kWords{"stopped",          "voice_changed", "backend_changed",
                                                         "settings_changed", "device_changed", "runtime_failure",
                                                         "capture_reopened", "auto_adjusted"};
  const auto index = static_cast<std::size_t>(reason);
  return index < kWords.size() ? kWords[index] : kWords[3];
}

std::string_view active_recipe_word(ActiveRecipe recipe) noexcept {
  switch (recipe) {
    case ActiveRecipe::kRequested:
      return "requested";
    case ActiveRecipe::kHybridCpuContentVec:
      return "hybrid_cpu_contentvec";
    case ActiveRecipe::kCpuFallback:
      return "cpu_fallback";
  }
  // Reached for a value outside the enum. The switch has no default, so a compiler can still warn
  // about an enumerator that was added without a word.
  return "requested";
}

// Describes a segment without a voice model: each word that concerns the voice is "none", and the
// fields not set here keep their defaults. `describe_segment` also starts from it and overwrites
// the voice fields when a model is in use.
VoiceSegmentDescriptor effects_only_descriptor(std::string denoise_backend, std::string dsp_engine,
                                               std::string output_volume_mode, std::string output_channels,
                                               std::string scene_id, std::uint64_t output_state_revision,
                                               bool output_state) {
  VoiceSegmentDescriptor d;
  for (std::string* word : {&d.requested_backend, &d.active_backend, &d.model_class, &d.processing_profile,
                            &d.pitch_method, &d.output_jitter_mode, &d.jitter_mode_source, &d.mixed_path_mode,
                            &d.ai_host_mode, &d.ai_link_format}) {
    *word = "none";
  }
  d.session_path = "dsp";
  d.denoise_backend = std::move(denoise_backend);
  d.dsp_engine = std::move(dsp_engine);
  d.output_volume_mode = std::move(output_volume_mode);
  d.output_channels = std::move(output_channels);
  d.scene_id = std::move(scene_id);
  d.output_state_revision = output_state_revision;
  d.output_state = output_state;
  return d;
}

// Several things can change at once, and the first match from the top names the reason. What the
// descriptors show goes before `explicit_reason`: if the output state changed, the answer is
// `kDeviceChanged` whatever the caller passed.
EndReason segment_end_reason(const VoiceSegmentDescriptor& old, const VoiceSegmentDescriptor& next,
                             std::uint8_t explicit_reason) noexcept {
  const bool backend_moved = old.requested_backend != next.requested_backend ||
                             old.active_backend != next.active_backend || old.active_recipe != next.active_recipe;
  // A new pipeline or model class usually means another voice, but moving a voice to another
  // backend rebuilds these too, so a backend change takes precedence.
  if (old.pipeline_generation != next.pipeline_generation || old.model_class != next.model_class) {
    return backend_moved ? EndReason::kBackendChanged : EndReason::kVoiceChanged;
  }
  if (backend_moved) return EndReason::kBackendChanged;
  if (old.model_source != next.model_source) return EndReason::kVoiceChanged;
  // Same pipeline, backend and source but a new voice instance counts as a backend change.
  if (old.voice_instance != next.voice_instance) return EndReason::kBackendChanged;
  if (old.output_state_revision != next.output_state_revision || old.output_state != next.output_state) {
    return EndReason::kDeviceChanged;
  }
  // Used when none of the differences above explains the change. Values past the last enumerator
  // mean that no reason was given and fall through to `kSettingsChanged`.
  if (explicit_reason <= static_cast<std::uint8_t>(EndReason::kAutoAdjusted)) {
    return static_cast<EndReason>(explicit_reason);
  }
  return EndReason::kSettingsChanged;
}

// Each block counts once as an error or as a success, so `conversion_errors` plus
// `successful_blocks` equals `ai_blocks` until a counter saturates. Lateness is counted apart and
// may go with either; clipping is counted for successful blocks alone.
void SegmentBlockCounters::count_block(bool failed, bool controlled_silence, bool clipped, bool late) noexcept {
  // Must be read before the count goes up, or no block would ever be the first.
  const bool first = ai_blocks == 0;
  bump_count(ai_blocks);
  if (late) bump_count(ai_late_blocks);
  if (failed || controlled_silence) {
    bump_count(conversion_errors);
    if (first) first_block_failed = true;
    if (controlled_silence) bump_count(controlled_silence_blocks);
    return;
  }
  bump_count(successful_blocks);
  if (clipped) bump_count(clipped_blocks);
}

// The new id and the restart of the numbering come before the test for a sink, so the state is
// right even when nobody listens.
void start_hardware_voice_session(const EventSink& events, VoiceSessionTelemetry& telemetry) {
  telemetry.voice_session_id = base::uuid_v4();
  telemetry.next_segment_sequence = 1;
  if (!events) return;
  try {
    events("hardware-voice-session-started", base::json::Value(telemetry.voice_session_id));
  } catch (const std::exception& failure) {
    telemetry_log()->warn("Failed to emit hardware voice session start: {}", failure.what());
  }
}

// Ends the running segment as well as describing it: the descriptor is moved out and `current`
// cleared, so a second call returns nothing and uses up no sequence number.
std::optional<base::json::Value> build_segment_summary(VoiceSessionTelemetry& telemetry,
                                                       const audio::AudioStatsSnapshot& stats,
                                                       const SegmentBlockCounters& counters,
                                                       const RealtimeCountersSnapshot& realtime, EndReason reason,
                                                       base::Clock::MonotonicTime now) {
  if (!telemetry.current) return std::nullopt;
  const VoiceSegmentDescriptor d = std::move(*telemetry.current);
  telemetry.current.reset();
  const std::uint32_t sequence = telemetry.next_segment_sequence;
  // Stops at the largest number; wrapping would make later segments look like the start of a
  // session.
  if (telemetry.next_segment_sequence < std::numeric_limits<std::uint32_t>::max()) ++telemetry.next_segment_sequence;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - telemetry.segment_start).count();
  // An end time before the start gives a length of 0; cast directly, the negative value would
  // become a huge one.
  const std::uint64_t length_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;

  using summary_scale::maximum;
  using summary_scale::ms;
  using summary_scale::percentile;
  base::json::Value out = base::json::Value::object();
  out["schema_version"] = 2;
  out["voice_session_id"] = telemetry.voice_session_id;
  out["segment_sequence"] = sequence;
  // Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
  out["duration_seconds"] = (length_ms + 500) / 1000;
  out["end_reason"] = std::string(end_reason_word(reason));
  out["requested_backend"] = d.requested_backend;
  out["active_backend"] = d.active_backend;
  out["active_recipe"] = std::string(active_recipe_word(d.active_recipe));
  out["model_class"] = d.model_class;
  out["model_source"] = std::string(voice_source_word(d.model_source));
  const bool standard_block = is_standard_block(d.block_size);
  out["block_size_samples"] = summary_optional(present_if(standard_block, d.block_size));
  // Sizes that aren't a power of two within the range are left out as null; both ends of the range
  // count.
  out["extra_samples"] = summary_optional(present_if(is_power_of_two_in(d.extra_samples, 2048, 32768), d.extra_samples));
  out["crossfade_samples"] =
      summary_optional(present_if(is_power_of_two_in(d.crossfade_samples, 256, 8192), d.crossfade_samples));
  out["processing_profile"] = d.processing_profile;
  out["denoise_backend"] = d.denoise_backend;
  out["pitch_method"] = d.pitch_method;
  out["processed_blocks"] = stats.timed_blocks;
  out["processing_p50_ms"] = summary_optional(percentile(stats.processing_time_us, 0.5, kProcessingCap));
  out["processing_p95_ms"] = summary_optional(percentile(stats.processing_time_us, 0.95, kProcessingCap));
  out["processing_max_ms"] = summary_optional(maximum(stats.processing_time_us, kProcessingCap));
  // How long the block lasts at 16000 samples per second, rounded up to ms: 2048 samples give 128.
  out["block_deadline_ms"] = summary_optional(present_if(standard_block, (d.block_size * 1000 + 15999) / 16000));
  out["deadline_miss_count"] = stats.deadline_misses;
  // Uses the processing scale, so a slow first output tops out at 1601 and not at the stream cap.
  out["first_output_ms"] = summary_optional(
      stats.first_output_latency_us ? std::optional(summary_scale::scale11(*stats.first_output_latency_us))
                                    : std::nullopt);
  const auto& capture = stats.capture;
  const std::uint32_t capture_rate = capture ? capture->sample_rate : 0;
  out["capture_rate_hz"] = capture && is_standard_rate(capture_rate) ? base::json::Value(capture_rate)
                                                                     : base::json::Value();
  out["capture_backlog_p50_ms"] =
      summary_optional(capture ? percentile(capture->backlog_duration_us, 0.5, kStreamCap) : std::nullopt);
  out["capture_backlog_p95_ms"] =
      summary_optional(capture ? percentile(capture->backlog_duration_us, 0.95, kStreamCap) : std::nullopt);
  // The peak is a number of samples and needs a rate to become a time; the rate is also 0 when
  // there is no capture.
  out["capture_backlog_max_ms"] = summary_optional(
      capture && capture_rate != 0 ? std::optional(summary_scale::scale9(capture->peak_backlog_samples, capture_rate))
                                   : std::nullopt);
  out["capture_dropped_samples"] = capture ? capture->dropped_samples : 0;
  out["capture_read_wait_p95_ms"] = summary_optional(percentile(stats.capture_read_wait_us, 0.95, kStreamCap));
  put_playback_summary(out, "primary_playback", stats.primary);
  put_playback_summary(out, "monitor_playback", stats.monitor);
  out["conversion_errors"] = counters.conversion_errors;
  out["controlled_silence_blocks"] = counters.controlled_silence_blocks;
  out["successful_blocks"] = counters.successful_blocks;
  out["clipped_blocks"] = counters.clipped_blocks;
  out["first_block_failed"] = counters.first_block_failed;
  put_gap_summary(out, "primary_playback", stats.primary);
  put_gap_summary(out, "monitor_playback", stats.monitor);
  out["rvc_output_target_latency_ms"] = summary_optional(
      stats.target_latency_us ? std::optional(summary_scale::c10(*stats.target_latency_us)) : std::nullopt);
  // These three totals are cut down to whole ms, unlike the timings that are rounded up: 1999 us
  // gives 1.
  out["rvc_output_reprime_ms"] = stats.reprime_total_us / 1000;
  out["rvc_output_silence_pad_ms"] = stats.silence_pad_total_us / 1000;
  out["rvc_output_silence_trim_ms"] = stats.silence_trim_total_us / 1000;
  out["rvc_output_min_queue_at_write_ms"] = summary_optional(
      stats.min_queue_at_write_us ? std::optional(summary_scale::c10(*stats.min_queue_at_write_us)) : std::nullopt);
  out["rvc_output_starved_after_silence_packets"] = stats.starved_after_silence;
  out["rvc_output_starved_mid_speech_packets"] = stats.starved_mid_speech;
  out["output_jitter_mode"] = d.output_jitter_mode;
  out["jitter_mode_source"] = d.jitter_mode_source;
  out["dsp_engine"] = d.dsp_engine;
  out["session_path"] = d.session_path;
  out["output_volume_mode"] = d.output_volume_mode;
  out["capture_overrun_callbacks"] = capture ? capture->overrun_callbacks : 0;
  // Without any block, a worst or mean value of 0 would look like a perfect run, so those fields
  // become null.
  const bool has_blocks = realtime.blocks > 0;
  out["rt_blocks"] = realtime.blocks;
  out["rt_deadline_misses"] = realtime.deadline_misses;
  out["rt_budget_overruns"] = realtime.budget_overruns;
  out["rt_worst_block_ms"] = summary_optional(present_if(has_blocks, ms(realtime.worst_block_time_us)));
  // Permille to percent, rounded up: 853 gives 86.
  out["rt_worst_load_pct"] = summary_optional(present_if(has_blocks, (realtime.worst_load_permille + 9) / 10));
  out["rt_mean_load_pct"] = summary_optional(present_if(has_blocks, (realtime.mean_load_permille + 9) / 10));
  out["rt_lock_waits"] = realtime.lock_waits;
  out["rt_long_lock_waits"] = realtime.long_lock_waits;
  // Here 0 stands for "no wait was seen" and becomes null.
  out["rt_lock_wait_max_ms"] =
      summary_optional(present_if(realtime.longest_lock_wait_us != 0, ms(realtime.longest_lock_wait_us)));
  out["rt_stalls"] = realtime.stalls;
  out["rt_max_gap_ms"] = summary_optional(present_if(realtime.longest_loop_gap_us != 0, ms(realtime.longest_loop_gap_us)));
  out["output_limiter_max_reduction_db_x10"] = 0;
  out["output_limiter_blocks"] = 0;
  out["mixed_path_mode"] = d.mixed_path_mode;
  out["output_channels"] = d.output_channels;
  out["scene_id"] = d.scene_id;
  out["stereo_blocks"] = realtime.stereo_blocks;
  out["stereo_guard_blocks"] = realtime.stereo_guard_blocks;
  // The lowest gain has a meaning just when stereo blocks ran.
  out["stereo_guard_min_gain_x1000"] =
      summary_optional(present_if(realtime.stereo_blocks > 0, realtime.stereo_min_guard_gain_milli));
  out["stereo_peak_guard_blocks"] = realtime.stereo_peak_guard_blocks;
  out["stereo_side_desync_frames"] = 0;
  out["stereo_resampler_resyncs"] = 0;
  out["scene_frames"] = 0;
  out["scene_ducked_frames"] = 0;
  out["ai_host_mode"] = d.ai_host_mode;
  out["ai_dropped_blocks"] = counters.ai_dropped_blocks;
  out["ai_late_blocks"] = counters.ai_late_blocks;
  out["ai_link_format"] = d.ai_link_format;
  return out;
}

// Called with the settings as they are now, it does one of three things: open a segment if none is
// running, nothing if the settings are equal, or else end the running one and open the next at the
// same instant, so no time is lost between them.
void roll_voice_segment(const EventSink& events, VoiceSessionTelemetry& telemetry, const SegmentFigures& ended,
                        VoiceSegmentDescriptor next, std::uint8_t explicit_reason, base::Clock::MonotonicTime now) {
  if (!telemetry.current) {
    telemetry.current = std::move(next);
    telemetry.segment_start = now;
    return;
  }
  // The segment runs on with its old start time; the figures and the reason passed in are ignored.
  if (*telemetry.current == next) return;
  // Must come before the summary is built, as that moves the old descriptor out of `current`.
  const EndReason reason = segment_end_reason(*telemetry.current, next, explicit_reason);
  std::optional<base::json::Value> summary =
      build_segment_summary(telemetry, ended.stats, ended.counters, ended.realtime, reason, now);
  // The next segment is in place before the event goes out, so the state is complete whatever the
  // sink does.
  telemetry.current = std::move(next);
  telemetry.segment_start = now;
  if (summary) emit_segment_summary(events, std::move(*summary));
}

// Closes the segment without opening another: `current` stays empty afterwards, and a repeated end
// does nothing.
void end_voice_segment(const EventSink& events, VoiceSessionTelemetry& telemetry, const SegmentFigures& ended,
                       EndReason reason, base::Clock::MonotonicTime now) {
  if (!telemetry.current) return;
  if (auto summary = build_segment_summary(telemetry, ended.stats, ended.counters, ended.realtime, reason, now)) {
    emit_segment_summary(events, std::move(*summary));
  }
}

// Translates the codes that the audio thread sends into the words that the summary uses, so the
// string work happens on the draining side.
VoiceSegmentDescriptor describe_segment(const SegmentCodes& codes) {
  const std::string denoise = codes.denoise_backend == 3 ? "rnnoise" : codes.denoise_backend == 4 ? "off" : "webrtc";
  VoiceSegmentDescriptor d = effects_only_descriptor(denoise, codes.graph_engine ? "graph" : "classic",
                                                     codes.limited ? "limited" : "previous",
                                                     codes.stereo ? "stereo" : "mono", "none",
                                                     codes.output_state_revision, codes.output_state);
  // The voice fields stay "none"; the model and the remaining codes aren't looked at.
  if (codes.effects_only) return d;
  // Borrowed from `codes` and possibly null. Without a model the backend becomes "auto", the model
  // class empty, the pitch method "rmvpe" and the source unknown.
  const LoadedVoiceModel* model = codes.model.get();
  d.requested_backend = normalise_execution_backend(model ? model->backend : std::string());
  d.active_backend = d.requested_backend;
  d.model_class = model ? model->model_class : std::string();
  d.processing_profile = codes.volume_aware ? "volume_aware" : "gate_based";
  d.pitch_method = model && !model->pitch_method.empty() ? model->pitch_method : "rmvpe";
  d.output_jitter_mode = std::string(jitter_mode_word(static_cast<JitterMode>(codes.jitter_mode)));
  // The range is checked before the cast: a code above 4 is reported as the built-in default.
  d.jitter_mode_source = std::string(codes.jitter_source <= 4
                                         ? jitter_mode_source_word(static_cast<JitterModeSource>(codes.jitter_source))
                                         : jitter_mode_source_word(JitterModeSource::builtin_default));
  d.session_path = codes.fast_voice ? "hyperlite" : "rvc";
  d.mixed_path_mode = codes.improved_mixed_path ? "improved" : "previous";
  d.ai_host_mode = codes.host_mode == AiHostMode::kWorker   ? "worker"
                   : codes.host_mode == AiHostMode::kBridge ? "bridge"
                                                            : "inline";
  d.ai_link_format = codes.float_link ? "f32" : "i16";
  d.voice_instance = codes.voice_instance;
  d.pipeline_generation = codes.pipeline_generation;
  d.block_size = codes.sample_counts.block;
  d.extra_samples = codes.sample_counts.extra;
  d.crossfade_samples = codes.sample_counts.crossfade;
  d.model_source = model ? model->source : VoiceSource::kUnknown;
  return d;
}

SegmentReportConsumer::SegmentReportConsumer(dsp::SpscConsumer<SegmentRecord> ring) : ring_(std::move(ring)) {}

// Handles whatever is queued and returns how many records that was, 0 for an empty ring. Calls
// must not overlap, since the ring has a single consumer.
std::size_t SegmentReportConsumer::drain(const EventSink& events) {
  std::size_t handled = 0;
  while (std::optional<SegmentRecord> record = ring_.pop()) {
    ++handled;
    // A record the full ring refused leaves the telemetry behind the audio thread: the ended
    // segment of the next record stands in for the missed opening.
    if (record->kind != SegmentRecord::Kind::kOpen && !telemetry_.current) {
      // An empty id means that not even a session start came through, so one is begun here to give
      // the summary an id.
      if (telemetry_.voice_session_id.empty()) start_hardware_voice_session(events, telemetry_);
      telemetry_.current = describe_segment(record->ended);
      telemetry_.segment_start = record->at;
    }
    switch (record->kind) {
      case SegmentRecord::Kind::kOpen:
        if (record->new_session) start_hardware_voice_session(events, telemetry_);
        // Makes the roll below take its opening branch. A segment still running because its end
        // was missed is dropped without a summary.
        telemetry_.current.reset();
        roll_voice_segment(events, telemetry_, record->figures, describe_segment(record->next), kNoExplicitReason,
                           record->at);
        break;
      case SegmentRecord::Kind::kRoll:
        roll_voice_segment(events, telemetry_, record->figures, describe_segment(record->next), record->reason,
                           record->at);
        break;
      case SegmentRecord::Kind::kEnd:
        // The byte is cast without a check; `end_reason_word` deals with values outside the enum.
        end_voice_segment(events, telemetry_, record->figures, static_cast<EndReason>(record->reason), record->at);
        break;
    }
  }
  return handled;
}

// Splits one ring into its two ends: the producer is moved to the caller for the audio thread, the
// consumer is shared. `capacity` limits how many records can wait between drains before the ring
// refuses new ones, a loss that `drain` copes with.
SegmentReports make_segment_reports(std::size_t capacity) {
  auto [producer, consumer] = dsp::SpscRing<SegmentRecord>::create(capacity);
  return SegmentReports{std::move(producer), std::make_shared<SegmentReportConsumer>(std::move(consumer))};
}

}  // namespace kivo::app
