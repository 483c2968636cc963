/*
 * Publishes converted audio as a WAV or MP3 file. Both publishing functions refuse audio with no
 * sample vector, then pass a writer to a shared helper that picks a staging path, runs the writer
 * and renames the result. WAV keeps the sample type it is given, while MP3 takes 16-bit samples
 * and converts floats first. The encoder builds the complete MP3 in memory before opening its
 * file. A writer must have closed its file by the time it reports success, since the rename
 * follows at once.
 */
#include "app/speech/studio/studio_publication.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <lame/lame.h>
#include <sndfile.h>

#include "app/base/sound_files/sound_file_open.h"
#include "app/speech/studio/studio_workspace.h"
#include "kivo-base/log.h"
#include "kivo-base/unique_fd.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// Frees the encoder on each return, including those taken when a setting is refused.
struct LameCloser {
  void operator()(lame_global_flags* flags) const noexcept { lame_close(flags); }
};

// LAME reports its failures as numbers; these are the ones its header documents.
std::string lame_error_text(int code) {
  switch (code) {
    case -1:
      return "mp3buf was too small (-1)";
    case -2:
      return "malloc() problem (-2)";
    case -3:
      return "lame_init_params() not called (-3)";
    case -4:
      return "psycho acoustic problems (-4)";
    default:
      return fmt::format("error {}", code);
  }
}

std::expected<void, std::string> write_float_wav(const fs::path& path, std::span<const float> samples,
                                                 std::uint32_t sample_rate) {
  SF_INFO info{};
  // The field is a signed int, so a larger unsigned rate is capped instead of turning negative.
  info.samplerate = static_cast<int>(std::min<std::uint32_t>(sample_rate, 0x7fffffff));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SoundFileOpen opened = open_sound_file([&] { return sf_open(path.c_str(), SFM_WRITE, &info); });
  SNDFILE* file = opened.file;
  if (file == nullptr) return std::unexpected(fmt::format("Failed to create WAV: {}", opened.failure));
  // Samples go out as they are: no clipping, no normalisation.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  const auto count = static_cast<sf_count_t>(samples.size());
  // A partial write counts as failure. With no samples the write is skipped and the result is a
  // WAV without audio.
  if (count > 0 && sf_write_float(file, samples.data(), count) != count) {
    // The text must be fetched while the handle is still open.
    std::string reason = sf_strerror(file);
    sf_close(file);
    return std::unexpected("WAV write error: " + reason);
  }
  // Closing completes the WAV header, so an error here means the file cannot be published even
  // though the samples were written.
  if (const int closed = sf_close(file); closed != 0) {
    return std::unexpected(fmt::format("WAV finalize error: {}", sf_error_number(closed)));
  }
  return {};
}

// Writes the staging file with `write`, then renames it into place; every failure removes it.
template <class Write>
std::expected<void, std::string> publish(const fs::path& final_path, const fs::path& partial_dir, Write write) {
  const fs::path staging = studio_output_staging_path(final_path, partial_dir);
  std::error_code ignored;
  fs::remove(staging, ignored);
  if (auto written = write(staging); !written) {
    fs::remove(staging, ignored);
    return written;
  }
  std::error_code error;
  // A rename works only within one file system, so the partial folder and the final folder must
  // share one. A file already at the final path is replaced.
  fs::rename(staging, final_path, error);
  if (error) {
    fs::remove(staging, ignored);
    return std::unexpected("Failed to publish Studio output: " + platform::system_error_text(error.value()));
  }
  return {};
}

constexpr std::string_view kNoAudio = "No audio data to write.";

}  // namespace

fs::path studio_output_staging_path(const fs::path& final_path, const fs::path& partial_dir) {
  std::string extension = final_path.extension().string();
  // Drops the dot that extension() includes: a final name ending in ".mp3" gives "mp3", and the
  // staging name then ends in "mp3.partial".
  extension = extension.empty() ? std::string("output") : extension.substr(1);
  return studio_unique_path(partial_dir, "output", extension + ".partial");
}

std::int16_t studio_float_to_pcm16(float sample) noexcept {
  // NaN has to be caught first: clamp would let it through, and converting it to an integer is
  // undefined.
  if (std::isnan(sample)) return 0;
  // 0.5 becomes 16383.5 and then 16383. Full scale is symmetric, so -1.0 gives -32767 and -32768
  // does not occur.
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

std::expected<void, std::string> publish_studio_wav(const fs::path& final_path, const fs::path& partial_dir,
                                                    const StudioConvertedAudio& audio) {
  // Tests whether a vector is present, not whether it has samples; an empty one goes on to the
  // writer.
  if (!audio.float_samples && !audio.pcm16_samples) return std::unexpected(std::string(kNoAudio));
  return publish(final_path, partial_dir, [&](const fs::path& staging) {
    if (audio.float_samples) return write_float_wav(staging, *audio.float_samples, audio.sample_rate);
    return write_wav_pcm16(staging, *audio.pcm16_samples, audio.sample_rate);
  });
}

std::expected<void, std::string> publish_studio_mp3(const fs::path& final_path, const fs::path& partial_dir,
                                                    const StudioConvertedAudio& audio) {
  if (!audio.float_samples && !audio.pcm16_samples) return std::unexpected(std::string(kNoAudio));
  return publish(final_path, partial_dir, [&](const fs::path& staging) {
    // Integer samples go to the encoder without a copy. Floats need a second vector of the same
    // length, held until encoding ends.
    if (audio.pcm16_samples && !audio.float_samples) {
      return encode_mp3_file(staging, *audio.pcm16_samples, audio.sample_rate);
    }
    std::vector<std::int16_t> pcm(audio.float_samples->size());
    std::transform(audio.float_samples->begin(), audio.float_samples->end(), pcm.begin(), studio_float_to_pcm16);
    return encode_mp3_file(staging, pcm, audio.sample_rate);
  });
}

// An encoder failure leaves no file behind, because the path is first opened after the flush has
// succeeded.
std::expected<void, std::string> encode_mp3_file(const fs::path& path, std::span<const std::int16_t> samples,
                                                 std::uint32_t sample_rate) {
  std::unique_ptr<lame_global_flags, LameCloser> encoder(lame_init());
  if (!encoder) return std::unexpected(std::string("Failed to allocate MP3 encoder"));
  lame_global_flags* gf = encoder.get();
  // The settings have to come before lame_init_params, which fixes the configuration. LAME reports
  // a refused setting as a negative number.
  if (const int r = lame_set_num_channels(gf, 1); r < 0) return std::unexpected("MP3 set channels: " + lame_error_text(r));
  const int rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, INT_MAX));
  if (const int r = lame_set_in_samplerate(gf, rate); r < 0) {
    return std::unexpected("MP3 set sample rate: " + lame_error_text(r));
  }
  if (const int r = lame_set_brate(gf, 192); r < 0) return std::unexpected("MP3 set bitrate: " + lame_error_text(r));
  if (const int r = lame_set_quality(gf, 0); r < 0) return std::unexpected("MP3 set quality: " + lame_error_text(r));
  if (const int r = lame_init_params(gf); r < 0) return std::unexpected("MP3 encoder build: " + lame_error_text(r));

  const std::size_t n = samples.size();
  // LAME's documented worst case is 1.25 times the samples plus 7200 bytes, with the quarter
  // rounded up here. 48000 samples give 48000 + 12000 + 7200 = 67200 bytes.
  std::vector<unsigned char> buffer(n + (n + 3) / 4 + 7200);
  std::size_t used = 0;
  if (n > 0) {
    // LAME takes the count as an int: a longer input goes in slices, each with its own worst case.
    constexpr std::size_t kSlice = 1u << 24;
    // A slice is 16777216 samples. 300 s at 48000 Hz is 14400000 and fits in one; at 96000 Hz the
    // 28800000 samples take two, the second of 12022784.
    for (std::size_t at = 0; at < n; at += kSlice) {
      const std::size_t count = std::min(kSlice, n - at);
      // The call takes a left and a right buffer, so the mono samples are passed as both. Output
      // is appended at used, which keeps the slices one continuous stream.
      const int encoded = lame_encode_buffer(gf, samples.data() + at, samples.data() + at, static_cast<int>(count),
                                             buffer.data() + used, static_cast<int>(std::min<std::size_t>(buffer.size() - used, INT_MAX)));
      // The sign is tested before the cast below, which would turn a negative code into a huge
      // size. Zero is no error: LAME holds samples back until it can fill a frame.
      if (encoded < 0) return std::unexpected("MP3 encode error: " + lame_error_text(encoded));
      used += static_cast<std::size_t>(encoded);
    }
  }
  // Gets out the samples LAME still holds; without it the end of the audio would be missing. It
  // runs for empty input too.
  const int flushed = lame_encode_flush(gf, buffer.data() + used, static_cast<int>(std::min<std::size_t>(buffer.size() - used, INT_MAX)));
  if (flushed < 0) return std::unexpected("MP3 flush error: " + lame_error_text(flushed));
  used += static_cast<std::size_t>(flushed);

  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.is_open()) return std::unexpected("Failed to write MP3 file: " + platform::system_error_text(errno));
  // write may accept fewer bytes than offered, so the loop goes on from where it stopped: of 5000
  // bytes, if 4096 are taken, the next call offers 904. An interrupted call is repeated with the
  // same range.
  for (std::size_t written = 0; written < used;) {
    const ssize_t r = ::write(fd.get(), buffer.data() + written, used - written);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed to write MP3 file: " + platform::system_error_text(errno));
    }
    written += static_cast<std::size_t>(r);
  }
  // Some write errors show up only on close, so its result decides too whether the file may be
  // renamed into place.
  if (fd.close() != 0) return std::unexpected("Failed to write MP3 file: " + platform::system_error_text(errno));
  base::logger("app.studio")->info("MP3 encoded: {} bytes", used);
  return {};
}

}  // namespace kivo::app
