/*
 * Converts synthesized speech into a library voice and returns float samples with their new rate.
 * convert_speech_with_voice leads: it finds the voice, settles target pitch and shift, resamples,
 * has speech_conversion_request check the files and fill in the load request, then runs the pass.
 * By default the pass starts a named thread, which launches a worker, and the caller waits for it.
 * The hooks in SpeechConversionContext can replace the pass, the models folder, the runtime choice
 * or the launcher.
 */
#include "app/speech/tts/tts_voice_conversion.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/live/voice_activation/voice_loading.h"
#include "app/speech/offline_voice/offline_conversion.h"
#include "app/speech/offline_voice/offline_resample.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-tts/f0.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// The rate of the samples given to the worker. The output rate is a separate value, reported by
// the worker.
constexpr std::uint32_t kConversionRate = 16000;
constexpr std::uint32_t kSpeechWarmupSamples = 4096;

// stat follows symbolic links, so a link to a regular file passes, while a folder or a missing
// path does not.
bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Accepts a path of any kind, including a folder.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

using PassResult = std::expected<std::pair<std::vector<std::int16_t>, std::uint32_t>, std::string>;

// The body of "tts-rvc": a worker of its own, one conversion, the worker ended either way.
PassResult run_tts_rvc_thread(const platform::Paths& paths, const WorkerLauncher& given_launcher,
                              const WorkerLoadRequest& request, std::span<const float> samples,
                              std::int32_t pitch_shift) {
  const VoiceLoadServices services = default_voice_load_services(paths);
  // This may refer to the launcher inside services, so services must stay alive for the whole
  // pass; the client also uses its clock.
  const WorkerLauncher& launcher = given_launcher ? given_launcher : services.launcher;
  const WorkerLaunch launch{request, ExecutionBackend::Cpu};
  auto worker = activate_voice_in_worker(launcher, launch);
  if (!worker) return std::unexpected("Failed to start a TTS voice-conversion session: " + worker.error());
  InferenceWorkerClient client(std::move(*worker), launch, launcher, *services.clock);
  auto converted = convert_audio_in_chunks(client, samples, pitch_shift);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // The model rate is read after the conversion and while the client still exists, since the
  // client is destroyed on return.
  return std::pair{std::move(*converted), client.reported_model_rate()};
}

PassResult run_on_tts_rvc_thread(const platform::Paths& paths, const WorkerLauncher& launcher,
                                 const WorkerLoadRequest& request, std::vector<float> samples,
                                 std::int32_t pitch_shift) {
  // Stays empty unless the thread finishes the pass, which separates "no result" from a result
  // that carries an error. The lambda captures locals by reference; that works because the thread
  // is joined before they go out of scope.
  std::optional<PassResult> result;
  auto thread = base::NamedThread::start("tts-rvc", kTtsRvcStackBytes, [&] {
    try {
      result = run_tts_rvc_thread(paths, launcher, request, samples, pitch_shift);
    } catch (const std::exception& error) {
      // An exception leaving a thread function would end the process. It is stopped here, and the
      // empty result becomes an error text after the join.
      result.reset();
      (void)error;
    }
  });
  if (!thread) return std::unexpected("Failed to start TTS voice conversion: " + thread.error().text());
  // Joined after its one result, so the pass's worker and buffers are gone when the call returns.
  thread->join();
  if (!result) return std::unexpected(std::string("TTS voice conversion stopped: the conversion thread ended without a result"));
  return std::move(*result);
}

}  // namespace

// Returns a clone, so the entry does not depend on the lifetime of the list.
std::optional<VoiceEntry> find_voice_entry(const std::optional<std::string>& id, std::span<const VoiceEntry> voices) {
  if (!id) return std::nullopt;
  for (const VoiceEntry& voice : voices) {
    if (voice.id == *id) return voice.clone();
  }
  return std::nullopt;
}

// From 110 Hz to 220 Hz gives 12 x log2(2) = 12. From 100 Hz to 440 Hz gives about 25.65, rounded
// to 26, which a range of 12 limits to 12.
std::int32_t automatic_pitch_shift(bool auto_pitch, std::optional<float> source_f0_hz, float target_f0_hz,
                                   std::int32_t pitch_range_max) {
  if (!auto_pitch || !source_f0_hz) return 0;
  const std::int32_t range =
      (pitch_range_max == 12 || pitch_range_max == 25 || pitch_range_max == 50) ? pitch_range_max : 12;
  std::int32_t raw = 0;
  // Pitches of 1 Hz or less count as unusable and give no shift, which also keeps zero out of the
  // division and the logarithm.
  if (*source_f0_hz > 1.0f && target_f0_hz > 1.0f) {
    const float semitones = std::round(12.0f * std::log2(target_f0_hz / *source_f0_hz));
    // Casting NaN or an out-of-range float to an integer is undefined, so those cases are settled
    // first. NaN is tested before the others because it fails both comparisons and would reach the
    // cast. An infinite target ends at the integer maximum and is then limited to the range.
    if (std::isnan(semitones)) {
      raw = 0;
    } else if (semitones >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
      raw = std::numeric_limits<std::int32_t>::max();
    } else if (semitones <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
      raw = std::numeric_limits<std::int32_t>::min();
    } else {
      raw = static_cast<std::int32_t>(semitones);
    }
  }
  return tts::clamp_semitones(raw, range);
}

std::vector<float> pcm16_to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0. tts_pcm16 scales by
  // 32767, so a full-scale 32767 comes back as 32766 in the WAV.
  for (const std::int16_t sample : samples) out.push_back(static_cast<float>(sample) / 32768.0f);
  return out;
}

std::expected<WorkerLoadRequest, std::string> speech_conversion_request(const SpeechConversionContext& context,
                                                                       const VoiceEntry& voice) {
  const fs::path voices = voices_dir(context.paths);
  // The path is tried inside the voices folder first, then as written. An absolute model_path
  // already wins in the first try, because joining paths with / drops the left side then.
  fs::path model = voices / voice.model_path;
  if (!is_plain_file(model)) {
    model = fs::path(voice.model_path);
    if (!is_plain_file(model)) return std::unexpected("The AI voice '" + voice.name + "' is missing its model file.");
  }
  auto models = context.models_dir ? context.models_dir() : default_voice_load_services(context.paths).models_dir();
  if (!models) return std::unexpected(std::move(models.error()));
  // Both files are required, and they are checked before a runtime is selected.
  if (!path_exists(*models / "rmvpe.onnx") || !path_exists(*models / "contentvec.onnx")) {
    return std::unexpected(std::string("Download the voice-conversion models before running TTS through an AI voice."));
  }
  // Speech is converted on the CPU recipe only.
  auto runtime = context.worker_runtime ? context.worker_runtime()
                                        : default_voice_load_services(context.paths).worker_runtime(core::ExecutionBackend::Cpu);
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  WorkerLoadRequest request;
  request.runtime = std::move(*runtime);
  WirePipelineConfig& pipeline = request.pipeline;
  pipeline.pitch_model = (*models / "rmvpe.onnx").string();
  pipeline.pitch_type = WirePitchType::kRmvpe;
  pipeline.embedder_model = (*models / "contentvec.onnx").string();
  pipeline.rvc_model = model.string();
  // Entries that record no version or sample rate are treated as "v2" at 40000 Hz.
  pipeline.rvc_version = voice.rvc_version.value_or("v2");
  pipeline.target_sr = voice.sample_rate.value_or(40000);
  pipeline.gpu_preference = GpuPreference::CpuOnly;
  pipeline.execution_backend = ExecutionBackend::Cpu;
  pipeline.directml_device_id = 0;
  pipeline.cuda_device_id = 0;
  // The index is optional: if its file is missing it is left out and the pass goes on, whereas a
  // missing model file ends it.
  if (voice.index_path) {
    const fs::path index = voices / *voice.index_path;
    if (is_plain_file(index)) pipeline.index_path = index.string();
  }
  // Also optional; the path is passed on when the file is present.
  if (const fs::path projection = *models / "final_proj.bin"; path_exists(projection)) {
    pipeline.final_proj_path = projection.string();
  }
  pipeline.model_is_half = voice.is_half;
  request.warmup = {kSpeechWarmupSamples, kSpeechWarmupSamples, kSpeechWarmupSamples};
  return request;
}

std::expected<ConvertedSpeech, std::string> convert_speech_with_voice(const SpeechConversionContext& context,
                                                                     const TtsSynthesizeRequest& request,
                                                                     std::vector<float> samples,
                                                                     std::uint32_t sample_rate,
                                                                     std::optional<float> source_f0_hz) {
  if (context.progress) context.progress(60, "Applying AI voice\u2026");
  // The pass works on this loaded copy of the library. A missing id and an id not in the library
  // lead to the same message.
  const VoiceLibrary library = load_voice_library_locked(context.paths);
  const auto voice = find_voice_entry(request.rvc_voice_id, library.voices);
  if (!voice) return std::unexpected(std::string("Choose an AI voice to convert into."));
  // A requested target of 1 Hz or less is ignored in favour of a default derived from the voice's
  // name.
  const float target = request.target_f0_hz && *request.target_f0_hz > 1.0f
                           ? *request.target_f0_hz
                           : tts::default_f0_for_voice_name(voice->name);
  std::int32_t shift = 0;
  // The settings are read just when a shift is to be computed. Speech without a measurable pitch
  // keeps a shift of 0.
  if (request.auto_pitch && source_f0_hz) {
    shift = automatic_pitch_shift(true, source_f0_hz, target, read_app_config_locked(context.paths).voice.pitch_range_max);
  }
  auto at_16k = resample_offline(samples, sample_rate, kConversionRate);
  if (!at_16k) return std::unexpected("Resample to 16kHz failed: " + at_16k.error());
  auto load = speech_conversion_request(context, *voice);
  if (!load) return std::unexpected(std::move(load.error()));
  // The resampled audio is moved into the pass and not needed afterwards; the shift is kept for
  // the result.
  auto converted = context.worker ? context.worker(*load, std::move(*at_16k), shift)
                                  : run_on_tts_rvc_thread(context.paths, context.launcher, *load, std::move(*at_16k), shift);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // The rate comes from the pass, not from the 16 kHz input. The target is reported even when no
  // shift was applied.
  return ConvertedSpeech{pcm16_to_float(converted->first), converted->second, shift, target, voice->name};
}

}  // namespace kivo::app
