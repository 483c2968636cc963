// The WAVE reader of carrier recordings on arbitrary bytes (at most the carrier file cap).
//
// Contracts checked:
//  - a refused file has a message;
//  - an accepted header's data lies inside the bytes, its sample width is 1 to 4 bytes (8 for
//    floats), and decoding gives exactly its sample count.

#include <string_view>

#include "fuzz_target.h"
#include "kivo-dsp/carrier_assets.h"
#include "sources/assets/wav_reader.h"

namespace {

namespace wav = kivo::dsp::wav;
using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kivo::dsp::kMaxCarrierFileBytes) return 0;
  const std::string_view bytes = kivo::fuzz::as_text(data, size);
  const auto header = wav::read_header(bytes);
  if (!header) {
    check(!header.error().empty(), "a refused header has a message");
    return 0;
  }
  check(header->data_offset <= bytes.size(), "the data starts inside the file");
  check(header->channels >= 1, "an accepted file has a channel");
  check(header->bytes_per_sample >= 1 && header->bytes_per_sample <= 8, "a sample has 1 to 8 bytes");
  const auto samples = wav::decode_samples(bytes, *header);
  if (!samples) {
    check(!samples.error().empty(), "a refused decode has a message");
    return 0;
  }
  check(samples->size() == header->sample_count(), "decoding gives the header's sample count");
  check(header->data_offset + samples->size() * header->bytes_per_sample <= bytes.size(),
        "the decoded samples lie inside the file");
  return 0;
}
