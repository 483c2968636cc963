#pragma once
// Playing a prepared signal into a device and recording a device, from outside the engine, with
// the device clock's instant of every sample: what the end-to-end tests and the latency benchmark
// use to feed a null sink (the test microphone) and to listen to the monitors of the sinks the
// engine plays into.
//
//   auto player = SignalPlayer::start(mic_sink, clicks);          // plays once, then silence
//   auto recorder = SignalRecorder::start(cable_monitor, 10 * 48000);
//   ... wait until player->finished() ...
//   auto when_played = player->instant_of(frame);                  // heard at the sink
//   auto when_heard = recorder->instant_of(recorder->samples()[...]);
//
// Both run on the device layer's stream threads with storage reserved at start: their callbacks
// only copy samples and note (frame, instant) pairs, never allocate, lock or block. Signals are
// mono f32 at the device's default rate; a player writes the same sample to every channel, a
// recorder averages the channels
// (or keeps one). Instants are the device layer's CLOCK_MONOTONIC stream instants
// (shifted by the stream's reported latency), so instants of different streams compare.
//
// Threads: start, read and drop on one thread; the readers may run while the stream plays.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-base/audio_device.h"

namespace kivo::audio::testing {

using Nanoseconds = std::int64_t;

// A stream instant as nanoseconds on CLOCK_MONOTONIC.
Nanoseconds to_nanoseconds(const base::audio::StreamInstant& instant) noexcept;

// (frame, instant) of each device buffer, for at most `kMarks` buffers.
class InstantLog {
 public:
  static constexpr std::size_t kMarks = 1 << 16;

  InstantLog();
  // The callback side: the buffer starting at `frame` has its first frame at `instant`.
  void note(std::uint64_t frame, Nanoseconds instant) noexcept;
  // The instant of `frame`, from the last buffer that started at or before it, at `rate`.
  std::optional<Nanoseconds> instant_of(std::uint64_t frame, std::uint32_t rate) const;

 private:
  struct Mark {
    std::uint64_t frame = 0;
    Nanoseconds instant = 0;
  };
  std::vector<Mark> marks_;
  std::atomic<std::size_t> count_{0};
};

// How much a player keeps queued at the server. kShort is what the live voice's own streams keep
// (a few milliseconds at the device), so a player is timed as the engine is; kDeep keeps a queue of
// a tenth of a second (the shared connection's), so that a busy machine does not leave holes in
// the signal before it reaches the device: for tests that read every period of what comes out.
enum class PlayerQueue : std::uint8_t { kShort, kDeep };

class SignalPlayer {
 public:
  // Plays `signal` (mono, at the device's rate) once, then silence.
  static std::expected<SignalPlayer, std::string> start(const base::audio::AudioDevice& device,
                                                        std::vector<float> signal,
                                                        PlayerQueue queue = PlayerQueue::kShort);

  // Every sample of the signal has been handed to the device.
  bool finished() const noexcept;
  std::uint32_t sample_rate() const noexcept { return rate_; }
  // When `frame` of the signal is heard at the device.
  std::optional<Nanoseconds> instant_of(std::uint64_t frame) const;

 private:
  struct Shared {
    std::vector<float> signal;
    std::atomic<std::uint64_t> position{0};
    InstantLog instants;
  };
  SignalPlayer() = default;

  std::unique_ptr<Shared> shared_;
  std::optional<base::audio::AudioStream> stream_;
  std::uint32_t rate_ = 0;
};

class SignalRecorder {
 public:
  // Records up to `capacity_frames` frames; later frames are dropped. With `channel` only that
  // channel of each frame is kept instead of the average of all.
  static std::expected<SignalRecorder, std::string> start(const base::audio::AudioDevice& device,
                                                          std::size_t capacity_frames,
                                                          std::optional<std::uint16_t> channel = std::nullopt);

  // The frames recorded so far (mono).
  std::vector<float> samples() const;
  // The frames recorded from `from` on (none when fewer were recorded): a wait that watches the
  // newest sound copies only that, not the whole recording.
  std::vector<float> samples_from(std::size_t from) const;
  std::size_t recorded_frames() const noexcept;
  std::uint32_t sample_rate() const noexcept { return rate_; }
  // When `frame` of the recording was captured at the device.
  std::optional<Nanoseconds> instant_of(std::uint64_t frame) const;
  // Ends the stream; what was recorded stays readable.
  void stop();

 private:
  struct Shared {
    std::vector<float> samples;
    std::atomic<std::uint64_t> frames{0};
    InstantLog instants;
  };
  SignalRecorder() = default;

  std::unique_ptr<Shared> shared_;
  std::optional<base::audio::AudioStream> stream_;
  std::uint32_t rate_ = 0;
};

// A microphone that is never quiet: plays silence into a device from start until dropped, and
// says each signal handed to say() from the instant asked. A null sink that nothing plays into
// takes a stream that joins it only at its next wake-up, up to two seconds away: a word played by
// a player of its own then arrives that late at every reader of the monitor (0.6-0.7 s on the
// test PulseAudio server; a stream's second request came 1.1 s after its first), and a word due
// meanwhile is lost. start() returns once the sink asks this stream for data again, after which
// the sink wakes at the stream's few milliseconds, and a word begins at the frame whose playback
// instant is the instant asked.
//
//   auto mic = LiveMicrophone::start(mic_sink, 5s);               // before the program listens
//   mic->say(word, now + 300'000'000);                            // heard 0.3 s from now
class LiveMicrophone {
 public:
  static constexpr std::size_t kWords = 16;

  // Up to `limit` for the device to take the stream into its wake-ups.
  static std::expected<LiveMicrophone, std::string> start(const base::audio::AudioDevice& device,
                                                          std::chrono::milliseconds limit);

  // Says `signal` (mono, at the device's rate) from `at` (CLOCK_MONOTONIC) on, over whatever else
  // it says then. Frames the stream handed to the device before the call stay as they were, so
  // `at` lies at least the stream's queue (tens of ms) ahead. False once kWords were said.
  bool say(std::vector<float> signal, Nanoseconds at);

 private:
  struct Word {
    std::vector<float> samples;
    Nanoseconds at = 0;
  };
  struct Shared {
    std::vector<Word> words = std::vector<Word>(kWords);
    std::atomic<std::size_t> count{0};
    std::atomic<std::uint64_t> requests{0};
  };
  LiveMicrophone() = default;

  std::unique_ptr<Shared> shared_;
  std::optional<base::audio::AudioStream> stream_;
};

}  // namespace kivo::audio::testing
