/*
 * Refuses a preset at the first failed check, running from this build's own version to the
 * preset's minimum version to its required capabilities, and puts the reason in the error text.
 */
#include "app/presets/preset_library/preset_compatibility.h"

#include <fmt/format.h>

#include "kivo-base/semver.h"
#include "kivo-base/unicode.h"

namespace kivo::app {

std::expected<void, std::string> check_preset_app_compatibility(const dsp::DspPresetCompatibility& compatibility,
                                                                std::string_view app_version) {
  const auto app = base::parse_semantic_version(app_version);
  if (!app) return std::unexpected(fmt::format("this app build has an invalid version '{}'", app_version));
  // A minimum that is empty or only white space means no minimum. Any other text that doesn't
  // parse refuses the preset.
  const std::string_view minimum_text = base::unicode::trim_white_space(compatibility.minimum_app_version);
  if (!minimum_text.empty()) {
    const auto minimum = base::parse_semantic_version(minimum_text);
    if (!minimum) return std::unexpected(fmt::format("preset has an invalid minimum app version '{}'", minimum_text));
    // An equal version passes: build 1.4.0 against minimum 1.4.0 compares as 0, while against
    // 2.0.0 it is negative and refused.
    if (base::compare_versions(*app, *minimum) < 0) {
      return std::unexpected(fmt::format("this voice requires Kivo {} or newer; this build is Kivo {}",
                                         minimum->to_string(), app->to_string()));
    }
  }
  if (!compatibility.required_capabilities.empty()) {
    return std::unexpected(fmt::format("this voice requires unsupported app capabilities: {}",
                                       fmt::join(compatibility.required_capabilities, ", ")));
  }
  return {};
}

}  // namespace kivo::app
