/*
 * Plays the part of an audio host in memory: nothing runs by itself, and a stream's callback runs
 * on whichever thread calls render_raw() or capture_raw(). One State, guarded by one mutex, holds
 * the device records. Devices and streams reach it through weak pointers, while State owns the
 * device backends and only watches the stream cores, which live as long as their stream handles.
 * Data and error callbacks are called after the mutex is released, so they can call back into the
 * host. Errors planted beforehand surface in the later config, build, play or enumeration call.
 */
#include "platform/virtual_audio_host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <utility>

namespace kivo::platform::audio {

// Not file-local: VirtualAudioHost::State, a member of a class every user of the header sees, holds
// the streams' cores.
struct VirtualStreamCore {
  Direction direction = Direction::kRender;
  StreamConfig config;
  SampleFormat format = SampleFormat::kF32;
  InputDataCallback input;
  OutputDataCallback output;
  StreamErrorCallback error;
  // Nothing sets this back to false: a stream stops counting as playing when it ends or when its
  // core is destroyed.
  std::atomic<bool> playing{false};
  // Atomic because unplug() and end_with() set it without the host mutex, while playing_stream()
  // reads it under that mutex.
  std::atomic<bool> ended{false};

  void report(const DeviceError& e) {
    if (error) error(e);
  }
  void end_with(std::string_view fault) {
    // Marked before the report, so an error callback that asks the host for a playing stream no
    // longer finds this one.
    ended.store(true);
    report(DeviceError{DeviceErrorKind::kBackendSpecific, std::string(fault)});
  }
};

struct VirtualAudioHost::State {
  struct DeviceRecord {
    VirtualDeviceSpec setup;
    std::shared_ptr<DeviceBackend> backend;
    // The three next_ errors are used up by the first call that reaches them. Planting another
    // before then replaces the one that waits.
    std::optional<DeviceError> next_config;
    std::optional<DeviceError> next_build;
    std::optional<DeviceError> next_play;
    bool unplugged = false;
    // Counts successful builds and never goes down, whereas the entries in streams may have
    // expired.
    std::size_t built = 0;
    // Kept in build order and never pruned, so readers must skip entries whose lock() yields null.
    // Weak, so that dropping the stream handle really destroys the stream.
    std::vector<std::weak_ptr<VirtualStreamCore>> streams;
    std::vector<std::byte> render_buffer;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable started;  // notified whenever a stream starts to play
  // A DeviceId is an index into this vector. Records are flagged as unplugged but never erased, so
  // ids stay valid; at() throws std::out_of_range for an unknown one.
  std::vector<DeviceRecord> devices;
  std::optional<DeviceId> default_input;
  std::optional<DeviceId> default_output;
  std::optional<DeviceError> enumeration_error;
  std::optional<std::vector<EndpointProperties>> endpoints;

  // Empties the slot as it reads it, which is what makes a planted error strike once. Call it with
  // the mutex held.
  static std::optional<DeviceError> take(std::optional<DeviceError>& slot) {
    return std::exchange(slot, std::nullopt);
  }

  // The most recently built live stream of the device that plays and has not ended.
  std::shared_ptr<VirtualStreamCore> playing_stream(DeviceId id) const {
    const auto& streams = devices.at(id).streams;
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if (auto core = it->lock(); core && core->playing.load() && !core->ended.load()) return core;
    }
    return nullptr;
  }

  // Also returns streams that never played or have ended, as long as something still owns them.
  // The shared pointers keep the cores alive after the mutex is released.
  std::vector<std::shared_ptr<VirtualStreamCore>> live_streams(DeviceId id) const {
    std::vector<std::shared_ptr<VirtualStreamCore>> live;
    for (const auto& weak : devices.at(id).streams) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
    return live;
  }
};

namespace {

using State = VirtualAudioHost::State;

class VirtualStream final : public StreamBackend {
 public:
  VirtualStream(std::weak_ptr<State> host, std::size_t device, std::shared_ptr<VirtualStreamCore> core)
      : host_(std::move(host)), device_(device), core_(std::move(core)) {}

  DeviceResult<void> play() override {
    const auto host = host_.lock();
    // With the host destroyed there is no record to check and no waiter to wake, so playing simply
    // succeeds.
    if (!host) {
      core_->playing.store(true);
      return {};
    }
    {
      std::lock_guard lock(host->mutex);
      auto& record = host->devices.at(device_);
      // Checked before the planted error is taken, so a play on an unplugged device leaves that
      // error in place.
      if (record.unplugged) return std::unexpected(DeviceError{DeviceErrorKind::kStreamDeviceNotAvailable, {}});
      if (auto error = State::take(record.next_play)) return std::unexpected(*error);
      // Set under the lock, so that a waiter that found no playing stream is asleep by now.
      core_->playing.store(true);
    }
    host->started.notify_all();
    return {};
  }

 private:
  std::weak_ptr<State> host_;
  std::size_t device_;
  std::shared_ptr<VirtualStreamCore> core_;
};

class VirtualDevice final : public DeviceBackend {
 public:
  VirtualDevice(std::weak_ptr<State> host, std::size_t id) : host_(std::move(host)), id_(id) {}

  DeviceResult<std::string> name() const override {
    auto setup = this->setup();
    // setup() hides a lost host behind a default spec, hence the separate lock() test. Unplugging
    // does not matter here: the name stays readable.
    if (!setup.name_readable || !host_.lock()) return std::unexpected(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    return setup.name;
  }
  std::string id() const override { return "virtual:" + std::to_string(id_); }
  Direction direction() const override { return setup().direction; }
  bool has_supported_config() const override { return setup().has_config; }

  DeviceResult<SupportedStreamConfig> default_config() const override {
    auto host = host_.lock();
    if (!host) return std::unexpected(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    std::lock_guard lock(host->mutex);
    auto& record = host->devices.at(id_);
    if (record.unplugged) return std::unexpected(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    // Comes before the has_config test, so a planted error wins even on a device without a config.
    if (auto error = State::take(record.next_config)) return std::unexpected(*error);
    if (!record.setup.has_config) return std::unexpected(DeviceError{DeviceErrorKind::kStreamTypeNotSupported, {}});
    return SupportedStreamConfig{record.setup.sample_rate, record.setup.channels, record.setup.format};
  }

  DeviceResult<AudioStream> build_input_stream(const StreamConfig& config, SampleFormat format,
                                               InputDataCallback data, StreamErrorCallback error) override {
    auto core = std::make_shared<VirtualStreamCore>();
    core->direction = Direction::kCapture;
    core->input = std::move(data);
    return build(config, format, std::move(core), std::move(error));
  }

  DeviceResult<AudioStream> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                OutputDataCallback data, StreamErrorCallback error) override {
    auto core = std::make_shared<VirtualStreamCore>();
    core->direction = Direction::kRender;
    core->output = std::move(data);
    return build(config, format, std::move(core), std::move(error));
  }

 private:
  // Returns a copy, so no reference into the record outlives the lock. It locks the non-recursive
  // mutex itself and must not be called with it held, which is why default_config() and build()
  // read the record directly.
  VirtualDeviceSpec setup() const {
    auto host = host_.lock();
    if (!host) {
      VirtualDeviceSpec gone;
      // Makes has_supported_config() answer false once the host is gone.
      gone.has_config = false;
      return gone;
    }
    std::lock_guard lock(host->mutex);
    return host->devices.at(id_).setup;
  }

  DeviceResult<AudioStream> build(const StreamConfig& config, SampleFormat format,
                                  std::shared_ptr<VirtualStreamCore> core, StreamErrorCallback error) {
    auto host = host_.lock();
    if (!host) return std::unexpected(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    std::lock_guard lock(host->mutex);
    auto& record = host->devices.at(id_);
    if (record.unplugged) return std::unexpected(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    if (auto injected = State::take(record.next_build)) return std::unexpected(*injected);
    // Zero values are told apart from a mere mismatch: on a 48000 Hz stereo device, 0 channels
    // gives kInvalidArgument, while 44100 Hz gives kStreamConfigNotSupported.
    if (config.channels == 0 || config.sample_rate == 0) {
      return std::unexpected(DeviceError{DeviceErrorKind::kInvalidArgument, {}});
    }
    if (config.sample_rate != record.setup.sample_rate || config.channels != record.setup.channels ||
        format != record.setup.format) {
      return std::unexpected(DeviceError{DeviceErrorKind::kStreamConfigNotSupported, {}});
    }
    core->config = config;
    core->format = format;
    core->error = std::move(error);
    record.built += 1;
    // Must precede the move on the next line, which leaves core null. The record keeps a weak
    // reference and the returned stream the owning one.
    record.streams.push_back(core);
    return AudioStream(std::make_unique<VirtualStream>(host_, id_, std::move(core)));
  }

  std::weak_ptr<State> host_;
  std::size_t id_;
};

}  // namespace

VirtualAudioHost::VirtualAudioHost() : state_(std::make_shared<State>()) {}
VirtualAudioHost::~VirtualAudioHost() = default;

VirtualAudioHost::DeviceId VirtualAudioHost::add_device(VirtualDeviceSpec setup) {
  std::lock_guard lock(state_->mutex);
  DeviceId id = state_->devices.size();
  State::DeviceRecord record;
  record.setup = std::move(setup);
  // The backend gets State as a weak pointer; a shared one would form a cycle, since State owns
  // the backend.
  record.backend = std::make_shared<VirtualDevice>(state_, id);
  state_->devices.push_back(std::move(record));
  return id;
}

void VirtualAudioHost::set_default_input(std::optional<DeviceId> device) {
  // The id is not checked here. An unknown one throws only when the default device is asked for.
  std::lock_guard lock(state_->mutex);
  state_->default_input = device;
}

void VirtualAudioHost::set_default_output(std::optional<DeviceId> device) {
  std::lock_guard lock(state_->mutex);
  state_->default_output = device;
}

// Unlike the fail_next_ errors this one stays, failing devices() and endpoints() until it is
// called with nullopt. The default device getters ignore it.
void VirtualAudioHost::fail_enumeration(std::optional<DeviceError> error) {
  std::lock_guard lock(state_->mutex);
  state_->enumeration_error = std::move(error);
}

void VirtualAudioHost::fail_next_config(DeviceId device, DeviceError error) {
  std::lock_guard lock(state_->mutex);
  state_->devices.at(device).next_config = std::move(error);
}

void VirtualAudioHost::fail_next_build(DeviceId device, DeviceError error) {
  std::lock_guard lock(state_->mutex);
  state_->devices.at(device).next_build = std::move(error);
}

void VirtualAudioHost::fail_next_play(DeviceId device, DeviceError error) {
  std::lock_guard lock(state_->mutex);
  state_->devices.at(device).next_play = std::move(error);
}

void VirtualAudioHost::unplug(DeviceId device) {
  std::vector<std::shared_ptr<VirtualStreamCore>> live;
  {
    std::lock_guard lock(state_->mutex);
    // Set in the same locked section that gathers the streams: a build either finished earlier and
    // is in the list, or sees the flag and fails.
    state_->devices.at(device).unplugged = true;
    live = state_->live_streams(device);
  }
  for (auto& core : live) {
    // The exchange lets a stream hear of its loss once. One that already ended, through a fault or
    // an earlier unplug, gets no report.
    if (!core->ended.exchange(true)) core->report(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
  }
}

void VirtualAudioHost::raise_stream_error(DeviceId device, DeviceError error) {
  std::shared_ptr<VirtualStreamCore> core;
  {
    std::lock_guard lock(state_->mutex);
    auto live = state_->live_streams(device);
    // The list is in build order, so the newest live stream gets the error, playing or not. It is
    // not marked as ended and can go on rendering.
    if (!live.empty()) core = live.back();
  }
  if (core) core->report(error);
}

std::size_t VirtualAudioHost::streams_built(DeviceId device) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.at(device).built;
}

std::size_t VirtualAudioHost::live_streams(DeviceId device) const {
  std::lock_guard lock(state_->mutex);
  return state_->live_streams(device).size();
}

bool VirtualAudioHost::has_playing_stream(DeviceId device) const {
  std::lock_guard lock(state_->mutex);
  return state_->playing_stream(device) != nullptr;
}

bool VirtualAudioHost::wait_for_playing_stream(DeviceId device, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate runs under the lock before any sleep, so a stream that already plays returns
  // true at once. On timeout the result is false.
  return state_->started.wait_for(lock, limit, [&] { return state_->playing_stream(device) != nullptr; });
}

std::span<const std::byte> VirtualAudioHost::render_bytes(DeviceId device, std::size_t frames,
                                                          StreamInstant playback, std::size_t min_frames) {
  std::shared_ptr<VirtualStreamCore> core;
  {
    std::lock_guard lock(state_->mutex);
    core = state_->playing_stream(device);
  }
  if (!core || core->direction != Direction::kRender) return {};
  // Frames become interleaved samples: 480 frames in stereo are 960 samples. kWholeBuffer is a
  // marker, not a count, so it is passed on unscaled.
  return render_raw(device, frames * core->config.channels, core->format, playback,
                    min_frames == kWholeBuffer ? kWholeBuffer : min_frames * core->config.channels);
}

std::span<const std::byte> VirtualAudioHost::render_raw(DeviceId device, std::size_t samples, SampleFormat format,
                                                        StreamInstant playback, std::size_t min_samples) {
  std::shared_ptr<VirtualStreamCore> core;
  std::byte* data = nullptr;
  std::size_t bytes = samples * sample_format_bytes(format);
  OutputCallbackInfo info{playback, min_samples};
  {
    std::lock_guard lock(state_->mutex);
    core = state_->playing_stream(device);
    if (!core || core->direction != Direction::kRender) return {};
    if (state_->devices.at(device).setup.fixed_cycles) {
      // 960 samples in stereo give a cycle of 480 frames. Without fixed_cycles the field keeps its
      // default.
      info.cycle_frames = samples / std::max<std::size_t>(core->config.channels, 1);
    }
    auto& buffer = state_->devices.at(device).render_buffer;
    // The buffer only grows, and growing may move it. A returned span therefore holds until the
    // next render of the same device, which overwrites the bytes in any case.
    if (buffer.size() < bytes) buffer.resize(bytes);
    // Samples the callback leaves unwritten show up as 0xA5 bytes instead of silence or leftovers
    // of the previous render.
    std::fill_n(buffer.begin(), bytes, std::byte{0xA5});
    data = buffer.data();
  }
  OutputBuffer view(data, samples, format);
  // The callback writes to the device's buffer without the mutex, so renders of one device must
  // not overlap.
  CallbackStatus status = core->output(view, info);
  if (!status.fault.empty()) core->end_with(status.fault);
  // With 960 samples of 4 bytes, a report of 100 filled trims the span from 3840 to 400 bytes; a
  // report of 2000 is capped at 3840. Without a report the whole buffer is returned.
  if (status.filled_samples) bytes = std::min(bytes, *status.filled_samples * sample_format_bytes(format));
  return {data, bytes};
}

bool VirtualAudioHost::capture_raw(DeviceId device, std::span<const std::byte> samples, SampleFormat format,
                                   StreamInstant capture) {
  std::shared_ptr<VirtualStreamCore> core;
  {
    std::lock_guard lock(state_->mutex);
    core = state_->playing_stream(device);
  }
  if (!core || core->direction != Direction::kCapture) return false;
  // The division drops a trailing partial sample: 10 bytes of a 4-byte format give 2 samples.
  InputBuffer view(samples.data(), samples.size() / sample_format_bytes(format), format);
  CallbackStatus status = core->input(view, InputCallbackInfo{capture});
  if (!status.fault.empty()) core->end_with(status.fault);
  // True means the callback ran, even if it reported a fault and so ended the stream.
  return true;
}

DeviceResult<std::vector<AudioDevice>> VirtualAudioHost::devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->enumeration_error) return std::unexpected(*state_->enumeration_error);
  std::vector<AudioDevice> out;
  for (const auto& record : state_->devices) {
    // Repeated calls hand out the same backend for a device, not a new one each time.
    if (!record.unplugged) out.emplace_back(record.backend);
  }
  return out;
}

std::optional<AudioDevice> VirtualAudioHost::default_input_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_input || state_->devices.at(*state_->default_input).unplugged) return std::nullopt;
  return AudioDevice(state_->devices.at(*state_->default_input).backend);
}

std::optional<AudioDevice> VirtualAudioHost::default_output_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_output || state_->devices.at(*state_->default_output).unplugged) return std::nullopt;
  return AudioDevice(state_->devices.at(*state_->default_output).backend);
}

void VirtualAudioHost::set_endpoints(std::optional<std::vector<EndpointProperties>> endpoints) {
  std::lock_guard lock(state_->mutex);
  state_->endpoints = std::move(endpoints);
}

DeviceResult<std::vector<EndpointProperties>> VirtualAudioHost::endpoints() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->enumeration_error) return std::unexpected(*state_->enumeration_error);
    // An empty list counts as an answer; only nullopt falls through to the base class.
    if (state_->endpoints) return *state_->endpoints;
  }
  // Runs after the lock's scope has closed, because a base version that calls devices() would
  // otherwise lock the same mutex twice.
  return AudioHost::endpoints();
}

}  // namespace kivo::platform::audio
