// What the program reads from a voice model besides its weights: the graph's input and output
// descriptions and the advisory metadata text.
//
// Input: lines describing the graph, an empty line, then the metadata text. A description line is
//   in|out <name> [<element type number> [<dimension> ...]]
// (a value without element type is not a tensor); other lines are skipped.
//
// Contracts checked:
//  - resolved input names are names of the graph's inputs, with both pitch inputs exactly for a
//    5-input graph, and resolution fails exactly when the count is not 3 or 5, the audio output is
//    missing or a logical input has no graph input;
//  - a failure's text starts "[UNSUPPORTED_RVC_GRAPH] ";
//  - the feature width is the graph's when it says 256 or 768, else the metadata's, else 768;
//  - a metadata version is returned as written, between the quotes that follow its key.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "kivo-core/rvc_model.h"
#include "kivo-core/session.h"

namespace {

using kivo::core::ElementType;
using kivo::core::ValueInfo;
using kivo::fuzz::check;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

std::optional<std::int64_t> number(std::string_view word) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

void read_graph(std::string_view description, std::vector<ValueInfo>& inputs, std::vector<ValueInfo>& outputs) {
  while (!description.empty()) {
    const std::size_t end = std::min(description.find('\n'), description.size());
    const auto line = words(description.substr(0, end));
    description.remove_prefix(std::min(end + 1, description.size()));
    if (line.size() < 2 || (line[0] != "in" && line[0] != "out")) continue;
    ValueInfo info{.name = std::string(line[1]), .is_tensor = false, .element_type = ElementType::Undefined,
                   .shape = {}, .onnx_type = "sequence"};
    if (line.size() >= 3) {
      info.is_tensor = true;
      info.onnx_type = "tensor";
      info.element_type = static_cast<ElementType>(number(line[2]).value_or(0) & 0x1F);
      for (std::size_t i = 3; i < line.size(); ++i) info.shape.push_back(number(line[i]).value_or(-1));
    }
    (line[0] == "in" ? inputs : outputs).push_back(std::move(info));
  }
}

bool names_an_input(const std::vector<ValueInfo>& inputs, const std::string& name) {
  for (const auto& input : inputs) {
    if (input.name == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kivo::fuzz::as_text(data, size);
  const std::size_t split = text.find("\n\n");
  const std::string_view metadata_text = split == std::string_view::npos ? std::string_view() : text.substr(split + 2);
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
  read_graph(text.substr(0, split), inputs, outputs);

  const auto metadata = kivo::core::parse_rvc_metadata(metadata_text);
  if (metadata.version) {
    check(metadata_text.find("\"" + *metadata.version + "\"") != std::string_view::npos,
          "a metadata version is a quoted text of the metadata");
  }
  if (metadata.sample_rate) {
    check(metadata_text.find(std::to_string(*metadata.sample_rate)) != std::string_view::npos,
          "a metadata rate is written in the metadata");
  }

  const auto names = kivo::core::resolve_rvc_input_names(inputs, outputs);
  if (!names) {
    check(names.error().display().find("[UNSUPPORTED_RVC_GRAPH] ") != std::string::npos,
          "a refused graph says it is unsupported");
  } else {
    check(inputs.size() == 3 || inputs.size() == 5, "a resolved graph has 3 or 5 inputs");
    check(names_an_input(inputs, names->feats) && names_an_input(inputs, names->p_len) &&
              names_an_input(inputs, names->sid),
          "resolved names are graph inputs");
    check(names->pitch.has_value() == (inputs.size() == 5) && names->pitchf.has_value() == (inputs.size() == 5),
          "pitch inputs exactly for 5-input graphs");
    if (names->pitch) {
      check(names_an_input(inputs, *names->pitch) && names_an_input(inputs, *names->pitchf),
            "resolved pitch names are graph inputs");
    }
    for (const auto& input : inputs) {
      if (input.name != names->feats) continue;
      const std::uint32_t width = kivo::core::resolve_rvc_emb_channels(input, metadata.emb_channels);
      const bool graph_says =
          input.is_tensor && !input.shape.empty() && (input.shape.back() == 256 || input.shape.back() == 768);
      if (graph_says) {
        check(width == input.shape.back(), "the graph's width wins");
      } else {
        check(width == metadata.emb_channels.value_or(768), "the metadata's width, else 768");
      }
      break;
    }
  }
  kivo::core::has_sample_rate_output(outputs);
  const std::string style = kivo::core::rvc_input_style(inputs);
  check(style == "web" || style == "okada" || style == "unknown", "the input style is one of three");
  kivo::core::classify_rvc_model_version(metadata.version.value_or(""), metadata.emb_channels.value_or(768));
  return 0;
}
