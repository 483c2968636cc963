#pragma once
// Whether this build can use a preset: the oldest application version it names and the
// capabilities it requires.
//
//   if (auto ok = check_preset_app_compatibility(document.compatibility, app_version()); !ok)
//     issue("invalid_graph_preset", ok.error());   // "this voice requires Kivo 2.0.0 or newer; ..."
//
// The version order is Semantic Versioning precedence and then a version without build metadata
// before the same one with it, so a minimum of 1.4.0-beta.1 is met by 1.4.0 and 1.4.0+build.5 is
// not. This build supports no capability: any required capability refuses the preset. The version
// check comes first; its refusal is the whole answer. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "kivo-dsp/preset_document.h"

namespace kivo::app {

std::expected<void, std::string> check_preset_app_compatibility(const dsp::DspPresetCompatibility& compatibility,
                                                                std::string_view app_version);

}  // namespace kivo::app
