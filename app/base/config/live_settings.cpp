#include "app/base/config/live_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "app/base/config/audio_config.h"
#include "app/base/config/marlquist_settings.h"
#include "app/base/config/setting_values.h"
#include "kivo-base/panic.h"

namespace kivo::app {
namespace {

// The words of the engine's codes, the code each word's index.
constexpr std::array<std::string_view, kNoiseSuppressionBackendCount> kBackendWords{"auto", "nvidia_maxine", "webrtc",
                                                                                    "rnnoise", "off"};
constexpr std::array<std::string_view, 4> kTailCleanupWords{"legacy", "soft_fade", "fade_reset", "aggressive"};
constexpr std::array<std::string_view, 2> kSilenceGateWords{"preprocessor_vad", "energy"};
constexpr std::array<std::string_view, 2> kProcessingProfileWords{"gate_based", "volume_aware"};

// The engine's resolution of the silence threshold: the file's float times this, truncated.
constexpr double kSilenceThresholdE4PerUnit = 10000.0;

enum class PageKey { kNone, kRequired, kDefaulted };

struct RowKeys {
  std::string_view file;
  std::string_view page;
  PageKey page_kind = PageKey::kNone;
};

// A document entry: a required key is a plain field (missing is an error), a defaulted one reads
// as the file's default.
template <class T>
config_detail::Entry<MarlquistSettings> page_entry(std::string_view key, T MarlquistSettings::*pointer, PageKey kind,
                                                   const T& absent_default) {
  config_detail::Entry<MarlquistSettings> entry = config_detail::member(key, pointer, absent_default);
  if (kind == PageKey::kRequired) entry.field.set_absent = {};
  return entry;
}

template <class T>
config_detail::Entry<AudioConfig> file_entry(std::string_view key, T AudioConfig::*pointer, const T& absent_default) {
  if constexpr (std::is_same_v<T, float>) {
    return config_detail::finite_f32(key, pointer, absent_default);
  } else {
    return config_detail::member(key, pointer, absent_default);
  }
}

// A row whose engine field holds the file's value as it is, capped into [min, max].
template <class T, class F>
LiveSetting number_row(RowKeys keys, std::string_view unit, T AudioConfig::*stored, T MarlquistSettings::*page,
                       F LiveParameters::*field, std::int64_t min, std::int64_t max) {
  const AudioConfig defaults;
  LiveSetting row;
  row.file_key = keys.file;
  row.page_key = keys.page;
  row.unit = unit;
  row.field = field;
  row.stored = stored;
  row.min = min;
  row.max = max;
  row.file = file_entry(keys.file, stored, defaults.*stored);
  if (page != nullptr) row.page = page_entry(keys.page, page, keys.page_kind, defaults.*stored);
  row.restore = [stored, field, min, max](const AudioConfig& audio, const LiveLimits&, LiveParameters& values) {
    values.*field = static_cast<F>(std::clamp<std::int64_t>(audio.*stored, min, max));
  };
  row.store = [stored, field](const LiveParameters& values, AudioConfig& audio) {
    audio.*stored = static_cast<T>(values.*field);
  };
  row.restore_page = [stored, page](const AudioConfig& audio, const LiveLimits&, MarlquistSettings& settings) {
    if (page != nullptr) settings.*page = audio.*stored;
  };
  return row;
}

LiveSetting switch_row(RowKeys keys, bool AudioConfig::*stored, bool MarlquistSettings::*page,
                       bool LiveParameters::*field) {
  return number_row(keys, "", stored, page, field, 0, 1);
}

// What a word row's settings document shows: the file's text as the user left it, or the word
// the engine reads it as.
enum class PageWord { kAsStored, kAsEngineReads };

// A row whose file stores a word and whose engine follows its code: `normalize` gives the word
// the engine reads a stored text as, its index in `words` the code.
LiveSetting word_row(RowKeys keys, std::string AudioConfig::*stored, std::string MarlquistSettings::*page,
                     std::uint32_t LiveParameters::*field, std::span<const std::string_view> words,
                     std::string (*normalize)(std::string_view), PageWord page_word) {
  const AudioConfig defaults;
  LiveSetting row;
  row.file_key = keys.file;
  row.page_key = keys.page;
  row.field = field;
  row.stored = stored;
  row.max = static_cast<std::int64_t>(words.size()) - 1;
  row.words = words;
  row.file = file_entry(keys.file, stored, defaults.*stored);
  row.page = page_entry(keys.page, page, keys.page_kind, defaults.*stored);
  row.restore = [stored, field, words, normalize](const AudioConfig& audio, const LiveLimits&, LiveParameters& values) {
    const std::string word = normalize(audio.*stored);
    const auto found = std::ranges::find(words, std::string_view(word));
    if (found == words.end()) base::panic("a normalised live setting word has no code");
    values.*field = static_cast<std::uint32_t>(found - words.begin());
  };
  row.store = [stored, field, words](const LiveParameters& values, AudioConfig& audio) {
    const std::uint32_t code = values.*field;
    audio.*stored = std::string(code < words.size() ? words[code] : words.front());
  };
  row.restore_page = [stored, page, normalize, page_word](const AudioConfig& audio, const LiveLimits&,
                                                         MarlquistSettings& settings) {
    settings.*page = page_word == PageWord::kAsEngineReads ? normalize(audio.*stored) : audio.*stored;
  };
  return row;
}

std::string backend_word(std::string_view text) {
  return normalize_noise_suppression_backend(base::json::Value(std::string(text)));
}
std::string tail_cleanup_word(std::string_view text) { return normalize_rvc_tail_cleanup_mode(text); }
std::string silence_gate_word(std::string_view text) { return normalize_rvc_silence_gate_mode(text); }
std::string processing_profile_word(std::string_view text) {
  return rvc_processing_profile_is_alternate(text) ? "volume_aware" : "gate_based";
}

// One of the conversion's sample counts: the engine takes the file's three only together, when
// each is one it runs.
LiveSetting sample_count_row(RowKeys keys, std::uint32_t AudioConfig::*stored, std::uint32_t MarlquistSettings::*page,
                             std::uint32_t LiveParameters::*field) {
  LiveSetting row = number_row(keys, "samples at 16 kHz", stored, page, field, 1, kMaxSampleCount);
  row.restore = [stored, field](const AudioConfig& audio, const LiveLimits&, LiveParameters& values) {
    if (check_sample_counts(audio.block_size, audio.extra_samples, audio.crossfade_size)) values.*field = audio.*stored;
  };
  row.restore_page = [stored, page](const AudioConfig& audio, const LiveLimits&, MarlquistSettings& settings) {
    if (check_sample_counts(audio.block_size, audio.extra_samples, audio.crossfade_size))
      settings.*page = audio.*stored;
  };
  return row;
}

std::vector<LiveSetting> make_rows() {
  std::vector<LiveSetting> rows;
  rows.push_back(number_row<std::uint32_t, std::uint32_t>(
      {"output_volume_percent", ""}, "percent", &AudioConfig::output_volume_percent, nullptr,
      &LiveParameters::output_volume_percent, 0, kMaxOutputVolumePercent));
  rows.push_back(number_row<std::uint32_t, std::uint32_t>(
      {"monitor_volume_percent", ""}, "percent", &AudioConfig::monitor_volume_percent, nullptr,
      &LiveParameters::monitor_volume_percent, 0, kMaxMonitorVolumePercent));
  rows.push_back(sample_count_row({"block_size", "blockSizeMs", PageKey::kRequired}, &AudioConfig::block_size,
                                  &MarlquistSettings::block_size_ms, &LiveParameters::block_samples));
  rows.push_back(sample_count_row({"extra_samples", "extraSamples", PageKey::kRequired}, &AudioConfig::extra_samples,
                                  &MarlquistSettings::extra_samples, &LiveParameters::extra_samples));
  rows.push_back(sample_count_row({"crossfade_size", "crossfadeSize", PageKey::kRequired}, &AudioConfig::crossfade_size,
                                  &MarlquistSettings::crossfade_size, &LiveParameters::crossfade_samples));
  rows.push_back(switch_row({"neural_denoise_enabled", "neuralDenoiseEnabled", PageKey::kRequired},
                            &AudioConfig::neural_denoise_enabled, &MarlquistSettings::neural_denoise_enabled,
                            &LiveParameters::noise_suppression));
  rows.push_back(word_row({"noise_suppression_backend", "noiseSuppressionBackend", PageKey::kRequired},
                          &AudioConfig::noise_suppression_backend, &MarlquistSettings::noise_suppression_backend,
                          &LiveParameters::noise_suppression_backend, kBackendWords, &backend_word,
                          PageWord::kAsStored));
  {
    // The file keeps the float; the engine follows it in units of 1e-4.
    const AudioConfig defaults;
    constexpr RowKeys keys{"silence_threshold", "silenceThreshold", PageKey::kRequired};
    LiveSetting row;
    row.file_key = keys.file;
    row.page_key = keys.page;
    row.unit = "1e-4 of full scale";
    row.field = &LiveParameters::silence_threshold_e4;
    row.stored = &AudioConfig::silence_threshold;
    row.max = kMaxSilenceThresholdE4;
    row.file = file_entry(keys.file, &AudioConfig::silence_threshold, defaults.silence_threshold);
    row.page = page_entry(keys.page, &MarlquistSettings::silence_threshold, keys.page_kind, defaults.silence_threshold);
    row.restore = [](const AudioConfig& audio, const LiveLimits&, LiveParameters& values) {
      values.silence_threshold_e4 = silence_threshold_e4(audio.silence_threshold);
    };
    row.store = [](const LiveParameters& values, AudioConfig& audio) {
      audio.silence_threshold = static_cast<float>(values.silence_threshold_e4 / kSilenceThresholdE4PerUnit);
    };
    row.restore_page = [](const AudioConfig& audio, const LiveLimits&, MarlquistSettings& settings) {
      settings.silence_threshold = audio.silence_threshold;
    };
    rows.push_back(std::move(row));
  }
  rows.push_back(switch_row({"highpass_enabled", "highpassEnabled", PageKey::kRequired}, &AudioConfig::highpass_enabled,
                            &MarlquistSettings::highpass_enabled, &LiveParameters::high_pass));
  {
    // Echo cancellation is retired: whatever the file holds, the engine and the document keep it off.
    LiveSetting row = switch_row({"echo_cancellation_enabled", "echoCancellationEnabled", PageKey::kRequired},
                                 &AudioConfig::echo_cancellation_enabled, &MarlquistSettings::echo_cancellation_enabled,
                                 &LiveParameters::echo_cancellation);
    row.max = 0;
    row.restore = [](const AudioConfig&, const LiveLimits&, LiveParameters& values) {
      values.echo_cancellation = false;
    };
    row.restore_page = [](const AudioConfig&, const LiveLimits&, MarlquistSettings& settings) {
      settings.echo_cancellation_enabled = false;
    };
    rows.push_back(std::move(row));
  }
  rows.push_back(word_row({"rvc_tail_cleanup_mode", "rvcTailCleanupMode", PageKey::kRequired},
                          &AudioConfig::rvc_tail_cleanup_mode, &MarlquistSettings::rvc_tail_cleanup_mode,
                          &LiveParameters::tail_cleanup_mode, kTailCleanupWords, &tail_cleanup_word,
                          PageWord::kAsEngineReads));
  rows.push_back(word_row({"rvc_silence_gate_mode", "rvcSilenceGateMode", PageKey::kDefaulted},
                          &AudioConfig::rvc_silence_gate_mode, &MarlquistSettings::rvc_silence_gate_mode,
                          &LiveParameters::silence_gate_mode, kSilenceGateWords, &silence_gate_word,
                          PageWord::kAsEngineReads));
  rows.push_back(word_row({"rvc_processing_profile", "rvcProcessingProfile", PageKey::kDefaulted},
                          &AudioConfig::rvc_processing_profile, &MarlquistSettings::rvc_processing_profile,
                          &LiveParameters::volume_aware, kProcessingProfileWords, &processing_profile_word,
                          PageWord::kAsEngineReads));
  {
    // The pitch is capped to the range in force, which the voice section chooses.
    LiveSetting row = number_row<std::int32_t, std::int32_t>(
        {"pitch_shift", "pitchShift", PageKey::kRequired}, "semitones", &AudioConfig::pitch_shift,
        &MarlquistSettings::pitch_shift, &LiveParameters::pitch_semitones, -kWidestPitchSemitones,
        kWidestPitchSemitones);
    row.restore = [](const AudioConfig& audio, const LiveLimits& limits, LiveParameters& values) {
      values.pitch_semitones =
          std::clamp(audio.pitch_shift, -limits.pitch_range_semitones, limits.pitch_range_semitones);
    };
    row.restore_page = [](const AudioConfig& audio, const LiveLimits& limits, MarlquistSettings& settings) {
      settings.pitch_shift = std::clamp(audio.pitch_shift, -limits.pitch_range_semitones, limits.pitch_range_semitones);
    };
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::span<const LiveSetting> live_settings() {
  static const std::vector<LiveSetting> rows = make_rows();
  return rows;
}

const LiveSetting& live_setting(StoredField stored) {
  for (const LiveSetting& row : live_settings()) {
    if (row.stored == stored) return row;
  }
  base::panic("no live setting row declares this member of the audio section");
}

const LiveSetting& live_setting(LiveField field) {
  for (const LiveSetting& row : live_settings()) {
    if (row.field == field) return row;
  }
  base::panic("no live setting row declares this engine field");
}

LiveParameters engine_values_at_launch() {
  const AudioConfig defaults;
  LiveParameters values;
  for (const LiveSetting& row : live_settings()) row.restore(defaults, LiveLimits{}, values);
  return values;
}

std::uint32_t live_code(std::uint32_t LiveParameters::*field, std::string_view word) {
  const LiveSetting& row = live_setting(field);
  const auto* stored = std::get_if<std::string AudioConfig::*>(&row.stored);
  if (stored == nullptr) base::panic("live_code asked for a row that stores no word");
  AudioConfig audio;
  audio.** stored = std::string(word);
  LiveParameters values;
  row.restore(audio, LiveLimits{}, values);
  return values.*field;
}

std::uint32_t silence_threshold_e4(float threshold) {
  const double scaled = static_cast<double>(threshold) * kSilenceThresholdE4PerUnit;
  if (!(scaled > 0.0)) return 0;  // negative and NaN
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace kivo::app
