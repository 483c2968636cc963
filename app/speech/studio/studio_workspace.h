#pragma once
// The studio's own folders and the WAV helpers every studio command shares.
//
//   auto workspace = kivo::app::prepare_studio_workspace(paths);   // creates, then prunes
//   if (!workspace) return fail(workspace.error());
//   auto input = kivo::app::resolve_studio_path(workspace->inputs, picked, "Studio input");
//   auto audio = kivo::app::read_wav_mono(*input);                  // mono f32 and the rate
//
// The workspace is <roaming data>/studio with `inputs` (recordings and imports), `outputs`
// (conversion results) and `partial` (files being written, renamed into the other two when
// complete). Files left unwritten for 7 days (1 day in `partial`) are removed whenever a studio
// command prepares the workspace, and what an earlier run left in `partial` at the first
// preparation of a run; folders and symbolic links are never removed.
//
// WAV files are read and written through libsndfile, which hands out whole frames only: a trailing
// incomplete frame of a file is dropped rather than mixed. Integer samples are scaled by
// 2^(bits - 1) (full scale is ±1.0), float samples are taken as stored.
//
// Plain functions without state; any thread, concurrently. They block on file I/O.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::chrono::seconds kStudioFileMaxAge{604'800};
inline constexpr std::chrono::seconds kStudioPartialMaxAge{86'400};

struct StudioWorkspace {
  std::filesystem::path inputs;
  std::filesystem::path outputs;
  std::filesystem::path partial;
};

// The description of a studio media file for the front end.
struct StudioMediaInfo {
  std::string path;
  float duration_secs = 0.0f;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string file_name;
  std::string source_format;
};

// Compact JSON with the keys path, duration_secs, sample_rate, channels, file_name and
// source_format in this order; the duration in its shortest f32 form.
std::string studio_media_info_json(const StudioMediaInfo& info);

// A path as text, each ill-formed byte sequence replaced by U+FFFD.
std::string studio_path_text(const std::filesystem::path& path);

// Creates the three folders when missing and prunes them at `now`. Failures: "Failed to get app
// data dir: ..." and "Failed to create Studio workspace: ...".
std::expected<StudioWorkspace, std::string> prepare_studio_workspace(
    const platform::Paths& paths, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes every regular file of the partial folder `partial`, each with a log line: a recording a
// kill ended mid-take, or a staging file, that an earlier run left. Nothing offers such a recording
// back (its header was never finished). Never fails. prepare_studio_workspace runs it the first
// time a run prepares the workspace, holding other preparations until it is done.
void sweep_interrupted_studio_files(const std::filesystem::path& partial);

// Removes the regular files of `folder` whose last write lies more than `max_age` before `now`.
// Never fails: what cannot be listed, read or removed is skipped.
void prune_stale_studio_files(const std::filesystem::path& folder, std::chrono::seconds max_age,
                              std::chrono::system_clock::time_point now);

// The canonical form of `path` when it lies in `folder` (or is the folder), compared component by
// component. Failures: "Failed to validate Studio workspace: ...", "<label> does not exist: ...",
// "<label> is outside the managed Studio workspace.".
std::expected<std::filesystem::path, std::string> resolve_studio_path(const std::filesystem::path& folder,
                                                                      std::string_view path, std::string_view label);

// folder / (prefix + "_" + a fresh lower-case UUID + "." + extension); nothing is created.
std::filesystem::path studio_unique_path(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view extension);

struct MonoSamples {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// Failures: "Failed to open WAV file: ...", "Sample read error: ...".
std::expected<MonoSamples, std::string> read_wav_mono(const std::filesystem::path& path);

// A mono 16-bit PCM WAV, created or truncated. Failures: "Failed to create WAV: ...", "WAV write
// error: ...", "WAV finalize error: ..."; a partly written file stays for the caller to remove.
std::expected<void, std::string> write_wav_pcm16(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                                                 std::uint32_t sample_rate);

}  // namespace kivo::app
