/*
 * Turns a picked audio file into a mono 16-bit WAV in the workspace's inputs. The extension is
 * checked before the file is touched; then the file is opened, confirmed to be a regular file and
 * handed to libsndfile as a descriptor. Rate, channels and any known length are checked before
 * decoding, and the length again while frames are mixed down in memory. Writing starts once the
 * whole stream has decoded without error, first to a staging file and then by rename. The returned
 * description mixes both sides: path, duration and rate fit the staged WAV, while channel count
 * and format are those of the source.
 */
#include "app/speech/studio/studio_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

#include "app/base/sound_files/sound_file_open.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// Lets each early return after the open close the decoder, and with it the descriptor it owns.
struct ImportDecoderCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};

constexpr std::array<std::string_view, 5> kAcceptedExtensions{"wav", "mp3", "flac", "ogg", "oga"};
constexpr float kStudioLimitSeconds = 300.0f;
constexpr std::string_view kTooLong = "Audio is longer than the 5 minute Studio limit.";

// The largest number of frames an import may hold: 44100 Hz gives 13230000. For the accepted rates
// the float product is exact, being a multiple of 4 below 2^26. The upper test is there because
// converting a float of 2^64 or more to the integer type is undefined.
std::uint64_t frame_limit(std::uint32_t rate) {
  const float frames = static_cast<float>(rate) * kStudioLimitSeconds;
  if (!(frames > 0.0f)) return 0;
  if (frames >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

}  // namespace

std::optional<std::string> studio_import_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".mp3" gives none while "Song.MP3"
  // gives "mp3". A name ending in a dot leaves an empty extension, which the list below refuses.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  // Only ASCII letters are folded, by hand, so the result does not depend on the locale.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (std::find(kAcceptedExtensions.begin(), kAcceptedExtensions.end(), extension) == kAcceptedExtensions.end()) {
    return std::nullopt;
  }
  return extension;
}

std::string studio_import_display_name(const fs::path& path) {
  const fs::path name = path.filename();
  // A path ending in a slash has an empty last component and gets the fallback too.
  if (name.empty() || name == "." || name == "..") return "Imported audio";
  return studio_path_text(name);
}

std::expected<StudioMediaInfo, std::string> studio_import_audio_blocking(const fs::path& picked,
                                                                        const std::string& display_name,
                                                                        const StudioWorkspace& workspace) {
  const auto extension = studio_import_extension(picked);
  if (!extension) return std::unexpected(std::string("Choose a WAV, MP3, FLAC, or OGG audio file."));

  // Non-blocking, so a FIFO put in the file's place cannot hold the task.
  const int fd = ::open(picked.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Failed to open audio file: " + platform::system_error_text(errno));
  struct stat status {};
  // Asking the descriptor rather than the path means the file checked is the one decoded, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected("Failed to open audio file: " + platform::system_error_text(error));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("Failed to open audio file: not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  SF_INFO info{};
  // SF_TRUE gives the descriptor to libsndfile, which closes it in sf_close; nothing below may
  // close it again.
  SoundFileOpen opened = open_sound_file([&] { return sf_open_fd(fd, SFM_READ, &info, SF_TRUE); });
  std::unique_ptr<SNDFILE, ImportDecoderCloser> decoder(opened.file);
  if (!decoder) return std::unexpected(fmt::format("Failed to decode {} audio: {}", *extension, opened.failure));

  if (info.samplerate < 8000 || info.samplerate > 192000) {
    return std::unexpected(fmt::format("Unsupported audio sample rate: {} Hz.", info.samplerate));
  }
  // The lower bound keeps the mixing division from dividing by zero; the upper one holds the chunk
  // buffer to 65536 samples.
  if (info.channels < 1 || info.channels > 8) {
    return std::unexpected(fmt::format("Unsupported audio channel count: {}.", info.channels));
  }
  const auto rate = static_cast<std::uint32_t>(info.samplerate);
  const auto channels = static_cast<std::size_t>(info.channels);
  // Some containers give no usable length. Those skip this test and rely on the count kept in the
  // decoding loop.
  if (info.frames > 0 && info.frames != SF_COUNT_MAX &&
      static_cast<double>(info.frames) / static_cast<double>(rate) > static_cast<double>(kStudioLimitSeconds)) {
    return std::unexpected(std::string(kTooLong));
  }

  const std::uint64_t limit = frame_limit(rate);
  std::vector<std::int16_t> mono;
  // Reserves 30 s, 1440000 samples at 48000 Hz; longer audio grows the vector as it decodes.
  mono.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(30ull * rate, limit)));
  constexpr sf_count_t kChunkFrames = 8192;
  std::vector<short> interleaved(static_cast<std::size_t>(kChunkFrames) * channels);
  while (true) {
    // Counts frames, not samples, hence a buffer of kChunkFrames times channels.
    const sf_count_t got = sf_readf_short(decoder.get(), interleaved.data(), kChunkFrames);
    for (sf_count_t frame = 0; frame < got; ++frame) {
      // Tested before adding, so a stream of exactly the limit passes and the next frame refuses
      // it.
      if (mono.size() == limit) return std::unexpected(std::string(kTooLong));
      std::int64_t sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += interleaved[static_cast<std::size_t>(frame) * channels + c];
      // The mean of 16-bit values fits in 16 bits, so the cast loses nothing. Stereo 100 and -103
      // sum to -3 and give -1.
      mono.push_back(static_cast<std::int16_t>(sum / static_cast<std::int64_t>(channels)));
    }
    // A short read means the end or an error; sf_error tells them apart, so it must be asked
    // before the decoder is reset.
    if (got < kChunkFrames) break;
  }
  if (const int code = sf_error(decoder.get()); code != SF_ERR_NO_ERROR) {
    return std::unexpected(fmt::format("Failed to decode {} audio: {}", *extension, sf_error_number(code)));
  }
  if (mono.empty()) return std::unexpected(std::string("The selected audio file contains no decodable samples."));
  decoder.reset();

  const fs::path final_path = studio_unique_path(workspace.inputs, "input", "wav");
  const fs::path staging = studio_unique_path(workspace.partial, "input", "wav.partial");
  std::error_code ignored;
  // The removal uses its own error code, so a failed cleanup cannot hide the write error.
  if (auto written = write_wav_pcm16(staging, mono, rate); !written) {
    fs::remove(staging, ignored);
    return std::unexpected(std::move(written.error()));
  }
  std::error_code error;
  fs::rename(staging, final_path, error);
  if (error) {
    fs::remove(staging, ignored);
    return std::unexpected("Failed to publish Studio input: " + platform::system_error_text(error.value()));
  }
  // Taken from the samples decoded, one per frame after mixing, not from the length the container
  // claims.
  const float duration = static_cast<float>(mono.size()) / static_cast<float>(rate);
  base::logger("app.studio")->info("Studio: staged {} audio as managed WAV ({:.1f}s at {} Hz)", *extension, duration, rate);
  return StudioMediaInfo{studio_path_text(final_path), duration, rate, static_cast<std::uint16_t>(channels), display_name,
                         *extension};
}

}  // namespace kivo::app
