// The soundboard's decoding by content on arbitrary bytes, read from a file as an imported sound
// is: the import's check that the file decodes, then the whole decode into the cache.
//
// Contracts checked:
//  - a refused sound has a message starting "Decode failed: ";
//  - a decoded sound holds whole frames, each sample in [-1, 1).

#include <fcntl.h>

#include "app/soundboard/soundboard_library/decoded_sound_cache.h"
#include "fuzz_target.h"
#include "kivo-base/unique_fd.h"

namespace {

using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = kivo::fuzz::input_file(data, size, ".sound");
  kivo::app::check_audio_decodes(kivo::base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  // A cache of its own per input: the path is the same for every input.
  kivo::app::DecodedSoundCache cache;
  const auto sound = kivo::app::load_sound_cached(path, cache);
  if (!sound) {
    check(sound.error().message.starts_with("Decode failed: "), "a refused sound says it failed to decode");
    return 0;
  }
  check(sound->channels >= 1, "a decoded sound has a channel");
  check(sound->samples->size() % sound->channels == 0, "a decoded sound holds whole frames");
  for (const float sample : *sound->samples) check(sample >= -1.0f && sample < 1.0f, "a sample lies in [-1, 1)");
  return 0;
}
