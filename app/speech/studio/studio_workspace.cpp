/*
 * Keeps the studio's three working folders in order and moves audio between WAV files and memory.
 * A command first prepares the workspace, which creates the folders, clears what an earlier run
 * left half written, then removes files by age. Paths that come from outside go through
 * resolve_studio_path before use, while new files take their names from studio_unique_path.
 * Reading yields mono floats whatever the channel count, and writing takes mono 16-bit samples.
 * The one piece of shared state is the mutex-guarded set of folders already swept in this process.
 * Failures come back as text with a fixed beginning.
 */
#include "app/speech/studio/studio_workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sndfile.h>

#include "app/base/sound_files/sound_file_open.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// Drops the result of sf_close, which suits reading; write_wav_pcm16 needs that result and so
// closes by hand. unique_ptr does not call the closer for a null handle, so a failed open needs no
// special case.
struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string studio_error_text(const std::error_code& error) { return platform::system_error_text(error.value()); }

// Bits of an integer PCM encoding, or 0 for float and everything libsndfile converts to float.
int integer_bits(int format) {
  // The mask strips the container and byte-order bits, so a 24-bit file matches SF_FORMAT_PCM_24
  // in any container.
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
      return 32;
    default:
      return 0;
  }
}

// Serves the log line of read_wav_mono only. A double file gives 64, and every other encoding
// without integer bits gives 32.
int stored_bits(int format) {
  if (const int bits = integer_bits(format); bits != 0) return bits;
  return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE ? 64 : 32;
}

// Appends the mono mix of `frames` interleaved frames.
void mix_down(std::span<const float> interleaved, int channels, std::vector<float>& out) {
  // `channels` must be at least 1, because it is also the loop's step and a step of 0 would never
  // end.
  const auto count = static_cast<std::size_t>(channels);
  // Testing the end of the frame rather than its start leaves out an incomplete last frame: 7
  // floats in stereo give 3 mono samples.
  for (std::size_t at = 0; at + count <= interleaved.size(); at += count) {
    if (channels == 1) {
      out.push_back(interleaved[at]);
    } else if (channels == 2) {
      out.push_back((interleaved[at] + interleaved[at + 1]) * 0.5f);
    } else {
      // The plain average keeps the mix within the range of its inputs: 0.3, 0.6 and 0.9 give 0.6.
      float sum = 0.0f;
      for (std::size_t c = 0; c < count; ++c) sum += interleaved[at + c];
      out.push_back(sum / static_cast<float>(channels));
    }
  }
}

}  // namespace

std::string studio_path_text(const fs::path& path) { return base::unicode::to_valid_utf8(path.native()); }

std::string studio_media_info_json(const StudioMediaInfo& info) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("path");
  out.string(info.path);
  out.key("duration_secs");
  out.f32(info.duration_secs);
  out.key("sample_rate");
  out.unsigned_integer(info.sample_rate);
  out.key("channels");
  out.unsigned_integer(info.channels);
  out.key("file_name");
  out.string(info.file_name);
  out.key("source_format");
  out.string(info.source_format);
  out.end_object();
  return out.take();
}

// Looks at no file times, so it must not run while this process has a staging file open in the
// folder; sweep_interrupted_studio_files_once takes care of that order.
void sweep_interrupted_studio_files(const fs::path& partial) {
  const auto log = base::logger("app.studio");
  std::error_code error;
  fs::directory_iterator it(partial, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    struct stat info {};
    // lstat does not follow links, so a link fails the regular-file test and stays, as do folders.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A failed removal is logged and the loop goes on to the next file; only a failure to list the
    // folder ends the sweep.
    std::error_code removed;
    fs::remove(it->path(), removed);
    const std::string name = studio_path_text(it->path().filename());
    // The prefix changes the wording of the log line and nothing else; every regular file is
    // removed either way.
    const bool recording = name.starts_with("recording_");
    if (removed) {
      log->warn("Studio: could not remove the {} {} left by an earlier run: {}",
                recording ? "interrupted recording" : "unfinished file", name, removed.message());
    } else {
      log->info("Studio: removed the {} {} left by an earlier run", recording ? "interrupted recording" : "unfinished file",
                name);
    }
  }
}

namespace {

// Sweeps `partial` the first time this run prepares it: every staging file of this run is made by a
// command that prepared the workspace first, so what lies there then was left by an earlier run.
void sweep_interrupted_studio_files_once(const fs::path& partial) {
  static std::mutex lock;
  static std::set<std::string> swept;
  std::error_code error;
  // Two spellings of one folder must give one key, or the second spelling would sweep again and
  // delete files this run is writing. If the path cannot be resolved, its given form is the key.
  const fs::path canonical = fs::weakly_canonical(partial, error);
  // Held until the sweep has finished, not just for the lookup. A second command that prepares the
  // workspace meanwhile waits here, so it cannot create a staging file that the running sweep
  // would then delete.
  std::lock_guard held(lock);
  // The key goes in before the sweep runs, so a sweep that stops early is not repeated in this
  // process.
  if (!swept.insert((error ? partial : canonical).string()).second) return;
  sweep_interrupted_studio_files(partial);
}

}  // namespace

std::expected<StudioWorkspace, std::string> prepare_studio_workspace(const platform::Paths& paths,
                                                                     std::chrono::system_clock::time_point now) {
  const auto app_data = paths.roaming_data_dir();
  if (!app_data) {
    return std::unexpected(std::string(
        "Failed to get app data dir: neither XDG_DATA_HOME nor HOME names an absolute folder"));
  }
  const fs::path studio = *app_data / "studio";
  StudioWorkspace workspace{studio / "inputs", studio / "outputs", studio / "partial"};
  // The first folder that fails ends the preparation; folders created before it stay, and the next
  // call goes through all three again.
  for (const fs::path* folder : {&workspace.inputs, &workspace.outputs, &workspace.partial}) {
    std::error_code error;
    base::create_own_folders(*folder, error);
    if (error) return std::unexpected("Failed to create Studio workspace: " + studio_error_text(error));
  }
  // Must come before the workspace is returned, since the caller may start writing into `partial`
  // right after that.
  sweep_interrupted_studio_files_once(workspace.partial);
  prune_stale_studio_files(workspace.inputs, kStudioFileMaxAge, now);
  prune_stale_studio_files(workspace.outputs, kStudioFileMaxAge, now);
  prune_stale_studio_files(workspace.partial, kStudioPartialMaxAge, now);
  return workspace;
}

void prune_stale_studio_files(const fs::path& folder, std::chrono::seconds max_age,
                              std::chrono::system_clock::time_point now) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    // lstat: a link is judged as itself, never as what it points to.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // Seconds and nanoseconds are joined before the cast, so the age keeps the clock's full
    // resolution.
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A file dated after `now`, for instance because the clock was set back, counts as fresh and
    // stays.
    if (written > now) continue;
    // The limit itself is still allowed: with a maximum of 86400 seconds, a file exactly that old
    // stays and one a second older goes.
    if (now - written > max_age) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::expected<fs::path, std::string> resolve_studio_path(const fs::path& folder, std::string_view path,
                                                         std::string_view label) {
  std::error_code error;
  // Both sides are made canonical before they are compared, so links and ".." parts are already
  // followed and cannot make an outside path look like an inside one. The folder must exist for
  // this.
  const fs::path root = fs::canonical(folder, error);
  if (error) return std::unexpected("Failed to validate Studio workspace: " + studio_error_text(error));
  // canonical fails for a path that does not exist, hence the wording of the error. A relative
  // path is taken from the process's current directory.
  const fs::path resolved = fs::canonical(fs::path(std::string(path)), error);
  if (error) return std::unexpected(fmt::format("{} does not exist: {}", label, studio_error_text(error)));
  // The path is inside when all of the root's components are used up. With root /d/inputs,
  // /d/inputs/a.wav passes, while /d/inputs2/a.wav differs at the last root component and is
  // refused, which a plain text prefix test would miss.
  auto inside = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (inside.first != root.end()) return std::unexpected(fmt::format("{} is outside the managed Studio workspace.", label));
  return resolved;
}

fs::path studio_unique_path(const fs::path& folder, std::string_view prefix, std::string_view extension) {
  // The extension comes without its dot: "recording" and "wav" give recording_<uuid>.wav. The
  // sweep's log wording relies on that "recording_" form.
  return folder / fmt::format("{}_{}.{}", prefix, base::uuid_v4(), extension);
}

std::expected<MonoSamples, std::string> read_wav_mono(const fs::path& path) {
  SF_INFO info{};
  SoundFileOpen opened = open_sound_file([&] { return sf_open(path.c_str(), SFM_READ, &info); });
  SndfileHandle file(opened.file);
  if (!file) return std::unexpected(fmt::format("Failed to open WAV file: {}", opened.failure));
  // libsndfile opens many other containers as well, so the type is checked after the open. WAVEX
  // is the WAVE form with the extensible header.
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
    return std::unexpected(std::string("Failed to open WAV file: the file is not a RIFF/WAVE file"));
  }
  const int bits = integer_bits(info.format);
  base::logger("app.studio")
      ->info("Reading WAV: {} channels, {} Hz, {} {}bit", info.channels, info.samplerate, bits != 0 ? "Int" : "Float",
             stored_bits(info.format));

  MonoSamples out;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  // A negative frame count would turn into a huge size in the cast, so it is raised to 0 first.
  // The count is only a reservation; the loop below decides how many samples there are.
  out.samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)));
  constexpr sf_count_t kChunkFrames = 16'384;
  const auto channels = static_cast<std::size_t>(info.channels);
  // Stays empty for float input, which is read straight into `floats`.
  std::vector<int> integers(bits != 0 ? static_cast<std::size_t>(kChunkFrames) * channels : 0);
  std::vector<float> floats(static_cast<std::size_t>(kChunkFrames) * channels);
  while (true) {
    sf_count_t got = 0;
    if (bits != 0) {
      // libsndfile left-justifies integer samples in 32 bits: 2^31 is every width's full scale.
      got = sf_readf_int(file.get(), integers.data(), kChunkFrames);
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) * channels; ++i) {
        // The division is done in double because a float cannot hold every 32-bit integer. A
        // 16-bit sample of 16384 arrives as 2^30 and becomes 0.5; the lowest value becomes exactly
        // -1.0.
        floats[i] = static_cast<float>(static_cast<double>(integers[i]) / 2147483648.0);
      }
    } else {
      got = sf_readf_float(file.get(), floats.data(), kChunkFrames);
    }
    if (got > 0) mix_down(std::span<const float>(floats.data(), static_cast<std::size_t>(got) * channels), info.channels, out.samples);
    // A short read means either the end or an error, and only sf_error tells them apart. A file of
    // exactly 32768 frames takes a third read that returns 0.
    if (got < kChunkFrames) {
      if (const int code = sf_error(file.get()); code != SF_ERR_NO_ERROR) {
        return std::unexpected(fmt::format("Sample read error: {}", sf_error_number(code)));
      }
      break;
    }
  }
  return out;
}

std::expected<void, std::string> write_wav_pcm16(const fs::path& path, std::span<const std::int16_t> samples,
                                                 std::uint32_t sample_rate) {
  SF_INFO info{};
  // libsndfile holds the rate as a signed int, so larger values are capped instead of turning
  // negative.
  info.samplerate = static_cast<int>(std::min<std::uint32_t>(sample_rate, 0x7fffffff));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SoundFileOpen opened = open_sound_file([&] { return sf_open(path.c_str(), SFM_WRITE, &info); });
  // A raw handle, so each path below must close it exactly once.
  SNDFILE* file = opened.file;
  if (file == nullptr) return std::unexpected(fmt::format("Failed to create WAV: {}", opened.failure));
  const auto count = static_cast<sf_count_t>(samples.size());
  // sf_write_short counts items, which equal frames here because there is one channel. Empty input
  // skips the write and leaves a WAV without samples.
  if (count > 0 && sf_write_short(file, samples.data(), count) != count) {
    // Copied before the close, because the text may belong to the handle.
    std::string reason = sf_strerror(file);
    sf_close(file);
    return std::unexpected("WAV write error: " + reason);
  }
  // Closing completes the header, so a failure here means the file is not usable even though all
  // samples were written.
  if (const int closed = sf_close(file); closed != 0) {
    return std::unexpected(fmt::format("WAV finalize error: {}", sf_error_number(closed)));
  }
  return {};
}

}  // namespace kivo::app
