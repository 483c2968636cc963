#include "platform/pulse_audio_host.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "kivo-base/log.h"
#include "platform/audio_endpoints.h"
#include "platform/thread_priority.h"
#include "audio/capture_gap.h"
#include "audio/pipewire_streams.h"

namespace kivo::platform::audio {

namespace {

constexpr const char* kClientName = "Kivo Daze";
// A capture stream's fragment: the server gathers this much of a source before it sends it, and
// with PA_STREAM_ADJUST_LATENCY runs the source at that latency. A source sends what it captured as
// often as its fastest client asks, and each sending wakes the capture's thread: at one engine frame
// (10 ms) the thread wakes once per block where no faster client runs the source. In 5 ms pieces it
// woke twice per block, paused or dry, for a frame's last samples about 2 ms sooner (the dry voice
// and Robot, bench/mode_latency_bench, PulseAudio); under load both had about as many gaps of their
// own (13 in 720 s against 13 in 840 s, runs interleaved).
constexpr pa_usec_t kFragmentUs = 10'000;
// A native PipeWire capture stream's node latency: a sink's cycle on PipeWire follows the smallest
// latency of its streams, and the microphone's graph keeps its own.
constexpr pa_usec_t kPipeWireCaptureLatencyUs = 10'000;
// What the server keeps of a playback stream. Under load its main thread, which has no real-time
// priority, relays a client's requests and a source's sound 15-25 ms late, and this buffer carries
// the voice through such a wait: 10 ms instead of 20 took 8-9 ms off the voice's latency but gave
// it 5 times its gaps of its own under load (bench/mode_latency_bench).
constexpr pa_usec_t kPlaybackTargetUs = 20'000;
// With PA_STREAM_ADJUST_LATENCY the server gives the device (tlength - 2 x minreq) / 2 of a
// playback stream's latency and keeps the rest queued for the client. Requests of 10 ms against
// the 20 ms target would leave the device nothing: it then runs at its minimum (0.5 ms blocks on
// a null sink, a packet to every reader of its monitor each time) and the sound server spends its
// time waking up. Requests of 5 ms leave the device 5 ms of the same 20 ms.
constexpr pa_usec_t kPlaybackRequestUs = 5'000;
// A playback stream whose device holds at least one request's worth (the next request comes
// within one request) may take less than it was asked for: the callback ends its chunk where its
// own sound ends instead of padding it with silence, and what comes a little late plays in the
// next request. A server that comes late (a busy machine) asks for two requests at once while its
// device still holds 6 to 10 ms; the microphone's block that refills the queue comes through the
// same server in the same instant and is queued a fraction of a millisecond after the callback
// ran. Held to two requests' worth, the callback padded the request: 5 ms of silence on the cable,
// and on headphones whose queue runs level with it. Ended short, the server asked again within
// 3 to 5 ms, its device then holding 15 ms.
constexpr pa_usec_t kPlaybackFloorUs = kPlaybackRequestUs;
// The server asks again only as it reads the stream's buffer: a request answered short while
// that buffer is empty, and what the device still holds is the sink's own block (up to one
// request's worth just after the sink rendered), is never asked again. The sink plays its last
// block, the stream underruns with the client still owing the request, and the output stays
// silent for good (a voice switch that flushed the engine's queue met one such request in a few:
// the cable heard nothing from then on). A request answered short is therefore answered again
// by the stream itself once its device has played down to the floor, this much below it, unless
// the server asks first.
constexpr pa_usec_t kShortWriteRetryMarginUs = 500;
// Playback streams on the shared connection: one loop thread answers all of them (dozens of a
// soundboard's plays), which at 5 ms requests would be thousands of wake-ups a second on one
// thread; a soundboard's plays need no low latency, so they ask every 25 ms against 100 ms.
constexpr pa_usec_t kSharedPlaybackTargetUs = 100'000;
constexpr pa_usec_t kSharedPlaybackRequestUs = 25'000;

// pipewire-pulse raises a stream's requests and latency to its own minimums (256 frames, 5.3 ms at
// 48 kHz), and PipeWire runs each sink at the largest power-of-two quantum not above the smallest
// latency of the streams on it. The 5 ms a playback stream asks for above became 256 frames and
// the sink ran 5.3 ms cycles; mic -> cable through the engine then measured 0.86-1.17 of the
// design floor (one 10 ms frame, the 20 ms fill target and one loopback stage, in the same run).
// The server takes those minimums per client from the client's own properties: at the 5 ms the
// streams ask for, a playback stream keeps its 5 ms (240 frames at 48 kHz), its sink runs 128-frame
// cycles, and the same path measured 0.80-0.84 of the floor. PulseAudio keeps the properties with
// the client and reads none of them.
constexpr const char* kMinimumRequestProperty = "pulse.min.req";
constexpr const char* kMinimumQuantumProperty = "pulse.min.quantum";
static_assert(kPlaybackRequestUs % 1000 == 0, "the minimums are given in whole milliseconds");

DeviceError backend_error(std::string description) {
  return DeviceError{DeviceErrorKind::kBackendSpecific, std::move(description)};
}

enum class Operation { kConfig, kBuild, kPlay };

DeviceError error_from_pa(int code, Operation operation) {
  switch (code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return DeviceError{operation == Operation::kPlay ? DeviceErrorKind::kStreamDeviceNotAvailable
                                                       : DeviceErrorKind::kDeviceNotAvailable,
                         {}};
    case PA_ERR_NOTSUPPORTED:
      if (operation == Operation::kBuild) return DeviceError{DeviceErrorKind::kStreamConfigNotSupported, {}};
      break;
    case PA_ERR_INVALID:
      if (operation == Operation::kBuild) return DeviceError{DeviceErrorKind::kInvalidArgument, {}};
      break;
    default:
      break;
  }
  return backend_error(pa_strerror(code));
}

std::optional<SampleFormat> format_from_pa(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::kU8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return SampleFormat::kI16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::kI32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::kF32;
    default:
      return std::nullopt;
  }
}

std::optional<pa_sample_format_t> format_to_pa(SampleFormat format) {
  switch (format) {
    case SampleFormat::kU8:
      return PA_SAMPLE_U8;
    case SampleFormat::kI16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::kI32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::kF32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

StreamInstant shift(StreamInstant base, pa_usec_t usec, bool forward) {
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  std::int64_t total_ns = base.secs * kNsPerSec + base.nanos;
  auto delta = static_cast<std::int64_t>(usec) * 1000;
  total_ns += forward ? delta : -delta;
  std::int64_t secs = total_ns / kNsPerSec;
  std::int64_t nanos = total_ns % kNsPerSec;
  if (nanos < 0) {
    nanos += kNsPerSec;
    secs -= 1;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

// The count of connections to `server` that broke off after they were up (AudioHost::server_losses),
// one per server address for the process. Any thread; the count itself is read and raised without
// the lock.
std::shared_ptr<std::atomic<std::uint64_t>> server_loss_count(const std::string& server) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> counts;
  const std::lock_guard lock(mutex);
  std::shared_ptr<std::atomic<std::uint64_t>>& count = counts[server];
  if (!count) count = std::make_shared<std::atomic<std::uint64_t>>(0);
  return count;
}

// One threaded main loop with one connected context. The loop's lock guards every libpulse call
// made outside the loop thread. A stream's loop thread runs the stream's callbacks: it asks for
// raised scheduling (platform/thread_priority.h) once the context is up, as the audio thread does.
class Connection {
 public:
  enum class Scheduling { kNormal, kAudio };

  static DeviceResult<std::unique_ptr<Connection>> open(const std::string& server, const char* thread_name,
                                                        Scheduling scheduling = Scheduling::kNormal) {
    std::unique_ptr<Connection> connection(new Connection());
    connection->raise_loop_thread_ = scheduling == Scheduling::kAudio;
    connection->losses_ = server_loss_count(server);
    auto* loop = connection->loop_ = pa_threaded_mainloop_new();
    if (loop == nullptr) return std::unexpected(backend_error("could not create the PulseAudio main loop"));
    pa_threaded_mainloop_set_name(loop, thread_name);
    pa_proplist* properties = pa_proplist_new();
    const std::string minimum = std::to_string(kPlaybackRequestUs / 1000) + "/1000";
    pa_proplist_sets(properties, kMinimumRequestProperty, minimum.c_str());
    pa_proplist_sets(properties, kMinimumQuantumProperty, minimum.c_str());
    connection->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), kClientName, properties);
    pa_proplist_free(properties);
    if (connection->context_ == nullptr) return std::unexpected(backend_error("could not create a PulseAudio context"));
    pa_context_set_state_callback(connection->context_, &Connection::on_context_state, connection.get());

    Lock lock(loop);
    if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return std::unexpected(backend_error(pa_strerror(pa_context_errno(connection->context_))));
    }
    if (pa_threaded_mainloop_start(loop) < 0) return std::unexpected(backend_error("could not start the PulseAudio main loop"));
    connection->started_ = true;
    for (;;) {
      pa_context_state_t state = pa_context_get_state(connection->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return std::unexpected(backend_error(pa_strerror(pa_context_errno(connection->context_))));
      }
      pa_threaded_mainloop_wait(loop);
    }
    return connection;
  }

  ~Connection() {
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  int last_error() const { return pa_context_errno(context_); }

  // Waits for an operation to finish; the caller holds the lock.
  void wait(pa_operation* operation) const {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
  }

  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;

  // Runs on the loop thread.
  // A context fails when the server goes (a restart, a crash, `pulseaudio -k`); our own
  // disconnect clears this callback first, so only a server that went away counts as a loss.
  static void on_context_state(pa_context* context, void* self) {
    auto* connection = static_cast<Connection*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      connection->was_ready_ = true;
      if (connection->raise_loop_thread_) {
        connection->raise_loop_thread_ = false;
        // Kept for the loop thread's life: the thread ends with the connection.
        (void)enable_pro_audio_priority();
      }
    } else if (state == PA_CONTEXT_FAILED && connection->was_ready_) {
      connection->was_ready_ = false;
      connection->losses_->fetch_add(1);
    }
    connection->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool raise_loop_thread_ = false;
  bool was_ready_ = false;  // loop thread
  std::shared_ptr<std::atomic<std::uint64_t>> losses_;
};

struct EndpointInfo {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec device_format{};
  Direction direction = Direction::kRender;
  bool is_monitor = false;  // a sink's monitor source
};

struct InfoQuery {
  const Connection* connection;
  std::vector<EndpointInfo>* out;
  bool failed = false;
};

template <class Info>
void collect_info(const Info* info, int eol, InfoQuery* query, Direction direction) {
  if (eol < 0) query->failed = true;
  if (eol != 0 || info == nullptr) {
    query->connection->signal();
    return;
  }
  EndpointInfo entry;
  entry.name = info->name != nullptr ? info->name : "";
  if (info->description != nullptr) entry.description = info->description;
  entry.device_format = info->sample_spec;
  entry.direction = direction;
  if constexpr (std::is_same_v<Info, pa_source_info>) entry.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  query->out->push_back(std::move(entry));
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* query) {
  collect_info(info, eol, static_cast<InfoQuery*>(query), Direction::kRender);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* query) {
  collect_info(info, eol, static_cast<InfoQuery*>(query), Direction::kCapture);
}

class PulseStream final : public StreamBackend {
 public:
  PulseStream(std::shared_ptr<Connection> connection, Direction direction, SampleFormat format,
              const pa_sample_spec& device_format, InputDataCallback input, OutputDataCallback output,
              StreamErrorCallback error, std::shared_ptr<std::atomic<std::uint64_t>> server_underflows)
      : connection_(std::move(connection)),
        direction_(direction),
        format_(format),
        spec_(device_format),
        frame_bytes_(pa_frame_size(&device_format)),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)),
        server_underflows_(std::move(server_underflows)) {}

  ~PulseStream() override {
    {
      Connection::Lock lock(connection_->loop());
      if (kick_ != nullptr) {
        pa_threaded_mainloop_get_api(connection_->loop())->defer_free(kick_);
        kick_ = nullptr;
      }
      if (retry_ != nullptr) {
        pa_threaded_mainloop_get_api(connection_->loop())->time_free(retry_);
        retry_ = nullptr;
      }
      if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();
  }

  // Connects the stream and waits until the server accepted or refused it. `shared`: the stream
  // is on the shared connection (its buffer targets above).
  DeviceResult<void> connect(const std::string& device_name, bool shared) {
    shared_ = shared;
    Connection::Lock lock(connection_->loop());
    pa_channel_map map;
    pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->context(), kClientName, &spec_, &map);
    if (stream_ == nullptr) return std::unexpected(error_from_pa(connection_->last_error(), Operation::kBuild));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    // Not corked: a corked stream does not count towards the device's requested latency, and a
    // device that settled on a long latency meanwhile answers late after the uncork. Until `play`
    // the stream answers no requests (playback) and discards what arrives (capture).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE);
    // A stream ends with its device: the server would otherwise move a capture stream to its
    // default source, which may be a virtual microphone carrying this program's own output, and a
    // playback stream to its default sink, which puts the voice meant for the virtual cable on the
    // speakers. The stream's error callback then reports the device gone.
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    int result = 0;
    if (direction_ == Direction::kRender) {
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(shared ? kSharedPlaybackTargetUs : kPlaybackTargetUs, &spec_));
      attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(shared ? kSharedPlaybackRequestUs : kPlaybackRequestUs, &spec_));
      attr.fragsize = static_cast<std::uint32_t>(-1);
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
      result = pa_stream_connect_playback(stream_, device_name.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.tlength = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec_));
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      result = pa_stream_connect_record(stream_, device_name.c_str(), &attr, flags);
    }
    if (result < 0) return std::unexpected(error_from_pa(connection_->last_error(), Operation::kBuild));
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        return std::unexpected(error_from_pa(connection_->last_error(), Operation::kBuild));
      }
      pa_threaded_mainloop_wait(connection_->loop());
    }
    connected_ = true;
    return {};
  }

  DeviceResult<void> play() override {
    Connection::Lock lock(connection_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(DeviceError{DeviceErrorKind::kStreamDeviceNotAvailable, {}});
    }
    playing_.store(true);
    if (direction_ == Direction::kRender) {
      // The server asked for data before the stream played; answer it on the stream's own thread.
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
      kick_ = api->defer_new(api, &PulseStream::on_kick, this);
    }
    return {};
  }

 private:
  static void on_kick(pa_mainloop_api* api, pa_defer_event* event, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    api->defer_free(event);
    stream->kick_ = nullptr;
    stream->write(pa_stream_writable_size(stream->stream_));
  }

  static void on_state(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    me->connection_->signal();
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (me->connected_ && !PA_STREAM_IS_GOOD(state)) {
      me->report(error_from_pa(pa_context_errno(pa_stream_get_context(stream)), Operation::kConfig));
    }
  }

  static void on_write(pa_stream*, std::size_t bytes, void* self) { static_cast<PulseStream*>(self)->write(bytes); }

  static void on_retry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    stream->retry_armed_ = false;  // a time event fires once
    const std::size_t owed = pa_stream_writable_size(stream->stream_);
    if (owed != static_cast<std::size_t>(-1)) stream->write(owed);
  }

  // Arms the answer to a request the callback ended short (kShortWriteRetryMarginUs), replacing
  // one already armed.
  void answer_again(pa_usec_t queued_us) {
    const pa_usec_t wait =
        queued_us > kPlaybackFloorUs ? queued_us - kPlaybackFloorUs + kShortWriteRetryMarginUs : kShortWriteRetryMarginUs;
    const pa_usec_t at = pa_rtclock_now() + std::min(wait, kPlaybackRequestUs);
    if (retry_ == nullptr) {
      retry_ = pa_context_rttime_new(connection_->context(), at, &PulseStream::on_retry, this);
    } else {
      pa_context_rttime_restart(connection_->context(), retry_, at);
    }
    retry_armed_ = true;
  }

  static void on_read(pa_stream*, std::size_t, void* self) { static_cast<PulseStream*>(self)->read(); }

  // The server played silence because the stream's buffer had run empty. PulseAudio sends one
  // notice each time a playing stream runs dry (none while it waits for its first fill, the
  // prebuffer), and pipewire-pulse sends the same notice. A stream that does not play yet answers
  // no requests: its empty buffer then counts nothing.
  static void on_underflow(pa_stream*, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    if (me->server_underflows_ && me->playing_.load() && !me->ended_) {
      me->server_underflows_->fetch_add(1, std::memory_order_relaxed);
    }
    // A stream that ran dry plays again only once it holds its prebuffer, and reports the latency
    // it had when it stopped: until a request is answered whole, none may end short, and what it
    // is still owed is answered now.
    if (me->direction_ == Direction::kRender) {
      me->starved_ = true;
      const std::size_t owed = pa_stream_writable_size(me->stream_);
      if (owed != static_cast<std::size_t>(-1)) me->write(owed);
    }
  }

  void report(const DeviceError& error) {
    if (error_reported_) return;
    error_reported_ = true;
    if (error_) error_(error);
  }

  void end_with(std::string_view fault) {
    ended_ = true;
    if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
    report(backend_error(std::string(fault)));
  }

  pa_usec_t latency_us() const {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative != 0) return 0;
    return latency;
  }

  // How long ago the first frame at the front of a capture stream's queue was captured: the
  // source's own latency and the transport's, and all the stream holds here, the newest of which
  // has just come. Not pa_stream_get_latency: its clock runs on from the server's last timing
  // answer while the source sends nothing, and never goes back, so a stream connected to a source
  // not yet running (the monitor of a null sink just loaded, before anything plays into it) read
  // as much latency as the source waited, 0.5-0.7 s, and came back to the truth only after
  // another 1.2 s; two recordings started so gave a click's delay between them 15 ms too long,
  // then 9 ms too short. (A source suspended and resumed is not misread: the server's notices
  // renew the stream's timing.)
  // `taken` bytes of the front fragment were handed on already (the pieces of a hole).
  pa_usec_t captured_age_us(std::size_t taken) const {
    const std::size_t held = pa_stream_readable_size(stream_);
    pa_usec_t age = held != static_cast<std::size_t>(-1) && held > taken ? pa_bytes_to_usec(held - taken, &spec_) : 0;
    if (const pa_timing_info* timing = pa_stream_get_timing_info(stream_)) {
      age += timing->source_usec + timing->transport_usec;
    }
    return age;
  }

  void write(std::size_t bytes) {
    // Disarmed only when armed, so that a request answered whole leaves the loop's timers alone.
    if (retry_armed_) {
      pa_context_rttime_restart(connection_->context(), retry_, PA_USEC_INVALID);
      retry_armed_ = false;
    }
    while (playing_.load() && !ended_ && bytes >= frame_bytes_) {
      void* data = nullptr;
      std::size_t chunk = bytes;
      if (pa_stream_begin_write(stream_, &data, &chunk) < 0 || data == nullptr) return;
      chunk -= chunk % frame_bytes_;
      if (chunk == 0) {
        pa_stream_cancel_write(stream_);
        return;
      }
      OutputBuffer buffer(static_cast<std::byte*>(data), chunk / sample_format_bytes(format_), format_);
      const pa_usec_t queued_us = latency_us();
      OutputCallbackInfo info{shift(StreamInstant::now(), queued_us, true)};
      // What the device holds lasts until the next request with room to spare: the callback may
      // end the chunk where its sound ends, and the rest of the request waits for that request.
      if (!shared_ && !starved_ && queued_us >= kPlaybackFloorUs) info.min_samples = 0;
      CallbackStatus status = output_(buffer, info);
      if (!status.fault.empty()) {
        pa_stream_cancel_write(stream_);
        end_with(status.fault);
        return;
      }
      std::size_t filled = chunk;
      if (status.filled_samples) {
        filled = std::min(chunk, *status.filled_samples * sample_format_bytes(format_));
        filled -= filled % frame_bytes_;
      }
      if (filled == 0) {
        pa_stream_cancel_write(stream_);
        answer_again(queued_us);
        return;
      }
      if (pa_stream_write(stream_, data, filled, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      if (filled < chunk) {
        answer_again(queued_us);
        return;
      }
      starved_ = false;
      bytes -= chunk;
    }
  }

  void read() {
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      if (playing_.load() && !ended_) {
        if (data != nullptr) {
          deliver(static_cast<const std::byte*>(data), bytes, 0);
        } else {
          // A gap the server could not fill: as much silence, so that what follows keeps its
          // place in time (a recording's later words are not pulled forward).
          std::size_t taken = 0;
          detail::deliver_silent_gap(silence_, frame_bytes_, bytes, [&](const std::byte* zeros, std::size_t count) {
            taken += count;
            return deliver(zeros, count, taken - count);
          });
        }
      }
      pa_stream_drop(stream_);
    }
  }

  // Hands captured bytes, `taken` bytes into the front fragment, to the stream's callback; false
  // once the callback has ended the stream.
  bool deliver(const std::byte* data, std::size_t bytes, std::size_t taken) {
    InputBuffer buffer(data, bytes / sample_format_bytes(format_), format_);
    InputCallbackInfo info{shift(StreamInstant::now(), captured_age_us(taken), false)};
    CallbackStatus status = input_(buffer, info);
    if (status.fault.empty()) return true;
    end_with(status.fault);
    return false;
  }

  std::shared_ptr<Connection> connection_;  // shared with other streams when they asked for it
  Direction direction_;
  SampleFormat format_;
  pa_sample_spec spec_;
  std::size_t frame_bytes_;
  detail::SilenceChunk silence_{format_};
  InputDataCallback input_;
  OutputDataCallback output_;
  StreamErrorCallback error_;
  std::shared_ptr<std::atomic<std::uint64_t>> server_underflows_;  // may be null
  pa_stream* stream_ = nullptr;
  pa_defer_event* kick_ = nullptr;
  pa_time_event* retry_ = nullptr;  // answers a request the callback ended short (answer_again)
  bool retry_armed_ = false;        // loop thread: retry_ is due to fire
  bool starved_ = false;            // loop thread: ran dry since its last request answered whole
  std::atomic<bool> playing_{false};
  bool connected_ = false;       // loop thread after connect
  bool ended_ = false;           // loop thread
  bool error_reported_ = false;  // loop thread
  bool shared_ = false;          // on the shared connection (set by connect)
};

// The connection that streams built with `share_connection` and every query (device lists, a
// device's configuration) share, one per server: opened on first use, kept while a stream or query
// holds it, and replaced once the server has dropped it. One loop thread then serves all of them (a
// soundboard's dozens of short plays, each of which lists and asks the devices first), and the
// server, which refuses clients past its limit, counts one client instead of one per stream and
// query. Any thread.
DeviceResult<std::shared_ptr<Connection>> shared_connection(const std::string& server) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Connection>> connections;
  const std::lock_guard lock(mutex);
  std::weak_ptr<Connection>& slot = connections[server];
  if (std::shared_ptr<Connection> held = slot.lock()) {
    bool ready = false;
    {
      Connection::Lock loop_lock(held->loop());
      ready = pa_context_get_state(held->context()) == PA_CONTEXT_READY;
    }
    if (ready) return held;
  }
  auto opened = Connection::open(server, "audio-shared", Connection::Scheduling::kAudio);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<Connection> shared(std::move(*opened));
  slot = shared;
  return shared;
}

// One text of the server's information (its name, its default source); empty when it has none.
DeviceResult<std::string> server_info_text(const std::string& server, const char* pa_server_info::*field);

struct SocketPeer {
  pid_t pid;
  uid_t uid;
};

// The process behind a local socket, when it runs as this user.
std::optional<SocketPeer> socket_peer(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<SocketPeer> peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0 &&
        credentials.uid == ::getuid()) {
      peer = SocketPeer{credentials.pid, credentials.uid};
    }
  }
  ::close(fd);
  return peer;
}

std::optional<std::vector<std::string>> process_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(in, entry, '\0')) entries.push_back(std::move(entry));
  return entries;
}

// The local socket path a connection to `server` reached ("unix:" taken off); empty when the
// connection is not local.
std::string connected_socket_path(const Connection& connection) {
  Connection::Lock lock(connection.loop());
  const char* connected = pa_context_get_server(connection.context());
  std::string address = connected != nullptr ? connected : "";
  if (address.starts_with("unix:")) address.erase(0, 5);
  if (address.empty() || address.front() != '/') return {};
  return address;
}

// The PipeWire socket of the server that serves `server` through pipewire-pulse: the one the
// pipewire-pulse process behind the PulseAudio socket connects to, found in its environment. A
// reason instead when the server is no PipeWire server reachable so.
std::expected<std::string, std::string> pipewire_remote_of(const std::string& server) {
  auto name = server_info_text(server, &pa_server_info::server_name);
  if (!name || !is_pipewire_server(*name)) return std::unexpected(std::string());
  auto connection = shared_connection(server);
  if (!connection) return std::unexpected(connection.error().text());
  const std::string socket = connected_socket_path(**connection);
  if (socket.empty()) return std::unexpected("the PulseAudio server is not on a local socket");
  auto peer = socket_peer(socket);
  if (!peer) return std::unexpected("the process behind " + socket + " is not this user's");
  auto environment = process_environment(peer->pid);
  if (!environment) return std::unexpected("the environment of process " + std::to_string(peer->pid) + " is unreadable");
  auto remote = detail::pipewire_remote_path(*environment);
  if (!remote) return std::unexpected("the server process names no PipeWire runtime folder");
  return *remote;
}

// Logs, once for the process, why the live voice's streams take the PulseAudio protocol on a
// PipeWire server.
void log_pipewire_fallback(const std::string& why) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::logger("platform.audio")->warn("PipeWire streams unavailable, using the PulseAudio protocol: {}", why);
  });
}

class PulseDevice final : public DeviceBackend {
 public:
  PulseDevice(std::string server, EndpointInfo info) : server_(std::move(server)), info_(std::move(info)) {}

  DeviceResult<std::string> name() const override {
    if (!info_.description) return std::unexpected(backend_error("the device has no description"));
    return *info_.description;
  }
  std::string id() const override { return info_.name; }
  Direction direction() const override { return info_.direction; }
  bool has_supported_config() const override {
    return pa_sample_spec_valid(&info_.device_format) != 0 && format_from_pa(info_.device_format.format).has_value();
  }

  DeviceResult<SupportedStreamConfig> default_config() const override {
    auto connection = shared_connection(server_);
    if (!connection) return std::unexpected(connection.error());
    std::vector<EndpointInfo> found;
    InfoQuery query{connection->get(), &found};
    {
      Connection::Lock lock((*connection)->loop());
      pa_context* context = (*connection)->context();
      (*connection)->wait(info_.direction == Direction::kRender
                              ? pa_context_get_sink_info_by_name(context, info_.name.c_str(), &on_sink_info, &query)
                              : pa_context_get_source_info_by_name(context, info_.name.c_str(), &on_source_info, &query));
    }
    if (found.empty()) return std::unexpected(DeviceError{DeviceErrorKind::kDeviceNotAvailable, {}});
    const pa_sample_spec& device_format = found.front().device_format;
    auto format = format_from_pa(device_format.format);
    if (!format || pa_sample_spec_valid(&device_format) == 0) {
      return std::unexpected(DeviceError{DeviceErrorKind::kStreamTypeNotSupported, {}});
    }
    return SupportedStreamConfig{device_format.rate, device_format.channels, *format};
  }

  DeviceResult<AudioStream> build_input_stream(const StreamConfig& config, SampleFormat format,
                                               InputDataCallback data, StreamErrorCallback error) override {
    return build(config, format, std::move(data), nullptr, std::move(error));
  }

  DeviceResult<AudioStream> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                OutputDataCallback data, StreamErrorCallback error) override {
    return build(config, format, nullptr, std::move(data), std::move(error));
  }

 private:
  DeviceResult<AudioStream> build(const StreamConfig& config, SampleFormat format, InputDataCallback input,
                                  OutputDataCallback output, StreamErrorCallback error) {
    auto pa_format = format_to_pa(format);
    if (!pa_format) return std::unexpected(DeviceError{DeviceErrorKind::kStreamConfigNotSupported, {}});
    pa_sample_spec device_format{*pa_format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&device_format) == 0) {
      return std::unexpected(DeviceError{DeviceErrorKind::kStreamConfigNotSupported, {}});
    }
    if (!config.share_connection) {
      auto native = build_pipewire(config, format, input, output, error);
      if (native) return std::move(*native);
      if (!native.error().unreachable) return std::unexpected(native.error().error);
    }
    DeviceResult<std::shared_ptr<Connection>> connection = std::shared_ptr<Connection>();
    if (config.share_connection) {
      connection = shared_connection(server_);
    } else if (auto own = Connection::open(server_, info_.direction == Direction::kRender ? "audio-output" : "audio-capture",
                                           Connection::Scheduling::kAudio)) {
      connection = std::shared_ptr<Connection>(std::move(*own));
    } else {
      connection = std::unexpected(own.error());
    }
    if (!connection) return std::unexpected(connection.error());
    auto stream = std::make_unique<PulseStream>(std::move(*connection), info_.direction, format, device_format,
                                                std::move(input), std::move(output), std::move(error),
                                                config.server_underflows);
    if (auto connected = stream->connect(info_.name, config.share_connection); !connected) {
      return std::unexpected(connected.error());
    }
    return AudioStream(std::move(stream));
  }

  // The stream as a native PipeWire stream when PipeWire serves the device (pipewire-pulse names
  // a node by its `node.name`, a monitor "<sink>.monitor"). Unreachable when PipeWire does not
  // serve it or cannot be reached, the reason logged once: the callbacks are left to the
  // PulseAudio stream then.
  std::expected<AudioStream, detail::PipeWireStreamFailure> build_pipewire(const StreamConfig& config, SampleFormat format,
                                                                           InputDataCallback& input, OutputDataCallback& output,
                                                                           StreamErrorCallback& error) {
    auto remote = pipewire_remote_of(server_);
    if (!remote) {
      if (!remote.error().empty()) log_pipewire_fallback(remote.error());
      return std::unexpected(detail::PipeWireStreamFailure{backend_error(remote.error()), true});
    }
    const bool render = info_.direction == Direction::kRender;
    constexpr std::string_view kMonitorSuffix = ".monitor";
    detail::PipeWireStreamRequest request;
    request.remote = std::move(*remote);
    request.node = info_.name;
    if (info_.is_monitor && request.node.ends_with(kMonitorSuffix)) {
      request.node.resize(request.node.size() - kMonitorSuffix.size());
      request.capture_sink = true;
    }
    request.direction = info_.direction;
    request.format = format;
    request.sample_rate = config.sample_rate;
    request.channels = config.channels;
    request.latency_us = static_cast<std::uint32_t>(render ? kPlaybackRequestUs : kPipeWireCaptureLatencyUs);
    request.thread_name = render ? "audio-output" : "audio-capture";
    request.server_losses = server_loss_count(server_);
    // The callbacks go to the native stream only once it is built: a refused build hands them
    // back untouched for the PulseAudio stream.
    request.input = std::move(input);
    request.output = std::move(output);
    request.error = std::move(error);
    auto built = detail::build_pipewire_stream(std::move(request));
    if (built) return AudioStream(std::move(*built));
    detail::PipeWireStreamFailure& failure = built.error();
    input = std::move(failure.input);
    output = std::move(failure.output);
    error = std::move(failure.on_error);
    if (failure.unreachable) log_pipewire_fallback(failure.error.text());
    return std::unexpected(std::move(failure));
  }

  std::string server_;
  EndpointInfo info_;
};

// One sink or source as introspection reports it, before the paths are put together.
struct RawEndpoint {
  EndpointProperties properties;
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t owner_module = PA_INVALID_INDEX;
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;  // sources only
  std::optional<std::string> bus;
  std::optional<std::string> bus_path;
  std::optional<std::string> device_string;
  std::optional<std::string> profile;
  std::optional<std::string> master;
};

// One text property of a sink or source: absent when missing, empty or only white space; otherwise
// the text as the server holds it (not trimmed).
std::optional<std::string> read_endpoint_text_property(const pa_proplist* list, const char* key) {
  const char* value = list != nullptr ? pa_proplist_gets(list, key) : nullptr;
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  return std::string(text);
}

struct ModuleEntry {
  std::string name;
  std::string argument;
};

struct EndpointQuery {
  const Connection* connection;
  std::vector<RawEndpoint> endpoints;
  std::map<std::uint32_t, ModuleEntry> modules;
  bool failed = false;
};

// The value of `key=` in a module's argument as the servers split it: words apart by white space,
// a value in single or double quotes kept whole. Absent when the key is missing or its value empty.
std::optional<std::string> module_argument_value(std::string_view argument, std::string_view key) {
  std::size_t at = 0;
  while (at < argument.size()) {
    while (at < argument.size() && std::isspace(static_cast<unsigned char>(argument[at])) != 0) ++at;
    const std::size_t name_start = at;
    while (at < argument.size() && argument[at] != '=' && std::isspace(static_cast<unsigned char>(argument[at])) == 0) ++at;
    const std::string_view name = argument.substr(name_start, at - name_start);
    std::string value;
    if (at < argument.size() && argument[at] == '=') {
      ++at;
      if (at < argument.size() && (argument[at] == '\'' || argument[at] == '"')) {
        const char quote = argument[at++];
        const std::size_t end = argument.find(quote, at);
        const std::size_t stop = end == std::string_view::npos ? argument.size() : end;
        value = std::string(argument.substr(at, stop - at));
        at = end == std::string_view::npos ? argument.size() : end + 1;
      } else {
        const std::size_t value_start = at;
        while (at < argument.size() && std::isspace(static_cast<unsigned char>(argument[at])) == 0) ++at;
        value = std::string(argument.substr(value_start, at - value_start));
      }
    }
    if (name == key) return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    if (name.empty()) ++at;
  }
  return std::nullopt;
}

template <class Info>
void collect_endpoint(const Info* info, int eol, EndpointQuery* query, Direction direction) {
  if (eol < 0) query->failed = true;
  if (eol != 0 || info == nullptr) {
    query->connection->signal();
    return;
  }
  RawEndpoint raw;
  raw.properties.id = info->name != nullptr ? info->name : "";
  raw.properties.friendly_name = info->description != nullptr ? info->description : "";
  raw.properties.direction = direction;
  raw.properties.is_active = info->active_port == nullptr || info->active_port->available != PA_PORT_AVAILABLE_NO;
  raw.properties.manufacturer = read_endpoint_text_property(info->proplist, "device.vendor.name");
  raw.properties.driver_provider = read_endpoint_text_property(info->proplist, "device.api");
  raw.index = info->index;
  raw.owner_module = info->owner_module;
  if constexpr (std::is_same_v<Info, pa_source_info>) raw.monitor_of_sink = info->monitor_of_sink;
  raw.bus = read_endpoint_text_property(info->proplist, "device.bus");
  raw.bus_path = read_endpoint_text_property(info->proplist, "device.bus_path");
  raw.device_string = read_endpoint_text_property(info->proplist, "device.string");
  raw.profile = read_endpoint_text_property(info->proplist, "device.profile.name");
  if (!raw.profile) raw.profile = read_endpoint_text_property(info->proplist, "bluetooth.protocol");
  raw.master = read_endpoint_text_property(info->proplist, "device.master_device");
  query->endpoints.push_back(std::move(raw));
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The path of an endpoint that stands on its own (not a monitor or filter source).
std::string own_adapter_path(const RawEndpoint& raw, const std::string& module) {
  if (raw.bus) {
    if (*raw.bus == "bluetooth") {
      const std::string address = raw.device_string.value_or(raw.bus_path.value_or(""));
      const std::string profile = raw.profile.value_or("");
      const bool hands_free = profile.find("headset") != std::string::npos ||
                              profile.find("handsfree") != std::string::npos ||
                              profile.find("hfp") != std::string::npos || profile.find("hsp") != std::string::npos;
      return std::string(hands_free ? "BTHHFENUM\\" : "BTHENUM\\") + address;
    }
    return upper_ascii(*raw.bus) + "\\" + raw.bus_path.value_or("");
  }
  return "ROOT\\" + module + "\\" + raw.properties.id;
}

std::vector<EndpointProperties> resolve_endpoints(std::vector<RawEndpoint> raws,
                                                  const std::map<std::uint32_t, ModuleEntry>& modules) {
  auto module_of = [&](const RawEndpoint& raw) -> std::optional<std::string> {
    auto it = modules.find(raw.owner_module);
    if (it == modules.end()) return std::nullopt;
    return it->second.name;
  };
  // PulseAudio names a filter's master in `device.master_device`; PipeWire's PulseAudio service
  // does not, so a filter without it is followed through the `master=` of the module that made it.
  for (RawEndpoint& raw : raws) {
    if (raw.master || raw.bus) continue;
    auto it = modules.find(raw.owner_module);
    if (it == modules.end()) continue;
    const std::string& name = it->second.name;
    if (name != "module-remap-source" && name != "module-remap-sink") continue;
    raw.master = module_argument_value(it->second.argument, "master");
  }
  std::map<std::string, std::size_t> by_name[2];
  std::map<std::uint32_t, std::size_t> sink_by_index;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const bool render = raws[i].properties.direction == Direction::kRender;
    by_name[render ? 1 : 0].emplace(raws[i].properties.id, i);
    if (render) sink_by_index.emplace(raws[i].index, i);
  }
  // A monitor source follows its sink, a filter source its master; a chain is followed a few
  // steps at most, so a loop in the server's properties cannot hang the listing.
  auto path_of = [&](std::size_t i) {
    for (int step = 0; step < 8; ++step) {
      const RawEndpoint& raw = raws[i];
      if (raw.properties.direction == Direction::kCapture && raw.monitor_of_sink != PA_INVALID_INDEX) {
        if (auto it = sink_by_index.find(raw.monitor_of_sink); it != sink_by_index.end()) {
          i = it->second;
          continue;
        }
      }
      if (raw.master && !raw.bus) {
        const int side = raw.properties.direction == Direction::kRender ? 1 : 0;
        if (auto it = by_name[side].find(*raw.master); it != by_name[side].end() && it->second != i) {
          i = it->second;
          continue;
        }
        // A remap source over a monitor names "<sink>.monitor".
        if (raw.master->ends_with(".monitor")) {
          const std::string sink = raw.master->substr(0, raw.master->size() - 8);
          if (auto it = by_name[1].find(sink); it != by_name[1].end()) {
            i = it->second;
            continue;
          }
        }
      }
      break;
    }
    return own_adapter_path(raws[i], module_of(raws[i]).value_or("unknown"));
  };
  std::vector<EndpointProperties> out;
  out.reserve(raws.size());
  for (std::size_t i = 0; i < raws.size(); ++i) {
    EndpointProperties properties = raws[i].properties;
    properties.service = module_of(raws[i]);
    properties.adapter_instance_path = path_of(i);
    out.push_back(std::move(properties));
  }
  return out;
}

void on_module_name(pa_context*, const pa_module_info* info, int eol, void* user) {
  auto* query = static_cast<EndpointQuery*>(user);
  if (eol < 0) query->failed = true;
  if (eol != 0 || info == nullptr) {
    query->connection->signal();
    return;
  }
  query->modules.emplace(info->index, ModuleEntry{info->name != nullptr ? info->name : "",
                                                  info->argument != nullptr ? info->argument : ""});
}

DeviceResult<std::vector<EndpointProperties>> list_endpoints(const std::string& server) {
  auto connection = shared_connection(server);
  if (!connection) return std::unexpected(connection.error());
  EndpointQuery query{connection->get(), {}, {}, false};
  Connection::Lock lock((*connection)->loop());
  pa_context* context = (*connection)->context();
  (*connection)->wait(pa_context_get_module_info_list(context, &on_module_name, &query));
  (*connection)->wait(pa_context_get_sink_info_list(
      context, [](pa_context*, const pa_sink_info* info, int eol, void* q) {
        collect_endpoint(info, eol, static_cast<EndpointQuery*>(q), Direction::kRender);
      }, &query));
  (*connection)->wait(pa_context_get_source_info_list(
      context, [](pa_context*, const pa_source_info* info, int eol, void* q) {
        collect_endpoint(info, eol, static_cast<EndpointQuery*>(q), Direction::kCapture);
      }, &query));
  if (query.failed) return std::unexpected(backend_error(pa_strerror((*connection)->last_error())));
  return resolve_endpoints(std::move(query.endpoints), query.modules);
}

DeviceResult<std::string> server_info_text(const std::string& server, const char* pa_server_info::*field) {
  auto connection = shared_connection(server);
  if (!connection) return std::unexpected(connection.error());
  struct Reply {
    const Connection* connection;
    const char* pa_server_info::*field;
    std::string text;
  } reply{connection->get(), field, std::string()};
  Connection::Lock lock((*connection)->loop());
  (*connection)->wait(pa_context_get_server_info(
      (*connection)->context(),
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* r = static_cast<Reply*>(user);
        if (info != nullptr && info->*(r->field) != nullptr) r->text = info->*(r->field);
        r->connection->signal();
      },
      &reply));
  return reply.text;
}

class PulseSoundServer final : public SoundServer {
 public:
  explicit PulseSoundServer(std::string server) : server_(std::move(server)) {}

  DeviceResult<std::string> server_name() override { return server_info_text(server_, &pa_server_info::server_name); }

  DeviceResult<std::vector<LoadedModule>> modules() override {
    auto connection = shared_connection(server_);
    if (!connection) return std::unexpected(connection.error());
    struct Reply {
      const Connection* connection;
      std::vector<LoadedModule> modules;
      bool failed = false;
    } reply{connection->get(), {}, false};
    Connection::Lock lock((*connection)->loop());
    (*connection)->wait(pa_context_get_module_info_list(
        (*connection)->context(),
        [](pa_context*, const pa_module_info* info, int eol, void* user) {
          auto* r = static_cast<Reply*>(user);
          if (eol < 0) r->failed = true;
          if (eol != 0 || info == nullptr) {
            r->connection->signal();
            return;
          }
          r->modules.push_back({info->index, info->name != nullptr ? info->name : "",
                                info->argument != nullptr ? info->argument : ""});
        },
        &reply));
    if (reply.failed) return std::unexpected(backend_error(pa_strerror((*connection)->last_error())));
    return std::move(reply.modules);
  }

  DeviceResult<std::uint32_t> load_module(const std::string& name, const std::string& argument) override {
    auto connection = shared_connection(server_);
    if (!connection) return std::unexpected(connection.error());
    struct Reply {
      const Connection* connection;
      std::uint32_t index = PA_INVALID_INDEX;
    } reply{connection->get(), PA_INVALID_INDEX};
    Connection::Lock lock((*connection)->loop());
    (*connection)->wait(pa_context_load_module(
        (*connection)->context(), name.c_str(), argument.c_str(),
        [](pa_context*, std::uint32_t index, void* user) {
          auto* r = static_cast<Reply*>(user);
          r->index = index;
          r->connection->signal();
        },
        &reply));
    if (reply.index == PA_INVALID_INDEX) return std::unexpected(backend_error(pa_strerror((*connection)->last_error())));
    return reply.index;
  }

  DeviceResult<void> unload_module(std::uint32_t index) override {
    auto connection = shared_connection(server_);
    if (!connection) return std::unexpected(connection.error());
    struct Reply {
      const Connection* connection;
      bool ok = false;
    } reply{connection->get(), false};
    Connection::Lock lock((*connection)->loop());
    (*connection)->wait(pa_context_unload_module(
        (*connection)->context(), index,
        [](pa_context*, int success, void* user) {
          auto* r = static_cast<Reply*>(user);
          r->ok = success != 0;
          r->connection->signal();
        },
        &reply));
    if (!reply.ok) return std::unexpected(backend_error(pa_strerror((*connection)->last_error())));
    return {};
  }

  DeviceResult<std::string> default_source() override {
    return server_info_text(server_, &pa_server_info::default_source_name);
  }

  DeviceResult<void> set_default_source(const std::string& name) override {
    auto connection = Connection::open(server_, "audio-query");
    if (!connection) return std::unexpected(connection.error());
    struct Reply {
      const Connection* connection;
      bool ok = false;
    } reply{connection->get(), false};
    Connection::Lock lock((*connection)->loop());
    (*connection)->wait(pa_context_set_default_source(
        (*connection)->context(), name.c_str(),
        [](pa_context*, int success, void* user) {
          auto* r = static_cast<Reply*>(user);
          r->ok = success != 0;
          r->connection->signal();
        },
        &reply));
    if (!reply.ok) return std::unexpected(backend_error(pa_strerror((*connection)->last_error())));
    return {};
  }

  std::optional<std::filesystem::path> user_config_folder() override {
    std::string address;
    bool pipewire = false;
    {
      auto connection = Connection::open(server_, "audio-query");
      if (!connection) return std::nullopt;
      Connection::Lock lock((*connection)->loop());
      const char* connected = pa_context_get_server((*connection)->context());
      if (connected != nullptr) address = connected;
      struct Reply {
        const Connection* connection;
        std::string name;
      } reply{connection->get(), std::string()};
      (*connection)->wait(pa_context_get_server_info(
          (*connection)->context(),
          [](pa_context*, const pa_server_info* info, void* user) {
            auto* r = static_cast<Reply*>(user);
            if (info != nullptr && info->server_name != nullptr) r->name = info->server_name;
            r->connection->signal();
          },
          &reply));
      pipewire = is_pipewire_server(reply.name);
    }
    if (address.starts_with("unix:")) address.erase(0, 5);
    if (address.empty() || address.front() != '/') return std::nullopt;
    auto peer = socket_peer(address);
    if (!peer) return std::nullopt;
    auto environment = process_environment(peer->pid);
    if (!environment) return std::nullopt;
    std::filesystem::path home;
    if (const passwd* entry = ::getpwuid(peer->uid); entry != nullptr && entry->pw_dir != nullptr) home = entry->pw_dir;
    return server_user_config_folder(pipewire, *environment, home);
  }

 private:
  std::string server_;
};

// The sinks of one description, followed through the server's own announcements on a connection
// of its own ("audio-watch"): a sink of that description arriving makes it present, a followed sink
// leaving counts a departure. A stream's state plays no part, so a stream the program replaced or
// ended itself is never taken for a device gone. The loop thread owns the followed indices; what
// it publishes are two atomics.
class PulseDevicePresence final : public DevicePresence {
 public:
  static std::unique_ptr<DevicePresence> open(const std::string& server, std::string name) {
    auto connection = Connection::open(server, "audio-watch");
    if (!connection) return nullptr;
    std::unique_ptr<PulseDevicePresence> watch(new PulseDevicePresence(std::move(name)));
    watch->connection_ = std::move(*connection);
    const Connection& c = *watch->connection_;
    Connection::Lock lock(c.loop());
    pa_context_set_subscribe_callback(c.context(), &PulseDevicePresence::on_event, watch.get());
    // Subscribed before the list is asked for: a sink that comes or goes meanwhile is announced
    // after the list.
    struct Reply {
      const Connection* connection;
      bool ok = false;
    } reply{&c, false};
    c.wait(pa_context_subscribe(
        c.context(), PA_SUBSCRIPTION_MASK_SINK,
        [](pa_context*, int success, void* user) {
          auto* r = static_cast<Reply*>(user);
          r->ok = success != 0;
          r->connection->signal();
        },
        &reply));
    if (!reply.ok) return nullptr;
    c.wait(pa_context_get_sink_info_list(c.context(), &PulseDevicePresence::on_sink, watch.get()));
    return watch;
  }

  ~PulseDevicePresence() override {
    {
      Connection::Lock lock(connection_->loop());
      pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    }
    connection_.reset();
  }

  PulseDevicePresence(const PulseDevicePresence&) = delete;
  PulseDevicePresence& operator=(const PulseDevicePresence&) = delete;

  bool present() const noexcept override { return present_.load(std::memory_order_acquire); }
  std::uint64_t departures() const noexcept override { return departures_.load(std::memory_order_acquire); }

 private:
  explicit PulseDevicePresence(std::string name) : name_(std::move(name)) {}

  // Runs on the loop thread, for the first list and for each sink asked for by its index.
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* watch = static_cast<PulseDevicePresence*>(self);
    if (eol != 0 || info == nullptr) {
      watch->connection_->signal();
      return;
    }
    if (info->description == nullptr || watch->name_ != info->description) return;
    if (std::find(watch->indices_.begin(), watch->indices_.end(), info->index) == watch->indices_.end()) {
      watch->indices_.push_back(info->index);
    }
    watch->present_.store(true, std::memory_order_release);
  }

  // Runs on the loop thread. A sink that arrives is asked for its description; one that changes
  // is asked too while none of the name is present (a server may give a new sink its description
  // after announcing it).
  static void on_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self) {
    auto* watch = static_cast<PulseDevicePresence*>(self);
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
    const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      const auto followed = std::find(watch->indices_.begin(), watch->indices_.end(), index);
      if (followed == watch->indices_.end()) return;
      watch->indices_.erase(followed);
      watch->present_.store(!watch->indices_.empty(), std::memory_order_release);
      watch->departures_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && watch->present()) return;
    if (pa_operation* asked = pa_context_get_sink_info_by_index(context, index, &PulseDevicePresence::on_sink, self)) {
      pa_operation_unref(asked);
    }
  }

  std::string name_;
  std::vector<std::uint32_t> indices_;  // loop thread
  std::atomic<bool> present_{false};
  std::atomic<std::uint64_t> departures_{0};
  std::unique_ptr<Connection> connection_;  // destroyed first: its loop thread runs the callbacks above
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::string server) : server_(std::move(server)), losses_(server_loss_count(server_)) {}

  DeviceResult<std::vector<AudioDevice>> devices() override {
    auto endpoints = list();
    if (!endpoints) return std::unexpected(endpoints.error());
    std::vector<AudioDevice> out;
    out.reserve(endpoints->size());
    for (auto& info : *endpoints) out.emplace_back(std::make_shared<PulseDevice>(server_, std::move(info)));
    return out;
  }

  std::optional<AudioDevice> default_input_device() override { return default_device(Direction::kCapture); }
  std::optional<AudioDevice> default_output_device() override { return default_device(Direction::kRender); }
  DeviceResult<std::vector<EndpointProperties>> endpoints() override { return list_endpoints(server_); }
  std::shared_ptr<const std::atomic<std::uint64_t>> server_losses() override { return losses_; }
  std::unique_ptr<DevicePresence> watch_render_device(const std::string& name) override {
    return PulseDevicePresence::open(server_, name);
  }

 private:
  DeviceResult<std::vector<EndpointInfo>> list(std::string* default_sink = nullptr,
                                               std::string* default_source = nullptr) {
    auto connection = shared_connection(server_);
    if (!connection) return std::unexpected(connection.error());
    std::vector<EndpointInfo> endpoints;
    InfoQuery query{connection->get(), &endpoints};
    Connection::Lock lock((*connection)->loop());
    pa_context* context = (*connection)->context();
    (*connection)->wait(pa_context_get_sink_info_list(context, &on_sink_info, &query));
    (*connection)->wait(pa_context_get_source_info_list(context, &on_source_info, &query));
    if (query.failed) return std::unexpected(backend_error(pa_strerror((*connection)->last_error())));
    if (default_sink != nullptr || default_source != nullptr) {
      struct Defaults {
        const Connection* connection;
        std::string sink;
        std::string source;
      } defaults{connection->get(), {}, {}};
      auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
        auto* d = static_cast<Defaults*>(user);
        if (info != nullptr) {
          if (info->default_sink_name != nullptr) d->sink = info->default_sink_name;
          if (info->default_source_name != nullptr) d->source = info->default_source_name;
        }
        d->connection->signal();
      };
      (*connection)->wait(pa_context_get_server_info(context, on_server, &defaults));
      if (default_sink != nullptr) *default_sink = defaults.sink;
      if (default_source != nullptr) *default_source = defaults.source;
    }
    return endpoints;
  }

  std::optional<AudioDevice> default_device(Direction direction) {
    std::string sink;
    std::string source;
    auto endpoints = list(&sink, &source);
    if (!endpoints) return std::nullopt;
    const std::string& wanted = direction == Direction::kRender ? sink : source;
    if (direction == Direction::kCapture && is_virtual_microphone_over_output(wanted)) return std::nullopt;
    for (auto& info : *endpoints) {
      if (info.direction == direction && info.name == wanted) {
        return AudioDevice(std::make_shared<PulseDevice>(server_, std::move(info)));
      }
    }
    return std::nullopt;
  }

  // A remap source over a software sink's monitor (a null sink: our virtual cable among them)
  // carries what programs play into that sink: a server falls back to one as its default when the
  // microphone is gone, and a session following it would record its own output. Such a default is
  // no default microphone. (A remap over a hardware microphone shares its path with the device's
  // sinks too, but that path names the bus, not "ROOT\".)
  bool is_virtual_microphone_over_output(const std::string& source) const {
    auto endpoints = list_endpoints(server_);
    if (!endpoints) return false;
    const EndpointProperties* wanted = nullptr;
    for (const EndpointProperties& e : *endpoints) {
      if (e.direction == Direction::kCapture && e.id == source) wanted = &e;
    }
    if (wanted == nullptr || wanted->service != "module-remap-source" || !wanted->adapter_instance_path ||
        !wanted->adapter_instance_path->starts_with("ROOT\\")) {
      return false;
    }
    for (const EndpointProperties& e : *endpoints) {
      if (e.direction == Direction::kRender && e.adapter_instance_path == wanted->adapter_instance_path) return true;
    }
    return false;
  }

  std::string server_;
  std::shared_ptr<std::atomic<std::uint64_t>> losses_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_audio_host(std::string server) {
  return std::make_unique<PulseHost>(std::move(server));
}

}  // namespace kivo::platform::audio

namespace kivo::platform::audio {

std::filesystem::path server_user_config_folder(bool pipewire, const std::vector<std::string>& environment,
                                                const std::filesystem::path& home) {
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const std::string& entry : environment) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        std::string text = entry.substr(name.size() + 1);
        if (!text.empty()) return text;
      }
    }
    return std::nullopt;
  };
  const char* own = pipewire ? "PIPEWIRE_CONFIG_DIR" : "PULSE_CONFIG_PATH";
  const char* folder = pipewire ? "pipewire" : "pulse";
  if (auto path = value(own)) return *path;
  if (auto config = value("XDG_CONFIG_HOME")) return std::filesystem::path(*config) / folder;
  const std::filesystem::path user_home = value("HOME").value_or(home.string());
  return user_home / ".config" / folder;
}

std::unique_ptr<SoundServer> make_pulse_sound_server(std::string server) {
  return std::make_unique<PulseSoundServer>(std::move(server));
}

}  // namespace kivo::platform::audio
