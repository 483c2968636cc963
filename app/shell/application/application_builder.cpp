#include "app/shell/application/application_builder.h"

#include <utility>

#include "app/account/sign_in/account_states.h"
#include "app/account/sign_in/signin_handoff.h"
#include "app/base/commands/command_table.h"
#include "app/base/logging/launch_mode.h"
#include "app/control/control_server/action_executor.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/inference/diagnostics/running_voice.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/library/voice_library/voice_library_state.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_session/live_audio_owner.h"
#include "app/presets/community_presets/community_install.h"
#include "app/presets/community_presets/community_install_state.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/native_telemetry/native_telemetry.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/speech/studio/studio_state.h"
#include "app/voice_setup/app_state/app_clock.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "app/voice_setup/app_state/voice_switching.h"
#include "app/voice_setup/audio_routes/audio_routing.h"

namespace kivo::app {

void manage_application(platform::shell::AppBuilder& builder, std::shared_ptr<context::ApplicationContext> context,
                        const platform::Paths& paths, const base::Clock& clock,
                        std::shared_ptr<AccountSession> account,
                        std::shared_ptr<base::AsyncRuntime> runtime,
                        const std::function<platform::shell::CommandHandler(platform::shell::CommandHandler)>&
                            wrap_dispatcher) {
  // The families' controllers, lowest first; each is handed the lower ones it reads.
  auto devices = std::make_shared<DeviceCatalogue>(clock);
  // The audio routes' state: the command lock, the route gate, the host and the live capture.
  auto routing = AudioRouting::create(clock);
  // Voice activation and switching: the backend activation record, the voice switch slot and the
  // voice-loading flag.
  auto switching = VoiceSwitching::create();
  // The voice pipeline settings in force.
  auto pipeline = PipelineSettings::create();
  // What the engine follows while it runs, published whole to the live session.
  auto live_parameters = LiveParameterSlot::create();
  builder.manage(std::make_shared<RuntimeDistributionCoordinator>());
  builder.manage(std::make_shared<RuntimeMutationCoordinator>());
  builder.manage(std::make_shared<ControlActionRuntime>(live_parameters, switching, paths, clock));
  // The voice library's record of its active voice, which the live voice writes as it changes voice.
  auto library_voice = std::make_shared<ActiveLibraryVoice>();
  // The Studio's own state; the live voice and the voice library read its conversion flag, the live
  // voice its recording.
  auto studio = std::make_shared<StudioState>();
  // The labs' own state; their commands and the control server's bind to it, and the live voice
  // asks it whether a lab preview runs in its live slot.
  auto lab = std::make_shared<LabWorkspace>();
  auto live = std::make_shared<LiveVoice>(clock, routing, switching, pipeline, live_parameters,
                                          library_voice, studio->conversion_active, studio->recording, lab);
  // A launch that defers its audio leaves the start to the first explicit action that needs sound.
  live->set_audio_start_deferred(launch_audio_deferred());
  // Stops the live audio and joins its threads when the application goes.
  auto live_audio = std::make_shared<LiveAudioOwner>(live);
  // The windows' events pass the owner's gate, which it closes first when the application goes.
  builder.manage(std::make_shared<WindowEvents>(WindowEvents{live_audio->gate()}));
  builder.manage(std::move(live_audio));
  // The voice library hands the end of its active voice to the live voice.
  builder.manage(std::make_shared<VoiceLibraryState>(
      std::move(library_voice), [live] { live->release_ai_voice(); }, studio->conversion_active));
  builder.manage(std::move(studio));
  // The diagnostics read what the live voice has loaded.
  builder.manage(std::make_shared<RunningVoiceProbe>([live] { return live->running_voice(); }));
  builder.manage(std::move(live));
  builder.manage(std::move(routing));
  builder.manage(std::move(switching));
  builder.manage(std::move(pipeline));
  builder.manage(std::move(live_parameters));
  // The run's clock, which the commands that time or date their work bind.
  builder.manage(clock_state(clock));
  builder.manage(std::move(account));
  builder.manage(std::make_shared<PendingAuthToken>());
  builder.manage(std::make_shared<SignInHandoffState>());
  builder.manage(std::make_shared<PendingCommunityEffectOpen>());
  builder.manage(std::make_shared<AccountEndpoints>(AccountEndpoints::from_build()));
  builder.manage(std::make_shared<AnalyticsEndpoints>(AnalyticsEndpoints::from_build()));
  builder.manage(std::make_shared<CommunityInstallCoordinatorState>());
  builder.manage(std::make_shared<CommunityEndpoints>(CommunityEndpoints::from_build()));
  builder.manage(std::make_shared<SoundboardState>(devices));
  builder.manage(std::move(devices));
  builder.manage(std::move(lab));
  builder.manage(std::make_shared<SituationState>());
  builder.manage(std::make_shared<ControlTransport>());
  builder.manage(std::make_shared<platform::Paths>(paths));
  install_page_bridge(builder, *context);
  builder.manage(std::move(context));
  builder.manage(std::make_shared<StartupCompletion>());
  // The front end's commands, bound by their modules; task commands run on the application's
  // asynchronous runtime.
  auto dispatcher = commands::make_invoke_handler(application_commands(), std::move(runtime));
  builder.invoke_handler(wrap_dispatcher ? wrap_dispatcher(std::move(dispatcher)) : std::move(dispatcher));
}

}  // namespace kivo::app
