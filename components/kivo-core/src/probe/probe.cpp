/*
 * Finds out what a backend or a voice model can do by trying it. One entry point registers an
 * execution provider on throwaway session options; the other opens a model on the CPU, derives its
 * properties and runs one short synthetic inference before reading the results from the runner.
 * The outcome can then be converted to a WorkerModelInfo and written as compact JSON, whose keys
 * and their order come from the field table at the end.
 */
#include "kivo-core/probe.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/json_write.h"
#include "log_target.h"
#include "kivo-core/rvc_inferencer.h"
#include "kivo-core/rvc_model.h"
#include "session/session_impl.h"

namespace kivo::core {

namespace {

// The synthetic input is 64 frames long, and each frame carries the same coarse pitch and the same
// frequency.
constexpr std::size_t kProbeFrames = 64;
constexpr std::int64_t kProbeCoarsePitch = 128;
constexpr float kProbePitchHz = 220.0f;
// The probe's features stay below 256 MiB of f32 whatever width the metadata claims.
constexpr std::size_t kMaxProbeFeatureValues = std::size_t{1} << 26;

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Fills a row-major matrix with a fixed pattern, so that repeated probes see the same input. The
// remainder is 0 to 100, which gives values from -0.1 to 0.1: for i = 2 and j = 6, 112 % 101 = 11,
// and 11 / 500 - 0.1 = -0.078. The caller must bound `width` first, because the allocation here
// grows with it.
FeatureMatrix probe_features(std::size_t width) {
  FeatureMatrix features{.frames = kProbeFrames, .width = width, .values = {}};
  features.values.resize(kProbeFrames * width);
  for (std::size_t i = 0; i < kProbeFrames; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      features.values[i * width + j] = static_cast<float>((17 * i + 13 * j) % 101) / 500.0f - 0.1f;
    }
  }
  return features;
}

// The raw "metadata" value as text: "" when the key is missing, none when unreadable or not UTF-8.
std::optional<std::string> raw_metadata(const Session& session) {
  auto value = session.custom_metadata("metadata");
  if (!value) return std::nullopt;
  std::string text = value->value_or("");
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// Success means the provider could be registered, not that a model runs on it. The CPU answer is
// given without loading ONNX Runtime, and Auto is tested as CUDA.
RvcResult<void> probe_execution_provider(ExecutionBackend backend, std::int32_t device_index) {
  switch (backend) {
    case ExecutionBackend::CoreMl:
      return std::unexpected(
          RvcError::model_load("[BACKEND_NOT_COMPILED] CoreML support is not included in this build"));
    case ExecutionBackend::Cpu:
      return {};
    case ExecutionBackend::DirectMl: {
      auto options = SessionOptions::create();
      if (!options) return std::unexpected(options.error());
      if (auto prepared = prepare_directml_options(*options); !prepared) return prepared;
      // With the last argument true, a provider that cannot be registered becomes the result of
      // the probe. With false it would be a logged warning and the probe would report success.
      return register_gpu_providers(*options, GpuProvider::DirectMl, device_index, /*gpu_failure_is_error=*/true);
    }
    case ExecutionBackend::Auto:
    case ExecutionBackend::Cuda:
      break;
  }
  auto options = SessionOptions::create();
  if (!options) return std::unexpected(options.error());
  return register_gpu_providers(*options, GpuProvider::Cuda, device_index, /*gpu_failure_is_error=*/true);
}

RvcResult<RvcModelProbe> probe_rvc_model(const std::string& path, std::string_view configured_version) {
  const auto log = base::logger(kLogSession);
  log->info("Probing model: {}", path);
  const auto start = std::chrono::steady_clock::now();

  // CpuOnly decides here: it takes the CPU path in create_session before the backend is looked at,
  // so Auto does not lead to a GPU attempt.
  auto session = create_session(path, ExecutionBackend::Auto, GpuPreference::CpuOnly, 0);
  if (!session) return std::unexpected(session.error());
  auto properties = derive_rvc_model_properties(*session, configured_version);
  if (!properties) return std::unexpected(properties.error());
  // Dividing the limit, rather than multiplying the width, keeps the check itself from
  // overflowing. 67108864 / 64 allows up to 1048576 channels.
  if (properties->emb_channels > kMaxProbeFeatureValues / kProbeFrames) {
    return std::unexpected(RvcError::model_load(fmt::format(
        "RVC probe cannot allocate {} frames of {} feature channels", kProbeFrames, properties->emb_channels)));
  }

  RvcModelProbe probe;
  // The metadata has to be read before the session is moved into the runner below.
  probe.metadata_text = raw_metadata(*session);
  probe.version = std::string(to_string(properties->version));
  probe.input_style = properties->input_style;
  probe.input_count = properties->input_count;
  probe.output_count = properties->output_count;

  RvcOnnxInferencer runner(std::move(*session), *properties, FeatureScale::Normal);
  // A failed inference does not fail the probe. It is logged, and the fields below are read from
  // the runner either way, which is why they come after this call.
  auto audio = runner.infer(probe_features(properties->emb_channels), std::vector<std::int64_t>(kProbeFrames, kProbeCoarsePitch),
                            std::vector<float>(kProbeFrames, kProbePitchHz), /*sid=*/0);
  if (!audio) {
    log->warn("RVC sample-rate probe inference did not return validated audio; using metadata/graph fallback: {}",
              audio.error().display());
  }
  probe.sample_rate = runner.sample_rate();
  probe.emb_channels = runner.emb_channels();
  probe.is_half = runner.is_half();
  probe.requires_f0 = runner.requires_f0();

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log->info("Model probe complete in {}ms: SR={}Hz, f16={}, emb={}, f0={}, style={}, inputs={}, outputs={}", ms.count(),
            probe.sample_rate, bool_text(probe.is_half), probe.emb_channels, bool_text(probe.requires_f0),
            probe.input_style, probe.input_count, probe.output_count);
  return probe;
}

// Copies the fields meant for the worker record; `metadata_text` is left out, and `version`
// becomes `rvc_version`.
WorkerModelInfo to_worker_model_info(const RvcModelProbe& probe) {
  return WorkerModelInfo{.sample_rate = probe.sample_rate,
                         .is_half = probe.is_half,
                         .emb_channels = probe.emb_channels,
                         .requires_f0 = probe.requires_f0,
                         .rvc_version = probe.version,
                         .input_style = probe.input_style,
                         .input_count = probe.input_count,
                         .output_count = probe.output_count};
}

std::string write_worker_model_info(const WorkerModelInfo& info) {
  // The layer's objects keep their keys sorted; the record's order is kept by writing member by
  // member, each key and value through the layer.
  std::string text = "{";
  // Each field is written into a fresh one-key object and copied out at once, so the sorting of
  // that object cannot affect the order. A field whose `write` returns false is left out entirely,
  // key included.
  for (const auto& field : base::json::RecordTraits<WorkerModelInfo>::fields()) {
    base::json::Value member = base::json::Value::object();
    if (!field.write(info, member)) continue;
    // A length above 1 means that a member already follows the opening brace. Testing this instead
    // of the loop index keeps the commas right when the first field is skipped.
    if (text.size() > 1) text += ',';
    text += base::json::quote(field.key);
    text += ':';
    text += base::json::write_compact(member[std::string(field.key)]);
  }
  text += '}';
  return text;
}

}  // namespace kivo::core

const kivo::base::json::FieldTable<kivo::core::WorkerModelInfo>&
kivo::base::json::RecordTraits<kivo::core::WorkerModelInfo>::fields() {
  using kivo::core::WorkerModelInfo;
  // The order of these entries is the order of the keys in the written record. The table is built
  // on the first call and shared by later ones.
  static const FieldTable<WorkerModelInfo> table{
      field("sampleRate", &WorkerModelInfo::sample_rate),
      field("isHalf", &WorkerModelInfo::is_half),
      field("embChannels", &WorkerModelInfo::emb_channels),
      field("requiresF0", &WorkerModelInfo::requires_f0),
      field("rvcVersion", &WorkerModelInfo::rvc_version),
      field("inputStyle", &WorkerModelInfo::input_style),
      usize_field("inputCount", &WorkerModelInfo::input_count),
      usize_field("outputCount", &WorkerModelInfo::output_count),
  };
  return table;
}
