#pragma once
// A player of whole decoded sounds on an output stream of its own, for the soundboard.
//
//   auto player = SoundPlayer::open(device);               // the device's default output configuration
//   if (!player) report((*player).error().text());
//   (*player)->set_gain(0.8f);
//   (*player)->append({samples, 44100, 1});                // converted here, then queued
//   (*player)->append_shared(ready);                       // already in the stream's format: shared
//   while ((*player)->has_queued_sound()) { if (stop) (*player)->stop(); sleep(30ms); }
//
// The stream shares the server connection and its loop thread with the other players' streams.
//
// `append` converts the sound on the calling thread to the stream's rate (`BlockResampler`, its
// tail flushed so the whole sound is heard) and channel count (a mono sound goes to every channel;
// otherwise equal counts pass, and any other count is averaged down to every channel), then hands
// the buffer to the device thread through an `SpscRing`. `append_shared` queues a buffer that is
// already in the stream's format without copying it, so players of one sound can share one
// buffer; it stays alive while any holder keeps it. The device thread copies it × gain into
// the device's format (each sample cleaned as the engine's playback does: NaN, infinities and
// subnormals give 0, the rest is clamped to [-1, 1]), plays silence when nothing is queued, and
// hands finished buffers back through a retire ring, so it never allocates, frees, locks or logs
// (a shared buffer's last reference is never dropped there).
// `stop` takes effect in the next device buffer: what is queued is dropped.
//
// Threads: one owner thread calls everything; the stream's callback runs on the device thread.
// Dropping the player drops the stream first (the device thread is joined), then the buffers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo-base/audio_device.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::audio {

struct PlayableSound {
  std::vector<float> samples;  // interleaved frames
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The sound at `rate` Hz with `channels` interleaved channels; an error text for a sound without a
// rate or channels, or a resampler failure. Works through one channel plane at a time in pieces:
// besides the result it holds a few hundred kilobytes.
std::expected<std::vector<float>, std::string> convert_sound_for_device(const PlayableSound& sound, std::uint32_t rate,
                                                                        std::uint16_t channels);
std::expected<std::vector<float>, std::string> convert_sound_for_device(std::span<const float> samples,
                                                                        std::uint32_t sample_rate,
                                                                        std::uint16_t sound_channels, std::uint32_t rate,
                                                                        std::uint16_t channels);
// The bytes convert_sound_for_device holds at its peak for a sound of `frames` frames: the result
// and its working pieces.
std::uint64_t sound_conversion_peak_bytes(std::uint64_t frames, std::uint32_t sample_rate, std::uint16_t sound_channels,
                                          std::uint32_t rate, std::uint16_t channels);

class SoundPlayer {
 public:
  // Builds and starts a stream on the device with its default output configuration.
  static base::audio::DeviceResult<std::unique_ptr<SoundPlayer>> open(const base::audio::AudioDevice& device);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  void set_gain(float gain_linear) noexcept;
  // Converts and queues the sound. Errors: the conversion's text, or "the player's queue is full".
  std::expected<void, std::string> append(const PlayableSound& sound);
  // Queues interleaved samples at config()'s rate and channel count as they are. Errors: "the
  // sound is not in the stream's format" (no buffer, or a size that is no whole number of
  // frames), or "the player's queue is full".
  std::expected<void, std::string> append_shared(std::shared_ptr<const std::vector<float>> samples);
  // Samples are queued that the device has not played yet. Frees the buffers the device finished.
  bool has_queued_sound();
  // Drops everything queued; silence from the next device buffer on.
  void stop() noexcept;

  const base::audio::SupportedStreamConfig& config() const noexcept { return config_; }

  using Buffer = std::shared_ptr<const std::vector<float>>;
  struct Shared {
    std::atomic<float> gain_linear{1.0f};
    std::atomic<bool> stop_requested{false};
    std::atomic<std::uint64_t> queued_samples{0};
  };

 private:
  SoundPlayer() = default;

  base::audio::SupportedStreamConfig config_{};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<dsp::SpscProducer<Buffer>> incoming_;
  std::optional<dsp::SpscConsumer<Buffer>> retired_;
  std::optional<base::audio::AudioStream> stream_;
};

}  // namespace kivo::audio
