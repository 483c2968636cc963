#pragma once
// Turns a graph preset document into a chain the audio thread can run.
//
//   auto chain = compile_preset_graph(document);         // control thread
//   if (!chain) return fail(chain.error().message);      // "missing node 'fx'", "unknown effect 'x'"
//   EffectChain::swap_chain(running, std::move(*chain), /*smooth=*/true);
//
// The compile validates the document (`validate_dsp_preset_v2`, its error unchanged), registers
// the document's embedded songs in the process-wide song library (a song the library refuses is
// logged on "dsp.graph" and skipped; songs registered before a failed compile stay registered),
// builds every effect and source fresh with its parameters, and lays the node tree out as a flat
// list of operations over sample registers (graph_plan.h), with the clarity path, the analysis
// signals, the controls, the output gain and the output limiter. Every buffer the plan needs while
// running is allocated here.
//
// Errors are `PresetValidationError`s: validation's own, or "missing node '{}'" (`Invalid`),
// "unknown effect '{}'" / "unknown source '{}'" (`UnknownEffect`), an effect's refusal of its
// parameters with the effect's own text (`InvalidParams`), a control target's resolver error.
//
// Threads: any thread but the audio thread; it allocates and takes the song library's lock. A
// successful compile takes the next chain id of the process-wide counter.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "kivo-dsp/effect.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/graph_plan.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_error.h"

namespace kivo::dsp {

// The plan and the effects its indices refer to, before they become a chain.
struct CompiledGraph {
  std::vector<std::unique_ptr<Effect>> effects;  // one IdentifiedEffect per effect and source node
  GraphPlan plan;
};

// Validation, song registration, then `build_graph_plan`, then the chain.
std::expected<EffectChain, PresetValidationError> compile_preset_graph(const DspPresetDocumentV2& document);

// The plan of a document that passed validation, songs not touched. A document that did not pass
// may still fail with the compile's own messages.
std::expected<CompiledGraph, PresetValidationError> build_graph_plan(const DspPresetDocumentV2& document);

}  // namespace kivo::dsp
