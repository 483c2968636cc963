/*
 * Resolves the environment, the remote flags and the saved audio settings into one
 * RuntimeExperimentSettings record and writes that record as JSON. Saved and environment text goes
 * through the same word parsers, which give none for an unknown word, so a bad value falls through
 * to the next source instead of failing. load_runtime_experiment_env picks a value for each
 * feature and, for many of them, also records which source won and what the user had saved. The
 * word functions lead back from enum to text, for the JSON and for callers that save a setting.
 * The remote flags are copied under their lock beforehand and passed in, so resolving needs no
 * lock.
 */
#include "app/live/voice_session/runtime_settings.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "kivo-base/files.h"
#include "kivo-base/json_write.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

// Indexed by the RemoteSwitch enumerator, so the order must match the enum: dsp_stereo is 5 and
// gives "dspStereo". A swap on one side alone still compiles and ties a flag to the wrong feature.
constexpr std::array<std::string_view, kRemoteAudioSwitchCount> kRemoteSwitchKeys{
    "autoBlockStepUp", "threadPriority",   "dspGraphEngine",   "outputVolumeLimiter", "dspMixedPathV2",
    "dspStereo",       "hyperliteWorker",  "rvcBridge",        "rvcF32Link",          "monitorOpener",
    "dspDazeEdits",    "autoBlockAutomatic", "hwBlockDefaults", "hyperliteSpeedCheck", "voiceUpdates"};

// Only A to Z are lowered, so the result does not depend on the process locale: " Graph " becomes
// "graph".
std::string normalized_word(std::string_view text) {
  std::string word(base::unicode::trim_white_space(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

// Compares whole words only, and several names may map to one value. Empty text gives none as long
// as no table holds an empty name.
template <class T, std::size_t N>
std::optional<T> match_word(std::string_view text, const std::array<std::pair<std::string_view, T>, N>& table) {
  const std::string word = normalized_word(text);
  for (const auto& [name, value] : table) {
    if (word == name) return value;
  }
  return std::nullopt;
}

// None means either never saved or saved with an unknown word, and callers treat the two alike: a
// saved output volume mode of "loud" resolves as if nothing were saved.
template <class T>
std::optional<T> parse_saved(const std::optional<std::string>& saved, std::optional<T> (*parse)(std::string_view)) {
  if (!saved) return std::nullopt;
  return parse(*saved);
}

// Keeps a reference to the reader, so the reader must outlive this object. The resolver builds one
// on its stack around its own parameter, which meets that.
class Environment {
 public:
  explicit Environment(const EnvReader& reader) : reader_(reader) {}
  // Looks at existence and not at content: KIVO_DISABLE_RVC_BRIDGE=0 still counts as set and turns
  // the bridge off.
  bool present(std::string_view name) const { return reader_(name).has_value(); }
  template <class T>
  std::optional<T> value(std::string_view name, std::optional<T> (*parse)(std::string_view)) const {
    const std::optional<std::string> raw = reader_(name);
    // An undecodable value ends here as unset, so the parsers, which trim Unicode white space, see
    // only valid text from the environment.
    if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
    return parse(*raw);
  }

 private:
  const EnvReader& reader_;
};

// Remote flags have three states. Unset is not false, so a flag that was never pushed does not act
// as a kill switch.
bool is_false(std::optional<bool> flag) { return flag.has_value() && !*flag; }

// The shape shared by the output volume mode, the mixed path and the output channels.
template <class T>
struct Resolved {
  T value;
  SettingSource source;
  // What the user saved, kept even when another source won, so that a caller can tell the saved
  // choice from the one in effect.
  std::optional<T> setting;
};

// `older` is the result both for a remote false and for no choice at all; only the source tells
// them apart. A remote true forces nothing. With "limited" saved and the flag false, the volume
// mode is previous from kill_switch, with limited still reported as the setting.
template <class T>
Resolved<T> resolve_two_way(const Environment& env, std::string_view variable, std::optional<T> (*parse)(std::string_view),
                            std::optional<bool> remote, const std::optional<std::string>& saved, T older) {
  // Parsed before the first return, so every outcome below carries it.
  const std::optional<T> setting = parse_saved(saved, parse);
  // The environment ranks above the kill switch, so a local override works even while the feature
  // is switched off remotely. An unknown word does not count and falls through.
  if (const std::optional<T> from_env = env.value(variable, parse)) return {*from_env, SettingSource::env, setting};
  if (is_false(remote)) return {older, SettingSource::kill_switch, setting};
  if (setting) return {*setting, SettingSource::config, setting};
  return {older, SettingSource::default_value, setting};
}

// Both inputs can only forbid. Unset everywhere means allowed, and a remote true does not bring
// back a mechanism whose disable variable is set.
bool mechanism_allowed(const Environment& env, std::string_view variable, std::optional<bool> remote) {
  if (env.present(variable)) return false;
  return !is_false(remote);
}

// The word is computed by the caller in either case, so callers pass one for a filler value when
// the setting is absent; it is dropped here and null is written.
void write_optional_word(base::json::TextWriter& out, bool present, std::string_view word) {
  if (present) {
    out.string(word);
  } else {
    out.null();
  }
}

}  // namespace

std::optional<bool> remote_switch(const RemoteAudioFlags& flags, RemoteSwitch which) {
  // The enumerator itself is the position, so only declared RemoteSwitch values may be passed.
  return flags.switches[static_cast<std::size_t>(which)];
}

std::string_view remote_switch_key(RemoteSwitch which) noexcept { return kRemoteSwitchKeys[static_cast<std::size_t>(which)]; }

// The lock lasts until the end of this statement, after the copy is made, so callers work on their
// own copy without blocking whoever pushes new flags.
RemoteAudioFlags copy_remote_audio_flags(LiveVoice& live) { return *hold(live.state().remote_audio_flags); }

const EnvReader& process_env_reader() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid, also as the default argument of the resolver.
  static const EnvReader reader = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a zero-terminated name, which a string_view does not promise, hence the
    // temporary string. The value is copied out at once because a later change to the environment
    // may overwrite that memory.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return reader;
}

// Accepts several spellings per mode: "disabled" and "legacy" read as off, "on" and "default" as
// conservative. Only "aggressive" gives the aggressive mode.
std::optional<JitterMode> parse_jitter_mode(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, JitterMode>, 7> kWords{{
      {"off", JitterMode::kOff},
      {"disabled", JitterMode::kOff},
      {"legacy", JitterMode::kOff},
      {"on", JitterMode::kConservative},
      {"default", JitterMode::kConservative},
      {"conservative", JitterMode::kConservative},
      {"aggressive", JitterMode::kAggressive},
  }};
  return match_word(text, kWords);
}

std::optional<AutoBlockMode> parse_auto_block_mode(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, AutoBlockMode>, 3> kWords{{
      {"automatic", AutoBlockMode::automatic}, {"ask", AutoBlockMode::ask}, {"off", AutoBlockMode::off}}};
  return match_word(text, kWords);
}

std::optional<DspEngine> parse_dsp_engine(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, DspEngine>, 2> kWords{
      {{"classic", DspEngine::classic}, {"graph", DspEngine::graph}}};
  return match_word(text, kWords);
}

std::optional<OutputVolumeMode> parse_output_volume_mode(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, OutputVolumeMode>, 2> kWords{
      {{"previous", OutputVolumeMode::previous}, {"limited", OutputVolumeMode::limited}}};
  return match_word(text, kWords);
}

std::optional<DspMixedPath> parse_dsp_mixed_path(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, DspMixedPath>, 2> kWords{
      {{"previous", DspMixedPath::previous}, {"improved", DspMixedPath::improved}}};
  return match_word(text, kWords);
}

std::optional<VoiceUpdatesMode> parse_voice_updates_mode(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, VoiceUpdatesMode>, 2> kWords{
      {{"latest", VoiceUpdatesMode::latest}, {"previous", VoiceUpdatesMode::previous}}};
  return match_word(text, kWords);
}

// Any other word, such as "2" or empty text, is none rather than false, so the caller's next
// source decides.
std::optional<bool> parse_bool_word(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, bool>, 8> kWords{{{"1", true},
                                                                            {"on", true},
                                                                            {"yes", true},
                                                                            {"true", true},
                                                                            {"0", false},
                                                                            {"no", false},
                                                                            {"off", false},
                                                                            {"false", false}}};
  return match_word(text, kWords);
}

namespace {
// Gives the dsp parser the plain function-pointer shape that resolve_two_way and
// Environment::value take.
std::optional<OutputChannels> parse_channels(std::string_view text) { return dsp::parse_output_channels(text); }
}  // namespace

// Each block settles one feature, and the order of the tests inside a block is its precedence.
// That order differs between features, so moving a branch changes which source wins. Saved
// settings are reported as the user left them, even when overridden.
RuntimeExperimentSettings load_runtime_experiment_env(const RemoteAudioFlags& remote, const AppConfig& config,
                                                      const EnvReader& reader) {
  const Environment env(reader);
  const AudioConfig& audio = config.audio;
  RuntimeExperimentSettings out;

  // Jitter mode.
  out.jitterModeSetting = parse_saved(audio.rvc_output_jitter_mode, &parse_jitter_mode);
  out.remoteDefault = parse_saved(audio.remote_buffer_default, &parse_jitter_mode);
  // A saved remote default may choose off or conservative, but aggressive is dropped. The mode
  // then comes from the user's setting or the built-in conservative, and remoteDefault is reported
  // as null.
  if (out.remoteDefault == JitterMode::kAggressive) out.remoteDefault.reset();
  // The mode that applies with no environment variable and no kill switch. It is a lambda because
  // the kill switch branch also needs it, to tell whether it took anything away.
  const auto chosen_jitter = [&]() -> std::pair<JitterMode, JitterModeSource> {
    if (out.jitterModeSetting) return {*out.jitterModeSetting, JitterModeSource::user};
    if (out.remoteDefault) return {*out.remoteDefault, JitterModeSource::remote_default};
    return {JitterMode::kConservative, JitterModeSource::builtin_default};
  };
  // The disable variable is tested first, so it wins over KIVO_RVC_JITTER_MODE=aggressive when
  // both are set.
  if (env.present("KIVO_DISABLE_RVC_JITTER_BUFFER")) {
    out.jitterMode = JitterMode::kOff;
    out.jitterModeSource = JitterModeSource::env;
  } else if (const auto from_env = env.value("KIVO_RVC_JITTER_MODE", &parse_jitter_mode)) {
    out.jitterMode = *from_env;
    out.jitterModeSource = JitterModeSource::env;
  } else if (remote.value && static_cast<JitterMode>(*remote.value) == JitterMode::kOff) {
    // Only a remote off acts as a kill switch. Any other remote mode is ignored here and the saved
    // setting or default decides.
    out.jitterMode = JitterMode::kOff;
    out.jitterModeSource = JitterModeSource::kill_switch;
    // True only when the kill switch removed a buffer that would have run. A user who saved "off"
    // gets false, since nothing changed for them.
    out.experimentalPaused = chosen_jitter().first != JitterMode::kOff;
  } else {
    std::tie(out.jitterMode, out.jitterModeSource) = chosen_jitter();
  }

  // Automatic block size.
  const std::optional<bool> remote_step_up = remote_switch(remote, RemoteSwitch::auto_block_step_up);
  const bool step_up_env = env.present("KIVO_DISABLE_AUTO_BLOCK_STEP_UP");
  out.autoBlockModeSetting = parse_saved(audio.auto_block_mode, &parse_auto_block_mode);
  // With no readable mode saved, a saved step-up boolean of false stands in as off. True or unset
  // leaves the setting empty, so the mode can still be reported as a default.
  if (!out.autoBlockModeSetting && audio.auto_block_step_up == false) out.autoBlockModeSetting = AutoBlockMode::off;
  // The step-up switch has its own chain, without KIVO_AUTO_BLOCK_MODE, and is worked out apart
  // from the mode. The two are joined after the mode is known.
  bool step_up_base = true;
  SettingSource step_up_source = SettingSource::default_value;
  if (step_up_env) {
    step_up_base = false;
    step_up_source = SettingSource::env;
  } else if (is_false(remote_step_up)) {
    step_up_base = false;
    step_up_source = SettingSource::kill_switch;
  } else if (audio.auto_block_step_up) {
    step_up_base = *audio.auto_block_step_up;
    step_up_source = SettingSource::config;
  }
  // Picks the mode. The disable variable comes first, then the mode variable, then the remote
  // flag, then the saved setting.
  if (step_up_env) {
    out.autoBlockMode = AutoBlockMode::off;
    out.autoBlockModeSource = SettingSource::env;
  } else if (const auto from_env = env.value("KIVO_AUTO_BLOCK_MODE", &parse_auto_block_mode)) {
    out.autoBlockMode = *from_env;
    out.autoBlockModeSource = SettingSource::env;
  } else if (is_false(remote_step_up)) {
    out.autoBlockMode = AutoBlockMode::off;
    out.autoBlockModeSource = SettingSource::kill_switch;
  } else if (out.autoBlockModeSetting == AutoBlockMode::automatic) {
    // A second, narrower remote flag withdraws only the automatic mode. It steps down to ask
    // instead of off, and the saved automatic stays in autoBlockModeSetting, so it applies again
    // once the flag is lifted.
    if (is_false(remote_switch(remote, RemoteSwitch::auto_block_automatic))) {
      out.autoBlockMode = AutoBlockMode::ask;
      out.autoBlockModeSource = SettingSource::kill_switch;
      out.autoBlockAutomaticPaused = true;
    } else {
      out.autoBlockMode = AutoBlockMode::automatic;
      out.autoBlockModeSource = SettingSource::config;
    }
  } else if (out.autoBlockModeSetting) {
    // Only ask and off arrive here, because automatic is handled in the branch above.
    out.autoBlockMode = *out.autoBlockModeSetting;
    out.autoBlockModeSource = SettingSource::config;
  } else {
    out.autoBlockMode = AutoBlockMode::ask;
    out.autoBlockModeSource = SettingSource::default_value;
  }
  // Both must agree: the step-up switch has to be on and the mode must not be off.
  out.autoBlockStepUp = step_up_base && out.autoBlockMode != AutoBlockMode::off;
  // When the mode alone turned the step-up off, its source is the one to name. With
  // KIVO_AUTO_BLOCK_MODE=off and nothing else set, the switch chain says default, but the reported
  // source is env.
  out.autoBlockStepUpSource =
      step_up_base && out.autoBlockMode == AutoBlockMode::off ? out.autoBlockModeSource : step_up_source;
  // Reflects the saved choice alone, ignoring environment and remote flags. An empty setting
  // differs from off, so it counts as true.
  out.autoBlockStepUpSetting = out.autoBlockModeSetting != AutoBlockMode::off;

  // Plain switches.
  const auto plain = [&](std::string_view variable, RemoteSwitch flag) {
    if (const auto from_env = env.value(variable, &parse_bool_word)) return *from_env;
    return remote_switch(remote, flag).value_or(false);
  };
  out.hwBlockDefaults = plain("KIVO_HW_BLOCK_DEFAULTS", RemoteSwitch::hw_block_defaults);
  out.hyperliteSpeedCheck = plain("KIVO_HYPERLITE_SPEED_CHECK", RemoteSwitch::hyperlite_speed_check);
  // No remote flag takes part here; after the environment only the user's saved value counts.
  if (const auto from_env = env.value("KIVO_MONITOR_DRIFT_COMPENSATION", &parse_bool_word)) {
    out.monitorDriftCompensation = *from_env;
  } else {
    out.monitorDriftCompensation = audio.monitor_drift_compensation.value_or(false);
  }
  out.threadPriority = mechanism_allowed(env, "KIVO_DISABLE_AUDIO_THREAD_PRIORITY",
                                         remote_switch(remote, RemoteSwitch::thread_priority));

  // DSP engine: no saved-setting source.
  if (const auto from_env = env.value("KIVO_DSP_ENGINE", &parse_dsp_engine)) {
    // The newer graph engine is the default, so the remote flag serves only to fall back to
    // classic. KIVO_DSP_ENGINE=graph overrides even that.
    out.dspEngine = *from_env;
    out.dspEngineSource = SettingSource::env;
  } else if (is_false(remote_switch(remote, RemoteSwitch::dsp_graph_engine))) {
    out.dspEngine = DspEngine::classic;
    out.dspEngineSource = SettingSource::kill_switch;
  } else {
    out.dspEngine = DspEngine::graph;
    out.dspEngineSource = SettingSource::default_value;
  }

  const Resolved<OutputVolumeMode> volume =
      resolve_two_way(env, "KIVO_OUTPUT_VOLUME_MODE", &parse_output_volume_mode,
                      remote_switch(remote, RemoteSwitch::output_volume_limiter), audio.output_volume_mode,
                      OutputVolumeMode::previous);
  out.outputVolumeMode = volume.value;
  out.outputVolumeModeSource = volume.source;
  out.outputVolumeModeSetting = volume.setting;

  const Resolved<DspMixedPath> mixed =
      resolve_two_way(env, "KIVO_DSP_MIXED_PATH", &parse_dsp_mixed_path,
                      remote_switch(remote, RemoteSwitch::dsp_mixed_path_v2), audio.dsp_mixed_path, DspMixedPath::previous);
  out.dspMixedPath = mixed.value;
  out.dspMixedPathSource = mixed.source;
  out.dspMixedPathSetting = mixed.setting;

  const std::optional<bool> remote_stereo = remote_switch(remote, RemoteSwitch::dsp_stereo);
  const Resolved<OutputChannels> channels = resolve_two_way(env, "KIVO_OUTPUT_CHANNELS", &parse_channels, remote_stereo,
                                                            audio.output_channels, OutputChannels::Mono);
  out.outputChannels = channels.value;
  out.outputChannelsSource = channels.source;
  out.outputChannelsSetting = channels.setting;
  // Set only when the kill switch took away stereo the user had saved. With KIVO_OUTPUT_CHANNELS
  // readable the source is env, so this stays false.
  out.stereoPaused = channels.source == SettingSource::kill_switch && channels.setting == OutputChannels::Stereo;
  out.sceneId = audio.scene_id;
  // Follows the remote stereo flag alone, so it can be true while an environment override keeps
  // stereo on, or when no scene is saved.
  out.scenesPaused = is_false(remote_stereo);

  out.hyperliteWorker = mechanism_allowed(env, "KIVO_DISABLE_HYPERLITE_WORKER",
                                          remote_switch(remote, RemoteSwitch::hyperlite_worker));
  out.rvcBridge = mechanism_allowed(env, "KIVO_DISABLE_RVC_BRIDGE", remote_switch(remote, RemoteSwitch::rvc_bridge));
  out.rvcF32Link = mechanism_allowed(env, "KIVO_DISABLE_RVC_F32_LINK", remote_switch(remote, RemoteSwitch::rvc_f32_link));
  out.monitorOpener =
      mechanism_allowed(env, "KIVO_DISABLE_MONITOR_OPENER", remote_switch(remote, RemoteSwitch::monitor_opener));
  out.dspDazeEdits =
      mechanism_allowed(env, "KIVO_DISABLE_DSP_DAZE_EDITS", remote_switch(remote, RemoteSwitch::dsp_daze_edits));

  // Voice updates.
  const std::optional<bool> remote_updates = remote_switch(remote, RemoteSwitch::voice_updates);
  // Read before the branches because three of them use it, and it is reported whichever one wins.
  out.voiceUpdatesSetting = parse_saved(audio.voice_updates, &parse_voice_updates_mode);
  if (const auto from_env = env.value("KIVO_VOICE_UPDATES", &parse_voice_updates_mode)) {
    out.voiceUpdates = *from_env;
    out.voiceUpdatesSource = SettingSource::env;
  } else if (is_false(remote_updates)) {
    out.voiceUpdates = VoiceUpdatesMode::previous;
    out.voiceUpdatesSource = SettingSource::kill_switch;
    // True only if the user had saved latest; a saved previous loses nothing to the kill switch.
    out.voiceUpdatesPaused = out.voiceUpdatesSetting == VoiceUpdatesMode::latest;
  } else if (out.voiceUpdatesSetting) {
    out.voiceUpdates = *out.voiceUpdatesSetting;
    out.voiceUpdatesSource = SettingSource::config;
  } else if (remote_updates == true) {
    // Unlike the two-way settings above, a remote true has an effect here: it moves users without
    // a saved choice to latest. A saved previous is tested earlier and wins.
    out.voiceUpdates = VoiceUpdatesMode::latest;
    out.voiceUpdatesSource = SettingSource::remote;
  } else {
    out.voiceUpdates = VoiceUpdatesMode::previous;
    out.voiceUpdatesSource = SettingSource::default_value;
  }
  return out;
}

std::string_view setting_source_word(SettingSource source) noexcept {
  switch (source) {
    case SettingSource::env: return "env";
    case SettingSource::kill_switch: return "kill_switch";
    case SettingSource::config: return "config";
    case SettingSource::remote: return "remote";
    // Breaks out to the shared return, which also serves a value outside the enum. Having no
    // default label lets compilers warn when a new source is not handled.
    case SettingSource::default_value: break;
  }
  return "default";
}

std::string serialize_setting_source(SettingSource source) { return base::json::quote(setting_source_word(source)); }

// The words here and in the volume, mixed path and voice updates functions must stay among those
// the matching parser accepts, because a saved word is read back through it.
std::string_view dsp_engine_word(DspEngine engine) noexcept { return engine == DspEngine::graph ? "graph" : "classic"; }
std::string_view output_volume_mode_word(OutputVolumeMode mode) noexcept {
  return mode == OutputVolumeMode::limited ? "limited" : "previous";
}
std::string_view dsp_mixed_path_word(DspMixedPath path) noexcept {
  return path == DspMixedPath::improved ? "improved" : "previous";
}
std::string_view output_channels_word(OutputChannels channels) noexcept {
  return channels == OutputChannels::Stereo ? "stereo" : "mono";
}
std::string_view voice_updates_word(VoiceUpdatesMode mode) noexcept {
  return mode == VoiceUpdatesMode::latest ? "latest" : "previous";
}

// Keys are written in the order the struct declares its fields, so a new field needs its line at
// the same place. Each key must be followed by exactly one value, which the two lambdas see to for
// sources and flags.
std::string runtime_settings_json(const RuntimeExperimentSettings& s) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  const auto source = [&](std::string_view key, SettingSource value) {
    out.key(key);
    out.string(setting_source_word(value));
  };
  const auto flag = [&](std::string_view key, bool value) {
    out.key(key);
    out.boolean(value);
  };
  out.begin_object();
  out.key("jitterMode");
  out.string(jitter_mode_word(s.jitterMode));
  out.key("jitterModeSource");
  out.string(jitter_mode_source_word(s.jitterModeSource));
  out.key("jitterModeSetting");
  // The fallback given to value_or only feeds the word function. When the setting is absent the
  // output is null, never "off"; the other optional settings below work the same way.
  write_optional_word(out, s.jitterModeSetting.has_value(), jitter_mode_word(s.jitterModeSetting.value_or(JitterMode::kOff)));
  out.key("remoteDefault");
  write_optional_word(out, s.remoteDefault.has_value(), jitter_mode_word(s.remoteDefault.value_or(JitterMode::kOff)));
  flag("experimentalPaused", s.experimentalPaused);
  flag("autoBlockStepUp", s.autoBlockStepUp);
  source("autoBlockStepUpSource", s.autoBlockStepUpSource);
  flag("autoBlockStepUpSetting", s.autoBlockStepUpSetting);
  out.key("autoBlockMode");
  out.string(auto_block_mode_word(s.autoBlockMode));
  source("autoBlockModeSource", s.autoBlockModeSource);
  out.key("autoBlockModeSetting");
  write_optional_word(out, s.autoBlockModeSetting.has_value(),
                      auto_block_mode_word(s.autoBlockModeSetting.value_or(AutoBlockMode::ask)));
  flag("autoBlockAutomaticPaused", s.autoBlockAutomaticPaused);
  flag("hwBlockDefaults", s.hwBlockDefaults);
  flag("hyperliteSpeedCheck", s.hyperliteSpeedCheck);
  flag("threadPriority", s.threadPriority);
  flag("monitorDriftCompensation", s.monitorDriftCompensation);
  out.key("dspEngine");
  out.string(dsp_engine_word(s.dspEngine));
  source("dspEngineSource", s.dspEngineSource);
  out.key("outputVolumeMode");
  out.string(output_volume_mode_word(s.outputVolumeMode));
  source("outputVolumeModeSource", s.outputVolumeModeSource);
  out.key("outputVolumeModeSetting");
  write_optional_word(out, s.outputVolumeModeSetting.has_value(),
                      output_volume_mode_word(s.outputVolumeModeSetting.value_or(OutputVolumeMode::previous)));
  out.key("dspMixedPath");
  out.string(dsp_mixed_path_word(s.dspMixedPath));
  source("dspMixedPathSource", s.dspMixedPathSource);
  out.key("dspMixedPathSetting");
  write_optional_word(out, s.dspMixedPathSetting.has_value(),
                      dsp_mixed_path_word(s.dspMixedPathSetting.value_or(DspMixedPath::previous)));
  out.key("outputChannels");
  out.string(output_channels_word(s.outputChannels));
  source("outputChannelsSource", s.outputChannelsSource);
  out.key("outputChannelsSetting");
  write_optional_word(out, s.outputChannelsSetting.has_value(),
                      output_channels_word(s.outputChannelsSetting.value_or(OutputChannels::Mono)));
  flag("stereoPaused", s.stereoPaused);
  out.key("sceneId");
  // The temporary string from value_or lives until the call returns, so the view passed along
  // stays valid while it is written.
  write_optional_word(out, s.sceneId.has_value(), s.sceneId.value_or(std::string()));
  flag("scenesPaused", s.scenesPaused);
  flag("hyperliteWorker", s.hyperliteWorker);
  flag("rvcBridge", s.rvcBridge);
  flag("rvcF32Link", s.rvcF32Link);
  flag("monitorOpener", s.monitorOpener);
  flag("dspDazeEdits", s.dspDazeEdits);
  out.key("voiceUpdates");
  out.string(voice_updates_word(s.voiceUpdates));
  source("voiceUpdatesSource", s.voiceUpdatesSource);
  out.key("voiceUpdatesSetting");
  write_optional_word(out, s.voiceUpdatesSetting.has_value(),
                      voice_updates_word(s.voiceUpdatesSetting.value_or(VoiceUpdatesMode::previous)));
  flag("voiceUpdatesPaused", s.voiceUpdatesPaused);
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
