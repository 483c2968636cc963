/*
 * Starts and stops the listen thread, builds the output meter reading, requests the monitor test
 * tone and binds these, with the route and volume calls, to command names. State lives in
 * LiveVoice: listen_active, listen_stop_requested and the thread handle tie start_listen,
 * stop_listen and run_listen_mode together. start_listen raises listen_active and the thread
 * clears it on its way out, so stop_listen only asks for the end and joins. The bindings turn
 * plain results into replies and error texts into failed outcomes. Short work goes through
 * run_immediate, while a monitor route change runs on the blocking pool and answers from a
 * completion callback.
 */
#include "app/live/voice_session/hear_yourself_commands.h"

#include <cmath>
#include <optional>
#include <utility>

#include "app/base/config/cable_endpoint_name.h"
#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/dsp_rate_watch.h"
#include "app/live/voice_session/listen_mode.h"
#include "app/live/voice_session/monitor_transition.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/live/voice_session/volume_appliers.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/audio_routes/monitor_route.h"
#include "app/voice_setup/audio_routes/monitor_route_status.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::State;

std::shared_ptr<spdlog::logger> hear_yourself_log() { return base::logger("app.commands"); }

// For the log only: a device called Headphones reads Some("Headphones"), and None shows that the
// system's default will be opened.
std::string optional_device_text(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

// Converts a linear level to decibels below full scale: 1.0 gives 0, 0.5 about -6.02. Zero has no
// logarithm, so it and anything below it read -120. The smallest stored step above zero, 1/10000,
// gives -80, so in the meter -120 occurs only for a reading of 0.
double level_dbfs(float level) { return level > 0.0f ? 20.0 * std::log10(static_cast<double>(level)) : -120.0; }

// The status writes its own JSON and the finished text becomes the reply, so set_monitor_route and
// get_monitor_route_status answer in the same shape.
Outcome route_status_outcome(const MonitorRouteStatus& status) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  status.serialize(out);
  return Reply::text(out.take());
}

}  // namespace

// The refusals all come before the first store, so a refused start leaves the flags, the thread
// handle and the rate watch as they were. The returned text is for the window in both the success
// and the error case.
std::expected<std::string, std::string> start_listen(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                     const EventSink& events, std::size_t stack_bytes) {
  if (live.state().studio_conversion_active->load()) {
    return std::unexpected(std::string("Wait for the Studio conversion to finish before starting live mode."));
  }
  // The lock taken by hold lasts only for this test; the recording slot is not kept locked while
  // listen mode starts.
  if (hold(*live.state().studio_recording)->has_value()) {
    return std::unexpected(std::string("Stop the Studio recording before starting live mode."));
  }
  if (live.state().listen_active->load()) return std::unexpected(std::string(kListenRunningText));
  std::optional<std::string> input;
  std::optional<std::string> output;
  {
    // Both names are copied under one lock, so they belong to the same settings, and the lock is
    // gone before the thread is created. A later change of device in the settings does not reach a
    // session already running.
    const auto settings = hold(live.state().pipeline->voice_pipeline_settings);
    input = settings->input_device;
    output = settings->output_device;
  }
  // The stop flag is still true after an earlier stop_listen, and the new thread would leave its
  // loop at once if it were not cleared. Clearing it before listen_active is raised also matters:
  // a stop_listen that already sees the session as active sets the flag afterwards, and that
  // request is not wiped out here.
  live.state().listen_stop_requested->store(false);
  live.state().listen_active->store(true);
  hear_yourself_log()->info("Starting listen mode: {} -> {}", optional_device_text(input), optional_device_text(output));
  // The task owns its device names and shares the flags with LiveVoice, which is how the thread's
  // end becomes visible in listen_active. The host pointer is copied while its lock is held. The
  // clock is passed as a bare address, so it must outlive the thread.
  ListenModeTask task{.input_device = input,
                      .output_device = output,
                      .listening = live.state().listen_active,
                      .output_cells = live.state().stereo_output,
                      .stop_requested = live.state().listen_stop_requested,
                      .dsp_enabled = live.state().dsp_effects_enabled,
                      .dsp_chain = live.state().live_effect_chain,
                      .host = *hold(live.state().routing->audio_host),
                      .clock = &clock};
  // The lambda is mutable because it moves the task out of its capture, which is fine for a body
  // that runs once. The stop token comes from the thread and is the second way to end the loop,
  // beside listen_stop_requested.
  auto thread = base::NamedThread::start("listen-mode", stack_bytes, [task = std::move(task)](std::stop_token stop) mutable {
    run_listen_mode(std::move(task), stop);
  });
  if (!thread) {
    // Nothing runs: a later start must not be refused as already running.
    live.state().listen_active->store(false);
    return std::unexpected("Failed to spawn listen thread: " + thread.error().text());
  }
  {
    auto handle = hold(live.state().listen_thread_handle);
    handle->reset();  // a thread left from an earlier run has ended; released first
    *handle = std::move(*thread);
  }
  // Reached only once the thread exists and its handle is stored, so a failed spawn leaves no rate
  // watch behind.
  start_dsp_rate_watch(live, clock, paths, events);
  return std::string(kListenStartedText);
}

std::string stop_listen(LiveVoice& live) {
  // A thread that ended by itself, for example because no input device was found, has already
  // cleared listen_active. This call then answers that nothing is running and leaves the old
  // handle in place; the next start_listen or stop_all_live_audio releases it.
  if (!live.state().listen_active->load()) return std::string(kListenNotRunningText);
  live.state().listen_stop_requested->store(true);
  {
    // The handle stays locked during the join, so a start cannot replace it halfway. The listen
    // thread must therefore never take this lock, or the join would wait forever.
    auto handle = hold(live.state().listen_thread_handle);
    if (*handle) {
      if ((*handle)->joinable()) {
        // Wakes the thread from its pause at once.
        (*handle)->request_stop();
        (*handle)->join();
      }
      handle->reset();
    }
  }
  hear_yourself_log()->info("Listen mode stopped");
  return std::string(kListenStoppedText);
}

// The keys are written by hand, so a field added to OutputLevel reaches the window only when it is
// also written here.
std::string OutputLevel::written() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("rms");
  out.f32(rms);
  out.key("rmsDbfs");
  out.f64(rms_dbfs);
  out.key("peak");
  out.f32(peak);
  out.key("peakDbfs");
  out.f64(peak_dbfs);
  out.key("clipping");
  out.boolean(clipping);
  out.key("audioRunning");
  out.boolean(audio_running);
  out.key("outputVolumePercent");
  out.unsigned_integer(output_volume_percent);
  out.key("primaryCallbackCount");
  out.unsigned_integer(primary_callback_count);
  out.key("primaryStalledIntervals");
  out.unsigned_integer(primary_stalled_intervals);
  out.key("primaryRouteState");
  out.string(primary_route_state);
  out.key("captureCallbackCount");
  out.unsigned_integer(capture_callback_count);
  out.key("captureHealthy");
  out.boolean(capture_healthy);
  out.key("captureRecoveries");
  out.unsigned_integer(capture_recoveries);
  out.end_object();
  return out.take();
}

// Gathers one meter reading from separate atomics with relaxed loads. Nothing is held still
// meanwhile, so the values may stem from slightly different moments, which a meter tolerates but
// exact accounting would not.
OutputLevel read_output_level(LiveVoice& live) {
  OutputLevel level;
  // The cells hold the linear level times 10000: a stored 5000 becomes 0.5, and level_dbfs makes
  // about -6.02 of it.
  level.rms = static_cast<float>(live.state().engine.output_rms->load(std::memory_order_relaxed)) / 10000.0f;
  level.rms_dbfs = level_dbfs(level.rms);
  level.peak = static_cast<float>(live.state().engine.output_peak->load(std::memory_order_relaxed)) / 10000.0f;
  level.peak_dbfs = level_dbfs(level.peak);
  level.clipping = live.state().engine.output_clipped->load(std::memory_order_relaxed);
  level.audio_running = live.state().audio_running->load(std::memory_order_relaxed);
  level.output_volume_percent = live.state().live_parameters->current().output_volume_percent;
  const SessionPlaybackCounters& counters = *live.state().session_playback_counters;
  level.primary_callback_count = counters.last_primary_callback_count.load(std::memory_order_relaxed);
  level.primary_stalled_intervals = counters.primary_stall_ticks.load(std::memory_order_relaxed);
  const bool delivered = counters.primary_present.load(std::memory_order_relaxed);
  level.capture_callback_count = counters.capture_callback_count.load(std::memory_order_relaxed);
  level.capture_healthy = counters.capture_alive.load(std::memory_order_relaxed);
  level.capture_recoveries = counters.capture_reopen_count.load(std::memory_order_relaxed);
  const bool degraded = live.state().primary_output_degraded->load(std::memory_order_relaxed);
  // The order of these cases sets their priority, and the first match wins. With audio running, a
  // degraded output at volume 0 reads "unavailable", not "muted". Counters are consulted only
  // after the muted case, so volume 0 reads "muted" even before the first callback.
  if (!level.audio_running) {
    level.primary_route_state = "inactive";
  } else if (degraded) {
    level.primary_route_state = "unavailable";
  } else if (level.output_volume_percent == 0) {
    level.primary_route_state = "muted";
  } else if (!delivered || level.primary_callback_count == 0) {
    // Two stalled intervals are still tolerated; the third gives "stalled". Below that, the peak
    // alone separates "delivering" from "open_silent".
    level.primary_route_state = "starting";
  } else if (level.primary_stalled_intervals > 2) {
    level.primary_route_state = "stalled";
  } else if (level.peak > 0.0f) {
    level.primary_route_state = "delivering";
  } else {
    level.primary_route_state = "open_silent";
  }
  return level;
}

// The checks run from the configured device to the live route, and the first that fails picks the
// text. Each text begins with a bracketed code that tells the cases apart without relying on the
// sentence after it.
std::expected<void, std::string> play_monitor_test_tone(LiveVoice& live) {
  MonitorRouteState& route = *live.state().monitor_route;
  const MonitorRouteStatus status = route.status();
  // A name classified as a cable endpoint is refused even if its route is active. With no
  // configured device this test is passed over and the phase check below decides.
  if (status.configured_device && classify_cable_endpoint_name(*status.configured_device)) {
    return std::unexpected(
        std::string("[MONITOR_PHYSICAL_DEVICE_REQUIRED] Choose headphones or speakers to try the headphone sound."));
  }
  if (!live.state().audio_running->load()) {
    return std::unexpected(std::string("[MONITOR_STREAM_FAILED] Start the sound check and try again."));
  }
  if (live.state().live_parameters->current().monitor_volume_percent == 0) {
    return std::unexpected(
        std::string("[MONITOR_MUTED] Your local preview volume is muted. Raise it to try the sound check."));
  }
  // The earlier status was only a first look and may be outdated by now. The phase check and the
  // store share one lock, so the revision placed is that of the route just found active: if the
  // snapshot says 7, the request carries 7.
  std::unique_lock lock(route.mutex());
  const MonitorRouteStatus current = route.snapshot(lock);
  if (current.phase != MonitorRoutePhase::kActive || !current.active_enabled) {
    return std::unexpected(std::string("[MONITOR_DEVICE_REQUIRED] Connect your headphones and try again."));
  }
  route.test_tone_revision.store(current.revision);
  return {};
}

void register_hear_yourself_commands(commands::CommandRegistry& registry) {
  registry.bind("start_listen", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "start_listen", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock, platform::Paths& paths) -> Outcome {
          // No stack size is given, so the listen thread gets the system's default.
          auto started = start_listen(live, clock, paths, session_events(handle));
          if (!started) return commands::fail(started.error());
          return Reply(base::json::Value(*started));
        },
        commands::Handle{}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, State<platform::Paths>{"app"});
  });
  registry.bind("stop_listen", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "stop_listen", context, std::move(call),
        [](LiveVoice& live) -> Outcome { return Reply(base::json::Value(stop_listen(live))); },
        State<LiveVoice>{"live"});
  });
  registry.bind("set_monitor_route", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "set_monitor_route", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, DeviceCatalogue& devices, LiveVoice& live,
           const base::Clock& clock, platform::Paths& paths, std::optional<std::string> device,
           std::optional<std::string> device_id, bool enabled) {
          EventSink events = session_events(handle);
          // The job holds devices, live and clock by reference, so they must outlive it, while
          // paths, the event sink and the choice are its own copies. The command returns without
          // waiting for the transition.
          reply.runtime().spawn_blocking(
              [&devices, &live, &clock, paths, events,
               choice = MonitorDeviceChoice{std::move(device), std::move(device_id), enabled}] {
                return transition_monitor_route(devices, live, clock, paths, events, choice);
              },
              [reply](std::expected<std::expected<MonitorRouteStatus, std::string>, base::JobEnded> ended) {
                // Two layers can fail: the outer one when the job ended without a result, the
                // inner one when the transition refused. Both must be tested before the double
                // dereference below, and each path replies exactly once.
                if (!ended) {
                  return reply(commands::fail("[MONITOR_TASK_FAILED] Monitor setup task failed: " + ended.error().message));
                }
                if (!*ended) return reply(commands::fail(ended->error()));
                reply(route_status_outcome(**ended));
              });
        },
        commands::Handle{}, State<DeviceCatalogue>{"devices"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"},
        State<platform::Paths>{"app"}, commands::OptionalArg<std::string>{"device"},
        commands::OptionalArg<std::string>{"deviceId"},
        commands::Arg<bool>{"enabled"});
  });
  registry.bind("get_monitor_route_status", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_monitor_route_status", context, std::move(call),
        [](LiveVoice& live) -> Outcome { return route_status_outcome(live.state().monitor_route->status()); },
        State<LiveVoice>{"live"});
  });
  registry.bind("set_output_volume", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_output_volume", context, std::move(call),
        [](const commands::AppHandle& handle, LiveParameterSlot& live_parameters, std::uint32_t percent) -> Outcome {
          return Reply(base::json::Value(apply_output_volume(live_parameters, session_events(handle), percent)));
        },
        commands::Handle{}, State<LiveParameterSlot>{"live_parameters"}, commands::Arg<std::uint32_t>{"volumePercent"});
  });
  registry.bind("set_monitor_volume", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_monitor_volume", context, std::move(call),
        [](const commands::AppHandle& handle, LiveParameterSlot& live_parameters, std::uint32_t percent) -> Outcome {
          return Reply(base::json::Value(apply_monitor_volume(live_parameters, session_events(handle), percent)));
        },
        commands::Handle{}, State<LiveParameterSlot>{"live_parameters"}, commands::Arg<std::uint32_t>{"volumePercent"});
  });
  registry.bind("get_output_volume", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_output_volume", context, std::move(call),
        [](LiveParameterSlot& live_parameters) -> Outcome {
          return Reply(base::json::Value(live_parameters.current().output_volume_percent));
        },
        State<LiveParameterSlot>{"live_parameters"});
  });
  registry.bind("get_monitor_volume", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_monitor_volume", context, std::move(call),
        [](LiveParameterSlot& live_parameters) -> Outcome {
          return Reply(base::json::Value(live_parameters.current().monitor_volume_percent));
        },
        State<LiveParameterSlot>{"live_parameters"});
  });
  registry.bind("get_output_level", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_output_level", context, std::move(call),
        [](LiveVoice& live) -> Outcome { return Reply::text(read_output_level(live).written()); },
        State<LiveVoice>{"live"});
  });
  registry.bind("get_input_level", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_input_level", context, std::move(call),
        [](LiveVoice& live) -> Outcome {
          // Uses the same scale as the output meter: a stored 2500 is answered as 0.25.
          return Reply(base::json::Value(static_cast<double>(live.state().engine.input_level->load()) / 10000.0));
        },
        State<LiveVoice>{"live"});
  });
  registry.bind("play_monitor_test_tone", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "play_monitor_test_tone", context, std::move(call),
        [](LiveVoice& live) -> Outcome {
          // Success means that the request was placed, not that the tone has been heard; the empty
          // reply carries no more than that.
          if (auto placed = play_monitor_test_tone(live); !placed) return commands::fail(placed.error());
          return Reply();
        },
        State<LiveVoice>{"live"});
  });
}

}  // namespace kivo::app
