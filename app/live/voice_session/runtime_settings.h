#pragma once
// The live engine's runtime switches: which of an older and a newer behaviour each feature uses,
// and which supporting mechanisms may run, resolved from four sources in a fixed order: a
// `KIVO_...` environment switch, a remote flag the front end pushed, the user's saved audio
// setting, the built-in default.
//
//   RemoteAudioFlags flags = copy_remote_audio_flags(live);         // under its own lock
//   RuntimeExperimentSettings s = load_runtime_experiment_env(flags, read_app_config_locked(paths));
//   reply = Reply::text(runtime_settings_json(s));                    // 39 keys, in order
//
// The resolver is pure over its inputs and the environment reader it is given; it holds no lock,
// writes nothing and never fails. A value switch is trimmed and compared case-insensitively (a
// value that is not UTF-8 counts as unset); a presence switch counts as set whatever its value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/config/app_config.h"
#include "app/live/live_voice/remote_audio_flags.h"
#include "app/live/voice_session/status_values.h"
#include "kivo-dsp/loudness.h"

namespace kivo::app {

struct LiveVoice;

enum class DspEngine : std::uint8_t { classic = 0, graph };
enum class OutputVolumeMode : std::uint8_t { previous = 0, limited };
enum class DspMixedPath : std::uint8_t { previous = 0, improved };
using OutputChannels = dsp::OutputChannelMode;
enum class VoiceUpdatesMode : std::uint8_t { latest = 0, previous };
enum class SettingSource : std::uint8_t { env = 0, kill_switch, config, default_value, remote };

// The remote flags by their position in `RemoteAudioFlags::switches`; `RemoteAudioFlags::value`
// holds the remote jitter mode (a `JitterMode` value).
enum class RemoteSwitch : std::uint8_t {
  auto_block_step_up = 0,
  thread_priority,
  dsp_graph_engine,
  output_volume_limiter,
  dsp_mixed_path_v2,
  dsp_stereo,
  hyperlite_worker,
  rvc_bridge,
  rvc_f32_link,
  monitor_opener,
  dsp_daze_edits,
  auto_block_automatic,
  hw_block_defaults,
  hyperlite_speed_check,
  voice_updates,
};
std::optional<bool> remote_switch(const RemoteAudioFlags& flags, RemoteSwitch which);
// The argument keys of set_remote_audio_flags in switch order ("autoBlockStepUp" ... "voiceUpdates").
std::string_view remote_switch_key(RemoteSwitch which) noexcept;

// A copy of the live voice's remote flags, taken under their lock.
RemoteAudioFlags copy_remote_audio_flags(LiveVoice& live);

struct RuntimeExperimentSettings {
  JitterMode jitterMode = JitterMode::kConservative;
  JitterModeSource jitterModeSource = JitterModeSource::builtin_default;
  std::optional<JitterMode> jitterModeSetting;
  std::optional<JitterMode> remoteDefault;
  bool experimentalPaused = false;
  bool autoBlockStepUp = true;
  SettingSource autoBlockStepUpSource = SettingSource::default_value;
  bool autoBlockStepUpSetting = true;
  AutoBlockMode autoBlockMode = AutoBlockMode::ask;
  SettingSource autoBlockModeSource = SettingSource::default_value;
  std::optional<AutoBlockMode> autoBlockModeSetting;
  bool autoBlockAutomaticPaused = false;
  bool hwBlockDefaults = false;
  bool hyperliteSpeedCheck = false;
  bool threadPriority = true;
  bool monitorDriftCompensation = false;
  DspEngine dspEngine = DspEngine::graph;
  SettingSource dspEngineSource = SettingSource::default_value;
  OutputVolumeMode outputVolumeMode = OutputVolumeMode::previous;
  SettingSource outputVolumeModeSource = SettingSource::default_value;
  std::optional<OutputVolumeMode> outputVolumeModeSetting;
  DspMixedPath dspMixedPath = DspMixedPath::previous;
  SettingSource dspMixedPathSource = SettingSource::default_value;
  std::optional<DspMixedPath> dspMixedPathSetting;
  OutputChannels outputChannels = OutputChannels::Mono;
  SettingSource outputChannelsSource = SettingSource::default_value;
  std::optional<OutputChannels> outputChannelsSetting;
  bool stereoPaused = false;
  std::optional<std::string> sceneId;
  bool scenesPaused = false;
  bool hyperliteWorker = true;
  bool rvcBridge = true;
  bool rvcF32Link = true;
  bool monitorOpener = true;
  bool dspDazeEdits = true;
  VoiceUpdatesMode voiceUpdates = VoiceUpdatesMode::previous;
  SettingSource voiceUpdatesSource = SettingSource::default_value;
  std::optional<VoiceUpdatesMode> voiceUpdatesSetting;
  bool voiceUpdatesPaused = false;

  friend bool operator==(const RuntimeExperimentSettings&, const RuntimeExperimentSettings&) = default;
};

// The raw bytes of an environment variable, or none when it is not set.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
const EnvReader& process_env_reader();

RuntimeExperimentSettings load_runtime_experiment_env(const RemoteAudioFlags& remote, const AppConfig& config,
                                                      const EnvReader& env = process_env_reader());

// Word parsers: Unicode white space trimmed, ASCII lower-cased, whole words; none when unreadable.
std::optional<JitterMode> parse_jitter_mode(std::string_view text);
std::optional<AutoBlockMode> parse_auto_block_mode(std::string_view text);
std::optional<DspEngine> parse_dsp_engine(std::string_view text);
std::optional<OutputVolumeMode> parse_output_volume_mode(std::string_view text);
std::optional<DspMixedPath> parse_dsp_mixed_path(std::string_view text);
std::optional<VoiceUpdatesMode> parse_voice_updates_mode(std::string_view text);
std::optional<bool> parse_bool_word(std::string_view text);

std::string_view setting_source_word(SettingSource source) noexcept;
// The word as a JSON string, with its quotes: "\"env\"".
std::string serialize_setting_source(SettingSource source);
std::string_view dsp_engine_word(DspEngine engine) noexcept;
std::string_view output_volume_mode_word(OutputVolumeMode mode) noexcept;
std::string_view dsp_mixed_path_word(DspMixedPath path) noexcept;
std::string_view output_channels_word(OutputChannels channels) noexcept;
std::string_view voice_updates_word(VoiceUpdatesMode mode) noexcept;

// The record as one compact JSON object with its 39 keys in declaration order; absent values null.
std::string runtime_settings_json(const RuntimeExperimentSettings& settings);

}  // namespace kivo::app
