#pragma once
// A small valid version-1 preset that tests change one member at a time.

#include <string>

#include "kivo-dsp/preset_document.h"

namespace kivo::dsp::testing {

// "demo.preset" revision 1, named "Demo", one gain effect "g1" at -6 dB, required_effects ["gain"],
// neutral output, no provenance, no hash.
DspPresetDocumentV1 valid_preset();

// The same document as compact JSON text.
std::string valid_preset_text();

}  // namespace kivo::dsp::testing
