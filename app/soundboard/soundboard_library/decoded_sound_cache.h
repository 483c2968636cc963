#pragma once
// Sound files decoded once into shared, immutable sample buffers.
//
//   DecodedSoundCache cache;                                  // 512 MiB of samples at most
//   auto sound = load_sound_cached("/…/imports/x.mp3", cache);  // decoded, or the cached buffer
//   auto length_ms = sound_duration_ms(*sound);
//
// The decoder is libsndfile (1.2): the format comes from the file's content, never its name, and
// WAV, FLAC, Ogg Vorbis and MP3 are recognised (MP3 through libmpg123 inside libsndfile). Samples
// are read as signed 16-bit values and divided by 32768, so every source, 24-bit and floating-point
// ones included, comes back as multiples of 1/32768 in [-1, 1). No resampling, no channel mixing.
//
// Files are opened without blocking and only regular files are read: a FIFO or a device path fails
// at once instead of waiting for a writer.
//
// A sound holds at most kMaxSoundSamples samples (frames × channels): ten minutes of 48 kHz
// stereo, 230 MB of floats. Soundboard sounds are effects, jingles and short beds; a longer file
// (or a header that claims one) is refused before anything is reserved, and a decode that passes
// the limit while it runs stops and fails, since headers may lie about their length.
//
// Beside a sound, its entry keeps the sound converted to each output format a play needed (a
// device's rate and channel count), made once and shared by every play on that format; those
// samples count against the same budget as the decoded ones and leave with their entry.
//
// The budget bounds every sample buffer the cache made that is still alive: the entries, and the
// buffers plays still hold after their entry was replaced or a form was handed back unkept, and
// the decodes and conversions in progress. Past the budget the least recently used entries that
// no one else holds are evicted (an entry a play holds is kept: evicting it would give nothing
// back, and the next play of that sound shares it), except the entry just stored, so a sound
// stored larger than the budget stays until the next insertion. A decode or conversion that would
// pass the budget after that fails (kSoundOverBudget), so the sounds that play together never hold
// more than the budget, however many there are. An evicted buffer stays valid for whoever still
// holds it. One mutex guards the map and is held only for lookups, insertions and charges, never
// while a file is read; two threads that miss on the same path both decode it and the later
// insertion wins. Any thread; loading blocks on the disk. The last holder of a buffer frees it on
// its own thread, which must not be a device callback (the sound player hands finished buffers
// back to its owner thread).

#include <cstdint>
#include <filesystem>
#include <list>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app {

struct DecodedSound {
  std::shared_ptr<const std::vector<float>> samples;  // interleaved frames
  std::uint32_t sample_rate = 0;                      // frames per second
  std::uint16_t channels = 0;
};

inline constexpr std::uint64_t kDecodedSoundBudgetBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxSoundSamples = 10ull * 60 * 48000 * 2;

class DecodedSoundCache {
 public:
  explicit DecodedSoundCache(std::uint64_t budget_bytes = kDecodedSoundBudgetBytes);

  // The cached sound of this path (now the most recently used), or none.
  std::optional<DecodedSound> find(const std::filesystem::path& path);
  // Bytes a decode in progress holds against the budget; given back when it goes, or handed to
  // the entry that `store` makes of the decode.
  class Charge {
   public:
    explicit Charge(DecodedSoundCache& cache) : cache_(&cache) {}
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();
    // Holds `total` bytes in all, evicting older entries to make room. False (nothing more held)
    // when the decodes in progress would pass the budget.
    bool grow_to(std::uint64_t total);
    std::uint64_t bytes() const noexcept { return bytes_; }

   private:
    friend class DecodedSoundCache;
    DecodedSoundCache* cache_;
    std::uint64_t bytes_ = 0;
  };

  // Stores or replaces the entry of the path, then evicts older entries past the budget. A
  // charge's bytes stop counting as in progress.
  void store(const std::filesystem::path& path, DecodedSound sound, Charge* charge = nullptr);

  // Held around making a form (find_form, the conversion, store_form): conversions run one at a
  // time, so the routes of plays that need one form wait for the first and share what it made,
  // and two conversions never hold their working memory together. Never taken with the map's
  // mutex held.
  std::unique_lock<std::mutex> hold_conversions() { return std::unique_lock(conversion_mutex_); }

  // The path's sound converted to `sample_rate` Hz and `channels` (interleaved), when its entry
  // holds that form; the entry becomes the most recently used.
  std::shared_ptr<const std::vector<float>> find_form(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                      std::uint16_t channels);
  // Keeps `samples` as that form of the path's entry, made from `from` (the entry's samples when
  // the conversion began), then evicts older entries past the budget; the charge stops counting
  // as in progress. The form held already when another play stored one first; `samples` itself,
  // unkept, when the entry has gone or now holds other samples.
  std::shared_ptr<const std::vector<float>> store_form(const std::filesystem::path& path,
                                                       const std::shared_ptr<const std::vector<float>>& from,
                                                       std::uint32_t sample_rate, std::uint16_t channels,
                                                       std::shared_ptr<const std::vector<float>> samples,
                                                       Charge* charge = nullptr);

  std::uint64_t stored_bytes();   // of the entries
  std::uint64_t charged_bytes();  // held by decodes in progress
  // What counts against the budget but is not in progress: the entries and the buffers that left
  // the cache while someone still holds them.
  std::uint64_t held_bytes();
  std::uint64_t budget_bytes() const noexcept { return budget_bytes_; }
  std::size_t size();

 private:
  struct Form {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::shared_ptr<const std::vector<float>> samples;
  };
  struct Entry {
    DecodedSound sound;
    std::list<std::filesystem::path>::iterator recency;
    std::vector<Form> forms{};
  };
  static std::uint64_t entry_bytes(const Entry& entry);
  static bool is_held_elsewhere(const Entry& entry);
  // A buffer that left the cache while others held it; it counts until the last holder lets go.
  struct Departed {
    std::weak_ptr<const std::vector<float>> samples;
    std::uint64_t bytes = 0;
  };
  struct State {
    std::map<std::filesystem::path, Entry> entries;  // compared component by component
    std::list<std::filesystem::path> recency;        // most recent first
    std::vector<Departed> departed;
    std::uint64_t bytes = 0;  // of the entries
    std::uint64_t charged = 0;
  };
  void depart_locked(const std::shared_ptr<const std::vector<float>>& samples);
  // Bytes of the departed buffers still alive; forgets the others.
  std::uint64_t departed_bytes_locked();
  // Everything that counts against the budget besides `more`.
  std::uint64_t counted_bytes_locked();
  // Evicts the least recently used entry no one else holds (never the most recent one when
  // `spare_newest`); false when there is none.
  bool evict_one_locked(bool spare_newest);
  std::uint64_t budget_bytes_;
  std::mutex conversion_mutex_;
  std::mutex mutex_;
  State state_;
};

// The cached sound, or the file decoded and stored. Errors: "File open failed: " + the system's
// text (D21 form; a path that is not a regular file gives "not a regular file"), "Decode failed: "
// + the decoder's text, kSoundTooLong's text after "Decode failed: " when the header claims or the
// decode reaches more than `max_samples`, kSoundOverBudget's likewise when the cache's budget
// cannot hold it. Nothing is cached on failure, so the next call tries again.
base::Result<DecodedSound> load_sound_cached(const std::filesystem::path& path, DecodedSoundCache& cache,
                                             std::uint64_t max_samples = kMaxSoundSamples);

inline constexpr std::string_view kSoundTooLong =
    "the sound is longer than the soundboard plays (at most 10 minutes of 48 kHz stereo, 57600000 samples)";
inline constexpr std::string_view kSoundOverBudget = "the decoded sounds would pass the soundboard's 512 MiB of memory";

// Whole milliseconds, rounded half away from zero; none when the rate or channel count is 0.
std::optional<std::uint64_t> sound_duration_ms(const DecodedSound& sound);

// Opens a regular file (links followed) for reading without blocking on FIFOs or devices. Error:
// the open's errno, or EINVAL for a path that is not a regular file.
std::expected<base::UniqueFd, int> open_regular_file_nonblocking(const std::filesystem::path& path);

enum class AudioCheck : std::uint8_t { kReadable, kNotAudio, kTooLong };

// Builds the decoder over an 8192-byte buffered reader of the open file and drops it again: the
// import's audio check. kTooLong when the header claims more than `max_samples` samples.
AudioCheck check_audio_decodes(base::UniqueFd file, std::uint64_t max_samples = kMaxSoundSamples);

}  // namespace kivo::app
