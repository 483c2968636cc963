#include "app/live/voice_controls/engine_switch_commands.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/base/config/settings_file.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/passthrough_mode.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/live/voice_session/status_values.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/voice_setup/app_state/settings_commands.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;

std::shared_ptr<spdlog::logger> switch_log() { return base::logger("app.voice_session"); }

constexpr std::array<std::uint64_t, 10> kVoicedLoadBoundsPct{50, 60, 70, 80, 90, 100, 110, 125, 150, 200};

// A context over states the caller keeps alive for the call.
ControlContext borrowed_context(LiveVoice& live, const base::Clock& clock, EventSink events) {
  ControlContext context;
  context.clock = &clock;
  context.live = std::shared_ptr<LiveVoice>(std::shared_ptr<LiveVoice>(), &live);
  context.events = std::move(events);
  return context;
}

Outcome engine_switch_outcome(const std::expected<std::string, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return Reply(base::json::Value(*result));
}

std::optional<LatencyStatistics> delay_statistics(const audio::LatencyRecorder* recorder) {
  if (recorder == nullptr) return std::nullopt;
  const std::uint64_t measured = recorder->measured_blocks.load();
  if (measured == 0) return std::nullopt;
  const std::uint64_t invalidated = recorder->invalidated_blocks.load();
  const std::uint64_t total =
      invalidated > std::numeric_limits<std::uint64_t>::max() - measured ? std::numeric_limits<std::uint64_t>::max()
                                                                         : measured + invalidated;
  LatencyStatistics statistics;
  // The delay to the block's last capture is the shortest, to its first the longest.
  statistics.minimum_ms = static_cast<double>(recorder->smoothed_last_us.load()) / 1000.0;
  statistics.typical_ms = static_cast<double>(recorder->smoothed_mid_us.load()) / 1000.0;
  statistics.maximum_ms = static_cast<double>(recorder->smoothed_first_us.load()) / 1000.0;
  statistics.measured_blocks = measured;
  statistics.invalidated_blocks = invalidated;
  statistics.coverage = static_cast<double>(measured) / static_cast<double>(total);
  return statistics;
}

RealtimeHealth health_of(double smoothed_ms, double chunk_ms, std::uint64_t misses, double rate) {
  if (smoothed_ms >= chunk_ms) return RealtimeHealth::behind;
  if (misses >= 3 && rate >= 0.05) return RealtimeHealth::behind;
  if (smoothed_ms >= 0.8 * chunk_ms) return RealtimeHealth::limited;
  if (misses >= 2 && rate >= 0.01) return RealtimeHealth::limited;
  return RealtimeHealth::stable;
}

void write_optional_ms(base::json::TextWriter& out, std::string_view key, std::optional<double> value) {
  out.key(key);
  if (value) {
    out.f64(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::expected<std::string, std::string> set_dsp_enabled(const ControlContext& context, bool enabled) {
  {
    auto gate = begin_layer_change(*context.live->state().switching->voice_switch_slot);
    if (!gate) return std::unexpected(std::string(voice_switch_refusal_text(gate.error())));
    if (enabled) {
      if (context.live->state().studio_conversion_active->load()) return std::unexpected(std::string(kStudioConversionBusyText));
      if (!context.live->state().dsp_effects_enabled->load()) reset_daze_effect_graphs(*context.live);
    }
    context.live->state().library_voice->clear_combination();
    context.live->state().dsp_effects_enabled->store(enabled);
    const bool rvc = context.live->state().ai_processing_enabled->load();
    const bool passthrough = !enabled && !rvc;
    context.live->state().passthrough_active->store(passthrough);
    refresh_stereo_output(*context.live);
    switch_log()->info("DSP effects: {}, RVC enabled is {}, passthrough set to {}", enabled ? "ON" : "OFF", rvc,
                       passthrough);
  }
  emit_control_state_changed(context);
  return std::string(enabled ? "DSP effects enabled" : "DSP effects disabled");
}

std::expected<void, std::string> set_rvc_enabled(const ControlContext& context, bool enabled) {
  return switch_ai_layer(context, enabled, CombinationOnSwitch::kClear);
}

std::expected<void, std::string> switch_ai_layer(const ControlContext& context, bool enabled,
                                                 CombinationOnSwitch combination) {
  {
    auto gate = begin_layer_change(*context.live->state().switching->voice_switch_slot);
    if (!gate) return std::unexpected(std::string(voice_switch_refusal_text(gate.error())));
    if (combination == CombinationOnSwitch::kClear) context.live->state().library_voice->clear_combination();
    if (enabled && context.live->state().studio_conversion_active->load()) {
      return std::unexpected(std::string(kStudioConversionBusyText));
    }
    hold(context.live->state().pipeline->voice_pipeline_settings)->rvc_enabled = enabled;
    if (context.live->state().ai_processing_enabled->exchange(enabled) != enabled) context.live->reset_ai_processing_statistics();
    const bool dsp = context.live->state().dsp_effects_enabled->load();
    const bool passthrough = !dsp && !enabled;
    context.live->state().passthrough_active->store(passthrough);
    refresh_stereo_output(*context.live);
    switch_log()->info("RVC enabled set to {}, DSP enabled is {}, passthrough set to {}", enabled, dsp, passthrough);
  }
  emit_control_state_changed(context);
  return {};
}

std::string gpu_info_json(VoiceSwitching& switching, std::string_view compiled_backend) {
  const BackendActivationStore store = backend_activation_store(switching);
  std::optional<std::string> active;
  {
    auto held = store.lock();
    if (held->active_backend) active = held->active_backend->active_backend;
  }
  bool loaded = false;
  {
    auto held = store.lock();
    loaded = held->active_backend.has_value();
  }
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  // The execution providers of the selected runtime besides the CPU: the base runtime has only the
  // CPU (DirectML is a Windows provider), CUDA comes with the optional NVIDIA runtime package.
  out.key("capabilities");
  out.begin_array();
  if (compiled_backend != "CPU") out.string(compiled_backend);
  out.end_array();
  out.key("compiledBackend");
  out.string(compiled_backend);
  out.key("activeBackend");
  out.string(active.value_or("No model loaded"));
  out.key("modelLoaded");
  out.boolean(loaded);
  out.end_object();
  return out.take();
}

std::optional<std::string_view> inference_recovery_phase(LiveVoice& live) {
  auto slot = hold(*live.state().inference_worker);
  const std::shared_ptr<InferenceWorkerClient>& client = *slot;
  if (!client) return std::nullopt;
  const WorkerClientShares& shares = client->shares();
  auto tried = shares.slot->try_lock();
  if (!tried) return std::nullopt;
  switch (shares.status()) {
    case WorkerRecoveryStatus::kHealthy: return "ready";
    case WorkerRecoveryStatus::kScheduled: return "retiring";
    case WorkerRecoveryStatus::kRestartingPrimary: return "same_backend_starting";
    case WorkerRecoveryStatus::kRestartingFallback: return "cpu_starting";
    case WorkerRecoveryStatus::kFailed: return "faulted";
  }
  return "ready";
}

std::optional<std::string> reportable_cable_provider(const std::optional<std::string>& id) {
  if (!id || id->size() > 32) return std::nullopt;
  const bool plain = std::ranges::all_of(*id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) return std::nullopt;
  return id;
}

std::string daze_ai_processing_status_json(LiveVoice& live) {
  const BackendActivationSnapshot activation = backend_activation_store(*live.state().switching).snapshot();
  const std::optional<std::string_view> phase = inference_recovery_phase(live);
  const bool audio_running = live.state().audio_running->load() && live.state().ai_processing_enabled->load();

  std::uint64_t last_us = 0;
  std::uint64_t smoothed_us = 0;
  std::uint64_t completed = 0;
  std::uint64_t misses = 0;
  std::array<std::uint64_t, audio::RealtimeLoadStats::kLoadBuckets> buckets{};
  if (const auto& stats = live.state().ai_load_stats) {
    last_us = stats->last_time_us.load();
    smoothed_us = stats->smoothed_time_us.load();
    completed = stats->blocks.load();
    misses = stats->over_budget_blocks.load();
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = stats->load_buckets[i].load();
  }
  const SampleCounts counts = sample_counts(live.state().live_parameters->current());
  const std::uint64_t block = counts.block;
  const std::uint64_t extra = counts.extra;
  const std::uint64_t crossfade = counts.crossfade;
  const double chunk_ms = static_cast<double>(block) * 0.0625;

  std::optional<double> last_ms;
  std::optional<double> smoothed_ms;
  std::optional<double> headroom_ms;
  std::optional<double> miss_rate;
  std::optional<RealtimeHealth> health;
  if (completed != 0) {
    last_ms = static_cast<double>(last_us) / 1000.0;
    smoothed_ms = static_cast<double>(smoothed_us) / 1000.0;
    headroom_ms = chunk_ms - *smoothed_ms;
    miss_rate = static_cast<double>(std::min(misses, completed)) / static_cast<double>(completed);
    health = health_of(*smoothed_ms, chunk_ms, misses, *miss_rate);
  }
  const auto primary_delay = delay_statistics(live.state().output_delay_estimators[0].get());
  const auto monitor_delay = delay_statistics(live.state().output_delay_estimators[1].get());
  const bool hyperlite = live.state().fast_voice_active->load();
  const std::optional<std::string> provider =
      reportable_cable_provider(hold(live.state().pipeline->voice_pipeline_settings)->virtual_cable_provider);
  const SessionPlaybackCounters& playback = *live.state().session_playback_counters;

  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("modelLoaded");
  out.boolean(activation.active_backend.has_value());
  out.key("audioRunning");
  out.boolean(audio_running);
  out.key("activeBackend");
  if (activation.active_backend) {
    out.string(activation.active_backend->active_backend);
  } else {
    out.null();
  }
  out.key("activationMode");
  if (activation.active_backend) {
    out.string(backend_activation_mode_word(activation.active_backend->mode));
  } else {
    out.null();
  }
  out.key("recoveryPhase");
  if (phase) {
    out.string(*phase);
  } else {
    out.null();
  }
  write_optional_ms(out, "lastProcessingMs", last_ms);
  write_optional_ms(out, "smoothedProcessingMs", smoothed_ms);
  out.key("completedBlocks");
  out.unsigned_integer(completed);
  out.key("blockSizeSamples");
  out.unsigned_integer(block);
  out.key("extraSamples");
  out.unsigned_integer(extra);
  out.key("crossfadeSize");
  out.unsigned_integer(crossfade);
  out.key("chunkWindowMs");
  out.f64(chunk_ms);
  write_optional_ms(out, "processingHeadroomMs", headroom_ms);
  out.key("deadlineMissCount");
  out.unsigned_integer(misses);
  write_optional_ms(out, "deadlineMissRate", miss_rate);
  write_realtime_health(out, health);
  write_latency_statistics(out, "primaryEstimatedDelay", primary_delay);
  write_latency_statistics(out, "monitorEstimatedDelay", monitor_delay);
  out.key("primaryPlaybackActive");
  out.boolean(playback.primary_present.load());
  out.key("primaryPlaybackUnderrunCallbacks");
  out.unsigned_integer(playback.primary_underruns.load());
  out.key("primaryPlaybackStarvedFrames");
  out.unsigned_integer(playback.primary_starved_frames.load());
  out.key("monitorPlaybackActive");
  out.boolean(playback.monitor_present.load());
  out.key("monitorPlaybackUnderrunCallbacks");
  out.unsigned_integer(playback.monitor_underruns.load());
  out.key("monitorPlaybackStarvedFrames");
  out.unsigned_integer(playback.monitor_starved_frames.load());
  out.key("primaryPlaybackStarvationGaps");
  out.unsigned_integer(playback.primary_starvation_gaps.load());
  out.key("monitorPlaybackStarvationGaps");
  out.unsigned_integer(playback.monitor_starvation_gaps.load());
  out.key("hyperliteActive");
  out.boolean(hyperlite);
  out.key("autoBlockStepUpEnabled");
  out.boolean(live.state().auto_block_step_up.load() != 0);
  out.key("autoBlockMode");
  out.string(auto_block_mode_word(auto_block_mode_from_byte(live.state().auto_block_mode.load())));
  out.key("voicedLoadBuckets");
  out.begin_array();
  for (const std::uint64_t count : buckets) out.unsigned_integer(count);
  out.end_array();
  out.key("voicedLoadBoundsPct");
  out.begin_array();
  for (const std::uint64_t bound : kVoicedLoadBoundsPct) out.unsigned_integer(bound);
  out.end_array();
  const std::uint32_t jitter = live.state().engine.jitter_mode->load();
  out.key("jitterMode");
  out.string(jitter == 0 ? "off" : jitter == 2 ? "aggressive" : "conservative");
  const std::uint32_t source = live.state().engine.jitter_mode_source->load();
  out.key("jitterModeSource");
  out.string(source <= 4 ? jitter_mode_source_word(static_cast<JitterModeSource>(source)) : "builtin_default");
  out.key("primaryVoicedMs");
  out.unsigned_integer(playback.active_playback_ms.load());
  out.key("virtualCableProvider");
  if (provider) {
    out.string(*provider);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::string live_settings_json(LiveVoice& live) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  MarlquistSettings copy = *hold(live.state().pipeline->voice_pipeline_settings);
  // The two layer switches as the engine runs them, whichever command last changed them.
  copy.dsp_enabled = live.state().dsp_effects_enabled->load();
  copy.rvc_enabled = live.state().ai_processing_enabled->load();
  copy.serialize(out);
  return out.take();
}

namespace {

void bind_get_settings(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_settings", context, std::move(call),
      [](LiveVoice& live) -> Outcome { return Reply::text(live_settings_json(live)); },
      commands::State<LiveVoice>{"live"});
}

void bind_set_passthrough(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_passthrough", context, std::move(call),
      [](const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock, bool enabled) -> Outcome {
        const ControlContext control = borrowed_context(live, clock, session_events(handle));
        auto applied = apply_passthrough_mode(control, enabled ? PassthroughMode::kOn : PassthroughMode::kOff);
        if (applied && !enabled) start_deferred_audio(live, clock, control.events);
        return engine_switch_outcome(applied);
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<const base::Clock>{"clock"},
      commands::Arg<bool>{"enabled"});
}

void bind_set_dsp_enabled(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_dsp_enabled", context, std::move(call),
      [](const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock, bool enabled) -> Outcome {
        return engine_switch_outcome(set_dsp_enabled(borrowed_context(live, clock, session_events(handle)), enabled));
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<const base::Clock>{"clock"},
      commands::Arg<bool>{"enabled"});
}

void bind_set_rvc_enabled(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "set_rvc_enabled", context, std::move(call),
      [](const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock, bool enabled) -> Outcome {
        auto applied = set_rvc_enabled(borrowed_context(live, clock, session_events(handle)), enabled);
        if (!applied) return commands::fail(applied.error());
        return Reply();
      },
      commands::Handle{}, commands::State<LiveVoice>{"live"}, commands::State<const base::Clock>{"clock"},
      commands::Arg<bool>{"enabled"});
}

// A settings save: refused whole on a bad value; a changed dspEnabled or rvcEnabled goes through
// its switch (whose refusal is the answer), then the rest is stored.
void bind_update_settings(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "update_settings", context, std::move(call),
      [](const commands::AppHandle& handle, const base::Clock& clock, LiveVoice& live, platform::Paths& paths,
         MarlquistSettings settings) -> Outcome {
        const std::filesystem::path file = config_path(paths);
        if (auto checked = check_live_settings(file, settings); !checked) return commands::fail(checked.error().text());
        const ControlContext control = borrowed_context(live, clock, session_events(handle));
        if (settings.dsp_enabled != live.state().dsp_effects_enabled->load()) {
          if (auto switched = set_dsp_enabled(control, settings.dsp_enabled); !switched) {
            return commands::fail(switched.error());
          }
        }
        if (settings.rvc_enabled != live.state().ai_processing_enabled->load()) {
          if (auto switched = set_rvc_enabled(control, settings.rvc_enabled); !switched) {
            return commands::fail(switched.error());
          }
        }
        if (auto stored = update_live_settings(*live.state().live_parameters, *live.state().pipeline, file, std::move(settings)); !stored) {
          return commands::fail(stored.error().text());
        }
        return Reply();
      },
      commands::Handle{}, commands::State<const base::Clock>{"clock"}, commands::State<LiveVoice>{"live"},
      commands::State<platform::Paths>{"app"}, commands::Arg<MarlquistSettings>{"settings"});
}

void bind_get_rvc_enabled(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_rvc_enabled", context, std::move(call),
      [](LiveVoice& live) -> Outcome { return Reply(base::json::Value(live.state().ai_processing_enabled->load())); },
      commands::State<LiveVoice>{"live"});
}

void bind_get_gpu_info(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_gpu_info", context, std::move(call),
      [](VoiceSwitching& switching) -> Outcome {
        return Reply::text(gpu_info_json(switching, selected_gpu_backend_label(process_runtime_selector())));
      },
      commands::State<VoiceSwitching>{"switching"});
}

void bind_get_backend_activation(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_backend_activation", context, std::move(call),
      [](VoiceSwitching& switching) -> Outcome {
        return Reply(backend_activation_json(backend_activation_store(switching).snapshot()));
      },
      commands::State<VoiceSwitching>{"switching"});
}

void bind_get_daze_ai_processing_status(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_daze_ai_processing_status", context, std::move(call),
      [](LiveVoice& live) -> Outcome {
        return Reply::text(daze_ai_processing_status_json(live));
      },
      commands::State<LiveVoice>{"live"});
}

}  // namespace

void register_engine_switch_commands(commands::CommandRegistry& registry) {
  registry.bind("set_passthrough", &bind_set_passthrough);
  registry.bind("set_dsp_enabled", &bind_set_dsp_enabled);
  registry.bind("set_rvc_enabled", &bind_set_rvc_enabled);
  registry.bind("get_settings", &bind_get_settings);
  registry.bind("update_settings", &bind_update_settings);
  registry.bind("get_rvc_enabled", &bind_get_rvc_enabled);
  registry.bind("get_gpu_info", &bind_get_gpu_info);
  registry.bind("get_backend_activation", &bind_get_backend_activation);
  registry.bind("get_daze_ai_processing_status", &bind_get_daze_ai_processing_status);
}

}  // namespace kivo::app
