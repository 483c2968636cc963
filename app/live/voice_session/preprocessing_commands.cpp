/*
 * Changes the voice preprocessing settings, both in the running pipeline and in the settings file,
 * and exposes them as commands. Most setters follow one path: bring the input into its permitted
 * form, apply it to the live settings, then save that same value. The live half is guarded by the
 * pipeline settings' own lock and the file half by the config file lock, and the two steps are not
 * one transaction. The index rate is the exception, as it is only held live. Registration at the
 * end binds command names to these functions and decodes their arguments.
 */
#include "app/live/voice_session/preprocessing_commands.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/session_metrics.h"
#include "app/voice_setup/app_state/stored_live_settings.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-audio/preprocessing.h"

namespace kivo::app {
namespace {

auto settings_log() { return base::logger("app_lib"); }

// Covers both the AI processing statistics and the load histograms with their tails. Values are
// reset one at a time, so this is not a single atomic snapshot for a thread recording meanwhile.
void clear_processing_statistics(LiveVoice& live) {
  live.reset_ai_processing_statistics();
  for (const std::shared_ptr<VoicedLoadHistograms>& loads : live.state().voiced_load_histograms) {
    for (audio::AtomicHistogram& histogram : loads->histograms) histogram.clear();
    for (std::atomic<std::uint64_t>& value : loads->tail) value.store(0);
  }
}

// Success carries an empty reply: the page isn't told the normalised or clamped value that was
// stored.
commands::Outcome saved_outcome(const SaveResult& saved) {
  if (!saved) return commands::fail(saved.error());
  return commands::Reply();
}

// T is deduced from the member pointer and from the value, and both must agree exactly; a
// std::string_view given for a std::string member doesn't compile. The value is moved out inside
// the change, which relies on save_audio_settings calling it just once.
template <class T>
SaveResult save_stored(const platform::Paths& paths, T AudioConfig::*member, T value) {
  return save_audio_settings(paths, [&](AudioConfig& audio) { audio.*member = std::move(value); });
}

}  // namespace

SaveResult save_audio_settings(const platform::Paths& paths, const std::function<void(AudioConfig&)>& change) {
  // Held across load, change and save. Two savers that both loaded first would each write back
  // their own copy, and the later one would undo the earlier one's setting.
  std::lock_guard lock(config_file_lock());
  const auto path = config_path(paths);
  // The file is read afresh each time instead of being written from live values, so settings not
  // touched by the change keep what the file holds.
  AppConfig config = AppConfig::load_from(path);
  // Runs with the file lock held, so a change should just assign fields.
  change(config.audio);
  if (auto saved = config.save_to(path); !saved) return std::unexpected(saved.error().text());
  return {};
}

void set_index_rate(PipelineSettings& pipeline, float rate) {
  // NaN is tested first because std::clamp would pass it through: its comparisons with NaN are all
  // false. So 1.7 becomes 1, -0.2 becomes 0 and NaN becomes 0.
  const float clamped = std::isnan(rate) ? 0.0f : std::clamp(rate, 0.0f, 1.0f);
  // Only the live settings are written; unlike the setters below, nothing goes to the settings
  // file.
  hold(pipeline.voice_pipeline_settings)->index_rate = clamped;
  settings_log()->debug("Index rate set to {}", rate);
}

float get_index_rate(PipelineSettings& pipeline) { return hold(pipeline.voice_pipeline_settings)->index_rate; }

// The live setting changes first and the save follows, a pattern the other setters share. When the
// save fails the caller gets its error, but the live value isn't rolled back: the new setting
// stays in effect for the session without being in the file.
SaveResult save_neural_denoise_setting(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, bool enabled) {
  apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::neural_denoise_enabled, enabled);
  settings_log()->debug("Neural denoise set to {}", enabled);
  return save_stored(paths, &AudioConfig::neural_denoise_enabled, enabled);
}

SaveResult set_noise_suppression_backend(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, std::string_view backend) {
  // The normalised name, not the caller's text, goes to both the live settings and the file, so
  // the two can't differ in spelling.
  const std::string name = normalize_noise_suppression_backend(base::json::Value(std::string(backend)));
  apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::noise_suppression_backend, name);
  settings_log()->debug("Noise suppression backend set to {}", name);
  return save_stored(paths, &AudioConfig::noise_suppression_backend, name);
}

SaveResult set_silence_threshold(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, float threshold) {
  // 0 ... 1 of full scale, the engine's range.
  const float clamped = std::isnan(threshold) ? 0.0f : std::clamp(threshold, 0.0f, 1.0f);
  apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::silence_threshold, clamped);
  settings_log()->debug("Silence threshold set to {}", clamped);
  return save_stored(paths, &AudioConfig::silence_threshold, clamped);
}

SaveResult set_highpass_enabled(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, bool enabled) {
  apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::highpass_enabled, enabled);
  settings_log()->debug("High-pass filter set to {}", enabled);
  return save_stored(paths, &AudioConfig::highpass_enabled, enabled);
}

// Whatever is asked for, false is applied and saved, which also clears a true left in the settings
// file. A request to switch off then succeeds, while a request to switch on is answered with an
// error although the write itself went through.
SaveResult set_echo_cancellation(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, bool enabled) {
  apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::echo_cancellation_enabled, false);
  // A failed save is reported ahead of the unavailable text, so with `enabled` set the caller sees
  // the file error.
  if (auto saved = save_stored(paths, &AudioConfig::echo_cancellation_enabled, false); !saved) {
    return saved;
  }
  if (enabled) {
    settings_log()->warn("Blocked request to enable retired experimental echo cancellation");
    return std::unexpected(std::string(kEchoCancellationUnavailableText));
  }
  return {};
}

SaveResult set_rvc_tail_cleanup_mode(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, std::string_view mode) {
  // Normalised once before both writes, so a mode in another spelling can't reach the engine or
  // the file.
  const std::string name = normalize_rvc_tail_cleanup_mode(mode);
  apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::rvc_tail_cleanup_mode, name);
  settings_log()->debug("RVC tail cleanup mode set to {}", name);
  return save_stored(paths, &AudioConfig::rvc_tail_cleanup_mode, name);
}

SaveResult set_rvc_silence_gate_mode(LiveParameterSlot& live_parameters, PipelineSettings& pipeline, const platform::Paths& paths, std::string_view mode) {
  const std::string name = normalize_rvc_silence_gate_mode(mode);
  apply_stored_live_setting(live_parameters, pipeline, &AudioConfig::rvc_silence_gate_mode, name);
  settings_log()->debug("RVC silence gate mode set to {}", name);
  return save_stored(paths, &AudioConfig::rvc_silence_gate_mode, name);
}

// Takes the whole LiveVoice rather than the two settings objects, since a change of profile also
// resets statistics kept elsewhere in it.
SaveResult set_rvc_processing_profile(LiveVoice& live, const platform::Paths& paths,
                                      std::string_view profile) {
  const bool alternate = rvc_processing_profile_is_alternate(profile);
  // Only two names can be stored: a profile not recognised as the alternate one, including an
  // unknown text, becomes "gate_based".
  const std::string name = alternate ? "volume_aware" : "gate_based";
  // Statistics gathered under one profile would blur those of the other, so they are cleared when
  // the apply step returns true, and only after the new profile is in place. The save below
  // happens either way.
  if (apply_stored_live_setting(*live.state().live_parameters, *live.state().pipeline, &AudioConfig::rvc_processing_profile, name)) {
    clear_processing_statistics(live);
  }
  settings_log()->debug("RVC processing profile set to {}", name);
  return save_stored(paths, &AudioConfig::rvc_processing_profile, name);
}

std::string preprocessing_settings_json(PipelineSettings& pipeline) {
  // Copied under the lock in one go, so the values belong together and the lock isn't held while
  // the text is built.
  const MarlquistSettings live = *hold(pipeline.voice_pipeline_settings);
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  // Key names come from the shared live-setting table and the values from the copy. Nothing ties
  // the two together, so each key call must be followed by the write of its own value.
  const auto key = [&out](LiveField field) { out.key(live_setting(field).page_key); };
  key(&LiveParameters::noise_suppression);
  out.boolean(live.neural_denoise_enabled);
  key(&LiveParameters::noise_suppression_backend);
  out.string(live.noise_suppression_backend);
  // The table entry is the one for the _e4 parameter, but the value written is the plain 0 to 1
  // threshold, such as 0.02, not a scaled integer.
  key(&LiveParameters::silence_threshold_e4);
  out.f32(live.silence_threshold);
  key(&LiveParameters::high_pass);
  out.boolean(live.highpass_enabled);
  key(&LiveParameters::echo_cancellation);
  out.boolean(live.echo_cancellation_enabled);
  key(&LiveParameters::tail_cleanup_mode);
  out.string(live.rvc_tail_cleanup_mode);
  key(&LiveParameters::silence_gate_mode);
  out.string(live.rvc_silence_gate_mode);
  // The key is looked up through the volume_aware parameter, yet the value is the profile's name
  // as text, not a flag.
  key(&LiveParameters::volume_aware);
  out.string(live.rvc_processing_profile);
  out.end_object();
  return out.take();
}

namespace {

using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;

// One binding for every setter with the common signature; `Body` is a template argument, so each
// command gets its own instance without a stored function pointer. For T = std::string_view the
// argument is decoded into an owning std::string, and the view handed to Body points into it and
// is valid only during the call. A setter must not keep it.
template <class T, SaveResult (*Body)(LiveParameterSlot&, PipelineSettings&, const platform::Paths&, T)>
void bind_setter(std::string_view name, std::string_view key, const commands::CommandContext& context,
                 commands::Invocation&& call) {
  using Decoded = std::conditional_t<std::is_same_v<T, std::string_view>, std::string, T>;
  commands::run_immediate(
      name, context, std::move(call),
      [](LiveParameterSlot& live_parameters, PipelineSettings& pipeline, platform::Paths& paths, const Decoded& value) -> Outcome {
        return saved_outcome(Body(live_parameters, pipeline, paths, value));
      },
      State<LiveParameterSlot>{"live_parameters"}, State<PipelineSettings>{"pipeline"}, State<platform::Paths>{"app"}, Arg<Decoded>{key});
}

}  // namespace

// Each command name appears twice, once for the registry and once for the runner, and the argument
// key is a plain string too. The compiler checks none of them, so a rename has to be made in every
// place.
void register_preprocessing_commands(commands::CommandRegistry& registry) {
  // Bound by hand because set_index_rate has neither the common signature nor a save result; the
  // command therefore replies with success once the rate is set.
  registry.bind("set_index_rate", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_index_rate", context, std::move(call),
        [](PipelineSettings& pipeline, float rate) -> Outcome {
          set_index_rate(pipeline, rate);
          return Reply();
        },
        State<PipelineSettings>{"pipeline"}, Arg<float>{"rate"});
  });
  registry.bind("get_index_rate", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_index_rate", context, std::move(call),
        [](PipelineSettings& pipeline) -> Outcome { return Reply(base::json::Value(get_index_rate(pipeline))); },
        State<PipelineSettings>{"pipeline"});
  });
  registry.bind("set_neural_denoise", [](const commands::CommandContext& c, commands::Invocation&& call) {
    bind_setter<bool, &save_neural_denoise_setting>("set_neural_denoise", "enabled", c, std::move(call));
  });
  registry.bind("set_noise_suppression_backend", [](const commands::CommandContext& c, commands::Invocation&& call) {
    bind_setter<std::string_view, &set_noise_suppression_backend>("set_noise_suppression_backend", "backend", c,
                                                                  std::move(call));
  });
  registry.bind("set_silence_threshold", [](const commands::CommandContext& c, commands::Invocation&& call) {
    bind_setter<float, &set_silence_threshold>("set_silence_threshold", "threshold", c, std::move(call));
  });
  registry.bind("set_highpass_enabled", [](const commands::CommandContext& c, commands::Invocation&& call) {
    bind_setter<bool, &set_highpass_enabled>("set_highpass_enabled", "enabled", c, std::move(call));
  });
  registry.bind("set_echo_cancellation", [](const commands::CommandContext& c, commands::Invocation&& call) {
    bind_setter<bool, &set_echo_cancellation>("set_echo_cancellation", "enabled", c, std::move(call));
  });
  registry.bind("set_rvc_tail_cleanup_mode", [](const commands::CommandContext& c, commands::Invocation&& call) {
    bind_setter<std::string_view, &set_rvc_tail_cleanup_mode>("set_rvc_tail_cleanup_mode", "mode", c, std::move(call));
  });
  registry.bind("set_rvc_silence_gate_mode", [](const commands::CommandContext& c, commands::Invocation&& call) {
    bind_setter<std::string_view, &set_rvc_silence_gate_mode>("set_rvc_silence_gate_mode", "mode", c, std::move(call));
  });
  // Bound by hand as well: it needs the LiveVoice state, which bind_setter doesn't supply.
  registry.bind("set_rvc_processing_profile", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_rvc_processing_profile", context, std::move(call),
        [](LiveVoice& live, platform::Paths& paths, const std::string& profile) -> Outcome {
          return saved_outcome(set_rvc_processing_profile(live, paths, profile));
        },
        State<LiveVoice>{"live"}, State<platform::Paths>{"app"}, Arg<std::string>{"profile"});
  });
  // The settings are already JSON text, so they go out through Reply::text instead of being built
  // into a JSON value as get_index_rate does.
  registry.bind("get_preprocessing_settings", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_preprocessing_settings", context, std::move(call),
        [](PipelineSettings& pipeline) -> Outcome { return Reply::text(preprocessing_settings_json(pipeline)); },
        State<PipelineSettings>{"pipeline"});
  });
  registry.bind("get_noise_suppression_status", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_noise_suppression_status", context, std::move(call),
        [](PipelineSettings& pipeline) -> Outcome {
          return Reply::text(noise_suppression_status_json(live_noise_suppression_status(pipeline)));
        },
        State<PipelineSettings>{"pipeline"});
  });
}

}  // namespace kivo::app
