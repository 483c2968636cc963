#pragma once
// Writing a studio conversion's result into the workspace's outputs as WAV or MP3.
//
//   StudioConvertedAudio audio{.float_samples = effect_output, .sample_rate = 48000};
//   auto published = kivo::app::publish_studio_mp3(workspace.outputs / "studio_<uuid>.mp3",
//                                                   workspace.partial, audio);
//
// The file is written whole into `partial` as "output_<uuid>.<final extension>.partial" and then
// renamed to its final path, so `outputs` never holds a half-written file; every failure removes
// the staging file. WAV: 32-bit float from float samples, 16-bit PCM from integer samples. MP3:
// LAME, mono, 192 kbit/s constant, quality 0, every other setting LAME's default; float samples
// are clamped to ±1, scaled by 32767 and truncated (NaN is 0).
//
// Runs on the caller's thread; blocks on encoding and file I/O. No locks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::app {

// Float samples win when both are present.
struct StudioConvertedAudio {
  std::optional<std::vector<float>> float_samples;
  std::optional<std::vector<std::int16_t>> pcm16_samples;
  std::uint32_t sample_rate = 0;
};

// Failures: "No audio data to write.", the WAV writer's texts, "Failed to publish Studio output: ...".
std::expected<void, std::string> publish_studio_wav(const std::filesystem::path& final_path,
                                                    const std::filesystem::path& partial_dir,
                                                    const StudioConvertedAudio& audio);
// Failures: "No audio data to write.", encode_mp3_file's texts, "Failed to publish Studio output: ...".
std::expected<void, std::string> publish_studio_mp3(const std::filesystem::path& final_path,
                                                    const std::filesystem::path& partial_dir,
                                                    const StudioConvertedAudio& audio);

// Mono 16-bit samples to an MP3 file, created or truncated. Failures: "Failed to allocate MP3
// encoder", "MP3 set channels: ...", "MP3 set sample rate: ...", "MP3 set bitrate: ...", "MP3 set
// quality: ...", "MP3 encoder build: ...", "MP3 encode error: ...", "MP3 flush error: ...",
// "Failed to write MP3 file: ...".
std::expected<void, std::string> encode_mp3_file(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                                                 std::uint32_t sample_rate);

// The staging file of `final_path` in `partial_dir`: "output_<uuid>.<final extension>.partial", with
// "output" for a final name without extension.
std::filesystem::path studio_output_staging_path(const std::filesystem::path& final_path,
                                                 const std::filesystem::path& partial_dir);

// A float sample as the MP3 path takes it: clamp to [-1, 1], × 32767, toward zero; NaN gives 0.
std::int16_t studio_float_to_pcm16(float sample) noexcept;

}  // namespace kivo::app
