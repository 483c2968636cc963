/*
 * Converts whole sounds to an output device's rate and channel count and plays them one after
 * another from a device callback. The control methods add a buffer's sample count to a shared
 * counter and push the buffer into one ring; the callback takes it, scales and writes its samples,
 * lowers the counter and sends the finished buffer back through a second ring. has_queued_sound
 * empties that second ring, so it has to be called regularly: while the ring stays full, the
 * callback starts no further sound. Gain, the stop request and the counter are atomics shared by
 * both sides.
 */
#include "kivo-audio/sound_player.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "kivo-audio/resample.h"
#include "sample_convert.h"

namespace kivo::audio {
namespace {

using base::audio::AudioDevice;
using base::audio::DeviceResult;
using base::audio::OutputBuffer;
using base::audio::OutputCallbackInfo;

constexpr std::size_t kPlayerRingRecords = 4;
// A conversion resamples a plane this many frames at a time, so that besides its result it holds
// only a piece of the plane on each side of the resampler.
constexpr std::size_t kConversionPieceFrames = 65'536;

// The device thread's side: the buffer playing, the rings, and a buffer parked while the retire
// ring is full.
template <class T>
struct PlayerCallback {
  dsp::SpscConsumer<SoundPlayer::Buffer> incoming;
  dsp::SpscProducer<SoundPlayer::Buffer> retired;
  std::shared_ptr<SoundPlayer::Shared> shared;
  SoundPlayer::Buffer current{};
  std::size_t position = 0;
  SoundPlayer::Buffer parked{};

  // Hands a finished buffer back to the control side, so that its last reference is not dropped
  // here on the device thread. parked must be empty on entry, because a refused push overwrites
  // it.
  void retire(SoundPlayer::Buffer buffer) noexcept {
    if (!buffer) return;
    if (auto full = retired.push(std::move(buffer)); !full) parked = std::move(full.error());
  }
  // Returns true once parked is free. The callback asks this before it takes another buffer, since
  // only one can be parked at a time.
  bool unpark() noexcept {
    if (!parked) return true;
    if (auto full = retired.push(std::move(parked)); !full) {
      parked = std::move(full.error());
      return false;
    }
    return true;
  }

  base::audio::CallbackStatus operator()(OutputBuffer& buffer, const OutputCallbackInfo&) noexcept {
    T* out = buffer.as<T>();
    if (out == nullptr) return {kWrongSampleType};
    const std::size_t samples = buffer.size();
    std::size_t written = 0;
    if (shared->stop_requested.load(std::memory_order_acquire)) {
      // If the retire ring is still full, current stays where it is and the next callback tries
      // again; the loop below likewise stops as soon as one buffer is parked.
      if (unpark()) retire(std::move(current));
      while (!parked) {
        auto next = incoming.pop();
        if (!next) break;
        retire(std::move(*next));
      }
      shared->queued_samples.store(0, std::memory_order_release);
    } else {
      const float gain = shared->gain_linear.load(std::memory_order_relaxed);
      std::uint64_t played = 0;
      while (written < samples) {
        if (!current) {
          if (!unpark()) break;
          auto next = incoming.pop();
          if (!next) break;
          current = std::move(*next);
          position = 0;
        }
        const std::vector<float>& sound = *current;
        // A block may span sounds: with 480 samples to fill and 300 left in this one, it gives
        // 300, and the next pass takes up to 180 from its successor without a gap.
        const std::size_t n = std::min(samples - written, sound.size() - position);
        for (std::size_t i = 0; i < n; ++i) out[written + i] = f32_to_sample<T>(clean_sample(sound[position + i] * gain));
        written += n;
        position += n;
        played += n;
        if (position == sound.size()) retire(std::move(current));
      }
      if (played > 0) {
        std::uint64_t queued = shared->queued_samples.load(std::memory_order_acquire);
        // Stops at zero because the unsigned count would wrap to a huge value: 960 queued and 480
        // played leave 480, while 300 and 480 leave 0. A failed exchange reloads queued, so a
        // concurrent append is not lost.
        while (!shared->queued_samples.compare_exchange_weak(queued, queued > played ? queued - played : 0,
                                                             std::memory_order_acq_rel)) {
        }
      }
    }
    // Silence goes through the sample conversion too, as it is not the number 0 in an unsigned
    // format.
    for (std::size_t i = written; i < samples; ++i) out[i] = f32_to_sample<T>(0.0f);
    return {};
  }
};

}  // namespace

std::expected<std::vector<float>, std::string> convert_sound_for_device(const PlayableSound& sound, std::uint32_t rate,
                                                                        std::uint16_t channels) {
  return convert_sound_for_device(sound.samples, sound.sample_rate, sound.channels, rate, channels);
}

// Rounds the output length as the conversion does. 48,000 mono frames bound for stereo at the same
// rate give (96,000 + 262,144) * 4 = 1,432,576 bytes.
std::uint64_t sound_conversion_peak_bytes(std::uint64_t frames, std::uint32_t sample_rate, std::uint16_t sound_channels,
                                          std::uint32_t rate, std::uint16_t channels) {
  if (sample_rate == 0 || sound_channels == 0 || rate == 0 || channels == 0) return 0;
  const auto out_frames = static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * rate / sample_rate));
  // The result, and one piece of a plane before and after the resampler.
  return (out_frames * channels + 4 * kConversionPieceFrames) * sizeof(float);
}

std::expected<std::vector<float>, std::string> convert_sound_for_device(std::span<const float> samples,
                                                                        std::uint32_t sample_rate,
                                                                        std::uint16_t sound_channels, std::uint32_t rate,
                                                                        std::uint16_t channels) {
  if (sample_rate == 0 || sound_channels == 0 || rate == 0 || channels == 0) {
    return std::unexpected(std::string("the sound or the device has no sample rate or no channels"));
  }
  // Integer division drops an incomplete last frame: 7 stereo samples count as 3 frames.
  const std::size_t frames = samples.size() / sound_channels;
  // The planes the device hears, before resampling: the sound's own channels when the counts
  // match, else one plane (the mono sound, or the average of its channels) for every channel.
  const bool same_layout = sound_channels == channels;
  const std::size_t planes = same_layout ? channels : 1;
  const bool resampled = sample_rate != rate;
  // 1,000 frames at 44,100 Hz become 1,088 at 48,000 Hz (1,088.4 rounded). This length is final:
  // surplus resampler output is cut, and a shortfall is filled from the tail.
  const std::size_t out_frames =
      resampled ? static_cast<std::size_t>(std::llround(static_cast<double>(frames) * rate / sample_rate)) : frames;
  std::vector<float> out(out_frames * channels);
  std::vector<float> piece;
  std::vector<float> converted;
  for (std::size_t c = 0; c < planes; ++c) {
    BlockResampler slot;
    std::size_t written = 0;        // output frames of this plane placed in `out`
    std::size_t delay_left = 0;     // leading output frames that are the filter's delay
    bool delay_known = false;
    // Writes a plane's next frames into the interleaved result, first dropping the filter's delay,
    // which may span calls: with a delay of 100 and a first piece of 64, all 64 are dropped, then
    // 36 of the next.
    const auto place = [&](std::span<const float> plane) {
      std::size_t from = 0;
      if (resampled) {
        if (!delay_known && slot.has_resampler()) {
          delay_left = slot.delay_frames();
          delay_known = true;
        }
        from = std::min(delay_left, plane.size());
        delay_left -= from;
      }
      for (std::size_t f = from; f < plane.size() && written < out_frames; ++f, ++written) {
        if (same_layout) {
          out[written * channels + c] = plane[f];
        } else {
          for (std::size_t k = 0; k < channels; ++k) out[written * channels + k] = plane[f];
        }
      }
    };
    for (std::size_t begin = 0; begin < frames; begin += kConversionPieceFrames) {
      const std::size_t count = std::min(kConversionPieceFrames, frames - begin);
      piece.resize(count);
      for (std::size_t f = 0; f < count; ++f) {
        const float* frame = samples.data() + (begin + f) * sound_channels;
        if (same_layout) {
          piece[f] = frame[c];
        } else {
          float sum = 0.0f;
          for (std::size_t k = 0; k < sound_channels; ++k) sum += frame[k];
          piece[f] = sum / static_cast<float>(sound_channels);
        }
      }
      if (!resampled) {
        place(piece);
        continue;
      }
      if (auto done = resample_block(slot, piece, sample_rate, rate, converted); !done) {
        return std::unexpected(done.error().text());
      }
      place(converted);
    }
    // The tail still inside the resampler (pending input and the filter's delay) comes out behind
    // silence.
    if (resampled && frames > 0) {
      const std::vector<float> silence(slot.chunk_frames(), 0.0f);
      while (written < out_frames) {
        if (auto done = resample_block(slot, silence, sample_rate, rate, converted); !done) {
          return std::unexpected(done.error().text());
        }
        place(converted);
      }
    }
  }
  return out;
}

DeviceResult<std::unique_ptr<SoundPlayer>> SoundPlayer::open(const AudioDevice& device) {
  auto config = device.default_output_config();
  if (!config) return std::unexpected(config.error());
  std::unique_ptr<SoundPlayer> player(new SoundPlayer());
  player->config_ = *config;
  auto incoming = dsp::SpscRing<Buffer>::create(kPlayerRingRecords);
  auto retired = dsp::SpscRing<Buffer>::create(kPlayerRingRecords);
  auto callback = with_format(config->sample_format, [&]<SampleFormat F>() -> base::audio::OutputDataCallback {
    using T = typename base::audio::SampleType<F>::type;
    return PlayerCallback<T>{std::move(incoming.consumer), std::move(retired.producer), player->shared_};
  });
  // Every play's stream is short and a soundboard runs dozens at once: they share the server
  // connection and its loop thread instead of holding one each.
  base::audio::StreamConfig stream_config = config->stream_config();
  stream_config.share_connection = true;
  auto stream = device.build_output_stream(stream_config, config->sample_format, std::move(callback),
                                           [](const base::audio::DeviceError&) {});
  if (!stream) return std::unexpected(stream.error());
  if (auto played = stream->play(); !played) return std::unexpected(played.error());
  player->incoming_.emplace(std::move(incoming.producer));
  player->retired_.emplace(std::move(retired.consumer));
  player->stream_.emplace(std::move(*stream));
  return player;
}

// The stream goes first, before the ring ends and the other members are destroyed.
SoundPlayer::~SoundPlayer() { stream_.reset(); }

// A later callback picks the value up; it reads the gain once and applies it to its whole block.
void SoundPlayer::set_gain(float gain_linear) noexcept { shared_->gain_linear.store(gain_linear, std::memory_order_relaxed); }

std::expected<void, std::string> SoundPlayer::append(const PlayableSound& sound) {
  auto converted = convert_sound_for_device(sound, config_.sample_rate, config_.channels);
  if (!converted) return std::unexpected(std::move(converted.error()));
  const std::uint64_t samples = converted->size();
  // Counted before the push, since the callback may play the buffer at once. Counting 960 samples
  // after they were played would leave 960 queued for good, as the callback's subtraction would
  // already have stopped at 0.
  shared_->queued_samples.fetch_add(samples, std::memory_order_acq_rel);
  if (auto full = incoming_->push(std::make_shared<const std::vector<float>>(std::move(*converted))); !full) {
    shared_->queued_samples.fetch_sub(samples, std::memory_order_acq_rel);
    return std::unexpected(std::string("the player's queue is full"));
  }
  return {};
}

// Queues a buffer without converting it. Only the whole-frame rule can be checked here, so 7
// samples for a stereo stream are refused; the caller must already have brought the sound to the
// stream's rate, for example with convert_sound_for_device.
std::expected<void, std::string> SoundPlayer::append_shared(std::shared_ptr<const std::vector<float>> sound) {
  if (!sound || config_.channels == 0 || sound->size() % config_.channels != 0) {
    return std::unexpected(std::string("the sound is not in the stream's format"));
  }
  const std::uint64_t samples = sound->size();
  shared_->queued_samples.fetch_add(samples, std::memory_order_acq_rel);
  if (auto full = incoming_->push(std::move(sound)); !full) {
    shared_->queued_samples.fetch_sub(samples, std::memory_order_acq_rel);
    return std::unexpected(std::string("the player's queue is full"));
  }
  return {};
}

// Drops the player's references to finished buffers on the caller's thread, which also makes room
// for the callback to retire more.
bool SoundPlayer::has_queued_sound() {
  while (retired_->pop()) {
  }
  return shared_->queued_samples.load(std::memory_order_acquire) > 0;
}

// Nothing here clears the flag, so a stopped player stays stopped: the callback discards sounds
// appended later unheard.
void SoundPlayer::stop() noexcept { shared_->stop_requested.store(true, std::memory_order_release); }

}  // namespace kivo::audio
