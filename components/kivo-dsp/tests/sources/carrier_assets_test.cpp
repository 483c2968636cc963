// Carrier loading: the cache, verification, decoding, the check order of the failure texts and
// the section-wise resampler.

#include "kivo-dsp/carrier_assets.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kivo-base/sha256.h"
#include "sources/assets/resampler.h"
#include "sources/assets/wav_reader.h"
#include "sources/wav_fixture.h"

namespace kivo::dsp::carrier_assets_test {
namespace {

namespace fs = std::filesystem;
using testing::pcm16;
using testing::put_u16;
using testing::put_u32;
using testing::wav_file;
using testing::WavSpec;
using namespace std::string_literals;

std::string digest_of(std::string_view bytes) { return base::sha256_hex(base::sha256(bytes)); }

// Gives each test its own directory and its own registry, so files, registrations and decoded
// audio never carry over. The usual path is add, which writes and registers a file, then load or
// error_of, which run the real loader on that registry.
class CarrierAssetsTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart. The directory is cleared first because an
  // aborted run may have left files under the same name.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("carriers-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the file and registers it under `id` with its true digest (or `digest` when given).
  void add(const std::string& id, const std::string& bytes, std::vector<CarrierSection> sections,
           std::uint32_t rate = 48000, std::string digest = {}) {
    const fs::path path = dir_ / (id + ".wav");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // later load reads them.
    std::ofstream(path, std::ios::binary) << bytes;
    // The guard is a temporary too, so the lock is released once the registration is in and load
    // can take it.
    lock_carrier_registry(registry_)->register_carrier(
        id, CarrierRegistration{path, digest.empty() ? digest_of(bytes) : digest, std::move(sections), rate});
  }

  base::Result<std::shared_ptr<const CarrierAsset>> load(const std::string& id, std::uint32_t rate = 48000) {
    return load_carrier_asset(registry_, id, rate);
  }

  // A load that succeeds against expectation returns "(loaded)", which then shows up as a plain
  // text mismatch.
  std::string error_of(const std::string& id, std::uint32_t rate = 48000) {
    auto asset = load(id, rate);
    return asset ? std::string("(loaded)") : asset.error().message;
  }

  fs::path dir_;
  GuardedCarrierRegistry registry_;
};

// Fills the samples with a sine of peak 12000, which fits 16 bits, advancing 0.01 radian per
// sample. A longer signal starts with the same values as a shorter one.
std::string ramp_pcm16(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(std::sin(0.01 * i) * 12000);
  return pcm16(samples);
}

TEST_F(CarrierAssetsTest, SecondRequestIsServedFromTheCacheWithoutTheFile) {
  add("loop", wav_file({}, ramp_pcm16(4800)), {{0, 4800}});
  auto first = load("loop");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->rate, 48000u);
  EXPECT_EQ((*first)->samples.size(), 4800u);
  // Equal capacity and size mean the cached buffer holds no spare memory.
  EXPECT_EQ((*first)->samples.capacity(), 4800u);
  // With the file gone, a second load can succeed only from the cache; the pointer comparison
  // below also proves that both callers share one asset.
  fs::remove(dir_ / "loop.wav");
  auto second = load("loop");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
}

TEST_F(CarrierAssetsTest, AnotherRateResamplesEachSectionOnceAndKeepsTheFileRate) {
  // The second section lies inside the first in the source, yet each is resampled by itself and
  // the results are laid end to end.
  add("loop", wav_file({}, ramp_pcm16(10000)), {{0, 4800}, {1000, 1064}, {5000, 9999}});
  auto at_44 = load("loop", 44100);
  ASSERT_TRUE(at_44) << at_44.error().message;
  EXPECT_EQ((*at_44)->rate, 44100u);
  // The ratio is 44100 / 48000 = 0.91875. Length 4800 gives 4410, 64 gives 58.8 and so 59, and
  // 4999 gives 4592.8 and so 4593. Each new section begins where the previous one ends.
  const std::vector<CarrierSection> want{{0, 4410}, {4410, 4469}, {4469, 4469 + 4593}};  // round(0.91875 len)
  EXPECT_EQ((*at_44)->sections, want);
  EXPECT_EQ((*at_44)->samples.size(), 4469u + 4593u);
  // The digest still names the file, not the resampled audio.
  EXPECT_EQ((*at_44)->sha256, digest_of(wav_file({}, ramp_pcm16(10000))));
  // At the file's own rate the samples stay whole, including those outside the sections: 10000
  // here against 9062 after resampling.
  auto at_48 = load("loop", 48000);
  ASSERT_TRUE(at_48);
  EXPECT_EQ((*at_48)->rate, 48000u);
  EXPECT_EQ((*at_48)->samples.size(), 10000u);
  // The cache is kept per rate, so loading at 48000 in between did not displace the 44100 asset.
  EXPECT_EQ(load("loop", 44100)->get(), at_44->get());
}

TEST_F(CarrierAssetsTest, RatesOutsideTheRangeAreRefusedAndTheEdgesAccepted) {
  add("loop", wav_file({}, ramp_pcm16(4800)), {{0, 4800}});
  EXPECT_EQ(error_of("loop", 7999), "unsupported rate 7999");
  EXPECT_EQ(error_of("loop", 192001), "unsupported rate 192001");
  // This id isn't registered, so the rate text shows that the rate is checked before the lookup.
  EXPECT_EQ(error_of("missing", 0), "unsupported rate 0");
  EXPECT_TRUE(load("loop", 8000));
  EXPECT_TRUE(load("loop", 192000));
}

TEST_F(CarrierAssetsTest, FailuresCarryTheirTextsInCheckOrder) {
  const std::string good = wav_file({}, ramp_pcm16(4800));
  add("hash", good, {{0, 4800}}, 48000, std::string(64, '0'));
  WavSpec stereo_44;
  stereo_44.channels = 2;
  stereo_44.rate = 44100;
  // Both the channel count and the rate are wrong here. The table wants the mono text, which fixes
  // the channel check ahead of the rate check.
  add("stereo", wav_file(stereo_44, ramp_pcm16(4800)), {{0, 2400}});
  WavSpec at_44;
  at_44.rate = 44100;
  add("rate", wav_file(at_44, ramp_pcm16(4800)), {{0, 4800}});
  add("empty", wav_file({}, ""), {{0, 64}});
  // A length of 163 - 100 = 63 is one below the minimum of 64.
  add("short-section", good, {{100, 163}});
  // Section ends are exclusive, so 4800 would be the last legal end for 4800 samples.
  add("past-end", good, {{0, 4801}});
  WavSpec float32;
  float32.format = 3;
  float32.bits = 32;
  // One NaN followed by 99 zeros makes 100 samples, exactly what the section needs, so nothing but
  // the finite check can fail.
  std::string nan_data;
  put_u32(nan_data, 0x7FC00000);
  for (int i = 0; i < 99; ++i) put_u32(nan_data, 0);
  add("nan", wav_file(float32, nan_data), {{0, 100}});
  // add registers the true digest of these three bytes, so the hash check passes and the decoder
  // is the one to refuse them.
  add("broken", "RIF", {{0, 64}});
  // Goes straight into the map because add would create the file, and this case needs a path that
  // doesn't exist.
  lock_carrier_registry(registry_)->registrations["gone"] =
      CarrierRegistration{dir_ / "gone.wav", std::string(64, 'a'), {{0, 64}}, 48000};

  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"unknown", "carrier 'unknown' is not registered"},
      {"gone", (dir_ / "gone.wav").string() + ": No such file or directory"},
      {"hash", "carrier 'hash': file hash " + digest_of(good) + " does not match the manifest"},
      {"broken", "carrier 'broken': Failed to read enough bytes."},
      {"stereo", "carrier 'stereo': mono required"},
      {"rate", "carrier 'rate': file rate 44100 differs from the manifest (48000)"},
      {"empty", "carrier must have 1 to 2880000 samples"},
      {"short-section", "invalid carrier section 100..163 (len 4800)"},
      {"past-end", "invalid carrier section 0..4801 (len 4800)"},
      {"nan", "carrier 'nan': non-finite samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(c.id), c.want);
    // A failed load must leave nothing behind in the cache, whichever check stopped it.
    EXPECT_TRUE(lock_carrier_registry(registry_)->decoded.empty());
  }
}

// The accepted neighbour of the 63-sample section above: 164 - 100 = 64.
TEST_F(CarrierAssetsTest, SixtyFourSampleSectionLoads) {
  add("loop", wav_file({}, ramp_pcm16(200)), {{100, 164}});
  EXPECT_TRUE(load("loop"));
}

TEST_F(CarrierAssetsTest, LengthLimitIsTwoMillionEightHundredEightyThousandSamples) {
  WavSpec eight_bit;
  // One byte per sample keeps both files far below the file size limit, so the sample count is
  // what decides.
  eight_bit.bits = 8;
  add("longest", wav_file(eight_bit, std::string(2880000, '\x80')), {{0, 2880000}});
  // The section ends at 2880000 and would be valid, leaving the one extra sample as the sole
  // reason to refuse.
  add("too-long", wav_file(eight_bit, std::string(2880001, '\x80')), {{0, 2880000}});
  auto longest = load("longest");
  ASSERT_TRUE(longest) << longest.error().message;
  EXPECT_EQ((*longest)->samples.size(), 2880000u);
  EXPECT_EQ(error_of("too-long"), "carrier 'too-long': too long");
}

TEST_F(CarrierAssetsTest, OversizedFileIsRefusedUnread) {
  const fs::path path = dir_ / "huge.wav";
  std::ofstream(path, std::ios::binary) << "RIFF";
  // Grows the file to 16777217 bytes without writing them. The registered digest can't be reached
  // either, so getting the size text shows that the size check comes before hashing.
  fs::resize_file(path, kMaxCarrierFileBytes + 1);
  lock_carrier_registry(registry_)->register_carrier("huge", CarrierRegistration{path, std::string(64, 'a'), {{0, 64}}, 48000});
  EXPECT_EQ(error_of("huge"), path.string() + ": file is too large (16777217 bytes; maximum 16777216)");
}

TEST_F(CarrierAssetsTest, RegisteringAgainDropsEveryDecodedRate) {
  add("loop", wav_file({}, ramp_pcm16(4800)), {{0, 4800}});
  auto old_48 = load("loop", 48000);
  auto old_44 = load("loop", 44100);
  ASSERT_TRUE(old_48 && old_44);
  // Overwrites the file and registers the same id again. Both cached rates must go, or the next
  // load would return the old 4800-sample audio.
  add("loop", wav_file({}, ramp_pcm16(9600)), {{0, 9600}});
  EXPECT_TRUE(lock_carrier_registry(registry_)->decoded.empty());
  auto fresh = load("loop", 44100);
  ASSERT_TRUE(fresh);
  // 9600 * 0.91875 = 8820, which proves that the new file was read.
  EXPECT_EQ((*fresh)->samples.size(), 8820u);
  EXPECT_EQ((*old_44)->samples.size(), 4410u);  // handed-out assets live on
}

TEST_F(CarrierAssetsTest, RegistryStaysUsableAfterAHolderFailed) {
  add("loop", wav_file({}, ramp_pcm16(4800)), {{0, 4800}});
  try {
    // The guard is destroyed while the exception unwinds, and that marks the registry as poisoned.
    // Later locks must still succeed and find the registration intact.
    auto guard = lock_carrier_registry(registry_);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(registry_.is_poisoned());
  EXPECT_TRUE(load("loop"));
  EXPECT_EQ(lock_carrier_registry(registry_)->registrations.size(), 1u);
}

TEST(CarrierResamplerTest, TapsWrapInsideTheSection) {
  // The section is silent except its last samples; what lies before its start must not matter.
  CarrierAsset asset{"x", std::vector<float>(300, 0.0f), {{100, 300}}, "d", 48000};
  for (std::size_t i = 290; i < 300; ++i) asset.samples[i] = 0.5f;
  CarrierAsset other = asset;
  // The two assets differ only before the section, by 1.0 against -1.0. Filter taps that reached
  // back past sample 100 would make the outputs differ.
  for (std::size_t i = 0; i < 100; ++i) {
    asset.samples[i] = 1.0f;
    other.samples[i] = -1.0f;
  }
  const CarrierAsset a = resample_carrier(asset, 44100);
  const CarrierAsset b = resample_carrier(other, 44100);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_GT(a.samples[0], 0.01f);  // the first outputs draw on the section's end
  // The section has 200 samples, and 200 * 0.91875 = 183.75 rounds to 184. It starts at 0 because
  // the audio before it isn't carried over.
  EXPECT_EQ(a.sections, (std::vector<CarrierSection>{{0, 184}}));
}

TEST(CarrierResamplerTest, SineKeepsItsShapeAcrossRates) {
  CarrierAsset asset{"x", std::vector<float>(4800), {{0, 4800}}, "d", 48000};
  // 500 Hz over 4800 samples at 48000 is exactly 50 cycles, so wrapping from the section's end to
  // its start meets no jump and the tolerance holds at the edges too.
  for (std::size_t i = 0; i < 4800; ++i) asset.samples[i] = static_cast<float>(std::sin(2 * M_PI * 500.0 * i / 48000));
  const CarrierAsset out = resample_carrier(asset, 44100);
  ASSERT_EQ(out.samples.size(), 4410u);
  // The step of 37 doesn't divide the period of 88.2 samples, so the checks land on many different
  // phases.
  for (std::size_t n = 0; n < out.samples.size(); n += 37) {
    EXPECT_NEAR(out.samples[n], std::sin(2 * M_PI * 500.0 * n / 44100), 2e-3) << n;
  }
}

// ---- WAV reader ------------------------------------------------------------------------------

struct DecodeCase {
  std::string name;
  std::string bytes;
  std::vector<float> want;
};

TEST(WavReaderTest, DecodesEveryReadFormat) {
  WavSpec u8;
  u8.bits = 8;
  WavSpec s24;
  s24.bits = 24;
  WavSpec s32;
  s32.bits = 32;
  WavSpec f32;
  f32.format = 3;
  f32.bits = 32;
  WavSpec s24_in_4;  // 24 valid bits in 4-byte containers, extensible
  s24_in_4.format = 0xFFFE;
  s24_in_4.bits = 24;
  // The container size comes from the block alignment, while bits gives the valid part of it.
  s24_in_4.block_align = 4;
  s24_in_4.fmt_size = 40;
  // The extension fills a 40-byte fmt chunk after its 16 basic bytes: 2 for the size field, 2 for
  // the valid bits, 4 for the channel mask and 16 for the sub-format. The size field counts the 22
  // bytes that follow it.
  put_u16(s24_in_4.fmt_extra, 22);
  put_u16(s24_in_4.fmt_extra, 24);
  put_u32(s24_in_4.fmt_extra, 4);
  // The length is given because the literal contains zero bytes, at the first of which a plain
  // conversion would stop.
  s24_in_4.fmt_extra += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);

  std::string f32_data;
  put_u32(f32_data, 0x3F000000);  // 0.5
  put_u32(f32_data, 0xBF800000);  // -1.0
  // Little-endian, so these are 0x800000 and 0x7FFFFF, the lowest and highest 24-bit values.
  std::string s24_data("\x00\x00\x80\xFF\xFF\x7F", 6);
  std::string s32_data;
  put_u32(s32_data, 0x80000000u);
  put_u32(s32_data, 0x40000000u);
  std::string s24_in_4_data;
  // The sample sits in the low three bytes with a zero byte on top. The decoder has to take the
  // sign from bit 23 to get -1.0; read as a 32-bit number this would be positive.
  put_u32(s24_in_4_data, 0x00800000u);
  put_u32(s24_in_4_data, 0x00400000u);

  // 8-bit samples are unsigned with 128 as the middle, so 0x00 gives -1 and 0xFF gives 127/128.
  // Scaling is by powers of two and each wanted value is exact in a float, which is why results
  // are compared without a tolerance.
  const DecodeCase cases[] = {
      {"8-bit silence", wav_file(u8, std::string("\x80\x80", 2)), {0.0f, 0.0f}},
      {"8-bit extremes", wav_file(u8, std::string("\x00\xFF", 2)), {-1.0f, 127.0f / 128.0f}},
      {"16-bit extremes", wav_file({}, pcm16({-32768, 16384})), {-1.0f, 0.5f}},
      {"24-bit", wav_file(s24, s24_data), {-1.0f, 8388607.0f / 8388608.0f}},
      {"32-bit", wav_file(s32, s32_data), {-1.0f, 0.5f}},
      {"float", wav_file(f32, f32_data), {0.5f, -1.0f}},
      {"24 bits in 4 bytes", wav_file(s24_in_4, s24_in_4_data), {-1.0f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = wav::read_header(c.bytes);
    ASSERT_TRUE(header) << header.error();
    auto samples = wav::decode_samples(c.bytes, *header);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ(*samples, c.want);
  }
}

TEST(WavReaderTest, MalformedFilesGetTheDecoderTexts) {
  // Applies one change to a default spec, so a row departs from a readable file only in the fields
  // it names.
  const auto with = [](auto change) {
    WavSpec wav_spec;
    change(wav_spec);
    return wav_spec;
  };
  const std::string two = pcm16({1, 2});
  std::string odd_chunk = wav_file({}, two);
  // Offset 12 lies just after the RIFF tag, the size and the WAVE tag. The chunk declares 3 bytes
  // but takes 4, because RIFF pads odd chunks to an even length. The s suffix keeps the zero bytes
  // in the string.
  odd_chunk.insert(12, "LIST\x03\x00\x00\x00" "abc\x00"s);
  // The chunk claims 255 bytes and only two follow.
  const std::string unknown_chunk_past_end = "RIFF\x00\x00\x00\x00WAVEjunk\xFF\x00\x00\x00" "ab"s;
  const std::string data_first = "RIFF\x00\x00\x00\x00WAVEdata\x00\x00\x00\x00"s;
  std::string truncated_data = wav_file({}, two);
  // The header still announces the full data length, so read_header accepts the file and the loss
  // appears only in decode_samples.
  truncated_data.resize(truncated_data.size() - 1);
  // Completes a 40-byte fmt chunk: 16 basic bytes, 2 for the extension size and these 22.
  const std::string pad22 = std::string(22, '\0');

  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // These rows must already fail in read_header. For the extensible pair, a size field of 0x10 is
  // 16 and not the required 22, while 0x16 is 22 and gets as far as the sub-format check. "half a
  // frame" holds 6 bytes, one and a half stereo frames of 4. Rows with 32-bit samples double the
  // data to keep it a whole number of samples.
  const Case cases[] = {
      {"empty", "", "Failed to read enough bytes."},
      {"not riff", "RIFX\x00\x00\x00\x00WAVE"s, "Ill-formed WAVE file: no RIFF tag found"},
      {"not wave", std::string("RIFF\x00\x00\x00\x00WAVX", 12), "Ill-formed WAVE file: no WAVE tag found"},
      {"data before fmt", data_first, "Ill-formed WAVE file: missing fmt chunk"},
      {"chunk past the end", unknown_chunk_past_end, "Failed to read enough bytes."},
      {"fmt too small", wav_file(with([](WavSpec& s) { s.fmt_size = 14; }), two),
       "Ill-formed WAVE file: invalid fmt chunk size"},
      {"zero channels", wav_file(with([](WavSpec& s) { s.channels = 0; s.block_align = 2; }), two),
       "Ill-formed WAVE file: file contains zero channels"},
      {"bits beyond the block", wav_file(with([](WavSpec& s) { s.bits = 24; s.block_align = 2; }), two),
       "Ill-formed WAVE file: sample bits exceeds size of sample"},
      {"byte rate", wav_file(with([](WavSpec& s) { s.byte_rate = 1; }), two),
       "Ill-formed WAVE file: inconsistent fmt chunk"},
      {"12 bits", wav_file(with([](WavSpec& s) { s.bits = 12; s.block_align = 2; }), two),
       "Ill-formed WAVE file: bits per sample is not a multiple of 8"},
      {"0 bits", wav_file(with([](WavSpec& s) { s.bits = 0; }), two), "Ill-formed WAVE file: bits per sample is 0"},
      {"pcm fmt of 20 bytes", wav_file(with([](WavSpec& s) { s.fmt_size = 20; s.fmt_extra = std::string(4, '\0'); }), two),
       "Ill-formed WAVE file: unexpected fmt chunk size"},
      {"pcm extension with 32 bits",
       wav_file(with([](WavSpec& s) { s.bits = 32; s.fmt_size = 18; s.fmt_extra = std::string(2, '\0'); }), two + two),
       "Ill-formed WAVE file: bits per sample is not 8 or 16"},
      {"float extension size",
       wav_file(with([](WavSpec& s) { s.format = 3; s.bits = 32; s.fmt_size = 18; s.fmt_extra = "\x01\x00"s; }), two + two),
       "Ill-formed WAVE file: unexpected WAVEFORMATEX size"},
      {"16-bit float", wav_file(with([](WavSpec& s) { s.format = 3; }), two),
       "Ill-formed WAVE file: bits per sample is not 32"},
      {"extensible size",
       wav_file(with([&](WavSpec& s) { s.format = 0xFFFE; s.fmt_size = 40; s.fmt_extra = "\x10\x00"s + pad22; }), two),
       "Ill-formed WAVE file: unexpected WAVEFORMATEXTENSIBLE size"},
      {"extensible other subtype",
       wav_file(with([&](WavSpec& s) { s.format = 0xFFFE; s.fmt_size = 40; s.fmt_extra = "\x16\x00"s + pad22; }), two),
       "The wave format of the file is not supported."},
      {"a sample of 1024 bytes",
       wav_file(with([](WavSpec& s) { s.format = 3; s.bits = 32; s.block_align = 1024; }), std::string(1024, '\0')),
       "The wave format of the file is not supported."},
      {"a-law", wav_file(with([](WavSpec& s) { s.format = 6; }), two), "The wave format of the file is not supported."},
      {"odd data length", wav_file({}, "abc"), "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
      {"half a frame", wav_file(with([](WavSpec& s) { s.channels = 2; }), pcm16({1, 2, 3})),
       "Ill-formed WAVE file: invalid data chunk length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = wav::read_header(c.bytes);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), c.want);
  }

  // Here the header is accepted and decode_samples refuses, so the loop below asserts success
  // first and failure second.
  const Case decode_cases[] = {
      {"data cut short", truncated_data, "Failed to read enough bytes."},
      {"40-bit samples", wav_file(with([](WavSpec& s) { s.bits = 40; }), std::string(10, '\0')),
       "The sample has more bits than the destination type."},
      {"8 bits in 2 bytes", wav_file(with([](WavSpec& s) { s.bits = 8; s.block_align = 2; }), two),
       "The wave format of the file is not supported."},
  };
  for (const auto& c : decode_cases) {
    SCOPED_TRACE(c.name);
    auto header = wav::read_header(c.bytes);
    ASSERT_TRUE(header) << header.error();
    auto samples = wav::decode_samples(c.bytes, *header);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), c.want);
  }

  // Finding both samples shows that the pad byte was skipped; without that, the fmt chunk would be
  // looked for one byte too early.
  auto padded = wav::read_header(odd_chunk);
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(padded->sample_count(), 2u);
}

}  // namespace
}  // namespace kivo::dsp::carrier_assets_test
