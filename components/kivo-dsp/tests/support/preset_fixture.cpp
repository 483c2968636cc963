/*
 * Builds the demo preset afresh on each call, so a test can change its copy without affecting
 * others, and derives the text from that same document.
 */
#include "support/preset_fixture.h"

namespace kivo::dsp::testing {

DspPresetDocumentV1 valid_preset() {
  DspPresetDocumentV1 document;
  document.document_id = "demo.preset";
  document.revision = 1;
  document.metadata.name = "Demo";
  document.compatibility.required_effects = {"gain"};
  document.chain.push_back(DspEffectDocument{"g1", "gain", true, base::json::Value{{"gain_db", -6.0}}});
  return document;
}

std::string valid_preset_text() { return valid_preset().serialize(base::json::Layout::kCompact); }

}  // namespace kivo::dsp::testing
