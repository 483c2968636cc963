/*
 * Plays soundboard sounds on the default output and, when the voice settings call for it, on a
 * virtual cable. start_sound_playback resolves and decodes the sound, registers a session, then
 * starts one thread per route and a watcher. The routes report through a RouteChannel, and the
 * watcher turns their messages into playback events and erases the session. A stop reaches running
 * routes through the session's flag, and plays that have no session yet through the stop
 * generation. Decoded sounds and conversions count against the shared cache, so a play that does
 * not fit is refused before it has a session. SoundboardThreads owns the threads and joins them
 * when it is destroyed.
 */
#include "app/soundboard/soundboard_playback/soundboard_playback.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/uuid.h"
#include "platform/event_payload.h"
#include "kivo-audio/sound_player.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using base::Clock;
using base::audio::AudioDevice;
using base::audio::AudioHost;

// The session's tail is the longer one, which gives the watcher a margin over its routes: for a
// sound of 2000 ms a route gives up 2100 ms after queueing it, and the watcher 2250 ms after its
// own start.
constexpr std::chrono::milliseconds kRouteTailMs{100};
constexpr std::chrono::milliseconds kSessionTailMs{250};

struct RouteMessage {
  bool started = false;  // else finished, with the route and its outcome
  RouteKind kind = RouteKind::kDefaultOutput;
  RouteOutcome outcome = RouteOutcome::kCompleted;
};

// One session's channel: the routes send, the watcher receives; the watcher learns when every
// sender has gone.
struct RouteChannel {
  // Guards both the messages and the sender count; the watcher also waits on it.
  std::mutex mutex;
  // This is the standard condition variable whose waits can take a stop token, and the watcher
  // passes its token to block_until.
  std::condition_variable_any changed;
  std::deque<RouteMessage> messages;
  // Counted separately from the shared pointer's owners, because the watcher owns the channel too
  // and would keep that count above zero.
  std::size_t senders = 0;
};

// Counts itself in when built and out when destroyed. A route that ends without a message, for
// instance because its thread did not start, therefore still lowers the count, and the watcher
// does not wait for it until the deadline.
class RouteSender {
 public:
  explicit RouteSender(std::shared_ptr<RouteChannel> channel) : channel_(std::move(channel)) {
    const std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  // The count stays as it is, since one sender replaces another. The source is left with a null
  // channel, which its destructor checks.
  RouteSender(RouteSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  RouteSender(const RouteSender&) = delete;
  RouteSender& operator=(const RouteSender&) = delete;
  RouteSender& operator=(RouteSender&&) = delete;
  ~RouteSender() {
    if (!channel_) return;
    {
      const std::lock_guard lock(channel_->mutex);
      --channel_->senders;
    }
    // Notified after the lock is released, so the woken watcher can take it at once.
    channel_->changed.notify_all();
  }
  void send(RouteMessage message) {
    {
      const std::lock_guard lock(channel_->mutex);
      channel_->messages.push_back(message);
    }
    channel_->changed.notify_all();
  }

 private:
  std::shared_ptr<RouteChannel> channel_;
};

// Erasing an id that is not there does nothing and returns 0. Routes still running keep the
// session's stop flag alive through their own pointers.
PlaybackSessions::size_type erase_session(base::PoisonMutex<PlaybackSessions>& sessions, const std::string& id) {
  return hold(sessions)->erase(id);
}

const std::shared_ptr<spdlog::logger>& soundboard_log() {
  static const std::shared_ptr<spdlog::logger> log = base::logger("app.soundboard");
  return log;
}

std::string device_label(const AudioDevice& device) {
  auto name = device.name();
  return name ? "'" + *name + "'" : std::string("a device without a readable name");
}

// Opens a player for the route: the cable by name, or the default output and then every render
// device in order. Error: why none opened.
base::Result<std::unique_ptr<audio::SoundPlayer>> open_route_player(AudioHost& host, const PlaybackRoute& route) {
  // Only the default route falls back to other devices; a cable that is missing or does not open
  // is an error.
  if (route.kind == RouteKind::kVirtualCable) {
    const std::string name = route.device_name.value_or("");
    auto device = find_cable_device(host, name);
    // None can mean that nothing matched or that the devices could not be listed, so the list is
    // asked for once more to word the error.
    if (!device) {
      auto devices = host.devices();
      if (!devices) return base::fail("the output devices could not be listed: " + devices.error().text());
      return base::fail("no output device's name contains '" + name + "'");
    }
    auto player = audio::SoundPlayer::open(*device);
    if (!player) return base::fail("no stream opened on " + device_label(*device) + ": " + player.error().text());
    return std::move(*player);
  }
  auto device = host.default_output_device();
  if (!device) return base::fail("there is no default output device");
  auto player = audio::SoundPlayer::open(*device);
  if (player) return std::move(*player);
  // The first failure is kept for the final message, because failures of the other devices tried
  // below are not recorded.
  std::string reason = "no stream opened on the default output " + device_label(*device) + ": " + player.error().text();
  auto devices = host.devices();
  if (!devices) return base::fail(reason + "; the output devices could not be listed: " + devices.error().text());
  for (const AudioDevice& candidate : *devices) {
    if (candidate.is_capture()) continue;
    if (auto other = audio::SoundPlayer::open(candidate)) return std::move(*other);
  }
  return base::fail(reason + "; no other output device opened either");
}

// Room the start reserved in the cache for converting a play's sound to the default output's
// format, shared by the play's routes: the conversion of a route whose stream opened in that
// format takes it, every other route lets its share go.
struct FormReservation {
  // The copies of a reservation in the route jobs share this one charge, so a reset drops only
  // that route's hold on it.
  std::shared_ptr<DecodedSoundCache::Charge> charge{};
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Owns or shares what a route thread needs, so start_sound_playback can return while the sound
// plays. The clock is the exception: a bare pointer that must outlive the thread.
struct RouteJob {
  // Declared first and so destroyed last: when the watcher sees the sender count fall, this job
  // has already let go of its sound and its reservation.
  RouteSender sender;
  fs::path file;
  PlaybackRoute route;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<DecodedSoundCache> cache;
  float volume = 0.8f;
  std::shared_ptr<AudioHost> host;
  const Clock* clock = nullptr;
  std::string sound_id{};
  // The sound as the start decoded it, held from the start to the route's end so that the cache
  // counts it and cannot give its room to another play in between; none when it did not decode.
  std::optional<DecodedSound> sound{};
  FormReservation reservation{};
};

void log_route_failure(const RouteJob& job, std::string_view reason) {
  soundboard_log()->warn("[soundboard] route {} of sound '{}' failed: {}", route_name(job.route.kind), job.sound_id,
                         reason);
}

// The decoded sound in an output's format: the cache's own buffer when the formats agree, else
// its form for that format, converted once and kept beside it; every play of the sound on that
// format shares it. The conversion's memory is charged to the cache while it runs; a route that
// needs a form another route is making waits for it. `reserved`, when given, is room the start
// reserved for this conversion (used under the conversions' lock only).
base::Result<std::shared_ptr<const std::vector<float>>> sound_for_output(const fs::path& file, const DecodedSound& sound,
                                                                        DecodedSoundCache& cache, std::uint32_t rate,
                                                                        std::uint16_t channels,
                                                                        DecodedSoundCache::Charge* reserved = nullptr) {
  if (sound.sample_rate == rate && sound.channels == channels) return sound.samples;
  // The lookup has to follow the lock. A route that waited here then finds the form that the other
  // route stored, instead of converting the sound a second time.
  const auto converting = cache.hold_conversions();
  if (auto form = cache.find_form(file, rate, channels)) return form;
  if (sound.channels == 0 || !sound.samples) return base::fail("the sound has no channels");
  DecodedSoundCache::Charge own(cache);
  // A reserved charge was sized by reserve_default_output_form with the same formula and inputs,
  // so the amount asked for below is the one it was made for.
  DecodedSoundCache::Charge& charge = reserved != nullptr ? *reserved : own;
  // The samples of all channels lie in one vector, so 96000 values on two channels make 48000
  // frames. The check above keeps a zero channel count out of the division.
  const std::uint64_t frames = sound.samples->size() / sound.channels;
  if (!charge.grow_to(audio::sound_conversion_peak_bytes(frames, sound.sample_rate, sound.channels, rate, channels))) {
    return base::fail("the sound could not be converted for the output: " + std::string(kSoundOverBudget));
  }
  auto converted = audio::convert_sound_for_device(*sound.samples, sound.sample_rate, sound.channels, rate, channels);
  if (!converted) return base::fail("the sound could not be converted for the output: " + converted.error());
  auto samples = std::make_shared<const std::vector<float>>(std::move(*converted));
  return cache.store_form(file, sound.samples, rate, channels, std::move(samples), &charge);
}

// Reserves the room converting `sound` to the default output's format needs, unless it needs
// none (the same format, or the form is kept already). False when the room is not there.
std::optional<FormReservation> reserve_default_output_form(AudioHost* host, const fs::path& file, const DecodedSound& sound,
                                                           DecodedSoundCache& cache) {
  // An empty reservation is not a refusal: it means that no conversion is needed, or that the
  // output's format cannot be told yet. The route then charges any conversion itself. Only
  // nullopt, returned when the room is lacking, makes the start refuse the play.
  if (host == nullptr || sound.channels == 0 || !sound.samples) return FormReservation{};
  const auto device = host->default_output_device();
  if (!device) return FormReservation{};
  const auto config = device->default_output_config();
  if (!config || (config->sample_rate == sound.sample_rate && config->channels == sound.channels)) return FormReservation{};
  if (cache.find_form(file, config->sample_rate, config->channels)) return FormReservation{};
  auto charge = std::make_shared<DecodedSoundCache::Charge>(cache);
  const std::uint64_t frames = sound.samples->size() / sound.channels;
  if (!charge->grow_to(audio::sound_conversion_peak_bytes(frames, sound.sample_rate, sound.channels, config->sample_rate,
                                                          config->channels))) {
    return std::nullopt;
  }
  // The format travels with the charge so that play_route can compare it with the stream that
  // really opened, which may belong to a fallback device.
  return FormReservation{std::move(charge), config->sample_rate, config->channels};
}

// Opens the device before preparing the sound, because the stream's format decides what to convert
// to. The started message goes out only once the sound is queued, so a route that fails earlier
// never counts as started.
RouteOutcome play_route(RouteJob& job, std::stop_token shutdown) {
  // A stop comes from the session's flag or from the shutdown of all soundboard threads. It is
  // checked again after opening and converting, which can take time, so that a stopped sound is
  // not queued.
  const auto stopped = [&] { return job.stop_requested->load() || shutdown.stop_requested(); };
  if (stopped()) return RouteOutcome::kStopped;
  // An unplayable route still gets its thread, so that its failure reaches the watcher and is
  // named in the final event.
  if (job.route.unplayable) {
    log_route_failure(job, *job.route.unplayable);
    return RouteOutcome::kFailed;
  }
  auto opened = open_route_player(*job.host, job.route);
  if (!opened) {
    log_route_failure(job, opened.error().text());
    return RouteOutcome::kFailed;
  }
  std::unique_ptr<audio::SoundPlayer> player = std::move(*opened);
  // The start leaves the sound empty when decoding failed, so the load is tried again here and its
  // error becomes this route's failure.
  auto sound = job.sound ? base::Result<DecodedSound>(*job.sound) : load_sound_cached(job.file, *job.cache);
  if (!sound) {
    log_route_failure(job, sound.error().text());
    return RouteOutcome::kFailed;
  }
  const auto length = sound_duration_ms(*sound);
  // Guards against a stream that never reports its queue as empty: a sound of 3000 ms gets 3100
  // ms, and an unknown or zero length gets the fixed limit. Reaching the deadline counts as
  // completed, not as failed.
  const Clock::MonotonicTime::duration deadline =
      length && *length > 0 ? std::chrono::milliseconds(*length) + kRouteTailMs
                            : std::chrono::duration_cast<std::chrono::milliseconds>(kUnknownLengthDeadline);
  const base::audio::SupportedStreamConfig& format = player->config();
  FormReservation& reserved = job.reservation;
  const bool reserved_here = reserved.charge && reserved.sample_rate == format.sample_rate && reserved.channels == format.channels;
  // A reservation for another format is of no use here, so this route drops its hold before it
  // asks for room of its own.
  if (!reserved_here) reserved.charge.reset();
  auto samples = sound_for_output(job.file, *sound, *job.cache, format.sample_rate, format.channels,
                                  reserved_here ? reserved.charge.get() : nullptr);
  // Dropped before the playing starts, so the conversion's room is not held for the length of the
  // sound.
  reserved.charge.reset();
  if (!samples) {
    log_route_failure(job, samples.error().text());
    return RouteOutcome::kFailed;
  }
  player->set_gain(job.volume);
  if (stopped()) {
    player->stop();
    return RouteOutcome::kStopped;
  }
  if (auto appended = player->append_shared(std::move(*samples)); !appended) {
    log_route_failure(job, "the sound could not be queued: " + appended.error());
    return RouteOutcome::kFailed;
  }
  job.sender.send({.started = true, .kind = job.route.kind});
  const Clock::MonotonicTime start = job.clock->now_monotonic();
  while (player->has_queued_sound()) {
    if (stopped()) {
      player->stop();
      return RouteOutcome::kStopped;
    }
    const Clock::MonotonicTime now = job.clock->now_monotonic();
    if (now - start >= deadline) break;
    // The session's flag is looked at once per round, so the poll interval bounds how late a stop
    // takes effect. The token is passed along for a shutdown that comes during the sleep.
    base::sleep_until(*job.clock, now + kRoutePoll, shutdown);
  }
  return RouteOutcome::kCompleted;
}

// play_sound_on_route: the body of a route thread.
void play_sound_on_route(RouteJob job, std::stop_token shutdown) {
  RouteOutcome outcome = RouteOutcome::kFailed;
  try {
    outcome = play_route(job, shutdown);
  } catch (const std::exception& error) {
    log_route_failure(job, error.what());
    outcome = RouteOutcome::kFailed;
  }
  // Sent after the catch, so that a route ended by an exception is reported too. Without this
  // message the watcher would leave through its sender count, and the route would be missing from
  // the failed ones.
  job.sender.send({.started = false, .kind = job.route.kind, .outcome = outcome});
}

struct WatchJob {
  std::optional<std::uint64_t> duration_ms;
  // The watcher holds the channel itself and not a RouteSender, which would keep the sender count
  // above zero for as long as it watched.
  std::shared_ptr<RouteChannel> channel;
  BackendEventSink events;
  std::string sound_id;
  std::optional<std::string> situation_id;
  std::shared_ptr<base::PoisonMutex<PlaybackSessions>> sessions;
  std::string session_id;
  std::size_t routes = 0;
  const Clock* clock = nullptr;
};

// watch_sound_session: the body of a session's watcher thread.
void watch_sound_session(WatchJob job, std::stop_token shutdown) {
  const Clock::MonotonicTime deadline =
      job.clock->now_monotonic() + (job.duration_ms ? std::chrono::duration_cast<Clock::MonotonicTime::duration>(
                                                          std::chrono::milliseconds(*job.duration_ms) + kSessionTailMs)
                                                    : std::chrono::duration_cast<Clock::MonotonicTime::duration>(kUnknownLengthDeadline));
  std::size_t finished = 0;
  bool started = false;
  bool any_stopped = false;
  std::vector<std::string> failure_routes;
  std::unique_lock lock(job.channel->mutex);
  while (finished < job.routes) {
    if (job.channel->messages.empty()) {
      // Looked at only when the queue is empty. A route sends its outcome before it drops its
      // sender, so testing the count first could lose the last outcome.
      if (job.channel->senders == 0) break;
      const Clock::MonotonicTime now = job.clock->now_monotonic();
      if (now >= deadline || shutdown.stop_requested()) break;
      // Wakes at the deadline or after kWatcherWait, whichever comes first, and then runs through
      // the conditions again.
      job.clock->block_until(lock, job.channel->changed, std::min(deadline, now + kWatcherWait), shutdown);
      continue;
    }
    const RouteMessage message = job.channel->messages.front();
    job.channel->messages.pop_front();
    if (message.started) {
      // Only the first route to start is announced, so a play on two routes gives one started
      // event.
      if (!started) {
        started = true;
        // The lock is let go while the event is sent, so a slow sink does not hold up routes that
        // want to report.
        lock.unlock();
        emit_soundboard_playback_state(job.events, job.session_id, job.sound_id, job.situation_id, "started", {},
                                       job.duration_ms);
        lock.lock();
      }
      continue;
    }
    ++finished;
    if (message.outcome == RouteOutcome::kStopped) any_stopped = true;
    if (message.outcome == RouteOutcome::kFailed) failure_routes.emplace_back(route_name(message.kind));
  }
  lock.unlock();
  // Erased before the last event, so a listener that starts another sound on hearing it no longer
  // finds this session counted against the limit.
  erase_session(*job.sessions, job.session_id);
  // A stop outranks a failure, and completed needs a started route and no failed one. If the
  // default output completes and the cable fails, the phase is failed and the list names the cable
  // alone. Leaving the loop on the deadline is judged by the same rule.
  const std::string_view phase = any_stopped ? "stopped" : (started && failure_routes.empty() ? "completed" : "failed");
  emit_soundboard_playback_state(job.events, job.session_id, job.sound_id, job.situation_id, phase, failure_routes,
                                 std::nullopt);
}

// The edge of every soundboard thread: nothing a body throws (a failed allocation, a panic) ends
// the process; it is logged and the thread ends.
void run_thread_body(const std::function<void(std::stop_token)>& body, std::stop_token stop) noexcept {
  try {
    body(stop);
  } catch (const std::exception& error) {
    // Logging can throw as well, and an exception that left this noexcept function would end the
    // process, so it is swallowed.
    try {
      soundboard_log()->error("[soundboard] a soundboard thread ended on an error: {}", error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      soundboard_log()->error("[soundboard] a soundboard thread ended on an error that names no reason");
    } catch (...) {
    }
  }
}

}  // namespace

// The stop request goes first, otherwise the joins could last as long as the sounds do. The joins
// must finish before the members are destroyed, because each thread uses ended_mutex_ and ended_
// at its end.
SoundboardThreads::~SoundboardThreads() {
  shutdown_.request_stop();
  std::list<Entry> entries;
  {
    auto locked = entries_.lock();
    // A poisoned lock is taken all the same: the list is still needed, since destroying a thread
    // that is not joined ends the process.
    auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    entries.swap(*guard);
  }
  for (Entry& entry : entries) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

base::Result<void> SoundboardThreads::start(std::function<void(std::stop_token)> body) {
  std::list<Entry> finished;
  auto locked = entries_.lock();
  auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
  // Each start collects the entries whose bodies have returned, so the list does not grow with
  // every sound played. The successor is taken before the splice, because the node then belongs to
  // the other list.
  for (auto it = guard->begin(); it != guard->end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), *guard, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    guard->push_back(Entry{done, std::thread([this, body = std::move(body), done, stop = shutdown_.get_token()] {
                             run_thread_body(body, stop);
                             {
                               // Set under the mutex that wait_until_idle holds while it tests its
                               // condition. Otherwise the change could fall between that test and
                               // the wait, and the notification would be missed.
                               std::lock_guard ended(ended_mutex_);
                               done->store(true);
                             }
                             ended_.notify_all();
                           })});
  } catch (const std::system_error& error) {
    return base::fail(error.what());
  }
  // `finished` joins here, after the lock: each has already returned.
  for (Entry& entry : finished) entry.thread.join();
  return {};
}

// Entries that have finished but are not yet collected by start are not counted.
std::size_t SoundboardThreads::running() {
  auto locked = entries_.lock();
  auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
  return static_cast<std::size_t>(std::count_if(guard->begin(), guard->end(), [](const Entry& e) { return !e.done->load(); }));
}

// Returns whether the count reached zero within the limit. The condition takes the lock of
// entries_ while ended_mutex_ is held, so code that holds entries_ must not wait for ended_mutex_.
bool SoundboardThreads::wait_until_idle(std::chrono::nanoseconds limit) {
  std::unique_lock ended(ended_mutex_);
  return ended_.wait_for(ended, limit, [this] { return running() == 0; });
}

// These names go out in the event's failureRoutes, so changing one changes what listeners receive.
std::string_view route_name(RouteKind kind) { return kind == RouteKind::kVirtualCable ? "virtual_cable" : "default_output"; }

// The generation check and the insertion share the sessions lock, under which
// stop_all_sound_sessions raises the generation. A stop thus comes either before the check, which
// refuses the session, or after the insertion, where it finds the session in the table. The same
// lock keeps parallel starts from passing the limit together.
base::Result<std::string> register_sound_session(SoundboardState& state, std::string_view sound_id,
                                                 std::optional<std::string> situation_id, std::uint64_t seen_generation) {
  std::string id = base::uuid_v4();
  auto sessions = hold(*state.sessions);
  if (state.stop_generation.load() != seen_generation) return base::fail(std::string(kSoundCancelled));
  if (sessions->size() >= kMaxSoundSessions) return base::fail(std::string(kSoundsBusy));
  sessions->emplace(id, PlaybackSession{.sound_id = std::string(sound_id), .situation_id = std::move(situation_id)});
  return id;
}

// Sessions that a situation started are passed over. Every other session of the sound is flagged
// and counted, even one flagged earlier, and stays in the table until it is erased by its watcher.
std::uint64_t stop_playing_sound(base::PoisonMutex<PlaybackSessions>& sessions, std::string_view sound_id) {
  auto table = hold(sessions);
  std::uint64_t raised = 0;
  for (auto& [id, session] : *table) {
    if (session.sound_id != sound_id || session.situation_id) continue;
    session.stop_requested->exchange(true);
    ++raised;
  }
  return raised;
}

// Flags the sessions of situations too, unlike stop_playing_sound. The generation has to rise
// while the table is locked, as register_sound_session relies on that.
std::uint64_t stop_all_sound_sessions(SoundboardState& state) {
  auto table = hold(*state.sessions);
  state.stop_generation.fetch_add(1);
  for (auto& [id, session] : *table) session.stop_requested->exchange(true);
  return table->size();
}

// An absent situation or length is written as null instead of being left out, so each event
// carries the same six keys.
std::string playback_state_json(std::string_view session_id, std::string_view sound_id,
                                const std::optional<std::string>& situation_id, std::string_view phase,
                                const std::vector<std::string>& failure_routes, std::optional<std::uint64_t> duration_ms) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("situationId");
  if (situation_id) {
    out.string(*situation_id);
  } else {
    out.null();
  }
  out.key("sessionId");
  out.string(session_id);
  out.key("soundId");
  out.string(sound_id);
  out.key("phase");
  out.string(phase);
  out.key("failureRoutes");
  out.begin_array();
  for (const std::string& route : failure_routes) out.string(route);
  out.end_array();
  out.key("durationMs");
  if (duration_ms) {
    out.unsigned_integer(*duration_ms);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

// Both events share one try block, so when the first throws the second is not sent. The state is
// written as JSON text and wrapped as a payload instead of being built as a value.
void emit_soundboard_playback_state(const BackendEventSink& events, std::string_view session_id, std::string_view sound_id,
                                    const std::optional<std::string>& situation_id, std::string_view phase,
                                    const std::vector<std::string>& failure_routes, std::optional<std::uint64_t> duration_ms) {
  if (!events) return;
  try {
    events("control-state-changed", base::json::Value());
    events("soundboard-playback-state", platform::shell::written_event_payload(playback_state_json(
                                             session_id, sound_id, situation_id, phase, failure_routes, duration_ms)));
  } catch (const std::exception&) {
    // A failed emission changes nothing for the play.
  }
}

std::optional<AudioDevice> find_cable_device(AudioHost& host, std::string_view name) {
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  for (const AudioDevice& device : *devices) {
    if (device.is_capture()) continue;
    auto device_name = device.name();
    if (!device_name) continue;
    if (device_name->find(name) != std::string::npos) return device;
  }
  return std::nullopt;
}

// Both settings together give a playable route. One without the other, or a detected cable with
// neither, gives a route that carries its reason and will be reported as failed. With none of the
// three there is no cable route, and the play uses the default output alone.
std::optional<PlaybackRoute> cable_route_of(const std::optional<std::string>& output_device,
                                            const std::optional<std::string>& cable_provider,
                                            const std::optional<std::string>& detected_cable) {
  PlaybackRoute route{RouteKind::kVirtualCable};
  if (output_device && cable_provider) {
    route.device_name = output_device;
  } else if (output_device) {
    route.unplayable = "the live voice route names the output device '" + *output_device + "' but no cable provider";
  } else if (cable_provider) {
    route.unplayable = "the live voice route names the cable provider '" + *cable_provider + "' but no output device";
  } else if (detected_cable) {
    route.unplayable = "the live voice route has no output device, so nothing reaches the virtual cable '" +
                       *detected_cable + "'";
  } else {
    return std::nullopt;
  }
  return route;
}

std::string sound_playback_start_json(const SoundPlaybackStart& start) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("sessionId");
  out.string(start.session_id);
  out.key("durationMs");
  if (start.duration_ms) {
    out.unsigned_integer(*start.duration_ms);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

// Does the steps that may refuse the play first and those that leave something to undo last: view,
// file, settings, decoding, reservation, session, threads. It reads the library and decodes on the
// calling thread, so that thread must be one that may block.
base::Result<SoundPlaybackStart> start_sound_playback(const platform::Paths& paths, const BackendEventSink& events,
                                                      std::string_view sound_id, SoundboardState& soundboard,
                                                      PipelineSettings& pipeline, AudioRouting& routing,
                                                      std::uint64_t seen_generation,
                                                      std::optional<std::string> situation_id) {
  auto resolved = load_soundboard_view(paths);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto found = std::find_if(resolved->sounds.begin(), resolved->sounds.end(), [&](const SoundInfo& s) { return s.id == sound_id; });
  if (found == resolved->sounds.end()) return base::fail("Sound '" + std::string(sound_id) + "' not found");
  auto file = resolve_sound_file(paths, found->path);
  if (!file) return std::unexpected(std::move(file.error()));

  std::optional<PlaybackRoute> cable;
  {
    std::optional<std::string> output_device;
    std::optional<std::string> cable_provider;
    {
      // The lock ends with this block, so it is not held while the detected cable's lock is taken
      // below.
      auto settings = hold(pipeline.voice_pipeline_settings);
      output_device = settings->output_device;
      cable_provider = settings->virtual_cable_provider;
    }
    std::optional<std::string> detected_cable;
    if (soundboard.devices) detected_cable = *hold(soundboard.devices->detected_cable_name);
    cable = cable_route_of(output_device, cable_provider, detected_cable);
  }
  const float volume = *hold(soundboard.volume);
  // The copied pointer keeps this host alive for the whole play, even if the routing changes to
  // another one.
  std::shared_ptr<AudioHost> host = *hold(routing.audio_host);

  // The sound is decoded (or found) before the session exists: one that cannot fit beside the
  // sounds that play is refused whole, so memory never grows past the budget.
  std::optional<std::uint64_t> duration_ms;
  std::optional<DecodedSound> decoded;
  // Only a sound over the budget refuses the play here. After any other decoding error the play
  // goes on without a length, and each route tries the load itself and reports its failure. The
  // budget case is recognised by the end of the message, so that text must stay last.
  if (auto sound = load_sound_cached(*file, *soundboard.decoded_sounds)) {
    duration_ms = sound_duration_ms(*sound);
    decoded = *std::move(sound);
  } else if (sound.error().message.ends_with(kSoundOverBudget)) {
    soundboard_log()->warn("[soundboard] sound '{}' refused: {}", sound_id, sound.error().text());
    return base::fail(std::string(kSoundsMemoryFull));
  }
  FormReservation reservation;
  if (decoded) {
    auto reserved = reserve_default_output_form(host.get(), *file, *decoded, *soundboard.decoded_sounds);
    if (!reserved) {
      soundboard_log()->warn("[soundboard] sound '{}' refused: its conversion for the output: {}", sound_id, kSoundOverBudget);
      return base::fail(std::string(kSoundsMemoryFull));
    }
    reservation = *std::move(reserved);
  }
  // Registered only now, so a refused play never takes a place in the table. From here on a failed
  // start has to erase the session itself.
  auto session_id = register_sound_session(soundboard, sound_id, situation_id, seen_generation);
  if (!session_id) return std::unexpected(std::move(session_id.error()));

  std::vector<PlaybackRoute> routes{PlaybackRoute{}};
  if (cable) routes.push_back(std::move(*cable));
  std::shared_ptr<std::atomic<bool>> stop_flag;
  {
    auto table = hold(*soundboard.sessions);
    // The session is sure to be present, as its watcher, which will erase it, has not been started
    // yet.
    stop_flag = table->at(*session_id).stop_requested;
  }
  auto channel = std::make_shared<RouteChannel>();
  std::optional<base::Error> start_error;
  for (const PlaybackRoute& route : routes) {
    // The sender is counted here, on the calling thread and before the watcher exists. If each
    // route thread made its own, the watcher could find no senders and finish before a route had
    // begun.
    auto job = std::make_shared<RouteJob>(RouteJob{RouteSender(channel), *file, route, stop_flag, soundboard.decoded_sounds,
                                                   volume, host, soundboard.clock, std::string(sound_id), decoded,
                                                   reservation});
    // std::function needs a callable that can be copied, and RouteSender cannot be, so the job
    // travels behind a shared pointer. The thread moves it out, so the sender goes when the route
    // ends and not when the callable does.
    auto started = soundboard.threads.start([job](std::stop_token shutdown) { play_sound_on_route(std::move(*job), shutdown); });
    if (!started) {
      start_error = std::move(started.error());
      break;
    }
  }
  if (!start_error) {
    auto watcher = soundboard.threads.start(
        [job = WatchJob{duration_ms, channel, events, std::string(sound_id), situation_id, soundboard.sessions, *session_id,
                        routes.size(), soundboard.clock}](std::stop_token shutdown) mutable {
          watch_sound_session(std::move(job), shutdown);
        });
    if (!watcher) start_error = std::move(watcher.error());
  }
  if (start_error) {
    // Routes already started see the raised flag and end without a watcher.
    stop_flag->exchange(true);
    erase_session(*soundboard.sessions, *session_id);
    return std::unexpected(std::move(*start_error));
  }
  return SoundPlaybackStart{std::move(*session_id), duration_ms};
}

// The view is loaded on the calling thread so that its error reaches the caller, while the
// decoding runs on a thread of its own. The decoded sounds are dropped here; the point is to have
// them in the cache. The token is checked between sounds, so a shutdown waits for one sound at
// most.
base::Result<void> warm_up_sounds(const platform::Paths& paths, SoundboardState& soundboard) {
  auto view = load_library_view(paths);
  if (!view) return std::unexpected(std::move(view.error()));
  return soundboard.threads.start(
      [paths, sounds = std::move(view->sounds), cache = soundboard.decoded_sounds](std::stop_token shutdown) {
        for (const LibrarySoundView& sound : sounds) {
          if (shutdown.stop_requested()) return;
          if (sound.missing) continue;
          auto file = resolve_sound_file(paths, sound.path);
          // Folds a path error and a decoding error into one result, so a single warning covers
          // both and the loop goes on to the next sound.
          auto decoded =
              file ? load_sound_cached(*file, *cache) : base::Result<DecodedSound>(std::unexpected(file.error()));
          if (!decoded) {
            soundboard_log()->warn("[soundboard] warm-up skipped sound '{}' ({}, {}): {}", sound.name, sound.id, sound.path,
                                   decoded.error().text());
          }
        }
      });
}

}  // namespace kivo::app
