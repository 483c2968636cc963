// What the outside soundboard site sends and names: its page data (the situation catalogue) and
// a source audio address, on arbitrary bytes. Input: the address up to the first line feed, the
// whole input as the page data.
//
// Contract checked: a refused catalogue or address has a message; an accepted catalogue is written
// out for the page, and the image rule applied to the address.

#include <string_view>

#include "app/soundboard/situation_source/situation_site.h"
#include "app/soundboard/situation_source/source_audio_address.h"
#include "app/soundboard/situation_source/source_catalogue.h"
#include "fuzz_target.h"

namespace {

using kivo::fuzz::check;

// The page data's read cap.
constexpr std::size_t kMaxPageBytes = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxPageBytes) return 0;
  const std::string_view bytes = kivo::fuzz::as_text(data, size);
  static const auto site = kivo::app::soundboard_site_of("https://sounds.example", "media.example");
  const auto address = kivo::app::parse_source_audio_address(bytes.substr(0, bytes.find('\n')), site);
  if (!address) check(!address.error().message.empty(), "a refused address has a message");
  const auto catalogue = kivo::app::parse_source_catalogue(bytes, site);
  if (!catalogue) {
    check(!catalogue.error().message.empty(), "a refused catalogue has a message");
    return 0;
  }
  kivo::app::source_catalogue_json(*catalogue);
  kivo::app::normalize_situation_image(bytes.substr(0, bytes.find('\n')), site);
  return 0;
}
