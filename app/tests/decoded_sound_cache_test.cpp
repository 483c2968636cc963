// Decoding sound files by content into the shared cache, and its byte budget.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/decoded_sound_cache.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::decoded_sound_cache_test {

namespace fs = std::filesystem;
using soundboard_testing::write_file;

fs::path fixture(const char* name) { return fs::path(KIVO_SOUND_FIXTURE_DIR) / name; }

bool all_multiples_of_one_over_32768(const std::vector<float>& samples) {
  for (const float sample : samples) {
    const float scaled = sample * 32768.0f;
    if (scaled != std::floor(scaled) || sample < -1.0f || sample >= 1.0f) return false;
  }
  return true;
}

float peak(const std::vector<float>& samples) {
  float highest = 0.0f;
  for (const float sample : samples) highest = std::max(highest, std::fabs(sample));
  return highest;
}

class DecodedSoundCacheTest : public testing::TempFolderTest {};

TEST_F(DecodedSoundCacheTest, EveryFormatDecodesByContent) {
  struct Case {
    const char* name;
    fs::path source;
    const char* stored_as;
  };
  const Case cases[] = {
      {"wav", fixture("tone.wav"), "a.wav"},
      {"flac", fixture("tone.flac"), "b.flac"},
      {"ogg vorbis", fixture("tone.ogg"), "c.ogg"},
      {"mp3", fixture("tone.mp3"), "d.mp3"},
      {"wav content named .mp3", fixture("tone.wav"), "e.mp3"},
      {"mp3 content named .wav", fixture("tone.mp3"), "f.wav"},
      {"24-bit wav", fixture("tone-24bit.wav"), "g.wav"},
      {"float wav", fixture("tone-float.wav"), "h.wav"},
  };
  DecodedSoundCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / c.stored_as;
    fs::copy_file(c.source, path);
    auto sound = load_sound_cached(path, cache);
    ASSERT_TRUE(sound.has_value()) << sound.error().message;
    EXPECT_EQ(sound->sample_rate, 44100u);
    EXPECT_EQ(sound->channels, 2u);
    // Lossy coders add their own priming and padding frames around the half second.
    const double frames = static_cast<double>(sound->samples->size()) / 2.0;
    EXPECT_GE(frames, 22050.0 - 1200.0);
    EXPECT_LE(frames, 22050.0 + 2400.0);
    EXPECT_TRUE(all_multiples_of_one_over_32768(*sound->samples));
    // The tone's peak is 0.5: a float source scaled as if it were integers would be silent.
    EXPECT_NEAR(peak(*sound->samples), 0.5f, 0.06f);
  }
}

TEST_F(DecodedSoundCacheTest, OnePathDecodesOnceAndSharesItsBuffer) {
  const fs::path path = folder_ / "tone.wav";
  fs::copy_file(fixture("tone.wav"), path);
  DecodedSoundCache cache;
  auto first = load_sound_cached(path, cache);
  ASSERT_TRUE(first.has_value());
  fs::remove(path);  // a second decode would fail now
  auto second = load_sound_cached(path, cache);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->samples.get(), second->samples.get());
}

TEST_F(DecodedSoundCacheTest, FailuresCacheNothingAndAreRetried) {
  DecodedSoundCache cache;
  const fs::path empty = folder_ / "empty.wav";
  write_file(empty, "");
  auto decoded = load_sound_cached(empty, cache);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().message.starts_with("Decode failed: ")) << decoded.error().message;

  const fs::path later = folder_ / "later.wav";
  auto missing = load_sound_cached(later, cache);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "File open failed: No such file or directory (0x00000002)");
  EXPECT_EQ(cache.size(), 0u);
  fs::copy_file(fixture("tone.wav"), later);
  EXPECT_TRUE(load_sound_cached(later, cache).has_value());
}

// A FIFO without a writer would block a plain open for good; it is refused at once.
TEST_F(DecodedSoundCacheTest, FifoIsRefusedWithoutWaiting) {
  const fs::path fifo = folder_ / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  DecodedSoundCache cache;
  auto pending = std::async(std::launch::async, [&] { return load_sound_cached(fifo, cache); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::ofstream unblock(fifo);  // lets the stuck open return so the test can end
    FAIL() << "opening a FIFO blocked";
  }
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "File open failed: not a regular file");
}

// Sets the 36-bit total-samples field of a FLAC file's stream info (the first metadata block).
std::string with_flac_total_frames(std::string flac, std::uint64_t frames) {
  constexpr std::size_t kField = 4 + 4 + 10;  // "fLaC", block header, sizes before rate/channels/bits
  std::uint64_t packed = 0;
  for (std::size_t i = 0; i < 8; ++i) packed = packed << 8 | static_cast<unsigned char>(flac[kField + i]);
  packed = (packed & ~((1ull << 36) - 1)) | (frames & ((1ull << 36) - 1));
  for (std::size_t i = 0; i < 8; ++i) flac[kField + i] = static_cast<char>(packed >> (56 - 8 * i));
  return flac;
}

// A header's length is a claim: one past the limit is refused at the check and before the decode
// reserves anything, and a decode that runs past the limit stops there whatever the header said.
TEST_F(DecodedSoundCacheTest, SoundsPastTheLengthLimitAreRefused) {
  const std::string flac = soundboard_testing::read_file(fixture("tone.flac"));
  ASSERT_GT(flac.size(), 42u);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t max_samples;
    AudioCheck check;
    bool decodes;
  };
  const Case cases[] = {
      {"220-byte flac claiming 4294967294 frames of 8 channels", soundboard_testing::flac_claiming_years_of_eight_channels(), kMaxSoundSamples,
       AudioCheck::kTooLong, false},
      {"wav past the limit", soundboard_testing::read_file(fixture("tone.wav")), 44099, AudioCheck::kTooLong, false},
      {"wav at the limit", soundboard_testing::read_file(fixture("tone.wav")), 44100, AudioCheck::kReadable, true},
      {"flac without a length whose audio runs past the limit", with_flac_total_frames(flac, 0), 30000,
       AudioCheck::kReadable, false},
  };
  ASSERT_EQ(cases[0].bytes.size(), 220u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "sound.bin";
    write_file(path, c.bytes);
    auto opened = open_regular_file_nonblocking(path);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(check_audio_decodes(std::move(*opened), c.max_samples), c.check);
    DecodedSoundCache cache;
    auto sound = load_sound_cached(path, cache, c.max_samples);
    EXPECT_EQ(sound.has_value(), c.decodes);
    if (!sound) {
      EXPECT_EQ(sound.error().message, "Decode failed: " + std::string(kSoundTooLong));
      EXPECT_EQ(cache.size(), 0u);
    }
    EXPECT_EQ(cache.charged_bytes(), 0u);
  }
}

// Decodes in progress count against the budget: with another decode holding part of it, a sound
// that does not fit in the rest fails, and fits once that decode is done; stored sounds make room.
TEST_F(DecodedSoundCacheTest, DecodesInProgressCountAgainstTheBudget) {
  const std::uint64_t tone_bytes = 44100 * sizeof(float);
  const fs::path a = folder_ / "a.wav";
  const fs::path b = folder_ / "b.wav";
  fs::copy_file(fixture("tone.wav"), a);
  fs::copy_file(fixture("tone.wav"), b);

  DecodedSoundCache small(tone_bytes - 1);
  auto refused = load_sound_cached(a, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Decode failed: " + std::string(kSoundOverBudget));

  DecodedSoundCache cache(tone_bytes + tone_bytes / 2);
  {
    DecodedSoundCache::Charge other(cache);
    ASSERT_TRUE(other.grow_to(tone_bytes));
    EXPECT_FALSE(load_sound_cached(a, cache).has_value());
    EXPECT_FALSE(other.grow_to(2 * tone_bytes));
    EXPECT_EQ(cache.charged_bytes(), tone_bytes);
  }
  EXPECT_EQ(cache.charged_bytes(), 0u);
  ASSERT_TRUE(load_sound_cached(a, cache).has_value());
  ASSERT_TRUE(load_sound_cached(b, cache).has_value());
  EXPECT_FALSE(cache.find(a).has_value());
  EXPECT_TRUE(cache.find(b).has_value());
  EXPECT_EQ(cache.stored_bytes(), tone_bytes);
  EXPECT_EQ(cache.charged_bytes(), 0u);
}

DecodedSound sound_of(std::size_t samples) {
  return DecodedSound{std::make_shared<const std::vector<float>>(samples, 0.25f), 48000, 1};
}

// A WAVE file whose "LIST" chunk claims 4 GiB that the file does not hold: libsndfile never returned
// from opening it (found by the sound decoding fuzz target), so the import and every warm-up hung.
// A data chunk claiming more than the file, as streamed and cut recordings do, still decodes.
TEST_F(DecodedSoundCacheTest, ChunkRunningPastTheEndIsRefusedAndALongDataChunkDecodes) {
  static constexpr char kListPastTheEnd[] =
      "\x52\x49\x46\x46\x44\x00\x00\x00\x57\x41\x56\x45\x66\x6d\x74\x20\x10\x00\x00\x00\x01\x00\x01\x00"
      "\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00\x4c\x49\x53\x54\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xf7\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\x04\x00\x00\x00\x49\x4e\x46\x4f\x64\x61\x74\x61\x14\x00\x00\x00\x25\x4a\x6f\xaf\xaf\xaf"
      "\xaf\xaf\xaf\x94\xb9\xde\x03\x28\x4d\x72\x97\xbc\xe1\x06\x2b\x50\x75\x9a\xbf";
  const fs::path listed = folder_ / "listed.wav";
  write_file(listed, std::string(kListPastTheEnd, sizeof kListPastTheEnd - 1));
  DecodedSoundCache cache;
  auto refused = load_sound_cached(listed, cache);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Decode failed: a chunk of the WAVE file runs past its end");

  static constexpr char kStreamedHeader[] =
      "RIFF\xff\xff\xff\xffWAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
      "\x00\x7d\x00\x00\x02\x00\x10\x00" "data\xff\xff\xff\xff";
  std::string streamed(kStreamedHeader, sizeof kStreamedHeader - 1);
  streamed.append(64, '\x10');
  const fs::path cut = folder_ / "cut.wav";
  write_file(cut, streamed);
  auto decoded = load_sound_cached(cut, cache);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->samples->size(), 32u);
}

// Past the budget the least recently used entry goes, unless someone holds it: evicting a sound
// that plays would give nothing back, and keeps counting until it ends.
TEST(DecodedSoundBudget, LeastRecentlyUsedUnheldGoesFirstAndAHeldSoundStays) {
  DecodedSoundCache cache(3 * 1000 * sizeof(float));
  cache.store("/a", sound_of(1000));
  cache.store("/b", sound_of(1000));
  cache.store("/c", sound_of(1000));
  std::optional<DecodedSound> held_c = cache.find("/c");
  ASSERT_TRUE(cache.find("/a").has_value());
  ASSERT_TRUE(cache.find("/b").has_value());  // now /c is the least recently used, then /a
  cache.store("/d", sound_of(1000));
  EXPECT_TRUE(cache.find("/c").has_value());
  EXPECT_FALSE(cache.find("/a").has_value());
  EXPECT_TRUE(cache.find("/b").has_value());
  EXPECT_TRUE(cache.find("/d").has_value());
  EXPECT_EQ(cache.stored_bytes(), 3 * 1000 * sizeof(float));
  EXPECT_EQ((*held_c->samples)[999], 0.25f);
  held_c.reset();
  ASSERT_TRUE(cache.find("/b").has_value());
  ASSERT_TRUE(cache.find("/d").has_value());
  cache.store("/e", sound_of(1000));
  EXPECT_FALSE(cache.find("/c").has_value()) << "let go, it is the least recently used";
}

TEST(DecodedSoundBudget, SoundAboveTheBudgetStaysUntilTheNextInsertion) {
  DecodedSoundCache cache(1000 * sizeof(float));
  cache.store("/small", sound_of(10));
  cache.store("/huge", sound_of(5000));
  EXPECT_FALSE(cache.find("/small").has_value());
  EXPECT_TRUE(cache.find("/huge").has_value());
  cache.store("/next", sound_of(10));
  EXPECT_FALSE(cache.find("/huge").has_value());
  EXPECT_TRUE(cache.find("/next").has_value());
}

TEST(DecodedSoundBudget, ReplacingAnEntryCountsOnlyTheNewBuffer) {
  DecodedSoundCache cache(1000 * sizeof(float));
  cache.store("/a", sound_of(600));
  cache.store("/a", sound_of(700));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.stored_bytes(), 700 * sizeof(float));
}

// A sound's converted forms count with it: they push older entries out, leave with their entry,
// and one made from samples the entry no longer holds is handed back unkept.
TEST(DecodedSoundBudget, ConvertedFormsCountWithTheirSound) {
  DecodedSoundCache cache(3500 * sizeof(float));
  cache.store("/old", sound_of(1000));
  cache.store("/a", sound_of(1000));
  const DecodedSound a = *cache.find("/a");
  auto form = std::make_shared<const std::vector<float>>(2000, 0.5f);
  EXPECT_EQ(cache.store_form("/a", a.samples, 44100, 2, form), form);
  EXPECT_FALSE(cache.find("/old").has_value()) << "the form took its room";
  EXPECT_EQ(cache.stored_bytes(), 3000 * sizeof(float));
  EXPECT_EQ(cache.find_form("/a", 44100, 2), form);
  EXPECT_EQ(cache.find_form("/a", 48000, 2), nullptr);
  // A second form of the same format keeps the first.
  EXPECT_EQ(cache.store_form("/a", a.samples, 44100, 2, std::make_shared<const std::vector<float>>(2000, 0.1f)), form);
  EXPECT_EQ(cache.stored_bytes(), 3000 * sizeof(float));
  // Replaced samples drop the forms made from the old ones, and a late form of those is not kept.
  cache.store("/a", sound_of(500));
  EXPECT_EQ(cache.find_form("/a", 44100, 2), nullptr);
  auto late = std::make_shared<const std::vector<float>>(2000, 0.5f);
  EXPECT_EQ(cache.store_form("/a", a.samples, 44100, 2, late), late);
  EXPECT_EQ(cache.stored_bytes(), 500 * sizeof(float));
  // The replaced samples and forms still held here count until they are let go.
  EXPECT_EQ(cache.held_bytes(), (500 + 1000 + 2000 + 2000) * sizeof(float));
  form.reset();
  late.reset();
  EXPECT_EQ(cache.held_bytes(), (500 + 1000) * sizeof(float));
  // Evicting an entry gives back its forms' bytes too.
  {
    const DecodedSound b = (cache.store("/b", sound_of(500)), *cache.find("/b"));
    (void)cache.store_form("/b", b.samples, 48000, 2, std::make_shared<const std::vector<float>>(2600, 0.5f));
    EXPECT_FALSE(cache.find("/a").has_value());
    EXPECT_EQ(cache.stored_bytes(), 3100 * sizeof(float));
  }
  cache.store("/c", sound_of(2000));
  EXPECT_FALSE(cache.find("/b").has_value());
  EXPECT_EQ(cache.stored_bytes(), 2000 * sizeof(float));
}

// Eight different sounds at the length cap held at once, as eight plays hold them: the cache's
// budget in the same proportion to the cap as the soundboard's 512 MiB to ten minutes of 48 kHz
// stereo. Those that fit decode; the others are refused before their samples are reserved, and
// the bytes held never pass the budget. A play that ends makes room for the next.
TEST_F(DecodedSoundCacheTest, SoundsAtTheLengthCapPlayingTogetherStayWithinTheBudget) {
  const std::uint64_t cap_samples = 44100;  // tone.flac is exactly at it
  const std::uint64_t budget = kDecodedSoundBudgetBytes * cap_samples / kMaxSoundSamples;
  DecodedSoundCache cache(budget);
  std::vector<DecodedSound> playing;
  std::size_t refused = 0;
  for (int n = 0; n < 8; ++n) {
    const fs::path path = folder_ / fmt::format("long-{}.flac", n);
    fs::copy_file(fixture("tone.flac"), path);
    auto sound = load_sound_cached(path, cache, cap_samples);
    if (sound) {
      ASSERT_EQ(sound->samples->size(), cap_samples);
      playing.push_back(*std::move(sound));
    } else {
      EXPECT_EQ(sound.error().message, "Decode failed: " + std::string(kSoundOverBudget));
      ++refused;
    }
    EXPECT_LE(cache.held_bytes() + cache.charged_bytes(), budget);
  }
  EXPECT_EQ(playing.size(), 2u);  // 512 MiB holds two sounds at the cap (230.4 MB each)
  EXPECT_EQ(refused, 6u);
  EXPECT_EQ(cache.held_bytes(), 2 * cap_samples * sizeof(float));

  playing.erase(playing.begin());
  auto next = load_sound_cached(folder_ / "long-7.flac", cache, cap_samples);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_LE(cache.held_bytes(), budget);
}

TEST(SoundDuration, WholeMillisecondsOrNone) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"one second of stereo", 88200, 44100, 2, 1000},
      {"half a millisecond rounds up", 24, 48000, 1, 1},
      {"below half rounds down", 23, 48000, 1, 0},
      {"no samples", 0, 48000, 2, 0},
      {"rate 0", 100, 0, 2, std::nullopt},
      {"no channels", 100, 48000, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sound_duration_ms(DecodedSound{std::make_shared<const std::vector<float>>(c.samples), c.rate, c.channels}), c.want);
  }
}

}  // namespace kivo::app::decoded_sound_cache_test
