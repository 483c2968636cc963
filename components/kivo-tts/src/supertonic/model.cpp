/*
 * Builds a ready SupertonicModel from a model folder and holds the JSON parsing this needs.
 * Loading opens the four graphs, reads the character indexer, takes the audio numbers from
 * tts.json and then collects the voice styles. The steps differ in strictness: graphs and indexer
 * must load, a bad tts.json falls back to defaults, and a bad style is skipped as long as one
 * other loads. JSON objects are mapped to structs by the RecordTraits specialisations, and style
 * data is flattened and checked against its declared shape before it is stored.
 */
#include "kivo-tts/supertonic.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/log.h"
#include "kivo-tts/model_session.h"
#include "kivo-core/session.h"
#include "supertonic/log_target.h"

namespace kivo::tts {

namespace {

// The structs here mirror the nesting of tts.json and serve parsing alone; parse_tts_json copies
// them into the flat TtsJsonValues. The sizes are signed so that a negative number in the file
// survives parsing and can be refused by name.
struct AeCfg {
  std::uint32_t sample_rate = 0;
  std::int32_t base_chunk_size = 0;
};
struct TtlCfg {
  std::int32_t chunk_compress_factor = 0;
  std::int32_t latent_dim = 0;
};
struct TtsJson {
  AeCfg ae;
  TtlCfg ttl;
};

// Bundle files are small; the caps only bound memory.
constexpr std::uint64_t kIndexerCap = 64ull << 20;
constexpr std::uint64_t kConfigCap = 16ull << 20;
constexpr std::uint64_t kStyleCap = 256ull << 20;

// The order must match the slots array in load_supertonic_model, which pairs file and session by
// index.
constexpr const char* kGraphFiles[] = {"duration_predictor.onnx", "text_encoder.onnx", "vector_estimator.onnx",
                                       "vocoder.onnx"};

// Makes a repeated key a parse error, so that neither of two conflicting values is picked
// silently. Used for tts.json and the style files.
base::json::ReadOptions refuse_repeats() { return base::json::ReadOptions(base::json::DuplicateKeys::kRefuse); }

// Reduces each failure to plain text, so callers can put their own context in front of it. An I/O
// failure gives the system's message, anything else the reader's own wording.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path, std::uint64_t cap) {
  auto bytes = base::read_file_capped(path, cap);
  if (!bytes) {
    if (const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind)) {
      return std::unexpected(io->error.message());
    }
    return std::unexpected(bytes.error().text());
  }
  if (!base::is_valid_utf8(*bytes)) {
    // Borrows the capped reader's own error for its text, so the wording matches that of the
    // shared reader.
    return std::unexpected(base::CappedReadError{base::CappedReadError::NotUtf8{}}.text());
  }
  return std::move(*bytes);
}

// Follows symbolic links. Any stat failure counts as absent, including a directory that may not be
// searched, and no error is reported.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

}  // namespace kivo::tts

namespace kivo::base::json {

// These specialisations must be seen before read_record is first used with their types, which is
// why the tts namespace is closed above and reopened below them. The string in each field() call
// is the JSON key, so renaming a struct member leaves the file format unchanged.
template <>
struct RecordTraits<tts::AeCfg> {
  static constexpr std::string_view kName = "AeCfg";
  static const FieldTable<tts::AeCfg>& fields() {
    // A function-local static is built on the first call, and the language makes that
    // initialisation thread-safe.
    static const FieldTable<tts::AeCfg> table{field("sample_rate", &tts::AeCfg::sample_rate),
                                              field("base_chunk_size", &tts::AeCfg::base_chunk_size)};
    return table;
  }
};
template <>
struct RecordTraits<tts::TtlCfg> {
  static constexpr std::string_view kName = "TtlCfg";
  static const FieldTable<tts::TtlCfg>& fields() {
    static const FieldTable<tts::TtlCfg> table{field("chunk_compress_factor", &tts::TtlCfg::chunk_compress_factor),
                                               field("latent_dim", &tts::TtlCfg::latent_dim)};
    return table;
  }
};
template <>
struct RecordTraits<tts::TtsJson> {
  static constexpr std::string_view kName = "TtsJson";
  static const FieldTable<tts::TtsJson>& fields() {
    static const FieldTable<tts::TtsJson> table{field("ae", &tts::TtsJson::ae), field("ttl", &tts::TtsJson::ttl)};
    return table;
  }
};
// The data field stays a raw JSON value, because its arrays may be nested to any depth;
// flatten_style_values unpacks it later.
template <>
struct RecordTraits<tts::StyleComponent> {
  static constexpr std::string_view kName = "StyleComponent";
  static const FieldTable<tts::StyleComponent>& fields() {
    static const FieldTable<tts::StyleComponent> table{field("data", &tts::StyleComponent::data),
                                                       field("dims", &tts::StyleComponent::dims)};
    return table;
  }
};
template <>
struct RecordTraits<tts::VoiceStyleFile> {
  static constexpr std::string_view kName = "VoiceStyleFile";
  static const FieldTable<tts::VoiceStyleFile>& fields() {
    static const FieldTable<tts::VoiceStyleFile> table{field("style_ttl", &tts::VoiceStyleFile::style_ttl),
                                                       field("style_dp", &tts::VoiceStyleFile::style_dp)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::tts {

// Defaulted here, where session.h is included, because destroying a std::unique_ptr to
// core::Session needs the complete type.
SupertonicModel::SupertonicModel() = default;
SupertonicModel::SupertonicModel(SupertonicModel&&) noexcept = default;
SupertonicModel& SupertonicModel::operator=(SupertonicModel&&) noexcept = default;
SupertonicModel::~SupertonicModel() = default;

// Either all four numbers are returned or an error is; no partly filled result gets out. Zero is
// accepted for the sizes, and synthesize_chunk raises a zero chunk size to 1 before dividing by
// it.
std::expected<TtsJsonValues, std::string> parse_tts_json(std::string_view text) {
  auto document = base::json::parse(text, refuse_repeats());
  if (!document) return std::unexpected(document.error().text());
  auto config = base::json::read_record<TtsJson>(*document);
  if (!config) return std::unexpected(config.error());
  // Synthesis computes chunk and channel counts from these as unsigned sizes: a negative value
  // would wrap into a size that exhausts memory.
  if (config->ae.base_chunk_size < 0) return std::unexpected("base_chunk_size must not be negative");
  if (config->ttl.chunk_compress_factor < 0) return std::unexpected("chunk_compress_factor must not be negative");
  if (config->ttl.latent_dim < 0) return std::unexpected("latent_dim must not be negative");
  return TtsJsonValues{
      .sample_rate = config->ae.sample_rate,
      .base_chunk_size = config->ae.base_chunk_size,
      .chunk_compress_factor = config->ttl.chunk_compress_factor,
      .latent_dim = config->ttl.latent_dim,
  };
}

// Checks the JSON and its fields only. Whether dims agree with the number of values is tested
// later by style_component_to_array.
std::expected<VoiceStyleFile, std::string> parse_voice_style_file(std::string_view text) {
  auto document = base::json::parse(text, refuse_repeats());
  if (!document) return std::unexpected(document.error().text());
  return base::json::read_record<VoiceStyleFile>(*document);
}

namespace {

// Walks depth first, so [[1, 2], [3]] gives 1, 2, 3. Strings, booleans, nulls and objects add
// nothing; a style that contains them then usually shows up as a count mismatch in
// style_component_to_array.
void flatten_into(const base::json::Value& value, std::vector<float>& out) {
  // Tested before the signed case so that integers above the int64 maximum are read as uint64.
  if (value.is_number_unsigned()) {
    out.push_back(static_cast<float>(static_cast<double>(value.get<std::uint64_t>())));
  } else if (value.is_number_integer()) {
    out.push_back(static_cast<float>(static_cast<double>(value.get<std::int64_t>())));
  } else if (value.is_number_float()) {
    out.push_back(static_cast<float>(value.get<double>()));
  } else if (value.is_array()) {
    for (const auto& element : value) flatten_into(element, out);
  }
}

}  // namespace

std::vector<float> flatten_style_values(const base::json::Value& data) {
  std::vector<float> out;
  flatten_into(data, out);
  return out;
}

// Accepts a component only if it has exactly three dims whose product equals the number of values:
// dims 1, 2, 3 need six. The tensors built later from the result rely on that match.
std::expected<StyleArray, std::string> style_component_to_array(const StyleComponent& component) {
  std::vector<float> values = flatten_style_values(component.data);
  if (component.dims.size() != 3) return std::unexpected("Voice style has unexpected dimensions.");
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t count = 1;
  for (const std::uint64_t dim : component.dims) {
    // Tests before multiplying. With count at 2^62 and a dim of 2, kMax / 2 is 2^62 - 1, so the
    // shape is refused before the product passes the int64 range. The dim != 0 test guards the
    // division; a zero dim itself is allowed and makes the count 0.
    if (dim > kMax || (dim != 0 && count > kMax / dim)) {
      return std::unexpected(fmt::format("Voice style shape {}x{}x{} overflows", component.dims[0],
                                         component.dims[1], component.dims[2]));
    }
    count *= dim;
  }
  if (values.size() > count) {
    return std::unexpected(fmt::format("Voice style shape is incompatible: {} values for {} elements",
                                       values.size(), count));
  }
  if (values.size() < count) {
    return std::unexpected(fmt::format("Voice style shape is out of bounds: {} values for {} elements",
                                       values.size(), count));
  }
  StyleArray array;
  array.values = std::move(values);
  // The casts lose nothing, since each dim was checked against the int64 maximum above.
  for (std::size_t i = 0; i < 3; ++i) array.dims[i] = static_cast<std::int64_t>(component.dims[i]);
  return array;
}

// Returns on the first failed graph or indexer. The sessions already opened are owned by the local
// model and are released with it.
base::Result<SupertonicModel> load_supertonic_model(const TtsModelSpec& model_entry,
                                                    const std::filesystem::path& folder) {
  SupertonicModel model;
  // Each slot receives the graph at the same index of kGraphFiles, so a change to one list needs
  // the same change in the other.
  std::unique_ptr<core::Session>* slots[] = {&model.duration_predictor, &model.text_encoder,
                                             &model.vector_estimator, &model.vocoder};
  for (std::size_t i = 0; i < 4; ++i) {
    auto session = open_model_session(folder / kGraphFiles[i]);
    if (!session) return std::unexpected(session.error());
    *slots[i] = std::move(*session);
  }

  auto indexer_text = read_text(folder / "unicode_indexer.json", kIndexerCap);
  if (!indexer_text) return base::fail(fmt::format("Failed to read unicode indexer: {}", indexer_text.error()));
  auto indexer_document = base::json::parse(*indexer_text);
  if (!indexer_document) {
    return base::fail(fmt::format("Invalid unicode indexer: {}", indexer_document.error().text()));
  }
  // The file must be an array of integers; prepare_supertonic_text receives this table to turn
  // text into ids.
  auto indexer = base::json::read_value<std::vector<std::int64_t>>(*indexer_document);
  if (!indexer) return base::fail(fmt::format("Invalid unicode indexer: {}", indexer.error()));
  model.unicode_indexer = std::move(*indexer);

  // Starts from the catalogue's sample rate and the struct's defaults. A missing or refused
  // tts.json leaves these in place without an error, while a valid one replaces all four values
  // together, sample rate included.
  TtsJsonValues config{.sample_rate = model_entry.sampleRateHz};
  if (auto text = read_text(folder / "tts.json", kConfigCap)) {
    if (auto parsed = parse_tts_json(*text)) config = *parsed;
  }
  model.sample_rate = config.sample_rate;
  model.base_chunk_size = config.base_chunk_size;
  model.chunk_compress_factor = config.chunk_compress_factor;
  model.latent_dim = config.latent_dim;

  const auto log = base::logger(kLogSupertonic);
  for (const TtsVoiceSpec& voice : model_entry.voices) {
    // A voice without a file, or whose file is absent, is passed over without a log line; a file
    // that exists but cannot be used gets a warning below.
    if (!voice.file) continue;
    const std::filesystem::path path = folder / *voice.file;
    if (!path_exists(path)) continue;
    // The immediately called lambda funnels each way a style can fail into one result, so the loop
    // has a single place to warn and continue.
    auto style = [&]() -> std::expected<VoiceStyle, std::string> {
      auto text = read_text(path, kStyleCap);
      if (!text) return std::unexpected(fmt::format("Failed to read voice style: {}", text.error()));
      auto file = parse_voice_style_file(*text);
      if (!file) return std::unexpected(fmt::format("Invalid voice style: {}", file.error()));
      auto ttl = style_component_to_array(file->style_ttl);
      if (!ttl) return std::unexpected(ttl.error());
      auto dp = style_component_to_array(file->style_dp);
      if (!dp) return std::unexpected(dp.error());
      return VoiceStyle{.style_ttl = std::move(*ttl), .style_dp = std::move(*dp)};
    }();
    if (!style) {
      log->warn("Skipping Supertonic style {}: {}", voice.id, style.error());
      continue;
    }
    // If a voice id is listed twice, the later style that loads replaces the earlier one.
    model.voice_styles.insert_or_assign(voice.id, std::move(*style));
  }
  // Synthesis falls back to the first style when a voice is unknown, so a model with none would
  // have nothing to speak with.
  if (model.voice_styles.empty()) {
    return base::fail("Supertonic voice styles are not installed yet. Download the model again.");
  }
  log->info("Loaded Supertonic {} ({} voices, {} Hz)", model_entry.id, model.voice_styles.size(), model.sample_rate);
  return model;
}

}  // namespace kivo::tts
