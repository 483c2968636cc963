/*
 * Turns a text request into a mono WAV file, a reply and, when asked, a history entry.
 * run_tts_synthesis drives it all: it checks the text, claims a process-wide flag, gets an engine
 * from the shared cache, and passes the float samples through an optional voice conversion to the
 * WAV writer. The sample rate travels with the samples, because a conversion can change both.
 * Failures return early as display text, and the guard's destructor frees the flag on those paths
 * too. The request's save_history switch governs progress events, the remembered choice, the
 * history entry and the log line together, while the WAV is written either way.
 */
#include "app/speech/tts/tts_synthesis.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

#include <unicode/utf8.h>

#include "app/base/config/app_config.h"
#include "app/base/sound_files/sound_file_open.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/speech/tts/tts_language.h"
#include "app/speech/tts/tts_voice_conversion.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "kivo-tts/engine.h"
#include "kivo-tts/f0.h"
#include "platform/registry_store.h"
#include "kivo-core/session.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSynthesisLogTarget = "app.tts";

// The function-local static gives the whole process one flag, built on first use, so guards on
// different threads compete for the same value.
std::atomic<bool>& generation_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Holds the generation flag for one generation.
class GenerationGuard {
 public:
  // exchange sets the flag and returns its former value in one atomic step. The first guard reads
  // false and holds it; a second guard reads true and gets held_ = false, with no gap in which
  // both could win.
  GenerationGuard() : held_(!generation_flag().exchange(true)) {}
  ~GenerationGuard() {
    // A refused guard must leave the flag alone. If it cleared it, a third generation could start
    // while the first is still running.
    if (held_) generation_flag().store(false);
  }
  // A copy would clear the flag a second time on destruction, possibly while another generation
  // holds it.
  GenerationGuard(const GenerationGuard&) = delete;
  GenerationGuard& operator=(const GenerationGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Stays silent when the request does not keep its result, even if an event sink is set.
void progress(const TtsSynthesisContext& context, const TtsSynthesizeRequest& request, int percent,
              std::string_view stage) {
  if (!request.save_history || !context.emit) return;
  base::json::Value payload = base::json::Value::object();
  payload["percent"] = percent;
  payload["stage"] = std::string(stage);
  context.emit("tts-progress", std::move(payload));
}

void write_optional_f32(base::json::TextWriter& out, const std::optional<float>& value) {
  if (value) {
    out.f32(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::uint32_t tts_letter_count(std::string_view text) {
  std::uint32_t count = 0;
  std::int32_t offset = 0;
  // U8_NEXT works with signed 32-bit offsets, hence the cast. run_tts_synthesis applies its
  // character limit before calling this.
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 c = 0;
    // Moves offset past one whole UTF-8 sequence and makes c negative when the bytes are
    // ill-formed.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, length, c);
    // An ill-formed sequence counts as a letter, and the test on c keeps it away from the white
    // space lookup. "a b" gives 2, and a two-byte letter such as "é" gives 1.
    if (c < 0 || !base::unicode::is_white_space(static_cast<char32_t>(c))) ++count;
  }
  return count;
}

// The scale is symmetric: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives 16383.5, which rounds
// to 16384. Input beyond full scale is flattened to the limit instead of wrapping round in the
// cast.
std::int16_t tts_pcm16(float sample) {
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = std::round(clamped * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::expected<void, std::string> write_tts_wav(const fs::path& path, std::span<const float> samples,
                                               std::uint32_t sample_rate) {
  // Written beside the target under a temporary name and renamed, so a listed output is whole.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".partial");
  // For writing, libsndfile takes the rate, channel count and format from this struct, so they
  // must be set before sf_open.
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SoundFileOpen opened = open_sound_file([&] { return sf_open(temporary.c_str(), SFM_WRITE, &info); });
  SNDFILE* file = opened.file;
  if (file == nullptr) return std::unexpected("Failed to create WAV: " + opened.failure);
  constexpr std::size_t kBlock = 4096;
  std::vector<std::int16_t> block;
  block.reserve(kBlock);
  // Converting block by block keeps the 16-bit copy to at most 4096 samples. 10000 samples go out
  // as 4096, 4096 and 1808; an empty span skips the loop and leaves a WAV without audio.
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    const std::size_t end = std::min(samples.size(), start + kBlock);
    block.clear();
    for (std::size_t i = start; i < end; ++i) block.push_back(tts_pcm16(samples[i]));
    const auto count = static_cast<sf_count_t>(block.size());
    // A count below the one requested means the write failed. The error text is copied before
    // sf_close, because the handle is gone afterwards.
    if (sf_write_short(file, block.data(), count) != count) {
      std::string error = sf_strerror(file);
      sf_close(file);
      return std::unexpected("WAV write error: " + error);
    }
  }
  sf_write_sync(file);
  // Closing completes the WAV header, so its result counts as part of the write. The handle no
  // longer exists here, so the text is looked up from the returned number.
  if (const int closed = sf_close(file); closed != 0) {
    return std::unexpected("WAV finalize error: " + std::string(sf_error_number(closed)));
  }
  std::error_code error;
  // The rename comes after a successful close, so the final name never points at a file whose
  // header is unfinished. Both names share one folder, which keeps the move within one directory.
  fs::rename(temporary, path, error);
  if (error) return std::unexpected("WAV finalize error: " + platform::system_error_text(error.value()));
  return {};
}

// A fresh UUID per call keeps one generation from overwriting another's output.
std::expected<fs::path, std::string> new_tts_output_path(const platform::Paths& paths) {
  auto folder = tts_data_dir(paths);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / "outputs" / ("tts_" + base::uuid_v4() + ".wav");
}

std::expected<void, std::string> remember_last_tts_choice(const platform::Paths& paths, const std::string& model_id,
                                                          const std::string& voice_id) {
  const fs::path file = config_path(paths);
  // The lock spans load, change and save. Otherwise another writer using the same lock could save
  // in between, and its settings would be overwritten by this older copy.
  std::lock_guard lock(config_file_lock());
  AppConfig config = AppConfig::load_from(file);
  config.tts.last_model_id = model_id;
  config.tts.last_voice_id = voice_id;
  if (auto saved = config.save_to(file); !saved) return std::unexpected(saved.error().text());
  return {};
}

// Called on each cache miss, so switching models runs it again within the same process.
std::expected<void, std::string> prepare_tts_onnx_runtime() {
  auto selection = select_inference_runtime();
  if (!selection) return std::unexpected(std::move(selection.error()));
  if (auto initialised = core::init_onnx_runtime((*selection)->runtime_library); !initialised) {
    return std::unexpected(initialised.error().display());
  }
  return {};
}

std::expected<TtsSynthesizeReply, std::string> run_tts_synthesis(const TtsSynthesisContext& context,
                                                                  const TtsSynthesizeRequest& request) {
  // The trimmed copy is what gets measured, spoken and stored in history, so outer white space
  // does not use up the character limit.
  const std::string text(base::unicode::trim_white_space(request.text));
  if (text.empty()) return std::unexpected(std::string("Enter some text to speak."));
  // The limit counts Unicode scalars, not bytes: 8000 pass and 8001 are refused, whatever their
  // UTF-8 length.
  if (base::unicode::scalar_count(text) > kTtsMaxCharacters) {
    return std::unexpected("Keep it under " + std::to_string(kTtsMaxCharacters) + " characters per generation.");
  }
  const std::uint32_t letter_count = tts_letter_count(text);

  // Claimed after the text checks, so an empty or overlong text gets its own message even during
  // another generation. The guard lives until the function returns.
  GenerationGuard generation;
  if (!generation.held()) return std::unexpected(std::string("A TTS generation is already running."));
  progress(context, request, 5, "Preparing model\u2026");

  const auto model_entry = tts::find_tts_model(context.catalogue, request.model_id);
  if (!model_entry) return std::unexpected(std::string(kUnknownTtsModelText));
  auto folder = tts_model_dir(context.paths, model_entry->id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Checked before the cache is consulted, so it also applies when this model's engine is already
  // loaded.
  if (!tts::is_tts_model_installed(*model_entry, *folder)) {
    return std::unexpected(std::string("Download this TTS model before generating."));
  }

  TtsEngineCache& cache = context.cache != nullptr ? *context.cache : tts_engine_cache();
  {
    std::lock_guard lock(cache.mutex);
    // The cache holds one engine. It is reused when the model id matches, and otherwise the
    // requested model is loaded.
    if (!cache.engine || cache.engine->model_id != model_entry->id) {
      progress(context, request, 15, "Loading ONNX engine\u2026");
      if (auto runtime = prepare_tts_onnx_runtime(); !runtime) return std::unexpected(std::move(runtime.error()));
      auto loaded = tts::TtsEngine::load(*model_entry, *folder);
      if (!loaded) return std::unexpected(loaded.error().text());
      // The old engine is released after the new one has loaded, so a failed load leaves the
      // previous engine in the cache. Both exist in memory for a moment. The cache lock is held
      // throughout.
      release_cached_tts_engine(cache);
      cache.engine.emplace(std::move(*loaded));
    }
  }

  progress(context, request, 35, "Synthesizing speech\u2026");
  // The resolved language, not the requested one, goes to the engine, the history item and the
  // reply.
  const std::string language = resolve_tts_language(request.language, text);
  tts::Speech speech;
  {
    std::lock_guard lock(cache.mutex);
    // The lock was released after loading, so the engine is checked again. The generation flag
    // keeps out other generations, not other users of the cache.
    if (!cache.engine) return std::unexpected(std::string("TTS engine failed to load."));
    auto spoken = tts::synthesize_speech(*cache.engine, text, request.voice_id, request.speed, language);
    if (!spoken) return std::unexpected(spoken.error().text());
    speech = std::move(*spoken);
  }
  // Measured before the samples are moved into the conversion, which needs this pitch to work out
  // its automatic shift.
  const std::optional<float> source_f0 = tts::estimate_f0(speech.samples, speech.sample_rate);

  // Without a conversion the shift stays 0 and the reply repeats the request's target pitch as
  // given.
  std::int32_t pitch_shift = 0;
  std::optional<float> target_f0 = request.target_f0_hz;
  std::optional<std::string> rvc_voice_name;
  if (request.apply_rvc) {
    // The samples are moved out here, so speech.samples holds nothing usable until the converted
    // ones are assigned below.
    auto converted = context.convert
                         ? context.convert(request, std::move(speech.samples), speech.sample_rate, source_f0)
                         : convert_speech_with_voice(
                               {context.paths, [&](int percent, std::string_view stage) {
                                  progress(context, request, percent, stage);
                                }},
                               request, std::move(speech.samples), speech.sample_rate, source_f0);
    if (!converted) return std::unexpected(std::move(converted.error()));
    speech.samples = std::move(converted->samples);
    // The rate must change together with the samples; a stale one would give wrong playback speed
    // and duration.
    speech.sample_rate = converted->sample_rate;
    pitch_shift = converted->pitch_shift;
    target_f0 = converted->target_f0_hz;
    rvc_voice_name = std::move(converted->voice_name);
  }

  progress(context, request, 90, "Writing audio\u2026");
  auto output = new_tts_output_path(context.paths);
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto written = write_tts_wav(*output, speech.samples, speech.sample_rate); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (request.save_history) {
    if (auto remembered = remember_last_tts_choice(context.paths, request.model_id, request.voice_id); !remembered) {
      return std::unexpected(std::move(remembered.error()));
    }
  }

  // Falls back to the id when the model lists no voice with it.
  std::string voice_label = request.voice_id;
  for (const tts::TtsVoiceSpec& voice : model_entry->voices) {
    if (voice.id == request.voice_id) {
      voice_label = voice.label;
      break;
    }
  }
  // A rate of 0 is treated as 1 to avoid dividing by zero. 48000 samples at 24000 Hz give 2.0
  // seconds.
  const float duration = static_cast<float>(speech.samples.size()) /
                         static_cast<float>(speech.sample_rate == 0 ? 1 : speech.sample_rate);
  const auto now = context.clock != nullptr ? context.clock->now_wall() : std::chrono::system_clock::now();
  // Built even when nothing is saved, because the reply carries the item as well.
  TtsHistoryItem item{
      .id = base::uuid_v4(),
      .text = text,
      .model_id = request.model_id,
      .model_name = model_entry->name,
      .voice_id = request.voice_id,
      .voice_label = std::move(voice_label),
      .language = language,
      .rvc_voice_id = request.rvc_voice_id,
      .rvc_voice_name = rvc_voice_name,
      .output_path = output->string(),
      .duration_secs = duration,
      .created_at = base::format_rfc3339(now, base::Rfc3339Fraction::kFewestExact, base::Rfc3339Zone::kPlusZero),
      .applied_rvc = request.apply_rvc,
      .pitch_shift = pitch_shift,
      .letter_count = letter_count,
  };
  if (request.save_history) {
    if (auto added = add_tts_history_item(context.paths, item); !added) return std::unexpected(std::move(added.error()));
    base::logger(kSynthesisLogTarget)->info("TTS {} letters model={} lang={} rvc={} shift={}", letter_count, request.model_id,
                                   language, request.apply_rvc, pitch_shift);
    // Sent once the item is stored, so a listener that reloads history on "Done" finds it there.
    progress(context, request, 100, "Done");
  }
  return TtsSynthesizeReply{
      .output_path = output->string(),
      .duration_secs = duration,
      .sample_rate = speech.sample_rate,
      .letter_count = letter_count,
      .applied_rvc = request.apply_rvc,
      .pitch_shift = pitch_shift,
      .source_f0_hz = source_f0,
      .target_f0_hz = target_f0,
      .language = language,
      .history_item = std::move(item),
  };
}

// An unknown pitch is written as null rather than left out, so the reply has the same keys each
// time.
std::string tts_synthesize_reply_json(const TtsSynthesizeReply& reply) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("outputPath");
  out.string(reply.output_path);
  out.key("durationSecs");
  out.f32(reply.duration_secs);
  out.key("sampleRate");
  out.unsigned_integer(reply.sample_rate);
  out.key("letterCount");
  out.unsigned_integer(reply.letter_count);
  out.key("appliedRvc");
  out.boolean(reply.applied_rvc);
  out.key("pitchShift");
  out.signed_integer(reply.pitch_shift);
  out.key("sourceF0Hz");
  write_optional_f32(out, reply.source_f0_hz);
  out.key("targetF0Hz");
  write_optional_f32(out, reply.target_f0_hz);
  out.key("language");
  out.string(reply.language);
  out.key("historyItem");
  write_tts_history_item(out, reply.history_item);
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
