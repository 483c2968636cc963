#pragma once
// The studio's file commands' bodies: the waveform overview of an input, the description of an
// input, saving an output elsewhere and discarding an input or output.
//
//   auto bins = kivo::app::studio_waveform_bins(*canonical_input, 600);   // blocking pool
//   auto info = kivo::app::studio_get_file_info(paths, "/…/studio/inputs/input_….wav");
//
// Every path from the front end is first checked against its workspace folder; nothing outside the
// workspace is read or deleted. Only a save's destination is used as given: the user picked it.
// All block on file I/O; no state, no locks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/speech/studio/studio_workspace.h"
#include "platform/paths.h"

namespace kivo::app {

struct WaveformBin {
  float min = 1.0f;
  float max = -1.0f;
};

// min(max(bins, 64), samples, 1200) bins over the mono samples of the WAV file; bin k covers
// [len·k/n, max(len·(k+1)/n, start + 1)). min starts at 1.0, max at −1.0; NaN never replaces them.
std::expected<std::vector<WaveformBin>, std::string> studio_waveform_bins(const std::filesystem::path& canonical_path,
                                                                         std::uint64_t bins);
// The same reduction over samples already read.
std::vector<WaveformBin> waveform_of(const std::vector<float>& samples, std::uint64_t bins);
// [{"min":…,"max":…},…] compact, shortest f32 numbers.
std::string waveform_json(const std::vector<WaveformBin>& bins);

// An input's description from its WAV header. Failures: the workspace's texts, "Failed to read
// WAV: ...", "File too long (<s>s). Maximum is 300s (5 minutes).".
std::expected<StudioMediaInfo, std::string> studio_get_file_info(const platform::Paths& paths, std::string_view path);

// Copies an output to `destination`, replacing a file there. Failures: the workspace's texts,
// "Failed to copy file: ...".
std::expected<void, std::string> studio_save_file(const platform::Paths& paths, std::string_view source,
                                                  std::string_view destination);

// Deletes an input or an output (a regular file only; a folder is left alone). Failures: the
// workspace's texts with the label "Studio media", "Failed to remove Studio media: ...".
std::expected<void, std::string> studio_discard_media(const platform::Paths& paths, std::string_view path);

}  // namespace kivo::app
