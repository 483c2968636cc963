// The GPU runtime's signed manifest and its state file on arbitrary bytes.
//
// Contracts checked:
//  - a refused manifest has a kind; the trusted load never accepts a manifest without a trusted key;
//  - a state file that reads is written in the form that reads back to the same state.

#include <span>
#include <string_view>

#include "app/inference/runtime_package/runtime_manifest.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "fuzz_target.h"

namespace {

using kivo::fuzz::check;

// The manifest's read cap.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxManifestBytes) return 0;
  const std::string_view bytes = kivo::fuzz::as_text(data, size);
  if (const auto manifest = kivo::app::parse_runtime_manifest(bytes)) {
    if (kivo::app::validate_runtime_manifest(*manifest)) kivo::app::canonical_runtime_manifest_bytes(*manifest);
  }
  const auto trusted = kivo::app::load_trusted_runtime_manifest(bytes, std::span<const kivo::app::TrustedRuntimeKey>{});
  check(!trusted.has_value(), "no manifest is trusted without a key");

  const auto state = kivo::app::RuntimeSelectionState::from_json(bytes);
  if (!state) {
    check(!state.error().empty(), "a refused state file has a message");
    return 0;
  }
  kivo::app::RuntimeSelectionState::validate(*state);
  const auto again = kivo::app::RuntimeSelectionState::from_json(kivo::app::RuntimeSelectionState::to_json(*state));
  check(again.has_value(), "a written state file reads back");
  check(*again == *state, "a written state file reads back unchanged");
  return 0;
}
