// The records of a preset import on arbitrary bytes, read from a file as the import reads a voice
// file the user picked: the graph candidate, the flat or old voice file it is converted from, and
// the tombstone a deleted preset leaves.
//
// Contracts checked:
//  - a refused file has a message;
//  - a file is taken either as a graph or as a flat preset, never both.

#include <string_view>

#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_import.h"
#include "fuzz_target.h"
#include "kivo-dsp/preset_document.h"

namespace {

using kivo::fuzz::check;

constexpr std::string_view kAppVersion = "1.4.0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kivo::dsp::MAX_PRESET_BYTES + 1) return 0;
  if (const auto tombstone = kivo::app::parse_dsp_preset_tombstone(kivo::fuzz::as_text(data, size)); !tombstone) {
    check(!tombstone.error().empty(), "a refused tombstone has a message");
  }
  const auto path = kivo::fuzz::input_file(data, size, "-voice.json");
  const auto graph = kivo::app::parse_graph_import_candidate(path, kAppVersion);
  if (!graph) check(!graph.error().empty(), "a refused graph candidate has a message");
  const auto flat = kivo::app::parse_importable_preset(path, "dsp-00000000-0000-4000-8000-000000000000", kAppVersion);
  if (!flat) check(!flat.error().empty(), "a refused voice file has a message");
  check(!(graph && *graph && flat), "a file is not both a graph and a flat preset");
  return 0;
}
