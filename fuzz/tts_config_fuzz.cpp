// The configuration files of the speech voices on arbitrary bytes: Supertonic's tts.json and voice
// style files, and a Piper voice's JSON configuration (read from a file, as the program does).
//
// Contracts checked:
//  - a refused file has a message;
//  - accepted tts.json values have no negative size;
//  - a style component turned into an array holds exactly the product of its dimensions.

#include <string_view>

#include "fuzz_target.h"
#include "kivo-tts/piper_config.h"
#include "kivo-tts/supertonic.h"

namespace {

using kivo::fuzz::check;

void check_component(const kivo::tts::StyleComponent& component) {
  const auto array = kivo::tts::style_component_to_array(component);
  if (!array) {
    check(!array.error().empty(), "a refused style component has a message");
    return;
  }
  std::uint64_t count = 1;
  for (const auto dim : component.dims) count *= dim;
  check(array->values.size() == count, "a style array holds the product of its dimensions");
}

// The largest of the bundle's read caps (the style files').
constexpr std::size_t kMaxConfigBytes = 256u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxConfigBytes) return 0;
  const std::string_view text = kivo::fuzz::as_text(data, size);
  if (const auto values = kivo::tts::parse_tts_json(text); values) {
    check(values->base_chunk_size >= 0 && values->chunk_compress_factor >= 0 && values->latent_dim >= 0,
          "accepted sizes are not negative");
  } else {
    check(!values.error().empty(), "a refused tts.json has a message");
  }
  if (const auto style = kivo::tts::parse_voice_style_file(text); style) {
    check_component(style->style_ttl);
    check_component(style->style_dp);
  } else {
    check(!style.error().empty(), "a refused style file has a message");
  }
  const auto piper = kivo::tts::load_piper_config(kivo::fuzz::input_file(data, size, ".onnx.json"));
  if (!piper) check(!piper.error().message.empty(), "a refused Piper config has a message");
  return 0;
}
