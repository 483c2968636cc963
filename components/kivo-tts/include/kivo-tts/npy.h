#pragma once
// Readers of the voice files of Kokoro and Kitten models: raw little-endian f32 files and NPZ
// archives of NumPy arrays.
//
//   auto voices = kivo::tts::read_npz_voices(folder / "voices.npz");
//   if (!voices) return voice_file_error_text(voices.error());
//
// Only float32 data is accepted and it comes back flat: shapes are not kept. NPZ archives are read
// from memory with libzip: stored and deflated entries, ZIP64 records, each entry's CRC-32
// checked; multi-disk archives, encryption and other methods are refused with libzip's text.
// Each reader reads its whole file once and writes nothing. Pure apart from that read; any thread.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kivo::tts {

// Entry stem (the name without trailing ".npy" and folders) to its floats.
using NpzVoiceMap = std::unordered_map<std::string, std::vector<float>>;

// Reading the file from disk failed (the system's error), or its content is refused (the text).
struct VoiceFileError {
  std::variant<std::error_code, std::string> reason;
};

// "failed to read voice file: {system text}" for a read failure, the reader's text otherwise.
std::string voice_file_error_text(const VoiceFileError& error);

std::expected<NpzVoiceMap, VoiceFileError> read_npz_voices(const std::filesystem::path& path);
std::expected<std::vector<float>, VoiceFileError> read_voice_bin(const std::filesystem::path& path);

// One NPY file's float32 payload: "missing NUMPY magic", "truncated npy header", "npy header is
// not utf-8", "unsupported npy dtype: {header}", "npy payload is not float32 aligned".
std::expected<std::vector<float>, std::string> parse_npy_f32(std::span<const unsigned char> bytes);

}  // namespace kivo::tts
