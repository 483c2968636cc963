// The preset reader of every schema (versions 1, 2 and 3) on arbitrary bytes, as preset files,
// imports and the graph lab hand it their bytes.
//
// Contracts checked:
//  - a refused document has a message;
//  - the graph-only reader accepts exactly the graph documents the entry for every version accepts;
//  - an accepted graph document that passes the save checks is saved in a text that the read-back
//    check accepts (same document id, same content hash).

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_target.h"
#include "kivo-dsp/graph_preset_store.h"
#include "kivo-dsp/preset_parse.h"

namespace {

using kivo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kivo::fuzz::as_text(data, size);
  const auto any = kivo::dsp::parse_any_dsp_preset(bytes);
  const auto graph = kivo::dsp::parse_graph_preset_document(bytes);
  if (!any) check(!any.error().message.empty(), "a refused preset has a message");
  if (!graph) check(!graph.error().message.empty(), "a refused graph preset has a message");
  const bool any_is_graph = any && std::holds_alternative<kivo::dsp::DspPresetDocumentV2>(*any);
  check(any_is_graph == graph.has_value(), "both readers agree on graph documents");
  if (!graph) return 0;
  const auto saved = kivo::dsp::serialize_preset_document_for_save(*graph);
  if (!saved) {
    check(!saved.error().message.empty(), "a document refused for saving has a message");
    return 0;
  }
  const bool verified = kivo::dsp::verify_stored_graph_preset(*graph, saved->content_hash, saved->text);
  if (!verified) std::fprintf(stderr, "saved text:\n%s\n", saved->text.c_str());
  check(verified, "a saved graph document reads back as itself");
  return 0;
}
