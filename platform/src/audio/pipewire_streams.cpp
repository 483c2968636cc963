#include "audio/pipewire_streams.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include "audio/capture_gap.h"
#include "platform/thread_priority.h"

namespace kivo::platform::audio::detail {

namespace {

// How long a build waits for the server to link the stream to its node and start it.
constexpr auto kLinkTimeout = std::chrono::seconds(3);
// The text a stream reports when the server goes, as the PulseAudio layer words it.
constexpr const char* kConnectionTerminated = "Connection terminated";
// The least `node.latency` a playback stream asks for. The sink's graph runs at the largest power
// of two of frames within the smallest latency of its streams, and the cable has no stream but
// ours: asked 5 ms, it ran 128-frame (2.7 ms) cycles. A loaded virtual machine stands still for 3
// to 6 ms at a time (every processor at once, the trace of bench/voice_dropouts_bench shows no
// event in that span), the sink's timer then runs the cycles it missed back to back before our
// data thread has woken, and the cable got a quantum of silence per such stall (holes of 128, 256
// or 384 frames: 3 to 11 gaps of its own in 60 s under load, dry). At 10 ms the cable runs
// 256-frame (5.3 ms) cycles, as the microphone's graph does with the server's own loopbacks in it,
// and rides out those stalls; a longer one still cuts a cycle (a 5.3 ms hole), as it cuts the
// microphone's graph, and the cable's graph has a driver of its own, so the voice may take such a
// gap from either. The voice came no later beside the loopback within the runs' spread
// (bench/mode_latency_bench, dry, 15.3 and 20.7 ms against 18.0 and 20.7 ms).
constexpr std::uint32_t kPlaybackNodeLatencyUs = 10'000;

DeviceError backend_error(std::string description) {
  return DeviceError{DeviceErrorKind::kBackendSpecific, std::move(description)};
}

std::unexpected<PipeWireStreamFailure> unreachable(std::string why) {
  return std::unexpected(PipeWireStreamFailure{backend_error(std::move(why)), true});
}

std::optional<spa_audio_format> format_to_spa(SampleFormat format) {
  switch (format) {
    case SampleFormat::kU8:
      return SPA_AUDIO_FORMAT_U8;
    case SampleFormat::kI16:
      return SPA_AUDIO_FORMAT_S16;
    case SampleFormat::kI32:
      return SPA_AUDIO_FORMAT_S32;
    case SampleFormat::kF32:
      return SPA_AUDIO_FORMAT_F32;
    default:
      return std::nullopt;
  }
}

StreamInstant instant_from_ns(std::int64_t ns) {
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  std::int64_t secs = ns / kNsPerSec;
  std::int64_t nanos = ns % kNsPerSec;
  if (nanos < 0) {
    nanos += kNsPerSec;
    secs -= 1;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

std::int64_t instant_ns(StreamInstant instant) { return instant.secs * 1'000'000'000 + instant.nanos; }

void initialise_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

class PipeWireStream final : public StreamBackend {
 public:
  explicit PipeWireStream(PipeWireStreamRequest request)
      : request_(std::move(request)),
        frame_bytes_(sample_format_bytes(request_.format) * request_.channels),
        silence_(request_.format) {}

  ~PipeWireStream() override { close(); }

  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Ends the stream and its threads; no callback runs after it.
  void close() {
    if (loop_ != nullptr) {
      pw_thread_loop_lock(loop_);
      if (stream_ != nullptr) {
        spa_hook_remove(&stream_listener_);
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
      }
      if (fault_event_ != nullptr) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), fault_event_);
        fault_event_ = nullptr;
      }
      if (registry_ != nullptr) {
        spa_hook_remove(&registry_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
      }
      if (core_ != nullptr) {
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
      }
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);
    }
    // Ends the data thread.
    if (context_ != nullptr) pw_context_destroy(context_);
    context_ = nullptr;
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }

  // The callbacks of a closed stream, handed back to a failure.
  void hand_back(PipeWireStreamFailure& failure) {
    failure.input = std::move(request_.input);
    failure.output = std::move(request_.output);
    failure.on_error = std::move(request_.error);
  }

  std::expected<void, PipeWireStreamFailure> connect() {
    const std::optional<spa_audio_format> format = format_to_spa(request_.format);
    if (!format || request_.channels == 0 || request_.channels > SPA_AUDIO_MAX_CHANNELS || request_.sample_rate == 0) {
      return std::unexpected(PipeWireStreamFailure{DeviceError{DeviceErrorKind::kStreamConfigNotSupported, {}}, false});
    }
    initialise_pipewire();
    loop_ = pw_thread_loop_new(request_.thread_name, nullptr);
    if (loop_ == nullptr) return unreachable("could not create the PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) return unreachable("could not create a PipeWire context");
    if (auto named = name_data_thread(); !named) return named;
    if (pw_thread_loop_start(loop_) < 0) return unreachable("could not start the PipeWire loop");

    pw_thread_loop_lock(loop_);
    auto connected = connect_locked(*format);
    pw_thread_loop_unlock(loop_);
    return connected;
  }

  DeviceResult<void> play() override {
    if (gone_.load(std::memory_order_acquire)) {
      return std::unexpected(DeviceError{DeviceErrorKind::kStreamDeviceNotAvailable, {}});
    }
    playing_.store(true, std::memory_order_release);
    return {};
  }

 private:
  // The data thread takes the stream's name and the raised scheduling of an audio thread; it is
  // asked on the thread itself, before the stream exists, so nothing of it runs in a cycle. A loop
  // whose thread has not entered it yet runs an invoke on the caller instead: the ask is repeated
  // until the data thread itself answers.
  std::expected<void, PipeWireStreamFailure> name_data_thread() {
    pw_data_loop* data = pw_context_get_data_loop(context_);
    spa_thread* thread = data != nullptr ? pw_data_loop_get_thread(data) : nullptr;
    if (thread == nullptr) return unreachable("the PipeWire context runs no data thread");
    data_thread_.store(reinterpret_cast<pthread_t>(thread), std::memory_order_release);
    const auto give_up = std::chrono::steady_clock::now() + kLinkTimeout;
    while (!data_thread_named_ && std::chrono::steady_clock::now() < give_up) {
      pw_data_loop_invoke(
          data,
          [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user) {
            auto* me = static_cast<PipeWireStream*>(user);
            if (pthread_equal(pthread_self(), me->data_thread_.load(std::memory_order_acquire)) == 0) return 0;
            (void)pthread_setname_np(pthread_self(), me->request_.thread_name);
            // Kept for the thread's life: the thread ends with the context.
            (void)enable_pro_audio_priority();
            me->data_thread_named_ = true;
            return 0;
          },
          0, nullptr, 0, true, this);
      if (!data_thread_named_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!data_thread_named_) return unreachable("the PipeWire data thread did not answer");
    return {};
  }

  // The loop's lock is held.
  std::expected<void, PipeWireStreamFailure> connect_locked(spa_audio_format format) {
    fault_event_ = pw_loop_add_event(pw_thread_loop_get_loop(loop_), &PipeWireStream::on_fault, this);
    if (fault_event_ == nullptr) return unreachable("could not create a PipeWire loop event");
    pw_properties* core_properties = pw_properties_new(PW_KEY_REMOTE_NAME, request_.remote.c_str(), nullptr);
    core_ = pw_context_connect(context_, core_properties, 0);
    if (core_ == nullptr) {
      return unreachable(std::string("could not connect to PipeWire at ") + request_.remote + ": " + std::strerror(errno));
    }
    static const pw_core_events core_events = [] {
      pw_core_events events{};
      events.version = PW_VERSION_CORE_EVENTS;
      events.error = &PipeWireStream::on_core_error;
      events.done = &PipeWireStream::on_core_done;
      return events;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);

    // The node is followed from the registry: it must be there before the stream asks for it (a
    // stream whose target is missing would be linked to the default), and its global leaving is
    // the device going, whatever the session manager then does with the stream.
    static const pw_registry_events registry_events = [] {
      pw_registry_events events{};
      events.version = PW_VERSION_REGISTRY_EVENTS;
      events.global = &PipeWireStream::on_global;
      events.global_remove = &PipeWireStream::on_global_remove;
      return events;
    }();
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) return unreachable(std::string("could not get the PipeWire registry: ") + std::strerror(errno));
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    sync_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    if (!wait_until([this] { return synced_; })) {
      return unreachable(server_gone_ ? "the PipeWire server went away" : "the PipeWire server did not answer");
    }
    if (target_id_ == SPA_ID_INVALID) {
      return std::unexpected(PipeWireStreamFailure{DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}}, false});
    }

    const bool render = request_.direction == Direction::kRender;
    const std::string latency = std::to_string(node_latency_frames()) + "/" + std::to_string(request_.sample_rate);
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, render ? "Playback" : "Capture", PW_KEY_MEDIA_ROLE, "Communication",
        PW_KEY_APP_NAME, "Kivo Daze", PW_KEY_NODE_NAME, "Kivo Daze", PW_KEY_TARGET_OBJECT, request_.node.c_str(),
        PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", "node.dont-fallback", "true",
        "node.dont-move", "true", nullptr);
    if (request_.capture_sink) pw_properties_set(properties, PW_KEY_STREAM_CAPTURE_SINK, "true");
    stream_ = pw_stream_new(core_, "Kivo Daze", properties);
    if (stream_ == nullptr) return unreachable(std::string("could not create a PipeWire stream: ") + std::strerror(errno));
    static const pw_stream_events stream_events = [] {
      pw_stream_events events{};
      events.version = PW_VERSION_STREAM_EVENTS;
      events.state_changed = &PipeWireStream::on_state;
      events.io_changed = &PipeWireStream::on_io;
      events.process = &PipeWireStream::on_process;
      return events;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    spa_audio_info_raw info{};
    info.format = format;
    info.rate = request_.sample_rate;
    info.channels = request_.channels;
    if (request_.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (request_.channels == 2) {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    std::uint8_t pod_bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_bytes, sizeof pod_bytes);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream_, render ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
      return unreachable(std::string("could not connect a PipeWire stream: ") + std::strerror(errno));
    }
    // Linked and started, or refused: the server links the stream to its node, or ends it.
    wait_until([this] { return streaming_ || failed_ || target_gone_; });
    if (server_gone_) return unreachable("the PipeWire server went away");
    if (!streaming_) return std::unexpected(PipeWireStreamFailure{DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}}, false});
    connected_ = true;
    return {};
  }

  // The stream's `node.latency` in frames: what it was asked for, and for playback no less than
  // kPlaybackNodeLatencyUs.
  std::uint64_t node_latency_frames() const {
    std::uint64_t us = request_.latency_us;
    if (request_.direction == Direction::kRender) us = std::max<std::uint64_t>(us, kPlaybackNodeLatencyUs);
    return us * request_.sample_rate / 1'000'000;
  }

  // Waits on the loop, its lock held, until `done` or kLinkTimeout or the server going.
  template <class Done>
  bool wait_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + kLinkTimeout;
    while (!done() && !server_gone_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec deadline{};
      pw_thread_loop_get_time(loop_, &deadline, static_cast<std::int64_t>(left.count()) * SPA_NSEC_PER_MSEC);
      pw_thread_loop_timed_wait_full(loop_, &deadline);
    }
    return done();
  }

  // Loop thread.
  static void on_global(void* self, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    auto* me = static_cast<PipeWireStream*>(self);
    if (me->target_id_ != SPA_ID_INVALID || type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
    if (name != nullptr && me->request_.node == name) me->target_id_ = id;
  }

  // Loop thread.
  static void on_global_remove(void* self, std::uint32_t id) {
    auto* me = static_cast<PipeWireStream*>(self);
    if (id != me->target_id_ || me->target_gone_) return;
    me->target_gone_ = true;
    if (me->connected_) me->fail(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    pw_thread_loop_signal(me->loop_, false);
  }

  // Loop thread.
  static void on_core_done(void* self, std::uint32_t id, int seq) {
    auto* me = static_cast<PipeWireStream*>(self);
    if (id == PW_ID_CORE && seq == me->sync_seq_) me->synced_ = true;
    pw_thread_loop_signal(me->loop_, false);
  }

  // Loop thread. The server may also end the stream itself (its session manager destroys a stream
  // that may not reconnect once its node is gone).
  static void on_state(void* self, pw_stream_state, pw_stream_state state, const char*) {
    auto* me = static_cast<PipeWireStream*>(self);
    if (state == PW_STREAM_STATE_STREAMING) me->streaming_ = true;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      me->failed_ = true;
      if (me->connected_) me->fail(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    }
    pw_thread_loop_signal(me->loop_, false);
  }

  // Loop thread. The server ends the connection (EPIPE on the core) when it goes.
  static void on_core_error(void* self, std::uint32_t id, int, int res, const char*) {
    auto* me = static_cast<PipeWireStream*>(self);
    if (id == PW_ID_CORE && res == -EPIPE && !me->server_gone_) {
      me->server_gone_ = true;
      if (me->connected_) {
        me->request_.server_losses->fetch_add(1);
        me->fail(backend_error(kConnectionTerminated));
      }
    }
    pw_thread_loop_signal(me->loop_, false);
  }

  // Data thread, before the first cycle and whenever the graph hands the stream another area.
  static void on_io(void* self, std::uint32_t id, void* area, std::uint32_t size) {
    auto* me = static_cast<PipeWireStream*>(self);
    if (id == SPA_IO_Position) me->position_ = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
  }

  // Loop thread: reports `error` once. The data thread is told first and waited for, so that
  // the data callback has returned and runs no more when the error callback runs.
  void fail(DeviceError error) {
    gone_.store(true, std::memory_order_release);
    pw_data_loop_invoke(
        pw_context_get_data_loop(context_),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user) {
          static_cast<PipeWireStream*>(user)->ended_ = true;
          return 0;
        },
        0, nullptr, 0, true, this);
    if (error_reported_) return;
    error_reported_ = true;
    if (request_.error) request_.error(error);
  }

  // Loop thread, woken by the data thread when the data callback ended the stream.
  static void on_fault(void* self, std::uint64_t) {
    auto* me = static_cast<PipeWireStream*>(self);
    const char* text = me->fault_text_.load(std::memory_order_acquire);
    me->fail(backend_error(std::string(text, me->fault_size_)));
  }

  // Data thread: the data callback returned a fault. The report is left to the loop thread (it
  // allocates the error's text); this thread only wakes it.
  void end_with(std::string_view fault) {
    ended_ = true;
    fault_size_ = fault.size();
    fault_text_.store(fault.data(), std::memory_order_release);
    pw_loop_signal_event(pw_thread_loop_get_loop(loop_), fault_event_);
  }

  // Data thread: one cycle.
  static void on_process(void* self) {
    auto* me = static_cast<PipeWireStream*>(self);
    pw_buffer* buffer = pw_stream_dequeue_buffer(me->stream_);
    if (buffer == nullptr) return;
    spa_data& data = buffer->buffer->datas[0];
    if (data.data != nullptr && data.chunk != nullptr) {
      if (me->request_.direction == Direction::kRender) {
        me->write(buffer, data);
      } else {
        me->read(data);
      }
    }
    pw_stream_queue_buffer(me->stream_, buffer);
  }

  // How far the frames of the cycle that started at `time.now` lie from that instant, in ns: the
  // driver takes a cycle's output when the next cycle starts, one quantum on, and the device plays
  // it after the delay it reports (a capture's frames are as far behind); the stream's own
  // resampler adds what it buffers.
  std::int64_t latency_ns(const pw_time& time, std::uint32_t frames) const {
    std::int64_t ns = 0;
    if (time.rate.denom != 0) ns += time.delay * static_cast<std::int64_t>(SPA_NSEC_PER_SEC) * time.rate.num / time.rate.denom;
    ns += static_cast<std::int64_t>(time.buffered * SPA_NSEC_PER_SEC / request_.sample_rate);
    if (position_ != nullptr && position_->clock.rate.denom != 0) {
      ns += static_cast<std::int64_t>(position_->clock.duration * SPA_NSEC_PER_SEC * position_->clock.rate.num /
                                      position_->clock.rate.denom);
    } else {
      ns += static_cast<std::int64_t>(static_cast<std::uint64_t>(frames) * SPA_NSEC_PER_SEC / request_.sample_rate);
    }
    return std::max<std::int64_t>(ns, 0);
  }

  std::int64_t cycle_ns(const pw_time& time) const { return time.now != 0 ? time.now : instant_ns(StreamInstant::now()); }

  void write(pw_buffer* buffer, spa_data& data) {
    const std::uint32_t capacity = data.maxsize / frame_bytes_;
    std::uint64_t frames = buffer->requested != 0 ? buffer->requested : node_latency_frames();
    frames = std::min<std::uint64_t>(frames, capacity);
    const std::size_t bytes = frames * frame_bytes_;
    auto* out = static_cast<std::byte*>(data.data);
    bool filled = false;
    if (playing_.load(std::memory_order_acquire) && !ended_ && bytes > 0) {
      pw_time time{};
      pw_stream_get_time_n(stream_, &time, sizeof time);
      OutputBuffer view(out, bytes / sample_format_bytes(request_.format), request_.format);
      OutputCallbackInfo info{instant_from_ns(cycle_ns(time) + latency_ns(time, static_cast<std::uint32_t>(frames)))};
      info.cycle_frames = static_cast<std::size_t>(frames);
      const CallbackStatus status = request_.output(view, info);
      if (status.fault.empty()) {
        filled = true;
      } else {
        end_with(status.fault);
      }
    }
    if (!filled) fill_silence(out, bytes);
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<std::int32_t>(frame_bytes_);
    data.chunk->size = static_cast<std::uint32_t>(bytes);
  }

  void fill_silence(std::byte* out, std::size_t bytes) const {
    const std::size_t piece = SilenceChunk::kBytes - SilenceChunk::kBytes % sample_format_bytes(request_.format);
    for (std::size_t at = 0; at < bytes; at += piece) std::memcpy(out + at, silence_.data(), std::min(piece, bytes - at));
  }

  void read(const spa_data& data) {
    if (!playing_.load(std::memory_order_acquire) || ended_) return;
    const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
    size -= size % frame_bytes_;
    if (size == 0) return;
    pw_time time{};
    pw_stream_get_time_n(stream_, &time, sizeof time);
    const InputBuffer view(static_cast<const std::byte*>(data.data) + offset, size / sample_format_bytes(request_.format),
                           request_.format);
    const InputCallbackInfo info{instant_from_ns(cycle_ns(time) - latency_ns(time, size / frame_bytes_))};
    const CallbackStatus status = request_.input(view, info);
    if (!status.fault.empty()) end_with(status.fault);
  }

  PipeWireStreamRequest request_;
  std::size_t frame_bytes_;
  SilenceChunk silence_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  std::atomic<bool> playing_{false};
  std::atomic<bool> gone_{false};
  bool streaming_ = false;    // loop thread
  bool failed_ = false;       // loop thread
  bool server_gone_ = false;  // loop thread
  bool connected_ = false;    // loop thread after connect
  bool synced_ = false;       // loop thread
  bool target_gone_ = false;  // loop thread
  int sync_seq_ = 0;
  std::uint32_t target_id_ = SPA_ID_INVALID;  // loop thread
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  bool error_reported_ = false;  // loop thread
  spa_source* fault_event_ = nullptr;
  std::atomic<const char*> fault_text_{nullptr};
  std::size_t fault_size_ = 0;  // written before fault_text_
  // Written by the thread that starts the stream, read on the data thread by the invoke, which
  // reaches it through PipeWire's own ring, a hand-over the sanitizers do not see.
  std::atomic<pthread_t> data_thread_{};
  std::atomic<bool> data_thread_named_{false};
  spa_io_position* position_ = nullptr;  // data thread
  bool ended_ = false;                   // data thread
};

}  // namespace

std::expected<std::unique_ptr<StreamBackend>, PipeWireStreamFailure> build_pipewire_stream(PipeWireStreamRequest request) {
  auto stream = std::make_unique<PipeWireStream>(std::move(request));
  if (auto connected = stream->connect(); !connected) {
    PipeWireStreamFailure failure = std::move(connected.error());
    stream->close();
    stream->hand_back(failure);
    return std::unexpected(std::move(failure));
  }
  return stream;
}

std::optional<std::string> pipewire_remote_path(const std::vector<std::string>& environment) {
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const std::string& entry : environment) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        return entry.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  };
  std::string remote = value("PIPEWIRE_REMOTE").value_or("pipewire-0");
  if (remote.empty()) remote = "pipewire-0";
  if (remote.front() == '/') return remote;
  for (const char* folder : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    if (auto dir = value(folder); dir && !dir->empty()) return *dir + "/" + remote;
  }
  return std::nullopt;
}

}  // namespace kivo::platform::audio::detail
