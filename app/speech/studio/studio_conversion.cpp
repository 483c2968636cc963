/*
 * Converts one studio recording into a finished WAV or MP3 file: it crops the input, optionally
 * runs it through the AI voice worker, optionally applies an effect chain, checks the resulting
 * length and publishes the file. Requests that can be refused cheaply are refused before any audio
 * is read. A flag in the shared studio state admits one conversion at a time, and a separate
 * process-wide lock covers the stage that uses the worker. Progress goes out through an event
 * sink, and failures come back as text for the page.
 */
#include "app/speech/studio/studio_conversion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/commands/command_binding.h"
#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/live_chains.h"
#include "app/speech/offline_voice/offline_conversion.h"
#include "app/speech/offline_voice/offline_resample.h"
#include "app/speech/studio/studio_publication.h"
#include "app/speech/studio/studio_state.h"
#include "app/speech/studio/studio_workspace.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/json_write.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/unicode.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStudioConversionLogTarget = "app.studio";
// The rate effects run at when no AI stage came before them; after one, they run at the model's
// rate.
constexpr std::uint32_t kStudioEffectRate = 48000;
constexpr std::size_t kStudioEffectBlock = 1024;

// Held for a whole offline AI stage, so no other offline stage uses a worker meanwhile.
std::mutex& studio_worker_stage_lock() {
  // A function-local static: one mutex for the whole process, created on first use.
  static std::mutex lock;
  return lock;
}

// Clears the conversion flag on every way out.
class ConversionFlag {
 public:
  // Does not set the flag, only clears it later. Create it only after winning the flag; made
  // earlier, a refused second call would clear the flag of the conversion still running.
  explicit ConversionFlag(StudioState& studio) : studio_(studio) {}
  ~ConversionFlag() { studio_.conversion_active->store(false); }
  ConversionFlag(const ConversionFlag&) = delete;
  ConversionFlag& operator=(const ConversionFlag&) = delete;

 private:
  StudioState& studio_;
};

std::string shortest(float value) { return base::json::format_f32(value, base::json::FloatFormat{16, -7, false, false}); }

void emit_studio_progress(const StudioEventSink& events, std::uint32_t percent, std::string_view stage) {
  // An empty sink is allowed and simply means nobody is told about progress.
  if (!events) return;
  base::json::Value payload = base::json::Value::object();
  payload["percent"] = percent;
  payload["stage"] = std::string(stage);
  events("studio_progress", std::move(payload));
}

// Judges the name alone, in any letter case: "take.WAV" passes and "take.wave" does not. The cast
// to unsigned char matters because tolower is undefined for negative values.
bool has_wav_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() != 4) return false;
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".wav";
}

// The chain over the whole buffer: prepared for `rate` (8 to 192 kHz), reset, 1,024-sample blocks,
// reset again.
void process_offline(dsp::EffectChain& chain, std::vector<float>& samples, std::uint32_t rate) {
  if (rate >= 8000 && rate <= 192000) chain.prepare(rate);
  chain.reset();
  // The last block is shorter and not padded, so the buffer keeps its length: 2,500 samples go as
  // 1,024, 1,024 and 452.
  for (std::size_t start = 0; start < samples.size(); start += kStudioEffectBlock) {
    const std::size_t count = std::min(kStudioEffectBlock, samples.size() - start);
    chain.process_in_place(std::span<float>(samples.data() + start, count), rate);
  }
  chain.reset();
}

}  // namespace

// Turns optional times in seconds into a half-open sample range, `first` included and `end` not.
// For 480,000 samples at 48,000 Hz, 1.5 s to 4.0 s becomes 72,000 to 192,000. A missing start
// means 0 and a missing end means the full duration, so a recording shorter than 0.1 s is refused
// even with no crop given.
std::expected<StudioCrop, std::string> studio_crop(std::size_t count, std::uint32_t rate, std::optional<float> start,
                                                   std::optional<float> end) {
  const float duration = static_cast<float>(count) / static_cast<float>(rate);
  const float a = start.value_or(0.0f);
  const float b = end.value_or(duration);
  // The end may exceed the duration by 0.01 s, which absorbs rounding in the caller's times; the
  // clamp below brings it back to the last sample. The finite checks are needed because
  // comparisons with NaN are false and would let it through. An empty input must be stopped here,
  // since `count - 1` below would wrap.
  if (!std::isfinite(a) || a < 0.0f || !std::isfinite(b) || b > duration + 0.01f || b - a < 0.1f || count == 0) {
    return std::unexpected(std::string("Choose a valid Studio crop range of at least 0.1 seconds."));
  }
  // Worked out in double because a float holds every whole number only up to 16,777,216, and 300 s
  // at 96 kHz is already 28,800,000 samples.
  const double first_at = std::round(static_cast<double>(a) * rate);
  const std::size_t first = std::min(static_cast<std::size_t>(std::max(first_at, 0.0)), count - 1);
  const double end_at = std::round(static_cast<double>(b) * rate);
  std::size_t last = end_at <= 0.0 ? 0 : static_cast<std::size_t>(end_at);
  // Keeps at least one sample in the range and never passes the buffer's end. `first` is at most
  // `count - 1`, so `first + 1` always fits.
  last = std::min(std::max(last, first + 1), count);
  return StudioCrop{first, last};
}

// Accepts an output between 75% and 125% of the expected length, limits included: a 10 s crop may
// come back as 7.5 s to 12.5 s. This also catches a wrong rate, since 441,000 samples taken as
// 22,050 Hz instead of 44,100 Hz would last 20 s and be refused. The floor of 0.1 s keeps the
// divisor away from zero. Returns the output's length in seconds.
std::expected<float, std::string> check_studio_output_duration(std::size_t count, std::uint32_t rate,
                                                               float expected_secs) {
  if (count == 0 || rate == 0) return std::unexpected(std::string("Studio conversion produced no playable audio."));
  const float output = static_cast<float>(count) / static_cast<float>(rate);
  const float ratio = output / std::max(expected_secs, 0.1f);
  if (ratio < 0.75f || ratio > 1.25f) {
    return std::unexpected(
        fmt::format("Studio conversion returned an invalid duration ({:.1f}s for {:.1f}s input).", output, expected_secs));
  }
  return output;
}

// Runs the whole conversion on the calling thread and may block for minutes, so it belongs on the
// blocking pool. Every early return after the flag is won also releases it, through the guard
// object.
std::expected<StudioConversionResult, std::string> convert_studio_file(StudioState& studio, LiveVoice& live,
                                                                       const platform::Paths& paths,
                                                                       const StudioEventSink& events,
                                                                       const StudioConversionRequest& request) {
  // The limit is read from the configuration on each call, and the shift is checked even when the
  // AI stage is off.
  const std::int32_t range = effective_pitch_range(read_app_config_locked(paths).voice.pitch_range_max);
  if (request.pitch_shift < -range || request.pitch_shift > range) {
    return std::unexpected(fmt::format("Pitch shift must be between -{} and +{} semitones", range, range));
  }
  {
    // The change object lives only to the end of this block, so the flag is claimed while it is
    // held. From then on the flag alone marks the running conversion.
    auto change = VoiceSwitchSlot::begin_direct_change(*live.voice_switching().voice_switch_slot);
    if (!change) return std::unexpected(std::string(kVoiceControlUnavailableText));
    bool expected = false;
    // Tests and sets in one step, so of two calls arriving together only one goes on. The other
    // returns before the guard below exists and leaves the flag alone.
    if (!studio.conversion_active->compare_exchange_strong(expected, true)) {
      return std::unexpected(std::string("A Studio conversion is already running."));
    }
  }
  const ConversionFlag flag(studio);
  const auto log = base::logger(kStudioConversionLogTarget);

  // Audio that is running in passthrough does not stand in the way; listening, or running with
  // effects, does.
  if (live.is_listening() || (live.is_audio_running() && !live.is_passthrough_active())) {
    return std::unexpected(std::string("Pause voice effects before converting in Studio."));
  }
  // The chain is prepared before the file is read, so a bad effect id fails at once and not after
  // a long AI stage.
  std::optional<dsp::EffectChain> chain;
  if (request.use_dsp) {
    if (!request.dsp_preset_id) {
      return std::unexpected(std::string("Choose a voice effect before applying effects in Studio."));
    }
    const std::string id(base::unicode::trim_white_space(*request.dsp_preset_id));
    // The length is counted in bytes after trimming, so surrounding blanks neither count nor pass
    // for an id.
    if (id.empty() || id.size() > 128) return std::unexpected(std::string("Choose a valid voice effect for Studio."));
    auto prepared = prepare_offline_dsp_chain(paths, id);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    chain.emplace(std::move(*prepared));
  }
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto input = resolve_studio_path(workspace->inputs, request.input_path, "Studio input");
  if (!input) return std::unexpected(std::move(input.error()));
  if (!has_wav_extension(*input)) return std::unexpected(std::string("Currently only WAV files are supported as input."));

  emit_studio_progress(events, 5, "Reading file...");
  auto audio = read_wav_mono(*input);
  if (!audio) return std::unexpected(std::move(audio.error()));
  const std::uint32_t rate = audio->sample_rate;
  const float duration = static_cast<float>(audio->samples.size()) / static_cast<float>(rate);
  // The limit applies to the whole file before cropping: a six-minute recording is refused even
  // when only ten seconds of it are wanted.
  if (duration > kStudioMaxInputSecs) {
    return std::unexpected(fmt::format("File too long ({}s). Maximum is {}s (5 minutes).", shortest(duration),
                                       shortest(kStudioMaxInputSecs)));
  }
  auto crop = studio_crop(audio->samples.size(), rate, request.trim_start_secs, request.trim_end_secs);
  if (!crop) return std::unexpected(std::move(crop.error()));
  std::vector<float> cropped(audio->samples.begin() + static_cast<std::ptrdiff_t>(crop->first),
                             audio->samples.begin() + static_cast<std::ptrdiff_t>(crop->end));
  audio->samples = {};
  // The crop's length, not the file's, is what the finished output is measured against.
  const float expected = static_cast<float>(cropped.size()) / static_cast<float>(rate);
  log->info("Studio: loaded {} samples ({:.1f}s) at {} Hz", cropped.size(), expected, rate);

  // Any format other than exactly "mp3" is written as WAV, and the result names the format really
  // used.
  const bool mp3 = request.output_format == "mp3";
  const std::string format = mp3 ? "mp3" : "wav";
  const fs::path output = studio_unique_path(workspace->outputs, "studio", format);

  // At most one of these two holds audio at the end: `converted` after the AI stage alone,
  // `processed` once effects have run. `output_rate` has to change together with them, as it gives
  // their samples a duration.
  std::optional<std::vector<std::int16_t>> converted;
  std::optional<std::vector<float>> processed;
  std::uint32_t output_rate = kStudioEffectRate;
  if (request.use_rvc) {
    emit_studio_progress(events, 15, "Resampling to 16kHz...");
    auto at_16k = resample_offline(cropped, rate, 16000);
    if (!at_16k) return std::unexpected("Resample to 16kHz failed: " + at_16k.error());
    emit_studio_progress(events, 25, "Running AI voice conversion...");
    // The shared pointer keeps the client alive until this stage is over, even if the live side
    // lets go of it meanwhile.
    std::shared_ptr<InferenceWorkerClient> client = live.inference_worker_client();
    if (!client) return std::unexpected(std::string("No RVC model loaded. Please load a voice model first."));
    {
      // Held over preparation, conversion and the reading of the rate, so another studio stage
      // cannot swap the worker in between and the rate belongs to these samples.
      const std::lock_guard stage(studio_worker_stage_lock());
      emit_studio_progress(events, 30, "Preparing a clean AI session...");
      if (auto clean = prepare_clean_worker_session(*client); !clean) {
        return std::unexpected("Studio session preparation failed: " + clean.error());
      }
      auto pcm = convert_audio_in_chunks(*client, *at_16k, request.pitch_shift);
      if (!pcm) return std::unexpected(std::move(pcm.error()));
      converted = std::move(*pcm);
      output_rate = client->reported_model_rate();
    }
    emit_studio_progress(events, 70, "AI conversion complete.");
  }
  if (request.use_dsp) {
    emit_studio_progress(events, 75, "Applying DSP effects...");
    std::vector<float> buffer;
    if (converted) {
      buffer.reserve(converted->size());
      // Scales 16-bit samples to the range from -1.0 up to just below 1.0: -32,768 becomes -1.0
      // and 16,384 becomes 0.5.
      for (const std::int16_t sample : *converted) buffer.push_back(static_cast<float>(sample) / 32768.0f);
    } else {
      // Without an AI stage the effects start from the cropped source itself, not from a 16 kHz
      // copy.
      auto at_48k = resample_offline(cropped, rate, kStudioEffectRate);
      if (!at_48k) return std::unexpected("Resample to 48kHz failed: " + at_48k.error());
      buffer = std::move(*at_48k);
      output_rate = kStudioEffectRate;
    }
    if (!chain) return std::unexpected(std::string("Studio voice effect was not prepared."));
    process_offline(*chain, buffer, output_rate);
    processed = std::move(buffer);
    // Drops the audio from before the effects, so that publication receives only the processed
    // samples.
    converted.reset();
    emit_studio_progress(events, 85, "DSP processing complete.");
  }
  // With both stages switched off neither buffer is set, the count is 0 and the check below
  // refuses the request.
  const std::size_t count = processed ? processed->size() : converted ? converted->size() : 0;
  // Checked before anything is published, so a result of implausible length leaves no output file.
  auto output_secs = check_studio_output_duration(count, output_rate, expected);
  if (!output_secs) return std::unexpected(std::move(output_secs.error()));

  emit_studio_progress(events, 90, mp3 ? "Writing MP3 file..." : "Writing WAV file...");
  // Moves the audio out of both buffers, so their sizes must not be read after this point.
  const StudioConvertedAudio published{std::move(processed), std::move(converted), output_rate};
  auto written = mp3 ? publish_studio_mp3(output, workspace->partial, published)
                     : publish_studio_wav(output, workspace->partial, published);
  if (!written) return std::unexpected(std::move(written.error()));
  // Sent only after publication succeeded, so 100 percent means the file is there.
  emit_studio_progress(events, 100, "Conversion complete!");
  if (mp3) {
    log->info("Studio: MP3 conversion complete \u2014 {:.1f}s output at {}Hz", *output_secs, output_rate);
  } else {
    log->info("Studio: conversion complete \u2014 {:.1f}s output at {}Hz (wav)", *output_secs, output_rate);
  }
  return StudioConversionResult{output.string(), *output_secs, output_rate, format};
}

std::string studio_conversion_result_json(const StudioConversionResult& result) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("output_path");
  out.string(result.output_path);
  out.key("duration_secs");
  out.f32(result.duration_secs);
  out.key("sample_rate");
  out.unsigned_integer(result.sample_rate);
  out.key("format");
  out.string(result.format);
  out.end_object();
  return out.take();
}

// The job holds the studio state and the live voice by reference, because it works on the shared
// flag and worker; both must outlive it. The paths are copied, the request is moved in, and the
// event sink is built from the handle before the job starts.
void register_studio_conversion_commands(commands::CommandRegistry& registry) {
  registry.bind("studio_convert_file", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "studio_convert_file", context, std::move(call),
        [](commands::TaskReply reply, const commands::AppHandle& handle, StudioState& studio, LiveVoice& live,
           const base::Clock& clock, platform::Paths& paths, StudioConversionRequest request) {
          reply.runtime().spawn_blocking(
              [&studio, &live, &clock, paths, events = session_events(handle), request = std::move(request)] {
                return convert_studio_file(studio, live, paths, events, request);
              },
              [reply](std::expected<std::expected<StudioConversionResult, std::string>, base::JobEnded> ended) {
                // The job's own end is reported with a prefix, while a refusal from
                // convert_studio_file reaches the page word for word.
                if (!ended) return reply(commands::fail("Studio conversion task failed: " + ended.error().message));
                if (!*ended) return reply(commands::fail(ended->error()));
                reply(commands::Reply::text(studio_conversion_result_json(**ended)));
              });
        },
        commands::Handle{}, commands::State<StudioState>{"studio"}, commands::State<LiveVoice>{"live"},
        commands::State<const base::Clock>{"clock"}, commands::State<platform::Paths>{"app"},
        commands::Arg<StudioConversionRequest>{"request"});
  });
}

}  // namespace kivo::app
