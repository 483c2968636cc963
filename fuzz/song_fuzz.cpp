// The song document reader on arbitrary bytes, as the song library and imports read them.
//
// Contracts checked:
//  - a refused document has a message starting "song exceeds" or "invalid song: ";
//  - an accepted document either validates or is refused with a message;
//  - a document that validates is written in a form that reads back to the same document.

#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "kivo-dsp/song.h"

namespace {

using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kivo::fuzz::as_text(data, size);
  const auto song = kivo::dsp::parse_song_document(bytes);
  if (!song) {
    check(song.error().starts_with("song exceeds ") || song.error().starts_with("invalid song: "),
          "a refused song says why");
    return 0;
  }
  const auto prepared = song->validate();
  if (!prepared) {
    check(!prepared.error().empty(), "a song that fails validation has a message");
    return 0;
  }
  std::string written;
  song->serialize(written);
  const auto again = kivo::dsp::parse_song_document(written);
  check(again.has_value(), "a valid song's written form reads back");
  check(*again == *song, "a valid song's written form reads back unchanged");
  return 0;
}
