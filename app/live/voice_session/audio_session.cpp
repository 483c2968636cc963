#include "app/live/voice_session/audio_session.h"

#include <chrono>
#include <utility>

#include "app/devices/device_routes/audio_devices.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_thread.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/live/voice_session/dsp_rate_watch.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/live/voice_session/start_channel.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/panic.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

auto log() { return base::logger("app.voice_session"); }

constexpr std::size_t kAudioThreadStackBytes = 8 * 1024 * 1024;
constexpr std::chrono::seconds kStartReportWait{15};

// Keeps `thread` as the session's handle. An older handle still there belongs to a session that
// ended by itself (or is ending, told to stop): it is joined here when it has ended, or else handed
// to the process's job threads, which join it once it has, so that the start never waits for it.
void store_handle(LiveVoice& live, base::NamedThread thread) {
  auto handle = hold(live.state().audio_thread_handle);
  if (*handle && (*handle)->joinable() && !(*handle)->try_join()) {
    base::process_job_threads().adopt(std::move(**handle));
  }
  *handle = std::move(thread);
}

void emit(const EventSink& events, std::string name, base::json::Value payload) {
  if (events) events(std::move(name), std::move(payload));
}

// The window words a degraded start from the codes in brackets: every degraded start concerns the
// primary output, and a cable the server does not list is a missing output, not an audio setup
// that could not open.
std::string degraded_start_text(const std::string& reason) {
  std::string text =
      "[AUDIO_PRIMARY_OUTPUT_DEGRADED] Audio capture and monitoring started without the primary output. " + reason;
  if (reason.starts_with(kNoPrimaryOutputText)) text += " [AUDIO_OUTPUT_NOT_FOUND]";
  return text + " [audio_route_role=primary_output]";
}

}  // namespace

void emit_status_changed(const EventSink& events, LiveVoice& live) {
  emit(events, "control-state-changed", base::json::Value());
  const bool running = live.state().audio_running->load();
  const bool model_loaded = *hold(*live.state().active_ai_model) != nullptr;
  const std::int32_t pitch = live.state().live_parameters->current().pitch_semitones;
  base::json::Value payload = base::json::Value::object();
  payload["is_running"] = running;
  payload["is_model_loaded"] = model_loaded;
  payload["pitch_shift"] = pitch;
  emit(events, "status-changed", std::move(payload));
}

void emit_conversion_started(const EventSink& events) { emit(events, "conversion-started", base::json::Value()); }

namespace {

// `input_device` (null: the stored route's input) is the microphone the session captures.
std::expected<std::string, std::string> start_session(LiveVoice& live, const base::Clock& clock, const EventSink& events,
                                                      const platform::Paths* paths,
                                                      const std::optional<std::string>* input_device) {
  // Testing and setting the running flag is one step, so two callers never both start a thread;
  // every failure below undoes it.
  bool expected = false;
  if (!live.state().audio_running->compare_exchange_strong(expected, true)) return std::string(kAudioAlreadyRunningText);
  SessionSettings settings = session_settings(*live.state().pipeline);
  if (input_device != nullptr) settings.input_device = *input_device;
  // The device lists never offer the program's own cable as a microphone and the device command
  // refuses it, but a stored setting can still name it; capturing it would record the voice the
  // program itself plays. The start is refused with the reason, and the stored choice stays for the
  // user to change.
  if (settings.input_device && is_own_cable_source_name(*settings.input_device)) {
    live.state().audio_running->store(false);
    log()->warn("[audio] The stored input {} is Kivo Daze's own cable; not starting", *settings.input_device);
    return std::unexpected(own_cable_input_refusal(*settings.input_device));
  }
  clear_audio_start_deferred(live);
  if (paths != nullptr) {
    (void)apply_audio_runtime_switches(live, *paths, events);
    start_dsp_rate_watch(live, clock, *paths, events);
  }
  live.state().audio_stop_requested->store(false);
  live.state().primary_output_degraded->store(false);

  auto channel = std::make_shared<StartChannel>();
  log()->info("Starting audio passthrough thread...");
  auto thread = base::NamedThread::start(
      "audio-passthrough", kAudioThreadStackBytes,
      [channel, handles = session_handles(live), settings = std::move(settings), events, &clock](
          std::stop_token stop) mutable {
        (void)base::catch_panic([&] {
          run_audio_passthrough(channel, std::move(handles), std::move(settings), std::move(events), clock, stop);
        });
      });
  if (!thread) {
    live.state().audio_running->store(false);
    return std::unexpected("Failed to spawn audio thread: " + thread.error().text());
  }

  std::optional<StartReport> report;
  const StartWait waited = receive_start_report(*channel, clock, clock.now_monotonic() + kStartReportWait, report);
  switch (waited) {
    case StartWait::kReport:
      if (report->outcome) {
        store_handle(live, std::move(*thread));
        emit(events, "audio-started", base::json::Value());
        emit_status_changed(events, live);
        log()->info("Audio passthrough started");
        if (!*report->outcome) return std::string(kAudioStartedText);
        return degraded_start_text(**report->outcome);
      }
      thread->join();
      if (report->pending_log) report->pending_log->drain_to_loggers();
      live.state().audio_running->store(false);
      return std::unexpected(std::move(report->outcome.error()));
    case StartWait::kClosed:
      thread->join();
      live.state().audio_running->store(false);
      return std::unexpected(std::string(kAudioStartStoppedText));
    case StartWait::kTimedOut:
      // The still-starting thread clears `audio_running` itself when it ends.
      live.state().audio_stop_requested->store(true);
      thread->request_stop();
      store_handle(live, std::move(*thread));
      return std::unexpected(std::string(kAudioStartTimeoutText));
  }
  return std::unexpected(std::string(kAudioStartStoppedText));
}

}  // namespace

std::expected<std::string, std::string> start_audio_engine_thread(LiveVoice& live, const base::Clock& clock,
                                                                  const EventSink& events,
                                                                  const platform::Paths* paths) {
  return start_session(live, clock, events, paths, nullptr);
}

std::expected<std::string, std::string> resume_audio_engine_thread(LiveVoice& live, const base::Clock& clock,
                                                                   const EventSink& events,
                                                                   const platform::Paths* paths,
                                                                   const std::optional<std::string>& input_device) {
  return start_session(live, clock, events, paths, &input_device);
}

void publish_live_capture(const LiveCaptureCell& cell, const std::optional<std::string>& requested,
                          audio::RealtimeState* engine) {
  if (!cell) return;
  std::optional<LiveCapture> live;
  if (engine != nullptr) {
    auto capture = engine->capture.lock();
    if (capture->has_value()) live = LiveCapture{requested, (**capture).device};
  }
  *hold(*cell) = std::move(live);
}

std::string stop_voice_conversion(LiveVoice& live, const EventSink& events) {
  if (!live.state().audio_running->load()) return "Already stopped";
  live.state().audio_stop_requested->exchange(true);
  log()->info("Stop signal sent");
  {
    auto handle = hold(live.state().audio_thread_handle);
    if (*handle) {
      if ((*handle)->joinable()) {
        (*handle)->request_stop();
        (*handle)->join();
      }
      handle->reset();
    }
  }
  live.state().audio_running->exchange(false);
  live.state().primary_output_degraded->store(false);
  emit(events, "conversion-stopped", base::json::Value());
  emit_status_changed(events, live);
  log()->info("Voice conversion stopped");
  return "Voice conversion stopped";
}

}  // namespace kivo::app
