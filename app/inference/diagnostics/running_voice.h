#pragma once
// RunningVoiceProbe: how the diagnostics learn what the voice that runs has loaded, without
// naming the family that runs it. The application builder makes it over the live voice and manages
// it; the diagnostics' commands (get_system_info, collect_diagnostics, export_support_bundle) bind
// to it.
//
//   builder.manage(std::make_shared<kivo::app::RunningVoiceProbe>([live] { return live->running_voice(); }));
//   ...
//   const kivo::app::RunningVoice running = probe.read();   // a blocking thread

#include <functional>
#include <memory>
#include <utility>

namespace kivo::app {

class InferenceWorkerClient;

// What the voice that runs has loaded, copied out at one moment.
struct RunningVoice {
  bool fast_voice_active = false;                 // a fast voice is the live voice
  bool ai_model_loaded = false;                   // an AI voice's model is loaded
  std::shared_ptr<InferenceWorkerClient> worker;  // the live worker's client; null: none
};

struct RunningVoiceProbe {
  // `read` must not be empty. It is called on a blocking thread (never the audio thread) and takes
  // the locks of the voice that runs one at a time, each only while copying.
  explicit RunningVoiceProbe(std::function<RunningVoice()> read) : read(std::move(read)) {}
  RunningVoiceProbe(const RunningVoiceProbe&) = delete;
  RunningVoiceProbe& operator=(const RunningVoiceProbe&) = delete;

  const std::function<RunningVoice()> read;
};

}  // namespace kivo::app
