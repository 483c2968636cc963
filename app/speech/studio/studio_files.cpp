/*
 * Reduces audio to waveform bins for drawing, and describes, saves and deletes files of the studio
 * workspace. The functions that take a path from the front end prepare the workspace first and
 * resolve the path against its inputs or outputs folder, and they use only the canonical result
 * for the source. Describing works on inputs, saving on outputs, and discarding on either. The
 * waveform path instead takes a path already resolved, reads its samples, reduces them, and leaves
 * the JSON text to a separate step. Nothing is kept between calls.
 */
#include "app/speech/studio/studio_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <sndfile.h>

#include "app/base/sound_files/sound_file_open.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "platform/picked_files.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {
// The same 300 s stands in studio_conversion.h and studio_import.cpp under other names, so change
// them together. The refusal text below also spells out "5 minutes" by hand.
constexpr float kMaxInputSeconds = 300.0f;
}  // namespace

std::vector<WaveformBin> waveform_of(const std::vector<float>& samples, std::uint64_t bins) {
  const std::uint64_t len = samples.size();
  if (len == 0) return {};
  // Capping at the sample count keeps bins from being empty: 10 samples give 10 bins of one
  // sample, whatever was asked for. A request of 0 is raised to 64.
  const std::uint64_t n = std::min<std::uint64_t>({std::max<std::uint64_t>(bins, 64), len, 1200});
  std::vector<WaveformBin> out(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    // Multiplying before dividing spreads the remainder over the bins, so they join without gaps.
    // With 1000 samples and 64 bins, bin 0 covers [0, 15), bin 1 [15, 31) and bin 63 [984, 1000).
    const std::uint64_t start = len * k / n;
    const std::uint64_t end = std::max(len * (k + 1) / n, start + 1);
    WaveformBin& bin = out[static_cast<std::size_t>(k)];
    for (std::uint64_t i = start; i < end && i < len; ++i) {
      const float s = samples[static_cast<std::size_t>(i)];
      // Two separate tests, because one sample can set both ends: a bin holding just 0.2 must end
      // with min and max at 0.2.
      if (s < bin.min) bin.min = s;
      if (s > bin.max) bin.max = s;
    }
  }
  return out;
}

std::expected<std::vector<WaveformBin>, std::string> studio_waveform_bins(const fs::path& canonical_path,
                                                                         std::uint64_t bins) {
  auto audio = read_wav_mono(canonical_path);
  if (!audio) return std::unexpected(std::move(audio.error()));
  return waveform_of(audio->samples, bins);
}

// An empty list, which is what zero samples reduce to, becomes an empty array.
std::string waveform_json(const std::vector<WaveformBin>& bins) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_array();
  for (const WaveformBin& bin : bins) {
    out.begin_object();
    out.key("min");
    out.f32(bin.min);
    out.key("max");
    out.f32(bin.max);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

std::expected<StudioMediaInfo, std::string> studio_get_file_info(const platform::Paths& paths, std::string_view path) {
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto canonical = resolve_studio_path(workspace->inputs, path, "Studio input");
  if (!canonical) return std::unexpected(std::move(canonical.error()));

  // libsndfile wants the format field zero when opening for reading, and fills the structure from
  // the header.
  SF_INFO info{};
  SoundFileOpen opened = open_sound_file([&] { return sf_open(canonical->c_str(), SFM_READ, &info); });
  SNDFILE* file = opened.file;
  if (file == nullptr) return std::unexpected(fmt::format("Failed to read WAV: {}", opened.failure));
  // Everything needed is in info by now, so closing here lets the returns below leave without
  // cleanup.
  sf_close(file);
  // libsndfile recognises files by content, so a FLAC file named .wav opens and is stopped here.
  // The mask drops the sample encoding and leaves the container.
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
    return std::unexpected(std::string("Failed to read WAV: the file is not a RIFF/WAVE file"));
  }
  const float total = static_cast<float>(info.frames) * static_cast<float>(info.channels);
  const float duration = total / static_cast<float>(info.channels) / static_cast<float>(info.samplerate);
  // Exactly 300 s passes: 13230000 frames at 44100 Hz are accepted.
  if (duration > kMaxInputSeconds) {
    return std::unexpected(fmt::format("File too long ({:.0f}s). Maximum is {:.0f}s (5 minutes).", duration, kMaxInputSeconds));
  }
  return StudioMediaInfo{studio_path_text(*canonical),
                         duration,
                         static_cast<std::uint32_t>(info.samplerate),
                         static_cast<std::uint16_t>(info.channels),
                         studio_path_text(canonical->filename()),
                         "wav"};
}

std::expected<void, std::string> studio_save_file(const platform::Paths& paths, std::string_view source,
                                                  std::string_view destination) {
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto canonical = resolve_studio_path(workspace->outputs, source, "Studio output");
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // Only where the user chose in the save dialog: the page must not pick what gets replaced.
  if (!platform::was_picked(fs::path(std::string(destination)), platform::PickedFor::kWriting)) {
    return std::unexpected(std::string("Failed to copy file: choose where to save it in the save dialog"));
  }
  std::error_code error;
  // This is a copy, so the output stays in the workspace and can be saved again. Without
  // overwrite_existing, a destination that already exists would be an error.
  fs::copy_file(*canonical, fs::path(std::string(destination)), fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected("Failed to copy file: " + platform::system_error_text(error.value()));
  base::logger("app.studio")->info("Studio: saved output to {}", destination);
  return {};
}

std::expected<void, std::string> studio_discard_media(const platform::Paths& paths, std::string_view path) {
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto canonical = resolve_studio_path(workspace->inputs, path, "Studio media");
  // Inputs are tried first, then outputs. If both refuse the path, the caller sees the error of
  // the outputs lookup.
  if (!canonical) canonical = resolve_studio_path(workspace->outputs, path, "Studio media");
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  struct stat status {};
  // A file that cannot be examined counts as already gone, so this reports success, as does the
  // branch for anything but a regular file.
  if (::stat(canonical->c_str(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) return {};
  if (::unlink(canonical->c_str()) != 0) {
    return std::unexpected("Failed to remove Studio media: " + platform::system_error_text(errno));
  }
  return {};
}

}  // namespace kivo::app
