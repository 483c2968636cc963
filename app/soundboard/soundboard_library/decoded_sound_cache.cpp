/*
 * Turns a sound file into a shared float buffer and keeps it under its path within one byte
 * budget. A load goes from the cache lookup to a checked descriptor, a chunk scan for WAVE files,
 * a libsndfile handle reading through a buffered reader, and a chunked decode whose growth is
 * charged before it happens. Storing the result turns that charge into an entry. The map, the
 * recency list and the three byte counts (entries, departed buffers, charges) share one mutex and
 * must change together, since eviction trusts their sum.
 */
#include "app/soundboard/soundboard_library/decoded_sound_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <sndfile.h>

#include "app/base/sound_files/sound_file_open.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

constexpr std::size_t kReaderBufferBytes = 8192;
constexpr std::size_t kDecodeChunkFrames = 4096;

// A read-only buffered reader over one descriptor in libsndfile's virtual I/O shape. Seeks inside
// the buffer keep it; others refill on the next read.
class BufferedReader {
 public:
  // If fstat fails the length stays 0, so libsndfile sees an empty file instead of an error from
  // here.
  explicit BufferedReader(base::UniqueFd file) : file_(std::move(file)) {
    struct stat status{};
    if (::fstat(file_.get(), &status) == 0) length_ = status.st_size;
  }

  static SF_VIRTUAL_IO io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return static_cast<BufferedReader*>(self)->length_; };
    io.seek = [](sf_count_t offset, int whence, void* self) { return static_cast<BufferedReader*>(self)->seek(offset, whence); };
    io.read = [](void* out, sf_count_t count, void* self) { return static_cast<BufferedReader*>(self)->read(out, count); };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* self) { return static_cast<BufferedReader*>(self)->position_; };
    return io;
  }

 private:
  // Moves only the logical position; no system call is made and the buffer is left alone. A target
  // past the end is accepted and shows up as a short read later, while a negative one returns -1
  // and leaves the position as it was.
  sf_count_t seek(sf_count_t offset, int whence) {
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target = position_ + offset;
    if (whence == SEEK_END) target = length_ + offset;
    if (target < 0) return -1;
    position_ = target;
    return position_;
  }

  sf_count_t read(void* out, sf_count_t count) {
    auto* bytes = static_cast<char*>(out);
    sf_count_t done = 0;
    while (done < count) {
      // With 8192 bytes buffered from offset 0, position 100 is served from memory, while position
      // 9000 gives an offset outside the buffer and forces a fill starting at 9000. A seek to
      // before the buffer's start gives a negative offset and refills too.
      const sf_count_t offset_in_buffer = position_ - buffer_start_;
      if (offset_in_buffer < 0 || offset_in_buffer >= buffer_length_) {
        // End of file and a read error both end the loop here, so the caller gets the bytes copied
        // so far, possibly 0.
        if (!fill()) break;
        continue;
      }
      const sf_count_t take = std::min<sf_count_t>(count - done, buffer_length_ - offset_in_buffer);
      std::memcpy(bytes + done, buffer_.data() + offset_in_buffer, static_cast<std::size_t>(take));
      done += take;
      position_ += take;
    }
    return done;
  }

  bool fill() {
    for (;;) {
      // pread takes its offset from position_, so the descriptor's own file offset plays no part
      // and does not need rewinding after other reads of it.
      const ssize_t got = ::pread(file_.get(), buffer_.data(), buffer_.size(), position_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_start_ = position_;
      buffer_length_ = got;
      return true;
    }
  }

  base::UniqueFd file_;
  std::array<char, kReaderBufferBytes> buffer_{};
  sf_count_t buffer_start_ = 0;
  sf_count_t buffer_length_ = 0;
  sf_count_t position_ = 0;
  sf_count_t length_ = 0;
};

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// Kept behind a unique_ptr so that the addresses given to libsndfile stay put when the decoder is
// passed around. Members are destroyed in reverse order, so the handle closes while its reader
// still exists; keep reader declared before handle.
struct OpenDecoder {
  std::unique_ptr<BufferedReader> reader;  // outlives the handle that reads through it
  SF_VIRTUAL_IO io{};
  SndfileHandle handle;
  SF_INFO info{};
};

// Whether every chunk of a RIFF/RIFX WAVE file before its "data" chunk fits in the file. libsndfile
// (1.2.0) never returns from opening some files whose "LIST" chunk claims more bytes than there
// are; the data chunk itself may claim more (streamed and cut recordings) and is left to it. Files
// of other forms pass.
bool wave_chunks_fit(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return true;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::array<unsigned char, 12> head{};
  // Too short or unreadable for a WAVE header: the answer is still true, because this check
  // refuses just one kind of damage and leaves other failures for libsndfile to report.
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return true;
  const bool little = std::memcmp(head.data(), "RIFF", 4) == 0;
  if ((!little && std::memcmp(head.data(), "RIFX", 4) != 0) || std::memcmp(head.data() + 8, "WAVE", 4) != 0) return true;
  std::uint64_t position = head.size();
  // The position + 8 <= size condition also keeps the subtraction below from wrapping around. The
  // count of 4096 bounds the work on a file made of tiny chunks; past it the file passes.
  for (int chunk = 0; chunk < 4096 && position + 8 <= size; ++chunk) {
    std::array<unsigned char, 8> header{};
    if (::pread(fd, header.data(), header.size(), static_cast<off_t>(position)) != static_cast<ssize_t>(header.size())) {
      return true;
    }
    if (std::memcmp(header.data(), "data", 4) == 0) return true;
    // RIFF stores lengths with the low byte first and RIFX with the high byte first, so the bytes
    // are assembled by hand, independent of the machine's own order.
    const std::uint64_t length = little ? (std::uint64_t{header[4]} | std::uint64_t{header[5]} << 8 |
                                           std::uint64_t{header[6]} << 16 | std::uint64_t{header[7]} << 24)
                                        : (std::uint64_t{header[7]} | std::uint64_t{header[6]} << 8 |
                                           std::uint64_t{header[5]} << 16 | std::uint64_t{header[4]} << 24);
    // In a 100-byte file, a chunk at 12 has 100 - 12 - 8 = 80 bytes left for its body, so a claim
    // of 200 fails.
    if (length > size - position - 8) return false;
    // Chunk bodies are padded to an even length: a 5-byte body advances the position by 8 + 5 + 1
    // = 14.
    position += 8 + length + (length & 1);
  }
  return true;
}

base::Result<std::unique_ptr<OpenDecoder>> open_decoder(base::UniqueFd file) {
  // Must come before libsndfile opens the file, and while this function still owns the descriptor,
  // which moves into the reader below.
  if (!wave_chunks_fit(file.get())) return base::fail("a chunk of the WAVE file runs past its end");
  auto decoder = std::make_unique<OpenDecoder>();
  decoder->reader = std::make_unique<BufferedReader>(std::move(file));
  decoder->io = BufferedReader::io();
  SoundFileOpen opened =
      open_sound_file([&] { return sf_open_virtual(&decoder->io, SFM_READ, &decoder->info, decoder->reader.get()); });
  decoder->handle.reset(opened.file);
  if (!decoder->handle) return base::fail(opened.failure);
  return decoder;
}

// The header claims more samples than `max_samples` (an unknown length claims nothing).
bool claims_more_than(const SF_INFO& info, std::uint64_t max_samples) {
  if (info.frames <= 0 || info.frames == SF_COUNT_MAX || info.channels <= 0) return false;
  // Dividing the limit avoids overflow in frames × channels. For 57600000 samples and 2 channels
  // the bound is 28800000 frames, which is exactly ten minutes at 48 kHz.
  return static_cast<std::uint64_t>(info.frames) > max_samples / static_cast<std::uint64_t>(info.channels);
}

std::uint64_t sample_bytes(const DecodedSound& sound) {
  return sound.samples ? sound.samples->size() * sizeof(float) : 0;
}

}  // namespace

DecodedSoundCache::DecodedSoundCache(std::uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}

std::optional<DecodedSound> DecodedSoundCache::find(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  const auto found = state_.entries.find(path);
  if (found == state_.entries.end()) return std::nullopt;
  // splice relinks the list node without copying it, so the iterator stored in the entry stays
  // valid. The returned copy shares the buffer, which also keeps the entry from being evicted
  // while the caller holds it.
  state_.recency.splice(state_.recency.begin(), state_.recency, found->second.recency);
  return found->second.sound;
}

std::uint64_t DecodedSoundCache::entry_bytes(const Entry& entry) {
  std::uint64_t bytes = sample_bytes(entry.sound);
  for (const Form& form : entry.forms) bytes += form.samples->size() * sizeof(float);
  return bytes;
}

bool DecodedSoundCache::is_held_elsewhere(const Entry& entry) {
  // Under the map's mutex no one can take a new reference from the entry, so a count of one
  // cannot rise meanwhile.
  if (entry.sound.samples && entry.sound.samples.use_count() > 1) return true;
  // One held form is enough to keep the whole entry, since the sound and its forms leave together.
  return std::ranges::any_of(entry.forms, [](const Form& form) { return form.samples.use_count() > 1; });
}

// A count of one means the entry is the sole holder and the buffer is about to be freed, so it
// needs no record. The weak pointer lets the bytes count without keeping the buffer alive.
void DecodedSoundCache::depart_locked(const std::shared_ptr<const std::vector<float>>& samples) {
  if (samples && samples.use_count() > 1) state_.departed.push_back(Departed{samples, samples->size() * sizeof(float)});
}

std::uint64_t DecodedSoundCache::departed_bytes_locked() {
  std::erase_if(state_.departed, [](const Departed& departed) { return departed.samples.expired(); });
  std::uint64_t bytes = 0;
  for (const Departed& departed : state_.departed) bytes += departed.bytes;
  return bytes;
}

std::uint64_t DecodedSoundCache::counted_bytes_locked() { return state_.bytes + departed_bytes_locked() + state_.charged; }

// Walks from the least recent end towards the front and skips held entries. An evicted entry had
// no other holder, so its memory is freed here and no departed record is needed. Call with mutex_
// held.
bool DecodedSoundCache::evict_one_locked(bool spare_newest) {
  auto last = state_.recency.end();
  const auto first = spare_newest && !state_.recency.empty() ? std::next(state_.recency.begin()) : state_.recency.begin();
  while (last != first) {
    --last;
    const auto found = state_.entries.find(*last);
    if (is_held_elsewhere(found->second)) continue;
    // The size has to be taken before the erase, while the entry still exists.
    state_.bytes -= entry_bytes(found->second);
    state_.entries.erase(found);
    state_.recency.erase(last);
    return true;
  }
  return false;
}

void DecodedSoundCache::store(const std::filesystem::path& path, DecodedSound sound, Charge* charge) {
  const std::lock_guard lock(mutex_);
  if (charge != nullptr && charge->cache_ == this) {
    // The charge is released under the same lock that adds the entry, so the samples are neither
    // counted twice nor briefly uncounted. A charge on another cache is left untouched.
    state_.charged -= charge->bytes_;
    charge->bytes_ = 0;
  }
  const std::uint64_t added = sample_bytes(sound);
  auto found = state_.entries.find(path);
  if (found != state_.entries.end()) {
    Entry& entry = found->second;
    state_.bytes -= entry_bytes(entry);
    // Storing the buffer the entry already holds must not mark it as departed, or it would count
    // both as an entry and as a departed buffer.
    if (entry.sound.samples != sound.samples) depart_locked(entry.sound.samples);
    for (const Form& form : entry.forms) depart_locked(form.samples);
    entry.sound = std::move(sound);
    // The forms were converted from the previous samples, so they go with them.
    entry.forms.clear();
    state_.recency.splice(state_.recency.begin(), state_.recency, entry.recency);
  } else {
    state_.recency.push_front(path);
    state_.entries.emplace(path, Entry{std::move(sound), state_.recency.begin()});
  }
  state_.bytes += added;
  // With a budget of 100 and an unheld entry of 60, storing 50 gives 110 and evicts the older one,
  // leaving 50. The loop also ends, still over budget, when the other entries are all held.
  while (counted_bytes_locked() > budget_bytes_ && evict_one_locked(true)) {
  }
}

std::shared_ptr<const std::vector<float>> DecodedSoundCache::find_form(const std::filesystem::path& path,
                                                                      std::uint32_t sample_rate, std::uint16_t channels) {
  const std::lock_guard lock(mutex_);
  const auto found = state_.entries.find(path);
  if (found == state_.entries.end()) return nullptr;
  for (const Form& form : found->second.forms) {
    if (form.sample_rate == sample_rate && form.channels == channels) {
      // A miss leaves the recency order unchanged; only a matching form counts as a use.
      state_.recency.splice(state_.recency.begin(), state_.recency, found->second.recency);
      return form.samples;
    }
  }
  return nullptr;
}

std::shared_ptr<const std::vector<float>> DecodedSoundCache::store_form(
    const std::filesystem::path& path, const std::shared_ptr<const std::vector<float>>& from, std::uint32_t sample_rate,
    std::uint16_t channels, std::shared_ptr<const std::vector<float>> samples, Charge* charge) {
  const std::lock_guard lock(mutex_);
  if (charge != nullptr && charge->cache_ == this) {
    state_.charged -= charge->bytes_;
    charge->bytes_ = 0;
  }
  const auto found = state_.entries.find(path);
  // Compares buffer identity, not contents: if the path was stored again with another buffer
  // during the conversion, the form belongs to the old samples and must not be attached to the new
  // entry.
  if (found == state_.entries.end() || found->second.sound.samples != from || !samples) {
    // Handed back unkept: it counts while the caller holds it. The copy below is the caller's.
    if (samples) state_.departed.push_back(Departed{samples, samples->size() * sizeof(float)});
    return samples;
  }
  Entry& entry = found->second;
  for (const Form& form : entry.forms) {
    // The first form stored wins, so plays that converted at the same time end up sharing one
    // buffer. Callers must use the returned pointer, not the one they passed in.
    if (form.sample_rate == sample_rate && form.channels == channels) return form.samples;
  }
  entry.forms.push_back(Form{sample_rate, channels, samples});
  state_.bytes += samples->size() * sizeof(float);
  state_.recency.splice(state_.recency.begin(), state_.recency, entry.recency);
  while (counted_bytes_locked() > budget_bytes_ && evict_one_locked(true)) {
  }
  return samples;
}

DecodedSoundCache::Charge::~Charge() {
  // After a store the charge holds 0 and nothing is left to return. Otherwise this takes the
  // cache's mutex, which is not recursive, so a charge must not be destroyed under that lock, nor
  // outlive its cache.
  if (bytes_ == 0) return;
  const std::lock_guard lock(cache_->mutex_);
  cache_->state_.charged -= bytes_;
}

// The argument is the new total, not an increment, and a smaller total does not shrink the charge.
// With a budget of 100, an unheld entry of 70 and 20 charged here, grow_to(60) needs 40 more: 130
// is too much, the entry is evicted, and 60 fits.
bool DecodedSoundCache::Charge::grow_to(std::uint64_t total) {
  if (total <= bytes_) return true;
  const std::uint64_t more = total - bytes_;
  const std::lock_guard lock(cache_->mutex_);
  State& state = cache_->state_;
  while (cache_->counted_bytes_locked() + more > cache_->budget_bytes_) {
    // Even the newest entry may go, because the data being charged is not an entry yet. On failure
    // the charge keeps its earlier bytes, but entries already evicted stay gone.
    if (!cache_->evict_one_locked(false)) return false;
  }
  state.charged += more;
  bytes_ = total;
  return true;
}

std::uint64_t DecodedSoundCache::stored_bytes() {
  const std::lock_guard lock(mutex_);
  return state_.bytes;
}

std::uint64_t DecodedSoundCache::held_bytes() {
  const std::lock_guard lock(mutex_);
  return state_.bytes + departed_bytes_locked();
}

std::uint64_t DecodedSoundCache::charged_bytes() {
  const std::lock_guard lock(mutex_);
  return state_.charged;
}

std::size_t DecodedSoundCache::size() {
  const std::lock_guard lock(mutex_);
  return state_.entries.size();
}

std::expected<base::UniqueFd, int> open_regular_file_nonblocking(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, and O_NOCTTY stops a terminal path from
  // becoming the controlling terminal. The type is then checked on the descriptor, so it describes
  // the very file that was opened even if the path changes.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.is_open()) return std::unexpected(errno);
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(EINVAL);
  return file;
}

AudioCheck check_audio_decodes(base::UniqueFd file, std::uint64_t max_samples) {
  auto decoder = open_decoder(std::move(file));
  if (!decoder) return AudioCheck::kNotAudio;
  // No samples are decoded here: kReadable means that the header opened and claims no more than
  // the limit. An unknown length also counts as readable.
  return claims_more_than((*decoder)->info, max_samples) ? AudioCheck::kTooLong : AudioCheck::kReadable;
}

base::Result<DecodedSound> load_sound_cached(const std::filesystem::path& path, DecodedSoundCache& cache,
                                             std::uint64_t max_samples) {
  if (auto cached = cache.find(path)) return *std::move(cached);
  auto file = open_regular_file_nonblocking(path);
  if (!file) {
    const std::string reason = file.error() == EINVAL ? std::string("not a regular file") : platform::system_error_text(file.error());
    return base::fail("File open failed: " + reason);
  }
  auto decoder = open_decoder(std::move(*file));
  if (!decoder) return base::fail("Decode failed: " + decoder.error().message);
  SNDFILE* handle = (*decoder)->handle.get();
  const SF_INFO& info = (*decoder)->info;
  if (info.channels <= 0) return base::fail("Decode failed: the sound has no channels");
  if (claims_more_than(info, max_samples)) return base::fail("Decode failed: " + std::string(kSoundTooLong));
  const auto channels = static_cast<std::size_t>(info.channels);
  // The header's frame count is a claim, not a size: the buffer grows with what really decodes,
  // and every growth is charged against the cache's budget before it is made.
  auto samples = std::make_shared<std::vector<float>>();
  // Each early return below gives the reserved bytes back through this object's destructor.
  DecodedSoundCache::Charge charge(cache);
  if (info.frames > 0 && info.frames != SF_COUNT_MAX) {
    const std::size_t claimed = static_cast<std::size_t>(info.frames) * channels;  // within the limit here
    if (!charge.grow_to(static_cast<std::uint64_t>(claimed) * sizeof(float))) {
      return base::fail("Decode failed: " + std::string(kSoundOverBudget));
    }
    // With an honest header this one reservation covers the whole decode, and the growth branch in
    // the loop is not entered.
    samples->reserve(claimed);
  }
  // libsndfile's own 16-bit read of a floating-point WAV truncates every sample to -1, 0 or 1 (or,
  // with its scaling switch, normalises to the file's peak); those are read as floats and quantised
  // to 16 bits here instead.
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  const bool floating = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
  // Used for floating-point sources too: their samples are quantised into it, so both paths share
  // the final division.
  std::vector<short> chunk(kDecodeChunkFrames * channels);
  std::vector<float> float_chunk(floating ? kDecodeChunkFrames * channels : 0);
  for (;;) {
    const sf_count_t frames = floating ? sf_readf_float(handle, float_chunk.data(), static_cast<sf_count_t>(kDecodeChunkFrames))
                                       : sf_readf_short(handle, chunk.data(), static_cast<sf_count_t>(kDecodeChunkFrames));
    // The end of the data and a decoder error look alike here, so a file that breaks off midway is
    // stored with what was decoded.
    if (frames <= 0) break;
    const auto count = static_cast<std::size_t>(frames) * channels;
    if (samples->size() + count > max_samples) return base::fail("Decode failed: " + std::string(kSoundTooLong));
    if (samples->size() + count > samples->capacity()) {
      // Doubling keeps the number of reallocations low when the length is unknown. For stereo the
      // first full chunk asks for max(0, 8192) samples, and the next growth goes to 16384. Capping
      // at max_samples still leaves room for this chunk, because the check above has already
      // passed.
      const std::size_t wanted = std::max(samples->capacity() * 2, samples->size() + count);
      const std::size_t capacity = std::min<std::size_t>(wanted, max_samples);
      if (!charge.grow_to(static_cast<std::uint64_t>(capacity) * sizeof(float))) {
        return base::fail("Decode failed: " + std::string(kSoundOverBudget));
      }
      samples->reserve(capacity);
    }
    for (std::size_t i = 0; i < count; ++i) {
      // An input of 0.5 becomes 16384 and then 0.5 again, while 1.0 becomes 32768 and is clamped
      // to 32767, since a short cannot hold it.
      if (floating) chunk[i] = static_cast<short>(std::clamp(std::lrint(float_chunk[i] * 32768.0f), -32768L, 32767L));
      samples->push_back(static_cast<float>(chunk[i]) / 32768.0f);
    }
  }
  samples->shrink_to_fit();
  DecodedSound sound{std::move(samples), static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint16_t>(info.channels)};
  // Passes a copy that shares the buffer, so the returned sound also counts as a holder and keeps
  // the new entry from eviction until the caller lets go.
  cache.store(path, sound, &charge);
  return sound;
}

std::optional<std::uint64_t> sound_duration_ms(const DecodedSound& sound) {
  if (sound.sample_rate == 0 || sound.channels == 0) return std::nullopt;
  const double samples = sound.samples ? static_cast<double>(sound.samples->size()) : 0.0;
  // For example, 66150 samples at 44100 Hz in stereo are 66150 / 88200 = 0.75 seconds, giving 750.
  const double ms = std::round(samples / (static_cast<double>(sound.sample_rate) * sound.channels) * 1000.0);
  if (!(ms > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, so values below it fit the cast and the rest saturate.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace kivo::app
