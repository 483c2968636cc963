#include "kivo-core/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/poison_mutex.h"
#include "log_target.h"
#include "retrieval/index_stub.h"
#include "kivo-core/crepe.h"
#include "kivo-core/rmvpe.h"

namespace kivo::core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kNarrowWidth = 256;
// A streaming window's context shorter than this many samples is never taken for silence.
constexpr std::size_t kMinSilentContextSamples = 640;
constexpr float kSilenceRms = 1e-5f;

std::uint64_t elapsed_us(Clock::time_point since, Clock::time_point until) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(until - since).count());
}

struct Placement {
  ExecutionBackend backend;
  std::int32_t device_id;
};

Placement place(const RvcPipelineConfig& config, std::optional<ExecutionBackend> override_backend) {
  const ExecutionBackend backend = override_backend.value_or(config.execution_backend);
  switch (backend) {
    case ExecutionBackend::DirectMl:
      return {backend, config.directml_device_id};
    case ExecutionBackend::Auto:
    case ExecutionBackend::Cuda:
      return {backend, config.cuda_device_id};
    case ExecutionBackend::Cpu:
    case ExecutionBackend::CoreMl:
      break;
  }
  return {backend, 0};
}

RvcResult<Session> open(const std::string& path, const RvcPipelineConfig& config, Placement placement) {
  return create_session(path, placement.backend, config.gpu_preference, placement.device_id);
}

RvcError stage_failure(RvcErrorKind kind, std::string_view code, const RvcError& inner) {
  return RvcError::with_code(kind, code, inner);
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

bool is_silent_context(std::span<const float> context) {
  if (context.size() < kMinSilentContextSamples) return false;
  float sum = 0.0f;
  for (float x : context) sum += x * x;
  return std::sqrt(sum / static_cast<float>(context.size())) < kSilenceRms;
}

}  // namespace

struct RvcPipeline::Impl {
  // The rolling pitch of a stream: the previous window's f0 per 160-sample frame and the shift it
  // was tracked with.
  struct PitchState {
    std::vector<float> f0_cache;
    std::optional<std::int32_t> key;
  };

  base::PoisonMutex<std::unique_ptr<PitchExtractor>> pitch;
  base::PoisonMutex<PitchState> pitch_state;
  base::PoisonMutex<std::unique_ptr<Embedder>> embedder;
  base::PoisonMutex<std::unique_ptr<RvcInferencer>> voice;
  std::atomic<std::uint32_t> sample_rate;

  Impl(std::unique_ptr<PitchExtractor> p, std::unique_ptr<Embedder> e, std::unique_ptr<RvcInferencer> v,
       std::uint32_t rate)
      : pitch(std::move(p)), embedder(std::move(e)), voice(std::move(v)), sample_rate(rate) {}

  RvcResult<PitchTrack> one_shot_pitch(std::span<const float> audio, std::int32_t pitch_semitones);
  RvcResult<PitchTrack> streaming_pitch(std::span<const float> audio, std::int32_t pitch_semitones, StreamingHint hint);
};

RvcPipeline::RvcPipeline(std::unique_ptr<PitchExtractor> pitch, std::unique_ptr<Embedder> embedder,
                         std::unique_ptr<RvcInferencer> voice, std::uint32_t sample_rate)
    : impl_(std::make_unique<Impl>(std::move(pitch), std::move(embedder), std::move(voice), sample_rate)) {}

RvcPipeline::~RvcPipeline() = default;

RvcResult<std::unique_ptr<RvcPipeline>> RvcPipeline::create(const RvcPipelineConfig& config) {
  const auto log = base::logger(kLogPipeline);
  // The construction span: one record carrying its fields.
  log->info("rvc_pipeline_new: pitch_type={}, gpu_preference={}, target_sr={}", to_string(config.pitch_type),
            to_string(config.gpu_preference), config.target_sr);
  log->info("Initializing RVC pipeline...");

  constexpr std::string_view kRvcCode = "RVC_SESSION_CREATE_FAILED";
  auto voice_session = open(config.rvc_model, config, place(config, config.rvc_execution_backend));
  if (!voice_session) return std::unexpected(stage_failure(RvcErrorKind::ModelLoad, kRvcCode, voice_session.error()));
  auto properties = derive_rvc_model_properties(*voice_session, config.rvc_version);
  if (!properties) return std::unexpected(stage_failure(RvcErrorKind::ModelLoad, kRvcCode, properties.error()));

  if (config.model_is_half && *config.model_is_half != properties->is_half) {
    log->warn("Stored RVC precision disagrees with the typed graph; stored=Some({}), graph={}, using graph",
              bool_text(*config.model_is_half), bool_text(properties->is_half));
  }
  log->info("RVC model requirements: emb_channels={}, sample_rate={}, requires_f0={}, is_half={}",
            properties->emb_channels, properties->sample_rate, bool_text(properties->requires_f0),
            bool_text(properties->is_half));

  auto embedder_session = open(config.embedder_model, config, place(config, config.embedder_execution_backend));
  if (!embedder_session) {
    return std::unexpected(
        stage_failure(RvcErrorKind::ModelLoad, "CONTENTVEC_SESSION_CREATE_FAILED", embedder_session.error()));
  }
  base::logger(kLogContentVec)->debug("Loaded Contentvec model");
  auto embedder = std::make_unique<ContentVecEmbedder>(std::move(*embedder_session));

  if (properties->emb_channels == kNarrowWidth) {
    if (config.final_proj_path) {
      auto projection = FinalProjection::load(*config.final_proj_path);
      if (!projection) return std::unexpected(projection.error());
      embedder->set_final_projection(std::move(*projection));
    }
    if (auto enabled = embedder->enable_256_channels(); !enabled) return std::unexpected(enabled.error());
    log->info("Configured embedder for 256-dim output");
  }
  const FeatureScale scale = embedder->feature_scale();
  log->info("ContentVec feature scale: {}", to_string(scale));

  const std::uint32_t sample_rate = properties->sample_rate;
  auto voice = std::make_unique<RvcOnnxInferencer>(std::move(*voice_session), *properties, scale);
  log->debug("RVC inferencer loaded");
  log->debug("Embedder loaded");

  std::unique_ptr<PitchExtractor> pitch;
  const Placement pitch_placement = place(config, config.pitch_execution_backend);
  constexpr std::string_view kPitchCode = "PITCH_SESSION_CREATE_FAILED";
  if (config.pitch_type == PitchType::RmvpeOnnx) {
    const auto rmvpe_log = base::logger(kLogRmvpe);
    rmvpe_log->info("Loading RMVPE model from: {}", config.pitch_model);
    auto session = open(config.pitch_model, config, pitch_placement);
    if (!session) return std::unexpected(stage_failure(RvcErrorKind::ModelLoad, kPitchCode, session.error()));
    rmvpe_log->info("RMVPE model loaded successfully");
    rmvpe_log->info("  Inputs: {}", session->inputs().size());
    rmvpe_log->info("  Outputs: {}", session->outputs().size());
    pitch = std::make_unique<RmvpeOnnx>(std::move(*session));
  } else {
    auto session = open(config.pitch_model, config, pitch_placement);
    if (!session) return std::unexpected(stage_failure(RvcErrorKind::ModelLoad, kPitchCode, session.error()));
    base::logger(kLogCrepe)->debug("Loaded CREPE model");
    pitch = std::make_unique<CrepeOnnx>(std::move(*session));
  }
  log->debug("Pitch extractor loaded: {}", to_string(config.pitch_type));

  if (config.index_path) {
    if (auto index = load_feature_index(*config.index_path); !index) {
      log->warn("Failed to load feature index: {} (retrieval disabled)", index.error().display());
    }
  }

  log->info("RVC pipeline initialized successfully");
  return std::make_unique<RvcPipeline>(std::move(pitch), std::move(embedder), std::move(voice), sample_rate);
}

std::uint32_t RvcPipeline::sample_rate() const { return impl_->sample_rate.load(std::memory_order_acquire); }

RvcResult<PitchTrack> RvcPipeline::Impl::one_shot_pitch(std::span<const float> audio, std::int32_t pitch_semitones) {
  constexpr std::string_view kCode = "PITCH_INFERENCE_FAILED";
  auto tracker = pitch.lock();
  if (!tracker) {
    return std::unexpected(stage_failure(RvcErrorKind::Inference, kCode,
                                         RvcError::inference(fmt::format("Lock error: {}", tracker.error().text()))));
  }
  auto track = (**tracker)->extract(audio, pitch_semitones);
  if (!track) return std::unexpected(stage_failure(RvcErrorKind::Inference, kCode, track.error()));
  return track;
}

RvcResult<PitchTrack> RvcPipeline::Impl::streaming_pitch(std::span<const float> audio, std::int32_t pitch_semitones,
                                                         StreamingHint hint) {
  constexpr std::string_view kCode = "PITCH_INFERENCE_FAILED";
  if (audio.empty()) return std::unexpected(RvcError::invalid_audio("Empty audio for streaming pitch extraction"));
  const std::uint64_t length = audio.size();
  const std::uint64_t hop = kPitchHopSamples;
  const std::uint64_t recompute_start = std::min(length > hop ? length - hop : 0, hint.reuse_samples) / hop * hop;
  const std::size_t frames = static_cast<std::size_t>((length + hop - 1) / hop);
  const std::size_t shift_frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, hint.advance_samples / hop));

  std::vector<float> fresh;
  {
    auto tracker = pitch.lock();
    if (!tracker) {
      return std::unexpected(stage_failure(
          RvcErrorKind::Inference, kCode, RvcError::inference(fmt::format("Lock error: {}", tracker.error().text()))));
    }
    auto track = (**tracker)->extract(audio.subspan(static_cast<std::size_t>(recompute_start)), pitch_semitones);
    if (!track) return std::unexpected(stage_failure(RvcErrorKind::Inference, kCode, track.error()));
    fresh = std::move(track->pitchf);
  }

  const std::uint64_t context = length > hint.advance_samples ? length - hint.advance_samples : 0;
  const bool silent = is_silent_context(audio.first(static_cast<std::size_t>(context)));

  auto state = pitch_state.lock();
  if (!state) {
    return std::unexpected(
        stage_failure(RvcErrorKind::Inference, kCode,
                      RvcError::inference(fmt::format("Pitch state lock error: {}", state.error().text()))));
  }
  PitchState& s = **state;
  std::vector<float>& cache = s.f0_cache;
  if (cache.size() != frames || !s.key || *s.key != pitch_semitones || silent) {
    cache.assign(frames, 0.0f);
    s.key = pitch_semitones;
  } else {
    std::move(cache.begin() + static_cast<std::ptrdiff_t>(shift_frames), cache.end(), cache.begin());
    std::fill(cache.end() - static_cast<std::ptrdiff_t>(shift_frames), cache.end(), 0.0f);
  }
  const std::size_t fresh_count = std::min(frames, fresh.size());
  std::copy(fresh.end() - static_cast<std::ptrdiff_t>(fresh_count), fresh.end(),
            cache.end() - static_cast<std::ptrdiff_t>(fresh_count));

  PitchTrack track;
  track.pitchf = cache;
  track.coarse.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) track.coarse[i] = coarse_pitch(cache[i], CoarseRounding::Round);
  return track;
}

RvcResult<ConvertOutput<float>> RvcPipeline::convert_chunk(std::span<const float> audio, std::int32_t pitch_semitones,
                                                           std::int64_t speaker_id, std::optional<StreamingHint> hint) {
  const auto start = Clock::now();
  const auto pitch_start = Clock::now();
  auto track = hint ? impl_->streaming_pitch(audio, pitch_semitones, *hint) : impl_->one_shot_pitch(audio, pitch_semitones);
  if (!track) return std::unexpected(track.error());
  ConvertOutput<float> out;
  const auto pitch_end = Clock::now();
  out.pitch_us = elapsed_us(pitch_start, pitch_end);

  const auto embed_start = Clock::now();
  FeatureMatrix features;
  {
    auto embedder = impl_->embedder.lock();
    if (!embedder) return std::unexpected(RvcError::inference(fmt::format("Lock error: {}", embedder.error().text())));
    auto extracted = (**embedder)->extract(audio);
    if (!extracted) {
      return std::unexpected(stage_failure(RvcErrorKind::Inference, "CONTENTVEC_INFERENCE_FAILED", extracted.error()));
    }
    features = std::move(*extracted);
  }
  const auto embed_end = Clock::now();
  out.embed_us = elapsed_us(embed_start, embed_end);

  // Each ContentVec frame covers two pitch frames: repeat every row once.
  FeatureMatrix upsampled{.frames = features.frames * 2, .width = features.width, .values = {}};
  upsampled.values.resize(upsampled.frames * upsampled.width);
  for (std::size_t i = 0; i < features.frames; ++i) {
    const auto row = std::span<const float>(features.values).subspan(i * features.width, features.width);
    std::copy(row.begin(), row.end(), upsampled.values.begin() + static_cast<std::ptrdiff_t>(2 * i * features.width));
    std::copy(row.begin(), row.end(),
              upsampled.values.begin() + static_cast<std::ptrdiff_t>((2 * i + 1) * features.width));
  }
  out.prep_us = elapsed_us(embed_end, Clock::now());

  const std::size_t frames = std::min({upsampled.frames, track->coarse.size(), track->pitchf.size()});
  if (upsampled.frames != frames) {
    upsampled.frames = frames;
    upsampled.values.resize(frames * upsampled.width);
  }
  track->coarse.resize(frames);
  track->pitchf.resize(frames);
  base::logger(kLogPipeline)
      ->debug("Chunk of {} samples: {} feature frames x {}, {} pitch frames", audio.size(), features.frames,
              features.width, frames);

  const auto rvc_start = Clock::now();
  {
    auto voice = impl_->voice.lock();
    if (!voice) return std::unexpected(RvcError::inference(fmt::format("Lock error: {}", voice.error().text())));
    auto converted =
        (**voice)->infer_f32(std::move(upsampled), std::move(track->coarse), std::move(track->pitchf), speaker_id);
    if (!converted) {
      return std::unexpected(stage_failure(RvcErrorKind::Inference, "RVC_INFERENCE_FAILED", converted.error()));
    }
    impl_->sample_rate.store((**voice)->sample_rate(), std::memory_order_release);
    out.audio = std::move(*converted);
  }
  const auto end = Clock::now();
  out.rvc_us = elapsed_us(rvc_start, end);
  out.total_us = elapsed_us(start, end);
  return out;
}

RvcResult<ConvertOutput<std::int16_t>> RvcPipeline::convert_to_pcm16(std::span<const float> audio,
                                                                     std::int32_t pitch_semitones, std::int64_t speaker_id,
                                                                     std::optional<StreamingHint> hint) {
  auto converted = convert_chunk(audio, pitch_semitones, speaker_id, hint);
  if (!converted) return std::unexpected(converted.error());
  return ConvertOutput<std::int16_t>{.audio = to_pcm16(converted->audio),
                                     .pitch_us = converted->pitch_us,
                                     .embed_us = converted->embed_us,
                                     .prep_us = converted->prep_us,
                                     .rvc_us = converted->rvc_us,
                                     .total_us = converted->total_us};
}

void RvcPipeline::reset() {
  auto locked = impl_->pitch_state.lock();
  auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
  impl_->pitch_state.clear_poison();
  guard->f0_cache.clear();
  guard->key.reset();
}

}  // namespace kivo::core
