// The Standard MIDI File import on arbitrary bytes (at most 2 MiB, the import's read cap).
//
// Contracts checked:
//  - a refused file has a message;
//  - an imported song validates and its written form reads back as a song.

#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "kivo-dsp/song.h"

namespace {

using kivo::fuzz::check;

constexpr std::size_t kMaxMidiFileBytes = 2u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxMidiFileBytes) return 0;
  const auto song = kivo::dsp::SongDocument::from_midi(kivo::fuzz::as_text(data, size), "fuzz-song", "Fuzz song");
  if (!song) {
    check(!song.error().empty(), "a refused MIDI file has a message");
    return 0;
  }
  check(song->validate().has_value(), "an imported song validates");
  std::string written;
  song->serialize(written);
  check(kivo::dsp::parse_song_document(written).has_value(), "an imported song's written form reads back");
  return 0;
}
