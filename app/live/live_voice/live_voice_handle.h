#pragma once
// The live voice as the families around it hold it, without its members: making one (the
// application builder, and tests, which make one for each case), managing it as an application's
// state, forgetting its AI voice (the voice
// library's hook) and reading the voice that runs (the diagnostics' probe). A file that only holds
// and hands on a live voice includes this header rather than live_voice.h, and so compiles none of
// the live voice's own records.
//
//   std::shared_ptr<kivo::app::LiveVoice> live = kivo::app::make_live_voice(clock, routing, switching, pipeline,
//       live_parameters, library_voice, studio->conversion_active, studio->recording, lab);
//   auto probe = [live] { return kivo::app::live_running_voice(*live); };
//
// Threads: command threads and the main thread; what each call takes is stated in live_voice.h.

#include <memory>
#include <optional>
#include <string>

#include "app/inference/diagnostics/running_voice.h"
#include "app/voice_setup/app_state/cells_and_locks.h"
#include "kivo-base/clock.h"

namespace kivo::platform::shell {
class AppBuilder;
class StateRegistry;
}  // namespace kivo::platform::shell

namespace kivo::app {

struct AudioRouting;
struct VoiceSwitching;
struct PipelineSettings;
class LiveParameterSlot;
class ActiveLibraryVoice;
class LabPreviewWatch;
struct LiveVoice;

// A live voice over the lower families' objects it is handed (LiveVoice's constructor); `clock`
// must outlive it.
std::shared_ptr<LiveVoice> make_live_voice(const base::Clock& clock, std::shared_ptr<AudioRouting> routing,
                                           std::shared_ptr<VoiceSwitching> switching,
                                           std::shared_ptr<PipelineSettings> pipeline,
                                           std::shared_ptr<LiveParameterSlot> live_parameters,
                                           std::shared_ptr<ActiveLibraryVoice> library_voice,
                                           Cell<bool> studio_conversion_active,
                                           SharedLock<std::optional<std::string>> studio_recording,
                                           std::shared_ptr<LabPreviewWatch> lab_preview);

// Manages `live` as the application's LiveVoice: in `builder` (AppBuilder::manage), or in `states`
// under the name "LiveVoice" (StateRegistry::add). Panics when one is managed already.
void manage_live_voice(platform::shell::AppBuilder& builder, std::shared_ptr<LiveVoice> live);
void manage_live_voice(platform::shell::StateRegistry& states, std::shared_ptr<LiveVoice> live);

// LiveVoice::release_ai_voice without events.
void release_live_ai_voice(LiveVoice& live);

// LiveVoice::running_voice.
RunningVoice live_running_voice(const LiveVoice& live);

}  // namespace kivo::app
