/*
 * Plays prepared signals into an audio device and records from one, keeping for each device buffer
 * the clock instant of its first frame. Each start function opens a stream in the device's default
 * configuration and gives its callback a raw pointer to heap storage that the returned object
 * owns. Callback and reader share that storage without locks: one side fills a slot or a range,
 * then raises an atomic count with release order, and the other loads the count with acquire order
 * and reads only below it. Player and recorder pass data from callback to reader, while the live
 * microphone passes words the other way.
 */
#include "support/signal_io.h"
#include "platform/device_interface.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <utility>

namespace kivo::audio::testing {

namespace pa = platform::audio;

namespace {

constexpr Nanoseconds kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kNotF32 = "the device buffer is not f32";

}  // namespace

Nanoseconds to_nanoseconds(const pa::StreamInstant& instant) noexcept {
  return instant.secs * kNanosPerSecond + instant.nanos;
}

// All marks are allocated here, so that note() can run in a device callback without growing the
// vector.
InstantLog::InstantLog() : marks_(kMarks) {}

// Meant for a single writer: the count is read relaxed because no other thread changes it. Once
// the log is full, further buffers are dropped and the earlier marks stay.
void InstantLog::note(std::uint64_t frame, Nanoseconds instant) noexcept {
  const std::size_t at = count_.load(std::memory_order_relaxed);
  if (at >= marks_.size()) return;
  marks_[at] = {frame, instant};
  count_.store(at + 1, std::memory_order_release);
}

// Finds the last mark at or before the frame and extends it at the nominal rate. With marks at
// frames 0 and 480 and a rate of 48000, frame 720 lies 240 frames past the second mark, so
// 5,000,000 ns are added to its instant. A frame past the last mark is extrapolated the same way,
// even if it has not been played or recorded yet.
std::optional<Nanoseconds> InstantLog::instant_of(std::uint64_t frame, std::uint32_t rate) const {
  const std::size_t count = count_.load(std::memory_order_acquire);
  const auto end = marks_.begin() + static_cast<std::ptrdiff_t>(count);
  // The binary search needs marks in ascending frame order, which holds because the callbacks'
  // frame positions never go back.
  auto after = std::upper_bound(marks_.begin(), end, frame, [](std::uint64_t f, const Mark& m) { return f < m.frame; });
  // Nothing is known before the first mark, which also covers an empty log; a zero rate would
  // divide by zero below.
  if (after == marks_.begin() || rate == 0) return std::nullopt;
  const Mark& mark = *(after - 1);
  return mark.instant + static_cast<Nanoseconds>((frame - mark.frame) * kNanosPerSecond / rate);
}

std::expected<SignalPlayer, std::string> SignalPlayer::start(const pa::AudioDevice& device, std::vector<float> signal,
                                                             PlayerQueue queue) {
  auto config = device.default_output_config();
  if (!config) return std::unexpected(config.error().text());
  SignalPlayer player;
  player.rate_ = config->sample_rate;
  player.shared_ = std::make_unique<Shared>();
  player.shared_->signal = std::move(signal);
  // At least one channel, since the callback divides by this count.
  const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
  // The callback keeps this pointer while the player object is moved to the caller; the storage is
  // on the heap, so its address does not change with the move.
  Shared* shared = player.shared_.get();
  auto stream = device.build_output_stream(
      {config->sample_rate, channels, queue == PlayerQueue::kDeep}, pa::SampleFormat::kF32,
      [shared, channels](pa::OutputBuffer& buffer, const pa::OutputCallbackInfo& info) -> pa::CallbackStatus {
        float* out = buffer.as<float>();
        if (out == nullptr) return {kNotF32};
        const std::size_t frames = buffer.size() / channels;
        std::uint64_t position = shared->position.load(std::memory_order_relaxed);
        // Noted before the position advances, so the mark pairs the buffer's first frame with the
        // buffer's playback instant.
        shared->instants.note(position, to_nanoseconds(info.playback));
        for (std::size_t f = 0; f < frames; ++f) {
          const float x = position + f < shared->signal.size() ? shared->signal[position + f] : 0.0f;
          for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = x;
        }
        // Samples left over when the buffer is not a whole number of frames are silenced too.
        for (std::size_t i = frames * channels; i < buffer.size(); ++i) out[i] = 0.0f;
        // The position keeps counting through the silence after the signal. A signal of 1000
        // frames in buffers of 480 gives 480, 960, then 1440, and finished() turns true at the
        // third.
        shared->position.store(position + frames, std::memory_order_release);
        return {};
      },
      [](const pa::DeviceError&) {});
  if (!stream) return std::unexpected(stream.error().text());
  if (auto played = stream->play(); !played) return std::unexpected(played.error().text());
  player.stream_.emplace(std::move(*stream));
  return player;
}

bool SignalPlayer::finished() const noexcept {
  return shared_->position.load(std::memory_order_acquire) >= shared_->signal.size();
}

std::optional<Nanoseconds> SignalPlayer::instant_of(std::uint64_t frame) const {
  return shared_->instants.instant_of(frame, rate_);
}

std::expected<SignalRecorder, std::string> SignalRecorder::start(const pa::AudioDevice& device,
                                                                 std::size_t capacity_frames,
                                                                 std::optional<std::uint16_t> channel) {
  auto config = device.default_input_config();
  if (!config) return std::unexpected(config.error().text());
  SignalRecorder recorder;
  recorder.rate_ = config->sample_rate;
  recorder.shared_ = std::make_unique<Shared>();
  // Sized once and never resized, so readers can copy the finished part while the callback writes
  // behind it.
  recorder.shared_->samples.resize(capacity_frames);
  const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
  // Channels count from 0. An index past the last one would make the callback read a neighbouring
  // frame or run off the buffer.
  if (channel && *channel >= channels) {
    return std::unexpected("the device has no channel " + std::to_string(*channel));
  }
  Shared* shared = recorder.shared_.get();
  auto stream = device.build_input_stream(
      {config->sample_rate, channels}, pa::SampleFormat::kF32,
      [shared, channels, channel](const pa::InputBuffer& buffer, const pa::InputCallbackInfo& info) -> pa::CallbackStatus {
        const float* in = buffer.as<float>();
        if (in == nullptr) return {kNotF32};
        const std::size_t frames = buffer.size() / channels;
        const std::uint64_t at = shared->frames.load(std::memory_order_relaxed);
        shared->instants.note(at, to_nanoseconds(info.capture));
        // The inner minimum keeps this unsigned subtraction from wrapping. With a capacity of 1000
        // and 960 frames held, a buffer of 480 finds room for 40; later buffers keep none and the
        // count stays at 1000.
        const std::size_t room = shared->samples.size() - std::min<std::size_t>(at, shared->samples.size());
        const std::size_t kept = std::min<std::size_t>(frames, room);
        for (std::size_t f = 0; f < kept; ++f) {
          if (channel) {
            shared->samples[at + f] = in[f * channels + *channel];
            continue;
          }
          float sum = 0.0f;
          for (std::uint16_t c = 0; c < channels; ++c) sum += in[f * channels + c];
          shared->samples[at + f] = sum / static_cast<float>(channels);
        }
        // Published after the samples are written, so a reader that sees the new count also sees
        // them.
        shared->frames.store(at + kept, std::memory_order_release);
        return {};
      },
      [](const pa::DeviceError&) {});
  if (!stream) return std::unexpected(stream.error().text());
  if (auto played = stream->play(); !played) return std::unexpected(played.error().text());
  recorder.stream_.emplace(std::move(*stream));
  return recorder;
}

std::vector<float> SignalRecorder::samples() const {
  const std::uint64_t frames = shared_->frames.load(std::memory_order_acquire);
  return {shared_->samples.begin(), shared_->samples.begin() + static_cast<std::ptrdiff_t>(frames)};
}

std::vector<float> SignalRecorder::samples_from(std::size_t from) const {
  const std::uint64_t frames = shared_->frames.load(std::memory_order_acquire);
  // Without this check a start beyond the recorded frames would form a reversed range.
  if (from >= frames) return {};
  return {shared_->samples.begin() + static_cast<std::ptrdiff_t>(from),
          shared_->samples.begin() + static_cast<std::ptrdiff_t>(frames)};
}

std::size_t SignalRecorder::recorded_frames() const noexcept { return shared_->frames.load(std::memory_order_acquire); }

std::optional<Nanoseconds> SignalRecorder::instant_of(std::uint64_t frame) const {
  return shared_->instants.instant_of(frame, rate_);
}

void SignalRecorder::stop() { stream_.reset(); }

std::expected<LiveMicrophone, std::string> LiveMicrophone::start(const pa::AudioDevice& device,
                                                                 std::chrono::milliseconds limit) {
  auto config = device.default_output_config();
  if (!config) return std::unexpected(config.error().text());
  LiveMicrophone microphone;
  microphone.shared_ = std::make_unique<Shared>();
  const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
  const std::uint32_t rate = config->sample_rate;
  Shared* shared = microphone.shared_.get();
  auto stream = device.build_output_stream(
      {rate, channels, false}, pa::SampleFormat::kF32,
      [shared, channels, rate](pa::OutputBuffer& buffer, const pa::OutputCallbackInfo& info) -> pa::CallbackStatus {
        float* out = buffer.as<float>();
        if (out == nullptr) return {kNotF32};
        const std::size_t frames = buffer.size() / channels;
        // Words are added onto the buffer below, so it has to start from zero; overlapping words
        // sum with no limiting.
        std::fill(out, out + buffer.size(), 0.0f);
        shared->requests.fetch_add(1, std::memory_order_relaxed);
        const Nanoseconds first = to_nanoseconds(info.playback);
        const std::size_t said = shared->count.load(std::memory_order_acquire);
        for (std::size_t w = 0; w < said; ++w) {
          const Word& word = shared->words[w];
          // The word's sample at the buffer's first frame; negative before the word begins.
          const auto offset = static_cast<std::int64_t>(
              std::llround(static_cast<double>(first - word.at) * rate / static_cast<double>(kNanosPerSecond)));
          const auto size = static_cast<std::int64_t>(word.samples.size());
          // Skips words that ended before this buffer or begin after it. At 48000 Hz, a buffer
          // starting 5 ms before a word has offset -240, so with 480 frames the word's first
          // sample lands on frame 240. A word whose instant has already passed gets a positive
          // offset and loses its beginning.
          if (offset >= size || offset + static_cast<std::int64_t>(frames) <= 0) continue;
          for (std::size_t f = 0; f < frames; ++f) {
            const std::int64_t at = offset + static_cast<std::int64_t>(f);
            if (at < 0 || at >= size) continue;
            for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] += word.samples[static_cast<std::size_t>(at)];
          }
        }
        return {};
      },
      [](const pa::DeviceError&) {});
  if (!stream) return std::unexpected(stream.error().text());
  if (auto played = stream->play(); !played) return std::unexpected(played.error().text());
  microphone.stream_.emplace(std::move(*stream));
  // The first request fills the stream's queue before the device runs it; a later one comes once
  // the device wakes for it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Relaxed order is enough, as the counter publishes no other data. On timeout the local
  // microphone is destroyed, which ends its stream.
  while (shared->requests.load(std::memory_order_relaxed) < 3) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("the device did not run the microphone's stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return microphone;
}

// Expects one calling thread, because the count is loaded and stored in separate steps. Slots are
// not reused after a word has played, so the limit covers the object's whole life.
bool LiveMicrophone::say(std::vector<float> signal, Nanoseconds at) {
  const std::size_t said = shared_->count.load(std::memory_order_relaxed);
  if (said >= kWords) return false;
  // Filled before the count that lets the stream's callback read it.
  shared_->words[said] = {std::move(signal), at};
  shared_->count.store(said + 1, std::memory_order_release);
  return true;
}

}  // namespace kivo::audio::testing
