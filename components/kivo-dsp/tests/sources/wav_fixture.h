#pragma once
// Small RIFF/WAVE files built in memory for the carrier tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::dsp::testing {

inline void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

struct WavSpec {
  std::uint16_t format = 1;  // PCM
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  std::uint16_t block_align = 0;  // 0: channels x bits / 8
  std::int64_t byte_rate = -1;    // -1: block align x rate
  std::uint32_t fmt_size = 16;
  std::string fmt_extra;          // bytes after the 16 fixed ones
};

// A fmt chunk, then `data` as the data chunk.
inline std::string wav_file(const WavSpec& wav_spec, std::string_view data) {
  const std::uint16_t align = wav_spec.block_align ? wav_spec.block_align : static_cast<std::uint16_t>(wav_spec.channels * wav_spec.bits / 8);
  std::string body = "WAVE";
  body += "fmt ";
  put_u32(body, wav_spec.fmt_size);
  put_u16(body, wav_spec.format);
  put_u16(body, wav_spec.channels);
  put_u32(body, wav_spec.rate);
  put_u32(body, wav_spec.byte_rate >= 0 ? static_cast<std::uint32_t>(wav_spec.byte_rate) : align * wav_spec.rate);
  put_u16(body, align);
  put_u16(body, wav_spec.bits);
  body += wav_spec.fmt_extra;
  body += "data";
  put_u32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// 16-bit mono PCM of the given values.
inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string data;
  for (std::int16_t s : samples) put_u16(data, static_cast<std::uint16_t>(s));
  return data;
}

}  // namespace kivo::dsp::testing
