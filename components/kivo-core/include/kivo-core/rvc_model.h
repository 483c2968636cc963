#pragma once
// The graph contract of an RVC voice model and the properties derived from it.
//
//   auto properties = kivo::core::derive_rvc_model_properties(session, /*configured_version=*/"v2");
//   if (!properties) return fail(properties.error().display());
//
// A voice model takes content features and pitch and returns audio. Its inputs are matched by
// name, leniently about spelling (lower-cased, several accepted names per logical input, first
// accepted name wins, then graph order) and strictly about structure:
//   features          "feats", "phone", "hidden"   f32 or f16 [1, frames, width]   always
//   feature length    "p_len", "phone_lengths"     i64 [1]                         always
//   speaker id        "sid", "ds"                  i64 [1]                         always
//   coarse pitch      "pitch"                      i64 [1, frames]                 5-input graphs
//   continuous pitch  "pitchf", "nsff0"            f32 [1, frames]                 5-input graphs
// A graph has 3 or 5 inputs and an output named "audio" (any ASCII case); an output named "sr" or
// "sample_rate" (any case) announces that the graph reports its own rate. Only the count, the audio
// output, the names and the features' element type are checked here; anything else surfaces at the
// first run.
//
// The "metadata" entry of the model's custom metadata map is advisory: it is scanned as text, not
// parsed as JSON, and never fails a load. Where it disagrees with the graph (width, F0) the graph
// wins with a warning. Output rate: the metadata's, else a provisional 48000 for a graph with a
// rate output (confirmed by the first run), else 40000.
//
// Every failure is an `RvcError` of kind ModelLoad whose text starts "[UNSUPPORTED_RVC_GRAPH] ".
// Records go to rvc_core::inferencer::rvc_onnx. Pure functions over a session's descriptions;
// any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-core/error.h"
#include "kivo-core/session.h"

namespace kivo::core {

// Graph names of the logical inputs, spelled as the graph spells them (inputs are bound by exact
// name). `pitch` and `pitchf` are both present for 5-input graphs and both absent for 3-input ones.
struct RvcInputNames {
  std::string feats;
  std::string p_len;
  std::string sid;
  std::optional<std::string> pitch;
  std::optional<std::string> pitchf;

  friend bool operator==(const RvcInputNames&, const RvcInputNames&) = default;
};

// What the model's metadata says; every field absent unless the text gives it.
struct RvcModelMetadata {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> emb_channels;
  std::optional<bool> f0;
  std::optional<std::string> version;  // as written, before classification

  friend bool operator==(const RvcModelMetadata&, const RvcModelMetadata&) = default;
};

// The model generation; `to_string` gives "v1", "v1.1", "v2", "v2.1", "v2.2".
enum class RvcModelVersion { V1, V1_1, V2, V2_1, V2_2 };
std::string_view to_string(RvcModelVersion version);

struct RvcModelProperties {
  RvcInputNames input_names;
  std::string audio_output;  // the graph's spelling of the "audio" output
  std::size_t input_count = 0;
  std::size_t output_count = 0;
  bool requires_f0 = false;        // exactly the 5-input graphs
  bool is_half = false;            // the features input is f16
  std::uint32_t emb_channels = 0;  // feature width
  std::uint32_t sample_rate = 0;   // Hz; a run may correct it
  RvcModelVersion version = RvcModelVersion::V2;
  std::optional<std::string> metadata_version;
  std::string input_style;  // "web", "okada" or "unknown"
};

// Checks the input count and the audio output, then resolves the logical inputs.
// "[UNSUPPORTED_RVC_GRAPH] Expected 3 or 5 RVC inputs, found {n}",
// "[UNSUPPORTED_RVC_GRAPH] Missing RVC audio output",
// "[UNSUPPORTED_RVC_GRAPH] Missing RVC {features|feature length|speaker id|coarse pitch|continuous pitch} input".
RvcResult<RvcInputNames> resolve_rvc_input_names(std::span<const ValueInfo> inputs,
                                                 std::span<const ValueInfo> outputs);

// The metadata fields found in a metadata text (no record written).
RvcModelMetadata parse_rvc_metadata(std::string_view text);
// The session's "metadata" entry, logged and scanned; all fields absent when it cannot be read.
RvcModelMetadata read_rvc_metadata(const Session& session);

// The value after `"key"` and the first colon that follows it, leading white space removed:
// its leading decimal digits as a u32 (none, or beyond u32, is absent) ...
std::optional<std::uint32_t> scan_metadata_u32(std::string_view text, std::string_view key);
// ... or the text between the next two double quotes, escapes not decoded.
std::optional<std::string> scan_metadata_string(std::string_view text, std::string_view key);

// An output named "sr" or "sample_rate" (any case); logs when there is one.
bool has_sample_rate_output(std::span<const ValueInfo> outputs);

// A tensor features input whose last dimension is 256 or 768 gives that width (the metadata's
// differing width is logged and ignored); otherwise the metadata's width, else 768.
std::uint32_t resolve_rvc_emb_channels(const ValueInfo& features, std::optional<std::uint32_t> metadata_width);

RvcModelVersion classify_rvc_model_version(std::string_view text, std::uint32_t emb_channels);

// The whole derivation, with its records. `configured_version` is used only when the metadata
// gives no usable version.
RvcResult<RvcModelProperties> derive_rvc_model_properties(const Session& session,
                                                          std::string_view configured_version);

// "web" when an input is named "phone", else "okada" when one is named "feats" (any case), else
// "unknown".
std::string rvc_input_style(std::span<const ValueInfo> inputs);

}  // namespace kivo::core
