#include "app/live/voice_controls/model_commands.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/warmed_commit.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/clock.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/conversion_services.h"

namespace kivo::app {
namespace {

using commands::Outcome;
using commands::Reply;
using commands::State;

std::shared_ptr<spdlog::logger> models_log() { return base::logger("app.commands"); }

// The voice-loading flag, claimed by test-and-set and released when the holder ends.
class ModelLoadingClaim {
 public:
  explicit ModelLoadingClaim(std::atomic<bool>& flag) : flag_(flag) {}
  ModelLoadingClaim(const ModelLoadingClaim&) = delete;
  ModelLoadingClaim& operator=(const ModelLoadingClaim&) = delete;
  ~ModelLoadingClaim() {
    if (claimed_) flag_.store(false);
  }
  bool claim() {
    bool idle = false;
    claimed_ = flag_.compare_exchange_strong(idle, true);
    return claimed_;
  }

 private:
  std::atomic<bool>& flag_;
  bool claimed_ = false;
};

// Sleeps `pause` on `clock` (a manual clock wakes when advanced past it).
void pause_for_stop(const base::Clock& clock, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  base::wait_until(clock, lock, never, clock.now_monotonic() + pause, {}, [] { return false; });
}

}  // namespace

std::expected<void, std::string> unload_models(LiveVoice& live, const base::Clock& clock, const EventSink& events) {
  ModelLoadingClaim loading(live.state().switching->voice_activation_busy);
  if (!loading.claim()) return std::unexpected(std::string(kUnloadWhileLoadingText));
  if (live.state().audio_running->load()) {
    live.state().audio_stop_requested->store(true);
    pause_for_stop(clock, kUnloadStopPause);
  }
  auto& changes = *live.state().voice_change_counter;
  changes[0].fetch_add(1);
  std::shared_ptr<InferenceWorkerClient> pipeline;
  std::shared_ptr<const LoadedVoiceModel> model;
  {
    auto slot = hold(*live.state().inference_worker);
    pipeline = std::exchange(*slot, nullptr);
  }
  {
    auto loaded = hold(*live.state().active_ai_model);
    model = std::exchange(*loaded, nullptr);
  }
  pipeline.reset();
  model.reset();
  changes[1].fetch_add(1);
  live.state().ai_voice_generation->fetch_add(1);
  emit_backend_activation_changed(events, reset_backend_activation(backend_activation_store(*live.state().switching)));
  models_log()->info("Models unloaded and memory released");
  return {};
}

std::expected<std::vector<std::int16_t>, std::string> convert_audio(LiveVoice& live, const EventSink& events,
                                                                    std::span<const float> samples) {
  // The client is copied out of its slot rather than the slot held across the worker call: the
  // audio thread takes that slot when a voice is swapped in, and must never wait up to 15 s for it.
  const std::shared_ptr<InferenceWorkerClient> pipeline = *hold(*live.state().inference_worker);
  if (!pipeline) return std::unexpected(std::string(kModelsNotLoadedText));
  std::int32_t pitch_shift = 0;
  std::int64_t speaker_id = 0;
  {
    auto settings = hold(live.state().pipeline->voice_pipeline_settings);
    pitch_shift = settings->pitch_shift;
    speaker_id = settings->speaker_id;
  }
  auto converted = pipeline->convert_file_window_via_worker(samples, pitch_shift,
                                                            static_cast<std::uint64_t>(speaker_id),
                                                            kConvertAudioTimeout);
  if (std::unique_ptr<audio::WorkerFault> fault = pipeline->take_pending_fault()) {
    if (const auto* report = dynamic_cast<const WorkerFaultReport*>(fault.get())) {
      publish_inference_worker_fault(events, backend_activation_store(*live.state().switching), &pipeline->shares(), *report);
    }
  }
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::move(converted->samples);
}

void register_model_commands(commands::CommandRegistry& registry) {
  registry.bind("unload_models", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "unload_models", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, const base::Clock& clock) -> Outcome {
          auto unloaded = unload_models(live, clock, session_events(handle));
          if (!unloaded) return commands::fail(unloaded.error());
          return Reply(base::json::Value(nullptr));
        },
        commands::Handle{}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"});
  });
  registry.bind("convert_audio", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "convert_audio", context, std::move(call),
        [](const commands::AppHandle& handle, LiveVoice& live, std::vector<float> audio) -> Outcome {
          auto converted = convert_audio(live, session_events(handle), audio);
          if (!converted) return commands::fail(converted.error());
          base::json::Value out = base::json::Value::array();
          for (const std::int16_t sample : *converted) out.push_back(static_cast<std::int64_t>(sample));
          return Reply(std::move(out));
        },
        commands::Handle{}, State<LiveVoice>{"live"}, commands::Arg<std::vector<float>>{"audio"});
  });
}

}  // namespace kivo::app
