// The manifest of a fast-voice bundle on arbitrary bytes (at most the bundle's read cap).
//
// Contract checked: a refused manifest has a message (and no input crashes, hangs or allocates
// beyond the fuzzer's limit).

#include <string_view>

#include "kivo-beatrice/bundle.h"
#include "fuzz_target.h"

namespace {

using kivo::fuzz::check;

constexpr std::size_t kManifestReadCap = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kManifestReadCap) return 0;
  const auto manifest = kivo::beatrice::parse_manifest(kivo::fuzz::as_text(data, size));
  if (!manifest) {
    check(!manifest.error().message.empty(), "a refused manifest has a message");
  }
  return 0;
}
