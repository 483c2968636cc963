#pragma once
// Supertonic models: the bundle on disk, its voice style files, text preparation and synthesis.
//
//   auto model = kivo::tts::load_supertonic_model(model_entry, folder);       // four sessions, styles
//   auto samples = kivo::tts::synthesize_supertonic(*model, "Hello.", "F1", 1.0f, "en");
//   // mono f32 at model->sample_rate
//
// A bundle is four ONNX graphs (duration predictor, text encoder, vector estimator, vocoder), the
// configuration `tts.json`, the code-point table `unicode_indexer.json` and one style file per
// voice. The model is read once and never changes afterwards; it may be read from several
// threads, but a synthesis runs its sessions, so callers serialise syntheses on one model.
// Logs to kivo_tts::supertonic.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/json.h"
#include "kivo-tts/catalogue.h"

namespace kivo::core {
class Session;
}

namespace kivo::tts {

// A three-dimensional f32 array, row-major.
struct StyleArray {
  std::vector<float> values;
  std::array<std::int64_t, 3> dims{};
};

struct VoiceStyle {
  StyleArray style_ttl;
  StyleArray style_dp;
};

// The four numbers of `tts.json`, or their defaults.
struct TtsJsonValues {
  std::uint32_t sample_rate = 0;
  std::int32_t base_chunk_size = 512;
  std::int32_t chunk_compress_factor = 6;
  std::int32_t latent_dim = 24;
};

struct SupertonicModel {
  std::unique_ptr<core::Session> duration_predictor;
  std::unique_ptr<core::Session> text_encoder;
  std::unique_ptr<core::Session> vector_estimator;
  std::unique_ptr<core::Session> vocoder;
  std::vector<std::int64_t> unicode_indexer;
  std::unordered_map<std::string, VoiceStyle> voice_styles;  // at least one entry
  std::uint32_t sample_rate = 0;
  std::int32_t base_chunk_size = 0;
  std::int32_t chunk_compress_factor = 0;
  std::int32_t latent_dim = 0;

  SupertonicModel();
  SupertonicModel(SupertonicModel&&) noexcept;
  SupertonicModel& operator=(SupertonicModel&&) noexcept;
  ~SupertonicModel();
};

// The text of `tts.json`: sections `ae` (`sample_rate` u32, `base_chunk_size` i32) and `ttl`
// (`chunk_compress_factor` i32, `latent_dim` i32), each object also as an array of its values in
// that order; other keys ignored, a repeated key refused. A negative chunk size, compress factor
// or latent dimension is refused too: synthesis sizes its arrays from them. The reader's message.
std::expected<TtsJsonValues, std::string> parse_tts_json(std::string_view text);

// Loads the bundle in `folder` for the entry (`id`, `sampleRateHz`, each voice's `id` and `file`).
// Failures: "model file is missing: {path}", "ONNX runtime error: {}", "Failed to read unicode
// indexer: {}", "Invalid unicode indexer: {}", "Supertonic voice styles are not installed yet.
// Download the model again." A style that fails is skipped with the warning "Skipping Supertonic
// style {id}: {reason}". An unreadable or invalid `tts.json` gives the defaults (the entry's rate,
// 512, 6, 24). Logs "Loaded Supertonic {id} ({n} voices, {rate} Hz)" on success.
base::Result<SupertonicModel> load_supertonic_model(const TtsModelSpec& model_entry,
                                                    const std::filesystem::path& folder);

// ---- voice style files -----------------------------------------------------------------------

// One component of a style file as read: its `data` value and its `dims`.
struct StyleComponent {
  base::json::Value data;
  std::vector<std::uint64_t> dims;
};

struct VoiceStyleFile {
  StyleComponent style_ttl;
  StyleComponent style_dp;
};

// The whole text as one style file (objects or positional arrays; repeated keys refused); the
// reader's message.
std::expected<VoiceStyleFile, std::string> parse_voice_style_file(std::string_view text);
// Every number of the value, depth-first, to the nearest f32; anything else adds nothing.
std::vector<float> flatten_style_values(const base::json::Value& data);
// The component as a three-dimensional array; "Voice style has unexpected dimensions." unless
// `dims` has three entries, or a reason for an overflowing shape or a count that does not match.
std::expected<StyleArray, std::string> style_component_to_array(const StyleComponent& component);

// ---- text preparation ------------------------------------------------------------------------

struct SupertonicTextInput {
  std::vector<std::int64_t> text_ids;  // [1, n]
  std::vector<float> text_mask;        // [1, 1, n], all 1.0
};

// One chunk of user text, cleaned (NFKD, emoji removed, replacements, "@" and abbreviations
// spelt out, spaces collapsed, trimmed, closing punctuation), wrapped in "<lang>…</lang>" and
// mapped through the indexer (-1 beyond its end). Fails only with "Enter some text to speak."
// for a chunk with nothing left to speak. Pure.
base::Result<SupertonicTextInput> prepare_supertonic_text(std::span<const std::int64_t> indexer,
                                                           std::string_view text, std::string_view language);

// ---- synthesis -------------------------------------------------------------------------------

// A language name or tag reduced to a short code ("en-GB" -> "en", "Deutsch" -> "deutsch").
std::string normalize_language_code(std::string_view language);

// The 32-bit random words of the initial latent noise. The generator of a thread is seeded from
// the operating system (getrandom); tests construct one from a seed.
class SupertonicNoise {
 public:
  explicit SupertonicNoise(std::uint64_t seed);
  // This thread's generator, seeded from the operating system on first use.
  static SupertonicNoise& for_this_thread();
  std::uint32_t next_word() { return static_cast<std::uint32_t>(engine_()); }

 private:
  SupertonicNoise();
  std::mt19937 engine_;
};

// Mono f32 samples at `model.sample_rate`, or the failure text. Speed is limited to 0.5 .. 1.5.
// Long texts are cut into chunks at paragraphs and sentence marks (120 characters for "ko" and
// "ja", 300 otherwise) and joined with 0.3 s of silence.
base::Result<std::vector<float>> synthesize_supertonic(const SupertonicModel& model, std::string_view text,
                                                        std::string_view voice_id, float speed,
                                                        std::string_view language, SupertonicNoise& noise);
base::Result<std::vector<float>> synthesize_supertonic(const SupertonicModel& model, std::string_view text,
                                                        std::string_view voice_id, float speed,
                                                        std::string_view language);

// The chunks `synthesize_supertonic` speaks one by one (trimmed text; paragraphs at "\n\n",
// sentences packed greedily under `limit` characters).
std::vector<std::string> supertonic_chunks(std::string_view text, std::size_t limit);

}  // namespace kivo::tts
