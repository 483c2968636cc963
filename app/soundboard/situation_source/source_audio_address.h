#pragma once
// The check of an audio address of the outside soundboard site: only its content-addressed files
// on its media host are accepted.
//
//   auto audio = parse_source_audio_address("https://media.example/audio/AB…(64 digits).mp3", site);
//   audio->revision    // the 64 digits, lower case
//   audio->extension   // "mp3"
//
// The address is parsed as the WHATWG URL Standard parses it (host lower-cased, default port
// dropped, "\" as "/" and dot segments resolved in an https path), and then must be https on the
// media host exactly, without user, password, port, query or fragment (not even an empty "?" or
// "#"), with a path under "/audio/" holding no "%" and no "\", whose last segment is 64
// hexadecimal digits, "." and one of flac, opus, mp3, wav, ogg, m4a.
//
// Pure; any thread; touches no file and no network.

#include <string>
#include <string_view>

#include "app/soundboard/situation_source/situation_site.h"
#include "kivo-base/error.h"

namespace kivo::app {

struct SourceAudioAddress {
  std::string revision{};   // 64 lower-case hexadecimal digits
  std::string extension{};  // as written

  friend bool operator==(const SourceAudioAddress&, const SourceAudioAddress&) = default;
};

// Errors: "Invalid source audio URL.", "Unrecognized <site name> audio address.", "Missing audio
// format.", "The source audio has no supported immutable revision.".
base::Result<SourceAudioAddress> parse_source_audio_address(std::string_view address, const SoundboardSite& site);

}  // namespace kivo::app
