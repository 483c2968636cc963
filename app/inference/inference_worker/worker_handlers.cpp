/*
 * Answers one worker request with one reply; the pipeline slot in the request's state is what
 * carries over between requests. handle_worker_request looks at the kind and at whether the slot
 * is filled, refuses a kind that does not fit, and hands the rest to a handler that parses the
 * payload, calls the core library and encodes the result. Failures travel as WorkerFailure values
 * with a code and a detail text. The handlers here run the loaded pipeline but leave filling the
 * slot to handle_load_request.
 */
#include "app/inference/inference_worker/worker_handlers.h"

#include <array>

#include "kivo-core/pipeline.h"
#include "kivo-core/probe.h"

namespace kivo::app {

namespace {

std::unexpected<WorkerFailure> fail(std::string_view code, std::string detail) {
  return std::unexpected(WorkerFailure{std::string(code), std::move(detail)});
}

WorkerReply acknowledge() { return WorkerSuccess{kWorkerAcknowledge, {}}; }

// Joins an encoder's result to the reply: a payload that could not be encoded becomes
// WORKER_RESPONSE_INVALID, with the encoder's text as the detail.
WorkerReply encoded(std::uint16_t kind, std::expected<Bytes, std::string> payload) {
  if (!payload) return fail("WORKER_RESPONSE_INVALID", std::move(payload.error()));
  return WorkerSuccess{kind, std::move(*payload)};
}

// The order matters: the encoder receives bare numbers without names, so swapping two entries
// would swap their meaning for the reader.
template <class Sample>
std::array<std::uint64_t, 5> stage_times(const core::ConvertOutput<Sample>& out) {
  return {out.pitch_us, out.embed_us, out.prep_us, out.rvc_us, out.total_us};
}

// Dereferences the slot without a test, so the caller must have checked that a pipeline is loaded.
// The payload is parsed first, and a malformed one leaves the pipeline's state untouched.
WorkerReply handle_conversion(WorkerRequest& request) {
  auto audio = parse_worker_audio_request(request.payload);
  if (!audio) return fail("WORKER_CONVERT_INVALID", std::move(audio.error()));
  core::RvcPipeline& pipeline = *request.state.pipeline;
  const auto speaker = static_cast<std::int64_t>(audio->speaker_id);
  const core::StreamingHint window{.reuse_samples = audio->skip_head_samples,
                                   .advance_samples = audio->return_length_samples};
  switch (request.kind) {
    case kWorkerConvert: {
      auto out = pipeline.convert_to_pcm16(audio->samples, audio->pitch_semitones, speaker, window);
      if (!out) return std::unexpected(worker_error_from_rvc_error(out.error(), "WORKER_CONVERT_FAILED"));
      return encoded(kWorkerConvertedAudio, encode_pcm16_reply(out->audio));
    }
    case kWorkerConvertF32: {
      auto out = pipeline.convert_chunk(audio->samples, audio->pitch_semitones, speaker, window);
      if (!out) return std::unexpected(worker_error_from_rvc_error(out.error(), "WORKER_CONVERT_FAILED"));
      return encoded(kWorkerConvertedF32, encode_f32_reply(out->audio));
    }
    // Reached for kWorkerConvertFileWindow, the one remaining kind the caller lets through. No
    // streaming hint is passed, so the skip and return lengths parsed from the payload have no
    // effect here.
    default: {
      auto out = pipeline.convert_to_pcm16(audio->samples, audio->pitch_semitones, speaker, std::nullopt);
      if (!out) return std::unexpected(worker_error_from_rvc_error(out.error(), "WORKER_CONVERT_FAILED"));
      return encoded(kWorkerTimedAudio, encode_timed_pcm16_reply(stage_times(*out), out->audio));
    }
  }
}

WorkerReply handle_model_probe(WorkerRequest& request, const WorkerServices& services) {
  auto probe = read_worker_message<WorkerProbeRequest>(request.payload);
  if (!probe) return fail("WORKER_PROBE_INVALID", std::move(probe.error()));
  // A model probe has no pipeline config, hence the null. A runtime failure ends the request
  // before the model is probed.
  if (auto runtime = services.prepare_runtime(probe->runtime, nullptr); !runtime) {
    return fail("WORKER_RUNTIME_FAILED", std::move(runtime.error()));
  }
  auto model = core::probe_rvc_model(probe->model_path, probe->version);
  if (!model) return std::unexpected(worker_error_from_rvc_error(model.error(), "WORKER_MODEL_PROBE_FAILED"));
  auto payload = write_worker_message(core::to_worker_model_info(*model));
  if (!payload) return fail("WORKER_RESPONSE_INVALID", std::move(payload.error()));
  return WorkerSuccess{kWorkerModelInfo, to_bytes(*payload)};
}

WorkerReply handle_provider_probe(WorkerRequest& request, const WorkerServices& services) {
  auto probe = read_worker_message<WorkerProviderProbeRequest>(request.payload);
  if (!probe) return fail("WORKER_PROBE_INVALID", std::move(probe.error()));
  // This config only tells prepare_runtime which backend is wanted; no pipeline is built from it.
  // A CPU probe sets CpuOnly, while any other backend, such as CUDA, sets Required.
  core::RvcPipelineConfig config;
  config.execution_backend = probe->backend;
  config.gpu_preference = probe->backend == ExecutionBackend::Cpu ? GpuPreference::CpuOnly : GpuPreference::Required;
  if (auto runtime = services.prepare_runtime(probe->runtime, &config); !runtime) {
    return fail("WORKER_RUNTIME_FAILED", std::move(runtime.error()));
  }
  if (auto probed = core::probe_execution_provider(probe->backend, static_cast<std::int32_t>(probe->device_id));
      !probed) {
    return std::unexpected(worker_error_from_rvc_error(probed.error(), "WORKER_PROVIDER_PROBE_FAILED"));
  }
  return acknowledge();
}

}  // namespace

WorkerFailure worker_error_from_rvc_error(const core::RvcError& error, std::string_view code) {
  return WorkerFailure{std::string(code), error.display()};
}

WorkerReply handle_worker_request(WorkerRequest& request, const WorkerServices& services) {
  // No case below empties the slot, so after a successful load further loads and both probes are
  // refused for as long as this state is kept.
  const bool loaded = request.state.pipeline != nullptr;
  switch (request.kind) {
    case kWorkerLoad:
      if (loaded) return fail("WORKER_ALREADY_LOADED", "worker already owns a pipeline");
      return handle_load_request(request, services);
    case kWorkerConvert:
    case kWorkerConvertFileWindow:
    case kWorkerConvertF32:
      if (!loaded) return fail("WORKER_NOT_READY", "worker has no loaded pipeline");
      return handle_conversion(request);
    case kWorkerReset:
      if (!loaded) return fail("WORKER_NOT_READY", "worker has no loaded pipeline");
      request.state.pipeline->reset();
      return acknowledge();
    case kWorkerModelProbe:
      if (loaded) return fail("WORKER_ALREADY_LOADED", "loaded workers cannot probe another model");
      return handle_model_probe(request, services);
    case kWorkerProviderProbe:
      if (loaded) return fail("WORKER_ALREADY_LOADED", "loaded workers cannot probe another provider");
      return handle_provider_probe(request, services);
    case kWorkerShutdown:
    case kWorkerPing:
      return acknowledge();
    default:
      return fail("WORKER_REQUEST_UNSUPPORTED", "worker request type is unsupported");
  }
}

}  // namespace kivo::app
