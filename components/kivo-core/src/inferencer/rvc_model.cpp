/*
 * Works out from a session's declared inputs, outputs and metadata text whether a voice model
 * graph can be driven, and with which names, rate, precision, width and version. Input names are
 * resolved first, so an unsupported graph is refused before anything else is read. Where sources
 * disagree, the graph wins for feature width and pitch, while metadata wins for the sample rate.
 * Metadata is searched as plain text and not parsed, so malformed text leaves fields unset instead
 * of failing the load.
 */
#include "kivo-core/rvc_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "log_target.h"

namespace kivo::core {

namespace {

constexpr std::uint32_t kNarrowWidth = 256;
constexpr std::uint32_t kWideWidth = 768;
// Holds until a run can tell the real rate; decode_rvc_output corrects it from the model's "sr"
// value.
constexpr std::uint32_t kProvisionalRate = 48000;
constexpr std::uint32_t kDefaultRate = 40000;

constexpr std::string_view kUnsupported = "[UNSUPPORTED_RVC_GRAPH] ";

// Accepted names must be written in lower case, because only the graph's name is lowered before
// comparing. They fill the array from the front, as the search stops at the first empty entry.
struct LogicalInput {
  std::string_view logical_name;
  std::array<std::string_view, 3> accepted;  // in order of preference; empty entries unused
};

constexpr LogicalInput kFeatures{"features", {"feats", "phone", "hidden"}};
constexpr LogicalInput kFeatureLength{"feature length", {"p_len", "phone_lengths", ""}};
constexpr LogicalInput kSpeakerId{"speaker id", {"sid", "ds", ""}};
constexpr LogicalInput kCoarsePitch{"coarse pitch", {"pitch", "", ""}};
constexpr LogicalInput kContinuousPitch{"continuous pitch", {"pitchf", "nsff0", ""}};

// Lower-casing for name matching. Every accepted name is ASCII and none contains "k", and the only
// non-ASCII character whose lower case is ASCII is U+212A KELVIN SIGN ("k"), so ASCII lower-casing
// decides every match exactly as full Unicode lower-casing would.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The length test comes first and spares two string copies for most names that differ.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The outer loop runs over accepted names, so preference beats graph order: a graph listing
// "phone" before "feats" resolves to "feats". The result keeps the graph's own spelling, for
// example "Phone".
std::optional<std::string> find_input(std::span<const ValueInfo> inputs, const LogicalInput& logical) {
  for (std::string_view accepted : logical.accepted) {
    if (accepted.empty()) break;
    for (const ValueInfo& input : inputs) {
      if (ascii_lower(input.name) == accepted) return input.name;
    }
  }
  return std::nullopt;
}

RvcError missing_input(std::string_view logical_name) {
  return RvcError::model_load(fmt::format("{}Missing RVC {} input", kUnsupported, logical_name));
}

std::string optional_name(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

// Length in bytes of one leading Unicode white-space character (White_Space property), 0 if none.
std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  // The range covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (text.size() < 3) return 0;
  // Joins the payload bits of a three-byte UTF-8 sequence: E3 80 80 becomes 0x3000. The value
  // means something only once the next line has confirmed the lead and continuation bytes.
  const unsigned code = ((c & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  const bool white = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
                     code == 0x202F || code == 0x205F || code == 0x3000;
  return white ? 3 : 0;
}

// The text after `"key"` and the first colon that follows it, leading white space removed.
std::optional<std::string_view> value_after_key(std::string_view text, std::string_view key) {
  // The quotes are part of the search, so "f0" does not match inside "f0_method". The first
  // occurrence counts, at whatever depth it stands.
  const std::string quoted = fmt::format("\"{}\"", key);
  const std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  while (const std::size_t skip = leading_white_space(rest)) rest.remove_prefix(skip);
  return rest;
}

// Plain numbers must match whole while the v-forms match as prefixes: "2" and "v2.1" are accepted,
// "2.1" is not.
bool is_accepted_version(std::string_view version) {
  const std::string lower = ascii_lower(version);
  return lower == "1" || lower == "2" || lower.starts_with("v1") || lower.starts_with("v2") ||
         lower.find("rvcv1") != std::string::npos || lower.find("rvcv2") != std::string::npos;
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view to_string(RvcModelVersion version) {
  switch (version) {
    case RvcModelVersion::V1:
      return "v1";
    case RvcModelVersion::V1_1:
      return "v1.1";
    case RvcModelVersion::V2:
      return "v2";
    case RvcModelVersion::V2_1:
      return "v2.1";
    case RvcModelVersion::V2_2:
      return "v2.2";
  }
  return "v2";
}

// Three inputs mean a model without pitch, five a model with both pitch inputs; other counts are
// refused. All matching ignores ASCII case.
RvcResult<RvcInputNames> resolve_rvc_input_names(std::span<const ValueInfo> inputs,
                                                 std::span<const ValueInfo> outputs) {
  if (inputs.size() != 3 && inputs.size() != 5) {
    return std::unexpected(
        RvcError::model_load(fmt::format("{}Expected 3 or 5 RVC inputs, found {}", kUnsupported, inputs.size())));
  }
  if (std::none_of(outputs.begin(), outputs.end(),
                   [](const ValueInfo& output) { return equals_ignoring_ascii_case(output.name, "audio"); })) {
    return std::unexpected(RvcError::model_load(fmt::format("{}Missing RVC audio output", kUnsupported)));
  }
  RvcInputNames names;
  // Pairs each required input with the field it fills. The order decides which missing input is
  // reported first.
  const std::array<std::pair<const LogicalInput*, std::string*>, 3> always = {
      std::pair{&kFeatures, &names.feats}, std::pair{&kFeatureLength, &names.p_len},
      std::pair{&kSpeakerId, &names.sid}};
  for (const auto& [logical, target] : always) {
    auto found = find_input(inputs, *logical);
    if (!found) return std::unexpected(missing_input(logical->logical_name));
    *target = std::move(*found);
  }
  // With three inputs both pitch names stay unset, and derive_rvc_model_properties reads the need
  // for F0 from that.
  if (inputs.size() == 5) {
    names.pitch = find_input(inputs, kCoarsePitch);
    if (!names.pitch) return std::unexpected(missing_input(kCoarsePitch.logical_name));
    names.pitchf = find_input(inputs, kContinuousPitch);
    if (!names.pitchf) return std::unexpected(missing_input(kContinuousPitch.logical_name));
  }
  base::logger(kLogRvcOnnx)
      ->info("RVC input names resolved: feats='{}', p_len='{}', pitch={}, pitchf={}, sid='{}'", names.feats,
             names.p_len, optional_name(names.pitch), optional_name(names.pitchf), names.sid);
  return names;
}

// Reads the digits directly after the colon and stops at the first other character: 48000.5 gives
// 48000, while a quoted number gives nothing because it starts with a quote.
std::optional<std::uint32_t> scan_metadata_u32(std::string_view text, std::string_view key) {
  const auto rest = value_after_key(text, key);
  if (!rest) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : *rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is below 2^32 before each multiplication and the
    // 64-bit sum cannot overflow. 4294967295 passes, 4294967296 gives nothing.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Returns the characters between the quotes as they stand; escape sequences are not decoded.
std::optional<std::string> scan_metadata_string(std::string_view text, std::string_view key) {
  const auto rest = value_after_key(text, key);
  if (!rest) return std::nullopt;
  const std::size_t open = rest->find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = rest->find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest->substr(open + 1, close - open - 1));
}

RvcModelMetadata parse_rvc_metadata(std::string_view text) {
  RvcModelMetadata metadata;
  metadata.sample_rate = scan_metadata_u32(text, "samplingRate");
  // The second spelling is tried only when the first gives no usable number.
  if (!metadata.sample_rate) metadata.sample_rate = scan_metadata_u32(text, "sample_rate");
  metadata.emb_channels = scan_metadata_u32(text, "embChannels");
  // Stays unset for anything but a bare true or false, which the caller treats as no statement
  // about F0.
  if (const auto f0 = value_after_key(text, "f0")) {
    if (f0->starts_with("true")) {
      metadata.f0 = true;
    } else if (f0->starts_with("false")) {
      metadata.f0 = false;
    }
  }
  metadata.version = scan_metadata_string(text, "version");
  // An unrecognised version is replaced by the model type, even when that is absent and leaves the
  // field unset. Version "final" with model type "RVCv2" gives "RVCv2". The model type itself is
  // not tested.
  if (!metadata.version || !is_accepted_version(*metadata.version)) {
    metadata.version = scan_metadata_string(text, "modelType");
  }
  return metadata;
}

RvcModelMetadata read_rvc_metadata(const Session& session) {
  auto text = session.custom_metadata("metadata");
  // A failed lookup counts as having no metadata, so the model still loads from its graph and the
  // defaults.
  if (!text) return {};
  const std::string value = text->value_or("");
  base::logger(kLogRvcOnnx)->info("RVC ONNX metadata: {}", value);
  return parse_rvc_metadata(value);
}

// Compares whole names, so an output that merely contains "sr" does not count.
bool has_sample_rate_output(std::span<const ValueInfo> outputs) {
  const bool has = std::any_of(outputs.begin(), outputs.end(), [](const ValueInfo& output) {
    const std::string lower = ascii_lower(output.name);
    return lower == "sr" || lower == "sample_rate";
  });
  if (has) {
    base::logger(kLogRvcOnnx)->info("Model has 'sr' output \u2014 sample rate will be confirmed at first inference");
  }
  return has;
}

// Trusts the last dimension of the feature input only when it is 256 or 768; a dynamic or other
// size falls back to metadata, then to 768. A last dimension of 768 with metadata 256 logs a
// warning and gives 768. A metadata width used as fallback is passed on without a range check.
std::uint32_t resolve_rvc_emb_channels(const ValueInfo& features, std::optional<std::uint32_t> metadata_width) {
  if (features.is_tensor && !features.shape.empty()) {
    const std::int64_t last = features.shape.back();
    if (last == kNarrowWidth || last == kWideWidth) {
      const auto graph = static_cast<std::uint32_t>(last);
      if (metadata_width && *metadata_width != graph) {
        base::logger(kLogRvcOnnx)
            ->warn("RVC embedding metadata disagrees with graph input; metadata={}, graph={}, using graph",
                   *metadata_width, graph);
      }
      return graph;
    }
  }
  return metadata_width.value_or(kWideWidth);
}

// The width picks the family and the text only the minor version: "v2.1" at width 256 is V1, and
// "v1.1" at 768 is V2. The text decides alone only for other widths, where anything that does not
// name v2 becomes V1.
RvcModelVersion classify_rvc_model_version(std::string_view text, std::uint32_t emb_channels) {
  const std::string lower = ascii_lower(text);
  const auto contains = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (emb_channels == kNarrowWidth) return contains("1.1") ? RvcModelVersion::V1_1 : RvcModelVersion::V1;
  if (emb_channels == kWideWidth) {
    if (contains("2.2")) return RvcModelVersion::V2_2;
    if (contains("2.1")) return RvcModelVersion::V2_1;
    return RvcModelVersion::V2;
  }
  return contains("v2") || lower == "2" ? RvcModelVersion::V2 : RvcModelVersion::V1;
}

std::string rvc_input_style(std::span<const ValueInfo> inputs) {
  const auto has = [&](std::string_view name) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const ValueInfo& input) { return ascii_lower(input.name) == name; });
  };
  // Tested first, so a graph with both names counts as "web".
  if (has("phone")) return "web";
  if (has("feats")) return "okada";
  return "unknown";
}

RvcResult<RvcModelProperties> derive_rvc_model_properties(const Session& session,
                                                          std::string_view configured_version) {
  const auto log = base::logger(kLogRvcOnnx);
  const auto& inputs = session.inputs();
  const auto& outputs = session.outputs();
  auto names = resolve_rvc_input_names(inputs, outputs);
  if (!names) return std::unexpected(names.error());
  const RvcModelMetadata metadata = read_rvc_metadata(session);

  RvcModelProperties properties;
  properties.input_count = inputs.size();
  properties.output_count = outputs.size();
  for (const ValueInfo& output : outputs) {
    // Keeps the graph's spelling for looking the output up later. Name resolution has already
    // confirmed that a match exists, so the field is always filled here.
    if (equals_ignoring_ascii_case(output.name, "audio")) {
      properties.audio_output = output.name;
      break;
    }
  }

  // The metadata rate comes first, then the provisional rate for graphs that report their own,
  // then the default. The graph is asked only when metadata has no rate, so the log line about
  // confirming it appears only then.
  if (metadata.sample_rate) {
    properties.sample_rate = *metadata.sample_rate;
  } else if (has_sample_rate_output(outputs)) {
    properties.sample_rate = kProvisionalRate;
    log->info("Sample rate detected from graph 'sr' output: {}", kProvisionalRate);
  } else {
    properties.sample_rate = kDefaultRate;
    log->info("No sample rate in metadata or graph, defaulting to {}", kDefaultRate);
  }

  // An exact comparison is enough, because the resolved name was copied from this same list.
  const auto features = std::find_if(inputs.begin(), inputs.end(),
                                     [&](const ValueInfo& input) { return input.name == names->feats; });
  if (features == inputs.end()) return std::unexpected(missing_input(kFeatures.logical_name));
  // Precision comes from the graph's declared type, as the feature tensor must be built in that
  // type. Any other type is refused now instead of at the first run.
  if (features->is_tensor && features->element_type == ElementType::F32) {
    properties.is_half = false;
  } else if (features->is_tensor && features->element_type == ElementType::F16) {
    properties.is_half = true;
  } else {
    return std::unexpected(RvcError::model_load(
        fmt::format("{}RVC feature input must be f32 or f16, found {}", kUnsupported, features->description())));
  }
  log->info("RVC feature precision detected from typed graph input: {} ({})", properties.is_half ? "f16" : "f32",
            features->description());

  properties.emb_channels = resolve_rvc_emb_channels(*features, metadata.emb_channels);
  // Records what the metadata said, even if unset; the configured version is used only for the
  // classification below and is not stored here.
  properties.metadata_version = metadata.version;
  properties.version =
      classify_rvc_model_version(metadata.version ? *metadata.version : configured_version, properties.emb_channels);

  // The inputs decide, since a run has to fill every one of them. Metadata saying false for a
  // five-input graph only causes a warning.
  properties.requires_f0 = names->pitch.has_value();
  if (metadata.f0 && *metadata.f0 != properties.requires_f0) {
    log->warn("RVC F0 metadata disagrees with graph inputs; metadata={}, inputs={}, using graph={}",
              bool_text(*metadata.f0), inputs.size(), bool_text(properties.requires_f0));
  }
  log->info("RVC model input count: {} (5 = F0, 3 = No-F0)", inputs.size());
  log->info(
      "Loaded RVC model: version={} (meta={}), sample_rate={}, is_half={}, emb_channels={}, requires_f0={}, "
      "inputs=[{},{},{},{},{}]",
      to_string(properties.version), optional_name(properties.metadata_version), properties.sample_rate,
      bool_text(properties.is_half), properties.emb_channels, bool_text(properties.requires_f0), names->feats,
      names->p_len, optional_name(names->pitch), optional_name(names->pitchf), names->sid);

  properties.input_style = rvc_input_style(inputs);
  // Moved last, because the feature lookup and the log lines above still read these names.
  properties.input_names = std::move(*names);
  return properties;
}

}  // namespace kivo::core
