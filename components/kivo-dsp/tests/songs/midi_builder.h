/*
 * Assembles a file as plain strings: midi_header gives the header chunk, and each MidiTrack
 * collects its events and yields a track chunk to append after it. Multi-byte numbers are written
 * with the highest byte first, as the format requires.
 */
#pragma once
// Builds Standard MIDI File bytes for the import tests and benchmarks.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kivo::dsp::testing {

// Splits the value into groups of 7 bits, highest first, with the top bit set on all but the last.
// 200 becomes 0x81 0x48, and 0 still gives one byte.
inline std::string midi_vlq(std::uint32_t value) {
  std::string out(1, static_cast<char>(value & 0x7F));
  for (value >>= 7; value != 0; value >>= 7) out.insert(out.begin(), static_cast<char>((value & 0x7F) | 0x80));
  return out;
}

inline std::string midi_u32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The length field counts the body only, not the 8 bytes before it.
inline std::string midi_chunk(std::string_view type, const std::string& body) {
  return std::string(type) + midi_u32(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string midi_header(int format, int tracks, int division) {
  const std::string body{static_cast<char>(format >> 8), static_cast<char>(format),
                         static_cast<char>(tracks >> 8), static_cast<char>(tracks),
                         static_cast<char>(division >> 8), static_cast<char>(division)};
  return midi_chunk("MThd", body);
}

// Track events with delta times; `end()` appends the end-of-track event and wraps the chunk.
class MidiTrack {
 public:
  MidiTrack& event(std::uint32_t delta, std::initializer_list<int> bytes) {
    body_ += midi_vlq(delta);
    for (int byte : bytes) body_.push_back(static_cast<char>(byte));
    return *this;
  }
  // A note of `length` ticks starting `delta` ticks after the previous event.
  MidiTrack& note(std::uint32_t delta, int channel, int pitch, std::uint32_t length) {
    // The second delta counts from the note-on, so the next event's delta counts from the end of
    // this note. The channel must be 0..15, or it would alter the status bits.
    event(delta, {0x90 | channel, pitch, 100});
    return event(length, {0x80 | channel, pitch, 0});
  }
  // The format holds 24 bits here, so higher bits are dropped. 500000 becomes 07 A1 20.
  MidiTrack& tempo(std::uint32_t delta, std::uint32_t microseconds) {
    return event(delta, {0xFF, 0x51, 3, static_cast<int>((microseconds >> 16) & 0xFF),
                         static_cast<int>((microseconds >> 8) & 0xFF), static_cast<int>(microseconds & 0xFF)});
  }
  // The denominator is 2 to the given power: 6/8 is passed as 6 and 3.
  MidiTrack& time_signature(std::uint32_t delta, int numerator, int power) {
    return event(delta, {0xFF, 0x58, 4, numerator, power, 24, 8});
  }
  std::string raw() const { return midi_chunk("MTrk", body_); }
  // Appends to the stored body, so call it once per track.
  std::string end() {
    event(0, {0xFF, 0x2F, 0});
    return raw();
  }

 private:
  std::string body_;
};

}  // namespace kivo::dsp::testing
