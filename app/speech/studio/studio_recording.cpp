#include "app/speech/studio/studio_recording.h"

#include <sndfile.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/base/sound_files/sound_file_open.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/audio_session.h"
#include "app/speech/studio/studio_state.h"
#include "app/speech/tts/tts_synthesis.h"
#include "app/voice_setup/audio_routes/audio_route_gate.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/uuid.h"
#include "kivo-audio/capture.h"
#include "kivo-audio/device_selection.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStudioRecordingLogTarget = "app.studio";
constexpr std::chrono::seconds kRecordingWait{5};
// Longer than the gap between two deliveries of a running capture stream (its fragments are about
// 10 ms, a loaded machine delays them by tens of ms): a longer stretch without a sample is a stretch
// the server did not deliver.
constexpr std::chrono::milliseconds kDeliveryGap{150};
// Longer than a server takes to hand over a backlog in a run of deliveries (they follow each other
// within a millisecond or two); short against the deliveries' own pace.
constexpr std::chrono::milliseconds kBacklogSettle{20};

// The samples that fit in `span` at `rate`; none for a negative span.
std::uint64_t duration_to_samples(std::chrono::nanoseconds span, std::uint32_t rate) {
  if (span.count() <= 0) return 0;
  const auto nanos = static_cast<std::uint64_t>(span.count());
  return nanos / 1'000'000'000ull * rate + nanos % 1'000'000'000ull * rate / 1'000'000'000ull;
}

// The thread's outcome, read after it is joined.
struct RecordingOutcome {
  std::optional<std::expected<StudioMediaInfo, std::string>> result;
};

struct RecordingHandle {
  std::shared_ptr<RecordingSpan> span;
  std::shared_ptr<std::atomic<bool>> stop;
  base::NamedThread thread;
  std::shared_ptr<RecordingOutcome> outcome;
  bool resume_passthrough = false;
  // The microphone the paused live voice had, which it resumes on; none: the stored route's.
  std::optional<LiveCapture> live;
};

std::mutex& recording_slot_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<RecordingHandle>& recording_slot() {
  static std::optional<RecordingHandle> slot;
  return slot;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::expected<void, std::string> restore_passthrough_after_recording(LiveVoice& voice, const base::Clock& clock,
                                                                     const EventSink& events,
                                                                     const platform::Paths& paths, bool resume,
                                                                     const std::optional<LiveCapture>& live) {
  if (!resume) return {};
  auto started = live ? resume_audio_engine_thread(voice, clock, events, &paths, live->requested)
                      : start_audio_engine_thread(voice, clock, events, &paths);
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::expected<std::string, std::string> start_recording(StudioState& studio, LiveVoice& voice, const base::Clock& clock,
                                                        const EventSink& events,
                                                        const platform::Paths& paths,
                                                        base::Clock::MonotonicTime pressed) {
  const auto log = base::logger(kStudioRecordingLogTarget);
  if (voice.is_studio_converting()) {
    return std::unexpected(std::string("Wait for the Studio conversion to finish before recording."));
  }
  auto gate = voice.audio_routing().audio_route_gate->try_begin(AudioRouteOperation::kStudioRecording);
  if (!gate) return std::unexpected(std::string("Wait for the current audio change to finish, then try again."));
  if (voice.is_listening() || (voice.is_audio_running() && !voice.is_passthrough_active())) {
    return std::unexpected(std::string("Pause voice effects before recording in Studio."));
  }
  std::lock_guard slot_lock(recording_slot_lock());
  if (recording_slot().has_value() || hold(*studio.recording)->has_value()) {
    return std::unexpected(std::string("Studio is already recording."));
  }
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const std::string id = base::uuid_v4();
  const fs::path final_path = workspace->inputs / ("recording_" + id + ".wav");
  const fs::path staging_path = workspace->partial / ("recording_" + id + ".wav.partial");
  const bool resume = voice.is_audio_running() && voice.is_passthrough_active();
  // The microphone the live voice captures, while it does: the stored route may name another by
  // now, and a capture opened on it would record something the user is not hearing through.
  const std::optional<LiveCapture> live = resume ? *hold(*voice.audio_routing().live_capture) : std::nullopt;
  RecordingMicrophone microphone;
  if (live) {
    microphone.device = live->device;
  } else {
    microphone.name = hold(voice.pipeline_settings().voice_pipeline_settings)->input_device;
  }
  const std::shared_ptr<base::audio::AudioHost> host = *hold(voice.audio_routing().audio_host);
  if (!host) return std::unexpected(std::string("Failed to open the selected microphone: No input device available"));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto span = std::make_shared<RecordingSpan>();
  span->start = pressed;
  auto outcome = std::make_shared<RecordingOutcome>();
  auto report = std::make_shared<std::promise<std::expected<void, std::string>>>();
  std::future<std::expected<void, std::string>> reported = report->get_future();
  if (resume) stop_voice_conversion(voice, events);

  auto thread = base::NamedThread::start(
      "studio-recording", 0, [host, report, final_path, staging_path, microphone, span, stop, outcome, &clock] {
        auto delivered = std::make_shared<std::atomic<bool>>(false);
        const RecordingStartReport send = [report, delivered](const std::expected<void, std::string>& value) {
          if (delivered->exchange(true)) return false;
          try {
            report->set_value(value);
          } catch (const std::future_error&) {
            return false;
          }
          return true;
        };
        outcome->result = record_microphone_to_wav(*host, send, final_path, staging_path, microphone, *span, *stop, clock);
      });
  if (!thread) {
    auto restored = restore_passthrough_after_recording(voice, clock, events, paths, resume, live);
    if (!restored) {
      return std::unexpected("Failed to start Studio recording thread: " + thread.error().text() +
                             ". Audio restart also failed: " + restored.error());
    }
    return std::unexpected("Failed to start Studio recording thread: " + thread.error().text());
  }
  // The start report, waited for on the state's clock.
  const auto began = clock.now_monotonic();
  while (reported.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         clock.now_monotonic() - began < kRecordingWait && !outcome->result.has_value()) {
  }
  const bool ready = reported.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (ready) {
    auto started = reported.get();
    if (started) {
      *hold(*studio.recording) = final_path.string();
      recording_slot() = RecordingHandle{span, stop, std::move(*thread), outcome, resume, live};
      return std::string();
    }
    stop->store(true);
    thread->join();
    if (auto restored = restore_passthrough_after_recording(voice, clock, events, paths, resume, live); !restored) {
      log->warn("Failed to restore audio passthrough after recording error: {}", restored.error());
    }
    return std::unexpected(std::move(started.error()));
  }
  stop->store(true);
  thread->join();
  if (auto restored = restore_passthrough_after_recording(voice, clock, events, paths, resume, live); !restored) {
    log->warn("Failed to restore audio passthrough after recording timeout: {}", restored.error());
  }
  return std::unexpected(std::string("The selected microphone did not start in time."));
}

std::expected<StudioMediaInfo, std::string> stop_recording(StudioState& studio, LiveVoice& voice, const base::Clock& clock,
                                                           const EventSink& events,
                                                           const platform::Paths& paths,
                                                           base::Clock::MonotonicTime pressed) {
  // Waits for a route change in progress.
  std::optional<AudioRouteGuard> gate;
  for (;;) {
    auto taken = voice.audio_routing().audio_route_gate->try_begin(AudioRouteOperation::kStudioRecording);
    if (taken) {
      gate.emplace(std::move(*taken));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::optional<RecordingHandle> handle;
  {
    std::lock_guard slot_lock(recording_slot_lock());
    handle = std::move(recording_slot());
    recording_slot().reset();
  }
  if (!handle) return std::unexpected(std::string("Studio is not recording."));
  handle->span->stop_ticks.store(pressed.time_since_epoch().count());
  handle->stop->store(true);
  handle->thread.join();
  hold(*studio.recording)->reset();
  std::expected<StudioMediaInfo, std::string> result =
      handle->outcome->result ? std::move(*handle->outcome->result)
                              : std::unexpected(std::string("Studio recording thread stopped unexpectedly."));
  if (auto restored =
          restore_passthrough_after_recording(voice, clock, events, paths, handle->resume_passthrough, handle->live);
      !restored) {
    base::logger(kStudioRecordingLogTarget)->warn("Failed to restore audio passthrough after Studio recording: {}",
                                                   restored.error());
  }
  return result;
}

}  // namespace

std::size_t studio_recording_chunk(std::uint32_t sample_rate) {
  return std::max<std::size_t>(256, sample_rate / 50);
}

std::uint64_t studio_recording_limit(std::uint32_t sample_rate) {
  const float limit = static_cast<float>(sample_rate) * kStudioMaxRecordingSecs;
  if (!(limit > 0.0f)) return 0;
  if (limit >= 18446744073709551615.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit);
}

std::expected<StudioMediaInfo, std::string> record_microphone_to_wav(base::audio::AudioHost& host,
                                                                     const RecordingStartReport& report,
                                                                     const fs::path& final_path,
                                                                     const fs::path& staging_path,
                                                                     const RecordingMicrophone& microphone,
                                                                     const RecordingSpan& span,
                                                                     const std::atomic<bool>& stop,
                                                                     const base::Clock& clock) {
  const auto fail_early = [&](std::string text) -> std::expected<StudioMediaInfo, std::string> {
    report(std::unexpected(text));
    remove_quietly(staging_path);
    return std::unexpected(std::move(text));
  };
  std::optional<base::audio::AudioDevice> device = microphone.device;
  if (!device && microphone.name) {
    auto found = audio::find_audio_device(host, *microphone.name, true);
    if (!found) return fail_early("Failed to open the selected microphone: " + found.error());
    device = std::move(*found);
  } else if (!device) {
    device = host.default_input_device();
    if (!device) return fail_early("Failed to open the selected microphone: No input device available");
  }
  auto capture = audio::create_audio_ring(std::move(*device));
  if (!capture) return fail_early("Failed to open the selected microphone: " + capture.error().text());
  if (auto started = audio::start_capture_stream(*capture); !started) {
    return fail_early("Failed to start microphone recording: " + started.error().text());
  }
  const std::uint32_t rate = capture->config.sample_rate;
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SoundFileOpen opened = open_sound_file([&] { return sf_open(staging_path.c_str(), SFM_WRITE, &info); });
  SNDFILE* file = opened.file;
  if (file == nullptr) {
    audio::release_capture_stream(*capture);
    return fail_early("Failed to create Studio recording: " + opened.failure);
  }
  const std::size_t chunk = studio_recording_chunk(rate);
  std::vector<float> taken;
  std::vector<float> arrived;
  // Everything the ring holds, appended to `arrived`.
  const auto drain = [&] {
    for (audio::read_capture(*capture, chunk, taken); !taken.empty(); audio::read_capture(*capture, chunk, taken)) {
      arrived.insert(arrived.end(), taken.begin(), taken.end());
    }
  };
  // The span begins at the press, before the stream was asked for: what the microphone could not
  // deliver while it opened is silence at its place.
  const auto origin = std::min(span.start, clock.now_monotonic());
  if (!report({})) {
    audio::release_capture_stream(*capture);
    sf_close(file);
    remove_quietly(staging_path);
    return std::unexpected(std::string("Studio recording was cancelled before it started."));
  }

  // The file holds the whole span from the press of Record to the stop, every sample at its place:
  // a freshly opened stream reports itself started before samples flow, a source that sends no
  // silence (a quiet PulseAudio null sink's monitor) delivers nothing for as long as it is quiet,
  // and a server may hand over what it captured long after. Stretches without samples are written
  // as silence at their place, and the stop pads the file to the span.
  const auto due_at = [&](base::Clock::MonotonicTime at) { return duration_to_samples(at - origin, rate); };
  const std::uint64_t limit = studio_recording_limit(rate);
  std::uint64_t written = 0;
  std::optional<std::string> error;
  std::vector<std::int16_t> pcm;
  const auto write = [&](std::span<const float> samples) {
    pcm.clear();
    for (const float sample : samples) pcm.push_back(tts_pcm16(sample));
    const auto count = static_cast<sf_count_t>(pcm.size());
    if (sf_write_short(file, pcm.data(), count) != count) {
      error = "Failed to write Studio recording: " + std::string(sf_strerror(file));
      return;
    }
    written += pcm.size();
  };
  const std::vector<float> silence(chunk, 0.0f);
  const auto pad_to = [&](std::uint64_t position) {
    position = std::min(position, limit);
    while (written < position && !error) {
      write(std::span(silence).first(static_cast<std::size_t>(std::min<std::uint64_t>(position - written, chunk))));
    }
  };
  bool delivered = false;
  auto last_delivery = origin;
  std::uint64_t before_press = 0;  // samples still to come that were captured before the press
  // The capture instant of the next sample the ring hands out, from the device buffer's marker;
  // none when the ring holds no marker for it.
  const auto next_capture_instant = [&]() -> std::optional<base::Clock::MonotonicTime> {
    if (capture->markers.empty()) return std::nullopt;
    const audio::CaptureMarker& marker = capture->markers.front();
    const std::uint64_t consumed = capture->consumed_samples;
    if (marker.sample_rate == 0 || consumed < marker.first_frame || consumed - marker.first_frame >= marker.frames) {
      return std::nullopt;
    }
    const auto offset_ns =
        static_cast<std::int64_t>((consumed - marker.first_frame) * 1'000'000'000ull / marker.sample_rate);
    const std::int64_t at_ns = marker.capture_instant.secs * 1'000'000'000 +
                               static_cast<std::int64_t>(marker.capture_instant.nanos) + offset_ns;
    return base::Clock::MonotonicTime(
        std::chrono::duration_cast<base::Clock::MonotonicTime::duration>(std::chrono::nanoseconds(at_ns)));
  };
  // Takes everything the ring holds, puts it at its place and writes it up to sample `end`; false
  // when the ring held nothing.
  const auto take_delivery = [&](std::uint64_t end) {
    audio::read_capture(*capture, 0, taken);  // brings in the markers of what the ring holds
    const std::size_t held = capture->samples_out->cached_len();
    const std::optional<base::Clock::MonotonicTime> captured = next_capture_instant();
    // Only what the ring held then: a buffer that came in since may not have its marker here yet.
    audio::read_capture(*capture, std::min(chunk, held), taken);
    if (taken.empty()) return false;
    arrived.assign(taken.begin(), taken.end());
    const bool after_gap = !delivered || clock.now_monotonic() - last_delivery > kDeliveryGap;
    // The first delivery, and one after a stretch without deliveries, goes where its first sample
    // was captured: a server may hand over a backlog (all a quiet source captured since it woke,
    // or what a stream opened just after another held before its first delivery) late and in
    // pieces, and the first piece would otherwise set the place of everything after it. What was
    // captured before the press of Record is not part of the span and is dropped. The place is
    // never later than where the delivery ends now, which also places a delivery without a
    // capture instant. The run of deliveries is let in whole before it is placed. Steady
    // deliveries are written as they come, so that the capture clock running a little apart from
    // this one never puts silence between two real samples.
    if (after_gap) std::this_thread::sleep_for(kBacklogSettle);
    drain();
    const auto now = clock.now_monotonic();
    if (after_gap) {
      const std::uint64_t now_due = due_at(now);
      std::uint64_t place = now_due > arrived.size() ? now_due - arrived.size() : 0;
      if (captured && *captured < origin) {
        before_press = duration_to_samples(origin - *captured, rate);
        place = 0;
      } else if (captured) {
        before_press = 0;
        place = std::min(place, due_at(*captured));
      }
      pad_to(std::min(place, end));
    }
    if (before_press > 0) {
      const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(before_press, arrived.size()));
      arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(early));
      before_press -= early;
    }
    last_delivery = now;
    delivered = true;
    if (written < end && !error && !arrived.empty()) {
      write(std::span(arrived).first(static_cast<std::size_t>(std::min<std::uint64_t>(arrived.size(), end - written))));
    }
    return true;
  };
  while (written < limit && !error) {
    if (stop.load()) {
      // What the ring still holds was captured before the stop; the span ends at the press of Stop.
      const auto ticks = span.stop_ticks.load();
      const auto stopped_at = ticks != 0 ? base::Clock::MonotonicTime(base::Clock::MonotonicTime::duration(ticks))
                                         : clock.now_monotonic();
      const std::uint64_t end = std::min(due_at(stopped_at), limit);
      while (written < end && !error && take_delivery(end)) {
      }
      pad_to(end);
      // Samples written between the press of Stop and the flag came after the span.
      if (written > end && !error) {
        auto frames = static_cast<sf_count_t>(end);
        if (sf_command(file, SFC_FILE_TRUNCATE, &frames, sizeof frames) != 0) {
          error = "Failed to write Studio recording: " + std::string(sf_strerror(file));
        } else {
          written = end;
        }
      }
      break;
    }
    if (take_delivery(limit)) continue;
    if (capture->stream_error && capture->stream_error->load()) {
      error = "The selected microphone stopped while recording.";
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  audio::release_capture_stream(*capture);
  if (error) {
    sf_close(file);
    remove_quietly(staging_path);
    return std::unexpected(std::move(*error));
  }
  if (written == 0) {
    sf_close(file);
    remove_quietly(staging_path);
    return std::unexpected(std::string("No microphone audio was recorded."));
  }
  if (const int closed = sf_close(file); closed != 0) {
    remove_quietly(staging_path);
    return std::unexpected("Failed to finish Studio recording: " + std::string(sf_error_number(closed)));
  }
  std::error_code renamed;
  fs::rename(staging_path, final_path, renamed);
  if (renamed) {
    remove_quietly(staging_path);
    return std::unexpected("Failed to publish Studio recording: " + renamed.message());
  }
  return StudioMediaInfo{final_path.string(),
                         static_cast<float>(written) / static_cast<float>(rate),
                         rate,
                         1,
                         final_path.filename().string(),
                         "recording"};
}

void register_studio_recording_commands(commands::CommandRegistry& registry) {
  registry.bind("studio_start_recording", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "studio_start_recording", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, StudioState& studio, LiveVoice& voice,
           const base::Clock& clock, platform::Paths& paths) {
          reply.runtime().spawn_blocking(
              [&studio, &voice, &clock, paths, events = session_events(handle), pressed = clock.now_monotonic()] {
                return start_recording(studio, voice, clock, events, paths, pressed);
              },
              [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> ended) {
                if (!ended) return reply(commands::fail("Studio recording task failed: " + ended.error().message));
                if (!*ended) return reply(commands::fail(ended->error()));
                reply(commands::Reply());
              });
        },
        commands::Handle{}, commands::State<StudioState>{"studio"}, commands::State<LiveVoice>{"live"},
        commands::State<const base::Clock>{"clock"},
        commands::State<platform::Paths>{"app"});
  });
  registry.bind("studio_stop_recording", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "studio_stop_recording", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, StudioState& studio, LiveVoice& voice,
           const base::Clock& clock, platform::Paths& paths) {
          reply.runtime().spawn_blocking(
              [&studio, &voice, &clock, paths, events = session_events(handle), pressed = clock.now_monotonic()] {
                return stop_recording(studio, voice, clock, events, paths, pressed);
              },
              [reply](std::expected<std::expected<StudioMediaInfo, std::string>, base::JobEnded> ended) {
                if (!ended) return reply(commands::fail("Studio recording task failed: " + ended.error().message));
                if (!*ended) return reply(commands::fail(ended->error()));
                reply(commands::Reply::text(studio_media_info_json(**ended)));
              });
        },
        commands::Handle{}, commands::State<StudioState>{"studio"}, commands::State<LiveVoice>{"live"},
        commands::State<const base::Clock>{"clock"},
        commands::State<platform::Paths>{"app"});
  });
}

}  // namespace kivo::app
