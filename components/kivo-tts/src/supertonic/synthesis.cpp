/*
 * Turns text into audio samples with a loaded SupertonicModel. The text is cut into chunks at
 * paragraph and sentence ends, and each chunk runs through four graphs: duration, text encoding,
 * repeated denoising of a random latent, and the vocoder. The duration fixes both the size of the
 * latent and the length to which the finished audio is cut. Chunks are then joined with short
 * silences. Random numbers come from a SupertonicNoise that the caller passes in, or from one kept
 * per thread; its state moves on with every chunk, so the order of chunks affects the sound.
 */
#include "kivo-tts/supertonic.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "kivo-base/unicode.h"
#include "kivo-tts/model_session.h"
#include "kivo-core/session.h"
#include "kivo-core/tensors.h"
#include "supertonic/utf32.h"

namespace kivo::tts {

namespace {

constexpr std::array<std::string_view, 31> kSupportedLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};

// The limits count code points, not bytes, because the text is cut in its UTF-32 form.
constexpr std::size_t kChunkLimitCjk = 120;
constexpr std::size_t kChunkLimit = 300;
constexpr float kSilenceSeconds = 0.3f;
constexpr float kShortestChunkSeconds = 0.05f;
constexpr int kDenoisingSteps = 8;
// Keeps the logarithm finite when a draw is zero. It also bounds the noise, since sqrt(-2 ln 1e-6)
// is about 5.26.
constexpr float kSmallestUniform = 1e-6f;

// A 3-D f32 array in row-major order.
struct Array3 {
  std::vector<float> values;
  std::vector<std::int64_t> shape;
};

// d x rate as an unsigned count: truncated, negative and NaN give 0, too large the largest.
std::uint64_t to_count(float value) {
  // Phrased as a negation because a NaN fails each comparison and so lands here too.
  if (!(value > 0.0f)) return 0;
  // The constant is 2^64. Converting a float that large to uint64 is undefined, so it is caught
  // before the cast.
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The first accepted name whose tensor reads as f32, else the first output.
base::Result<const core::Value*> pick_output(const core::RunOutputs& outputs, std::span<const std::string_view> names,
                                             bool& by_name) {
  for (const std::string_view name : names) {
    const core::Value* value = outputs.find(name);
    // A tensor with the right name but another element type is passed over, and the search goes on
    // with the next name.
    if (value != nullptr && value->read_f32()) {
      by_name = true;
      return value;
    }
  }
  by_name = false;
  if (outputs.size() == 0) return base::fail("Supertonic model returned no output");
  const core::Value& first = outputs.value(0);
  if (auto read = first.read_f32(); !read) return base::fail(fmt::format("tensor extract failed: {}", read.error().text));
  return &first;
}

base::Result<std::vector<float>> read_flat(const core::RunOutputs& outputs, std::span<const std::string_view> names) {
  bool by_name = false;
  auto value = pick_output(outputs, names, by_name);
  if (!value) return std::unexpected(value.error());
  // Not checked again, because pick_output returns only a tensor whose f32 read has just
  // succeeded. The values are copied, so the result does not depend on outputs.
  auto view = (*value)->read_f32();
  return std::vector<float>(view->values.begin(), view->values.end());
}

// Keeps the tensor's shape only if it was found by name and has three dims. Otherwise the values
// are treated as one row: 12 values become shape 1, 1, 12.
base::Result<Array3> read_3d(const core::RunOutputs& outputs, std::span<const std::string_view> names) {
  bool by_name = false;
  auto value = pick_output(outputs, names, by_name);
  if (!value) return std::unexpected(value.error());
  auto view = (*value)->read_f32();
  Array3 array{std::vector<float>(view->values.begin(), view->values.end()), {}};
  if (by_name && view->shape.size() == 3) {
    array.shape = view->shape;
  } else {
    array.shape = {1, 1, static_cast<std::int64_t>(array.values.size())};
  }
  return array;
}

// Wraps tensor creation so that its error becomes a base::Result failure. The arguments are taken
// by value, so a caller copies or moves as it needs.
base::Result<core::Value> tensor_f32(std::vector<float> values, std::vector<std::int64_t> shape) {
  auto value = core::Value::f32(std::move(values), std::move(shape));
  if (!value) return base::fail(onnx_error_text(value.error()));
  return std::move(*value);
}

base::Result<core::Value> tensor_i64(std::vector<std::int64_t> values, std::vector<std::int64_t> shape) {
  auto value = core::Value::i64(std::move(values), std::move(shape));
  if (!value) return base::fail(onnx_error_text(value.error()));
  return std::move(*value);
}

base::Result<core::RunOutputs> run(core::Session& session, std::span<const core::NamedValue> inputs) {
  auto outputs = session.run(inputs);
  if (!outputs) return base::fail(onnx_error_text(outputs.error()));
  return std::move(*outputs);
}

std::vector<std::int64_t> shape_of(const StyleArray& array) { return {array.dims.begin(), array.dims.end()}; }

// Runs the graphs in a fixed order, since each needs what came before: duration sizes the latent,
// the encoder's embedding steers the denoising, and the vocoder takes the last latent. Any failure
// ends the chunk. Expects a speed above zero, which synthesize_supertonic ensures by clamping.
base::Result<std::vector<float>> synthesize_chunk(const SupertonicModel& model, const VoiceStyle& style,
                                                  std::string_view chunk, std::string_view code, float speed,
                                                  SupertonicNoise& noise) {
  auto prepared = prepare_supertonic_text(model.unicode_indexer, chunk, code);
  if (!prepared) return std::unexpected(prepared.error());
  const auto length = static_cast<std::int64_t>(prepared->text_ids.size());

  auto text_ids = tensor_i64(prepared->text_ids, {1, length});
  if (!text_ids) return std::unexpected(text_ids.error());
  auto text_mask = tensor_f32(prepared->text_mask, {1, 1, length});
  if (!text_mask) return std::unexpected(text_mask.error());
  // The style and text tensors are built once and handed to several graphs by pointer, so they
  // must live until the denoising loop ends.
  auto style_dp = tensor_f32(style.style_dp.values, shape_of(style.style_dp));
  if (!style_dp) return std::unexpected(style_dp.error());
  auto style_ttl = tensor_f32(style.style_ttl.values, shape_of(style.style_ttl));
  if (!style_ttl) return std::unexpected(style_ttl.error());

  const core::NamedValue duration_inputs[] = {
      {"text_ids", &*text_ids}, {"style_dp", &*style_dp}, {"text_mask", &*text_mask}};
  auto duration_run = run(*model.duration_predictor, duration_inputs);
  if (!duration_run) return std::unexpected(duration_run.error());
  constexpr std::string_view kDurationNames[] = {"duration"};
  auto durations = read_flat(*duration_run, kDurationNames);
  if (!durations) return std::unexpected(durations.error());
  if (durations->empty()) return base::fail("Supertonic duration predictor returned nothing.");
  // A higher speed shortens the speech: 3 s at speed 1.5 becomes 2 s.
  for (float& d : *durations) d /= speed;
  // The minimum applies only to the final cut of the samples, not to the durations that size the
  // latent. At 24000 Hz it keeps up to 1200 samples.
  const float first_duration = std::max((*durations)[0], kShortestChunkSeconds);

  const core::NamedValue encoder_inputs[] = {
      {"text_ids", &*text_ids}, {"style_ttl", &*style_ttl}, {"text_mask", &*text_mask}};
  auto encoder_run = run(*model.text_encoder, encoder_inputs);
  if (!encoder_run) return std::unexpected(encoder_run.error());
  constexpr std::string_view kEmbeddingNames[] = {"text_emb"};
  auto text_emb = read_3d(*encoder_run, kEmbeddingNames);
  if (!text_emb) return std::unexpected(text_emb.error());

  const auto rate = static_cast<float>(model.sample_rate);
  // This is the number of audio samples covered by one latent frame. The casts rely on
  // parse_tts_json having refused negative numbers, which would wrap to huge sizes.
  std::uint64_t chunk_size = static_cast<std::uint64_t>(model.base_chunk_size) *
                             static_cast<std::uint64_t>(model.chunk_compress_factor);
  if (chunk_size == 0) chunk_size = 1;
  const std::uint64_t channels =
      static_cast<std::uint64_t>(model.chunk_compress_factor) * static_cast<std::uint64_t>(model.latent_dim);
  const std::size_t batch = durations->size();
  std::vector<std::uint64_t> latent_lengths(batch);
  float longest = 0.0f;
  for (std::size_t b = 0; b < batch; ++b) {
    const std::uint64_t wav_length = to_count((*durations)[b] * rate);
    // Rounds up, so a partly filled frame still counts: 7000 samples with a chunk size of 3072
    // need (7000 + 3071) / 3072 = 3 frames.
    latent_lengths[b] = (wav_length + chunk_size - 1) / chunk_size;
    longest = std::max(longest, (*durations)[b]);
  }
  const std::uint64_t wav_max = to_count(longest * rate);
  // At least one frame, so that a duration of zero does not produce a latent with an empty axis.
  const std::uint64_t frames = std::max<std::uint64_t>((wav_max + chunk_size - 1) / chunk_size, 1);

  // One row per batch entry, 1 for frames that carry speech and 0 for padding. An entry of 2
  // frames among 3 gives 1, 1, 0.
  std::vector<float> mask(batch * frames, 0.0f);
  for (std::size_t b = 0; b < batch; ++b) {
    const std::uint64_t voiced = std::min(frames, latent_lengths[b]);
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(b * frames), voiced, 1.0f);
  }
  std::vector<float> latent(batch * channels * frames);
  constexpr float kWordScale = 1.0f / 16777216.0f;  // 2^-24
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::uint64_t c = 0; c < channels; ++c) {
      for (std::uint64_t t = 0; t < frames; ++t) {
        // The shift leaves the top 24 bits of a 32-bit word, which a float holds exactly, so the
        // scaled value lies in [0, 1) and cannot round up to 1.
        const float u1 = static_cast<float>(noise.next_word() >> 8) * kWordScale;
        const float u2 = static_cast<float>(noise.next_word() >> 8) * kWordScale;
        // The Box-Muller transform makes a normal value from two uniform ones; u1 = 0.5 and u2 = 0
        // give about 1.18. Two words are drawn even for padded frames, and changing the order of
        // draws or loops would change the audio for a given seed.
        const float normal = std::sqrt(-2.0f * std::log(std::max(u1, kSmallestUniform))) *
                             std::cos(2.0f * std::numbers::pi_v<float> * u2);
        // Row-major index over batch, channel and frame, matching latent_shape. The mask sets the
        // noise in padded frames to zero.
        latent[(b * channels + c) * frames + t] = normal * mask[b * frames + t];
      }
    }
  }
  const std::vector<std::int64_t> latent_shape{static_cast<std::int64_t>(batch), static_cast<std::int64_t>(channels),
                                               static_cast<std::int64_t>(frames)};
  auto latent_mask = tensor_f32(mask, {static_cast<std::int64_t>(batch), 1, static_cast<std::int64_t>(frames)});
  if (!latent_mask) return std::unexpected(latent_mask.error());
  auto embedding = tensor_f32(text_emb->values, text_emb->shape);
  if (!embedding) return std::unexpected(embedding.error());
  auto total_step = tensor_f32({static_cast<float>(kDenoisingSteps)}, {1});
  if (!total_step) return std::unexpected(total_step.error());

  Array3 current{std::move(latent), latent_shape};
  // The updated latent is looked up under its own name first, then under the name of the input.
  constexpr std::string_view kLatentNames[] = {"denoised_latent", "noisy_latent"};
  for (int step = 0; step < kDenoisingSteps; ++step) {
    // Copies the latent, because current must stay intact until the graph's result replaces it at
    // the end of the pass. The step number runs from 0 to 7 against a fixed total of 8.
    auto noisy = tensor_f32(current.values, current.shape);
    if (!noisy) return std::unexpected(noisy.error());
    auto current_step = tensor_f32({static_cast<float>(step)}, {1});
    if (!current_step) return std::unexpected(current_step.error());
    const core::NamedValue inputs[] = {
        {"noisy_latent", &*noisy},     {"text_emb", &*embedding},          {"style_ttl", &*style_ttl},
        {"latent_mask", &*latent_mask}, {"text_mask", &*text_mask},        {"current_step", &*current_step},
        {"total_step", &*total_step},
    };
    auto estimated = run(*model.vector_estimator, inputs);
    if (!estimated) return std::unexpected(estimated.error());
    auto next = read_3d(*estimated, kLatentNames);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }

  auto final_latent = tensor_f32(std::move(current.values), current.shape);
  if (!final_latent) return std::unexpected(final_latent.error());
  const core::NamedValue vocoder_inputs[] = {{"latent", &*final_latent}};
  auto vocoded = run(*model.vocoder, vocoder_inputs);
  if (!vocoded) return std::unexpected(vocoded.error());
  constexpr std::string_view kWaveNames[] = {"wav_tts", "audio", "wav", "output"};
  auto samples = read_flat(*vocoded, kWaveNames);
  if (!samples) return std::unexpected(samples.error());
  // The latent covers whole frames, so the vocoder may return more than was asked for. At 24000 Hz
  // a duration of 1.5 s keeps 36000 samples; shorter output is left as it is, not padded.
  const std::uint64_t keep = to_count(std::round(first_duration * rate));
  if (samples->size() > keep) samples->resize(static_cast<std::size_t>(keep));
  return samples;
}

// Returns a view into the caller's text, which must stay alive while the view is used.
std::u32string_view trim(std::u32string_view text) {
  const auto white = [](char32_t c) { return base::unicode::is_white_space(c); };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

// Packs sentences greedily: each joins the current chunk while it fits, otherwise it starts a new
// one. A single sentence longer than the limit is kept whole as its own chunk. A blank paragraph
// adds nothing.
void pack_paragraph(std::u32string_view paragraph, std::size_t limit, std::vector<std::string>& chunks) {
  std::vector<std::u32string_view> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    if (is_sentence_end(paragraph[i])) {
      sentences.push_back(paragraph.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // Text after the last end mark counts as a sentence too, unless it is only white space.
  if (start < paragraph.size() && !trim(paragraph.substr(start)).empty()) sentences.push_back(paragraph.substr(start));
  if (sentences.empty()) sentences.push_back(paragraph);
  std::u32string current;
  // Does nothing for an empty buffer, so it may be called before the first sentence and again at
  // the end.
  const auto close = [&] {
    const auto trimmed = trim(current);
    if (!trimmed.empty()) chunks.push_back(utf32::encode(trimmed));
    current.clear();
  };
  for (const std::u32string_view raw : sentences) {
    const std::u32string_view sentence = trim(raw);
    if (sentence.empty()) continue;
    // The extra 1 is the joining space. With a limit of 300 and 200 characters held, a sentence of
    // 99 still fits, while one of 100 starts a new chunk.
    if (current.size() + sentence.size() + 1 > limit) {
      close();
      current = sentence;
    } else {
      if (!current.empty()) current.push_back(U' ');
      current.append(sentence);
    }
  }
  close();
}

std::uint64_t operating_system_seed() {
  std::uint64_t seed = 0;
  std::size_t filled = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it, so the loop
  // continues from the bytes already filled.
  while (filled < sizeof seed) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return seed;
}

}  // namespace

SupertonicNoise::SupertonicNoise(std::uint64_t seed) {
  // std::seed_seq keeps only 32 bits of each element, so the seed is passed as two halves to use
  // all 64 bits.
  std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
  engine_.seed(sequence);
}

SupertonicNoise::SupertonicNoise() : SupertonicNoise(operating_system_seed()) {}

// One generator per thread needs no lock. It is seeded from the operating system on the thread's
// first use and then carries its state on from call to call.
SupertonicNoise& SupertonicNoise::for_this_thread() {
  thread_local SupertonicNoise noise;
  return noise;
}

// Trims, lowercases ASCII letters and turns underscores into hyphens before the lookup. " EN_US "
// becomes "en-us" and then "en"; "fr-CA" has no alias and is cut at the hyphen to "fr".
std::string normalize_language_code(std::string_view language) {
  std::string value(base::unicode::trim_white_space(language));
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  struct Alias {
    std::string_view value;
    std::string_view code;
  };
  constexpr Alias kAliases[] = {
      {"en-us", "en"},   {"en-gb", "en"},   {"en-au", "en"},      {"en-in", "en"},      {"eng", "en"},
      {"english", "en"}, {"pt-br", "pt"},   {"pt-pt", "pt"},      {"zh", "zh"},         {"zh-cn", "zh"},
      {"zh-tw", "zh"},   {"zh-hans", "zh"}, {"zh-hant", "zh"},    {"cmn", "zh"},        {"chinese", "zh"},
      {"ja-jp", "ja"},   {"jpn", "ja"},     {"japanese", "ja"},   {"ko-kr", "ko"},      {"kor", "ko"},
      {"korean", "ko"},
  };
  for (const Alias& alias : kAliases) {
    if (value == alias.value) return std::string(alias.code);
  }
  // Without a hyphen, find returns npos and the whole value is kept.
  return value.substr(0, value.find('-'));
}

// Text within the limit is returned as one chunk, with any paragraph breaks left inside it. Longer
// text is split at blank lines first, so no chunk spans two paragraphs. Blank text gives an empty
// list.
std::vector<std::string> supertonic_chunks(std::string_view text, std::size_t limit) {
  const std::u32string all = utf32::decode(text);
  const std::u32string_view trimmed = trim(all);
  std::vector<std::string> chunks;
  if (trimmed.empty()) return chunks;
  if (trimmed.size() <= limit) {
    chunks.push_back(utf32::encode(trimmed));
    return chunks;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = trimmed.find(U"\n\n", start);
    pack_paragraph(trimmed.substr(start, end == std::u32string_view::npos ? std::u32string_view::npos : end - start),
                   limit, chunks);
    if (end == std::u32string_view::npos) break;
    // Steps over both newlines. With three in a row, the third opens the next paragraph and is
    // trimmed away there.
    start = end + 2;
  }
  if (chunks.empty()) chunks.push_back(utf32::encode(trimmed));
  return chunks;
}

// Refuses an unsupported language, but an unknown voice id quietly falls back to the first style
// in the map. The first chunk that fails ends the call, and audio from earlier chunks is dropped.
base::Result<std::vector<float>> synthesize_supertonic(const SupertonicModel& model, std::string_view text,
                                                        std::string_view voice_id, float speed,
                                                        std::string_view language, SupertonicNoise& noise) {
  const std::string code = normalize_language_code(language);
  const std::string checked = normalize_language_code(code);
  // Chinese names are normalised to "zh", which is not in the list, so they end up here with a
  // clear message.
  if (std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), checked) == kSupportedLanguages.end()) {
    return base::fail(fmt::format(
        "Supertonic does not include {}. Choose another language, or use Kokoro for English.", code));
  }
  if (model.voice_styles.empty()) return base::fail("No Supertonic voice style is installed.");
  auto style = model.voice_styles.find(std::string(voice_id));
  if (style == model.voice_styles.end()) style = model.voice_styles.begin();
  const std::size_t limit = (code == "ko" || code == "ja") ? kChunkLimitCjk : kChunkLimit;
  const float clamped = std::clamp(speed, 0.5f, 1.5f);
  // At 24000 Hz this is 7200 zero samples.
  const auto silence = static_cast<std::size_t>(static_cast<float>(model.sample_rate) * kSilenceSeconds);

  std::vector<float> output;
  const std::vector<std::string> chunks = supertonic_chunks(text, limit);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (base::unicode::trim_white_space(chunks[k]).empty()) continue;
    auto samples = synthesize_chunk(model, style->second, chunks[k], code, clamped, noise);
    if (!samples) return std::unexpected(samples.error());
    // Silence goes only between pieces of audio; the output never opens with it, even if earlier
    // chunks gave no samples.
    if (k > 0 && !output.empty()) output.insert(output.end(), silence, 0.0f);
    output.insert(output.end(), samples->begin(), samples->end());
  }
  if (output.empty()) return base::fail("That text did not produce any speech sounds.");
  return output;
}

base::Result<std::vector<float>> synthesize_supertonic(const SupertonicModel& model, std::string_view text,
                                                        std::string_view voice_id, float speed,
                                                        std::string_view language) {
  // Draws from the thread's shared generator, so repeated calls differ. Passing a SupertonicNoise
  // built from a fixed seed to the other overload makes the noise repeatable.
  return synthesize_supertonic(model, text, voice_id, speed, language, SupertonicNoise::for_this_thread());
}

}  // namespace kivo::tts
