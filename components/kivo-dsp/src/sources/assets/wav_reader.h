#pragma once
// A RIFF/WAVE reader over bytes held in memory, for carrier recordings. Its failure texts reach the
// user after "carrier '<id>': ", so they are fixed:
//   "Failed to read enough bytes."                       the bytes end inside a header, a chunk or the samples
//   "The wave format of the file is not supported."      another format tag or sub-format, or an
//                                                        integer width that is not read
//   "The sample has more bits than the destination type." integer samples of more than 4 bytes
//   "Ill-formed WAVE file: <reason>"                    see the reasons in wav_reader.cpp
// Every chunk length is checked against the bytes left before the chunk is read or skipped.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dsp::wav {

enum class SampleFormat : std::uint8_t { Int, Float };

struct WavHeader {
  SampleFormat format = SampleFormat::Int;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_sample = 0;  // block align / channels
  std::size_t data_offset = 0;         // first byte of the "data" chunk's content
  std::uint32_t data_length = 0;       // bytes, as the chunk header states

  // Samples of all channels in the data chunk.
  std::uint64_t sample_count() const noexcept { return data_length / bytes_per_sample; }
};

// The header, the chunks up to "data" and the format.
std::expected<WavHeader, std::string> read_header(std::string_view bytes);

// All samples of the data chunk as f32: integers divided by 2^(bits - 1) (8-bit samples are
// unsigned around 128), 32-bit floats as they are.
std::expected<std::vector<float>, std::string> decode_samples(std::string_view bytes, const WavHeader& header);

}  // namespace kivo::dsp::wav
