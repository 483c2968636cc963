// The voice files of the dictionary voices on arbitrary bytes: one NPY array, an NPZ archive of
// them and a raw float file, the last two read from a file as the program does.
//
// Contracts checked:
//  - a refused file has a message;
//  - an NPY payload gives at most a quarter of its bytes in floats, a raw file exactly a quarter.

#include <span>
#include <string>

#include "fuzz_target.h"
#include "kivo-tts/npy.h"

namespace {

using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto floats = kivo::tts::parse_npy_f32(std::span<const unsigned char>(data, size));
  if (floats) {
    check(floats->size() <= size / 4, "an NPY array is no larger than its bytes");
  } else {
    check(!floats.error().empty(), "a refused NPY array has a message");
  }
  const auto voices = kivo::tts::read_npz_voices(kivo::fuzz::input_file(data, size, ".npz"));
  if (voices) {
    for (const auto& [name, values] : *voices) {
      check(name.find('/') == std::string::npos, "an entry stem has no folder");
    }
  } else {
    check(!kivo::tts::voice_file_error_text(voices.error()).empty(), "a refused NPZ archive has a message");
  }
  const auto raw = kivo::tts::read_voice_bin(kivo::fuzz::input_file(data, size, ".bin"));
  if (raw) {
    check(raw->size() == size / 4, "a raw voice file gives a float per four bytes");
  } else {
    check(!kivo::tts::voice_file_error_text(raw.error()).empty(), "a refused raw voice file has a message");
  }
  return 0;
}
