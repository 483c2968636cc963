#pragma once
// Recording the microphone into a managed WAV file of the studio workspace, on a thread of its own
// ("studio-recording"), through its own capture stream. A plain live passthrough is paused for the
// recording, which takes the microphone the passthrough captured, and restarted on it when the
// recording stops; a live voice that processes the sound refuses it.
//
//   register_studio_recording_commands(registry);   // studio_start_recording, studio_stop_recording
//
// The running recording is kept here (its stop flag, thread and whether the passthrough resumes);
// StudioState::recording holds its final path while it exists, which is what other parts test.
// Both commands are tasks with blocking bodies: they wait for the microphone or for a passthrough
// restart, which the window's event loop must not. The 5 s waits run on the run's clock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/base/commands/command_table.h"
#include "app/speech/studio/studio_workspace.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"

namespace kivo::app {

inline constexpr float kStudioMaxRecordingSecs = 300.0f;

// max(256, rate / 50) samples.
std::size_t studio_recording_chunk(std::uint32_t sample_rate);
// rate x 300 in 32-bit float, as a count.
std::uint64_t studio_recording_limit(std::uint32_t sample_rate);

// Delivers the start report (success or the error text); false when nobody waits for it any more.
using RecordingStartReport = std::function<bool(const std::expected<void, std::string>&)>;

// The ends of a recording's span on the recording's clock: the press of Record, known when the
// recording is asked for, and the press of Stop, stored (ticks of the clock's time since its epoch)
// before the stop flag is set; 0 while Stop is not pressed, and a stop without it ends the span
// where the recording sees the flag.
struct RecordingSpan {
  base::Clock::MonotonicTime start{};
  std::atomic<base::Clock::MonotonicTime::rep> stop_ticks{0};
};

// What a recording opens: the live voice's own capture device while the live voice captures, else
// the device the stored route names, else (neither) the host's default input.
struct RecordingMicrophone {
  std::optional<base::audio::AudioDevice> device;
  std::optional<std::string> name;
};

// The body of the "studio-recording" thread: opens the microphone, reports the start, then writes
// 16-bit mono PCM to `staging` for the whole span from `span.start` to its stop (or the limit), on
// `clock`: the time the stream took to open and a stretch in which the server delivered nothing (a
// freshly opened stream, a quiet source that sends no silence) are written as silence at their
// place, and the file reaches to the stop. Then renames it to `final_path`. Every failure leaves no
// file.
std::expected<StudioMediaInfo, std::string> record_microphone_to_wav(base::audio::AudioHost& host,
                                                                     const RecordingStartReport& report,
                                                                     const std::filesystem::path& final_path,
                                                                     const std::filesystem::path& staging_path,
                                                                     const RecordingMicrophone& microphone,
                                                                     const RecordingSpan& span,
                                                                     const std::atomic<bool>& stop,
                                                                     const base::Clock& clock);

void register_studio_recording_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
