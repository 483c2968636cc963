// The voice library (voices.json) on arbitrary bytes, read from a file as the program does.
//
// Contract checked: the reader gives a library for every input (the empty one for a file it
// refuses) without crashing, hanging or allocating beyond the fuzzer's limit.

#include "app/library/voice_library/voice_library.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kivo::app::VOICE_LIBRARY_READ_LIMIT) return 0;
  const auto library = kivo::app::load_voice_library(kivo::fuzz::input_file(data, size, "-voices.json"));
  (void)library;
  return 0;
}
