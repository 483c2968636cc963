/*
 * Checks and applies live voice settings, and answers the commands that load the settings file or
 * save entries to it. Applying has two destinations: the whole record goes into the pipeline
 * settings, while the sample counts and three processing choices also go to the engine's live
 * parameters. Both checks run before either is touched, and each lock is released before the next
 * is taken. The two persist commands share apply_config_updates, which is handed the file's path
 * and not the live records.
 */
#include "app/voice_setup/app_state/settings_commands.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/base/config/config_updates.h"
#include "app/base/config/live_settings.h"
#include "app/base/config/setting_values.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "kivo-base/log.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::done;
using commands::Outcome;
using commands::Reply;
using commands::State;

auto log() { return base::logger("app.settings"); }

// Reads the file anew on each call, so a range saved a moment ago counts at once. The file lock
// ends with this function, before a caller takes the pipeline settings' lock.
std::int32_t saved_pitch_range(const std::filesystem::path& config_file) {
  std::lock_guard lock(config_file_lock());
  return effective_pitch_range(AppConfig::load_from(config_file).voice.pitch_range_max);
}

}  // namespace

base::Result<void> check_live_settings(const std::filesystem::path& config_file, const MarlquistSettings& settings) {
  if (auto counts = check_sample_counts(settings.block_size_ms, settings.extra_samples, settings.crossfade_size);
      !counts) {
    return counts;
  }
  // Comes second because it reads the file; bad sample counts are refused without that.
  return check_pitch_shift(settings.pitch_shift, saved_pitch_range(config_file));
}

base::Result<void> update_live_settings(LiveParameterSlot& live_parameters, PipelineSettings& pipeline,
                                        const std::filesystem::path& config_file, MarlquistSettings settings) {
  log()->debug("Settings received: block_size_ms={}, extra={}, crossfade={}", settings.block_size_ms,
               settings.extra_samples, settings.crossfade_size);
  if (auto counts = check_sample_counts(settings.block_size_ms, settings.extra_samples, settings.crossfade_size);
      !counts) {
    return counts;
  }
  if (auto pitch = check_pitch_shift(settings.pitch_shift, saved_pitch_range(config_file)); !pitch) return pitch;

  // These values are copied out first because the record is moved into the pipeline settings
  // below; the live update and the closing log line use the copies.
  const std::uint32_t tail = live_code(&LiveParameters::tail_cleanup_mode, settings.rvc_tail_cleanup_mode);
  const std::uint32_t gate = live_code(&LiveParameters::silence_gate_mode, settings.rvc_silence_gate_mode);
  const std::uint32_t alternate = live_code(&LiveParameters::volume_aware, settings.rvc_processing_profile);
  const std::int32_t pitch_shift = settings.pitch_shift;
  const std::uint32_t block_size = settings.block_size_ms;
  const SampleCounts counts{settings.block_size_ms, settings.extra_samples, settings.crossfade_size};
  *hold(pipeline.voice_pipeline_settings) = std::move(settings);
  // One update means one publish, so the engine cannot take the new counts with the old processing
  // choices. The pitch is not among these values; it went in with the pipeline record.
  live_parameters.update([&](LiveParameters& values) {
    set_sample_counts(values, counts);
    values.sample_counts_automatic = false;
    values.tail_cleanup_mode = tail;
    values.silence_gate_mode = gate;
    values.volume_aware = alternate;
  });
  log()->info("Settings updated: pitch_shift={}, block_size={} (dynamic)", pitch_shift, block_size);
  return {};
}

void bind_load_app_config(const commands::CommandContext& context, commands::Invocation&& call) {
  // The active voice's pitch comes with the voice library; until then the saved pitch stands.
  commands::run_immediate(
      "load_app_config", context, std::move(call),
      [](platform::Paths& paths) -> Outcome { return Reply::text(load_app_config(paths, std::nullopt)); },
      State<platform::Paths>{"app"});
}

void bind_persist_setting(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "persist_setting", context, std::move(call),
      [](platform::Paths& paths, std::string key, base::json::Value value) -> Outcome {
        const ConfigSettingUpdate update{std::move(key), std::move(value)};
        // A single setting is passed as a span of one over the local update, which outlives the
        // call, so it follows the same path as a batch.
        return done(apply_config_updates(config_path(paths), std::span(&update, 1)));
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"key"}, Arg<base::json::Value>{"value"});
}

void bind_persist_settings(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "persist_settings", context, std::move(call),
      [](platform::Paths& paths, const std::vector<ConfigSettingUpdate>& updates) -> Outcome {
        return done(apply_config_updates(config_path(paths), updates));
      },
      State<platform::Paths>{"app"}, Arg<std::vector<ConfigSettingUpdate>>{"updates"});
}

}  // namespace kivo::app
